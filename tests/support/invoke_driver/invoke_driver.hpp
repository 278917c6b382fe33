#pragma once
// didazur-invoke as a child: JSON lines in, JSON lines out. A test sends one
// command, reads what comes back, and decides when the input ends.
//
//   InvokeDriver invoke(DIDAZUR_INVOKE, {.args = {"--auth-callback-port", "0"}});
//   auto [reply, events] = invoke.call("qa_status");

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace didazur::testing {

struct InvokeExchange {
  // {"ok": value} or {"error": text}; null when no reply came in time.
  nlohmann::json reply;
  // The event lines that came before the reply, in order.
  std::vector<nlohmann::json> events;

  // The payloads of the events of that name, in order.
  std::vector<nlohmann::json> payloads(const std::string& event) const;
  // The reply's value; null when the reply is an error or none came.
  nlohmann::json ok() const { return reply.is_object() ? reply.value("ok", nlohmann::json()) : nlohmann::json(); }
  // The reply's error text; empty when the reply is a value or none came.
  std::string error() const { return reply.is_object() ? reply.value("error", std::string()) : std::string(); }
};

struct InvokeOptions {
  std::vector<std::string> args = {};
  // "NAME=value" entries set over the inherited environment.
  std::vector<std::string> env = {};
  // The working folder it starts in; the test's own when empty.
  std::string cwd = {};
};

class InvokeDriver {
 public:
  explicit InvokeDriver(const std::string& program, const InvokeOptions& options = {});
  ~InvokeDriver();
  InvokeDriver(const InvokeDriver&) = delete;
  InvokeDriver& operator=(const InvokeDriver&) = delete;

  void send(const std::string& command, const nlohmann::json& args = nlohmann::json::object());
  void close_input();

  // The next output line that satisfies the test, skipping the others;
  // nothing when the output ends or the time runs out.
  std::optional<nlohmann::json> next(const std::function<bool(const nlohmann::json&)>& wanted,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::optional<nlohmann::json> next_reply();

  // Sends one command and reads up to its reply. Only for one command at a
  // time: a reply of an earlier command would be taken for this one.
  InvokeExchange call(const std::string& command, const nlohmann::json& args = nlohmann::json::object(),
                      std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // Ends the input and waits for the exit status (-1 when it did not exit).
  int wait_exit();
  // Ends the program with SIGKILL, as kill -9 would, and reaps it.
  void kill_hard();

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buffer_;
};

}  // namespace didazur::testing
