#pragma once
// Drives a program that runs the window shell: starts it with a temporary
// HOME and a control socket (DIDAZUR_TEST_CONTROL), runs scripts in its page,
// takes snapshots, asks for the window's state and waits for its exit. Meant
// to run inside tests/support/window-session.

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace didazur::testing {

class ShellDriver {
 public:
  struct Options {
    std::string program;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;  // added to the inherited environment
    std::string home;                        // a fresh temporary folder when empty
    std::string cwd;                         // the driver's own when empty
    bool quiet = false;                      // the program's output goes to /dev/null
    std::string output;                      // else, when set, its stdout and stderr go to this file
    // The program leads a process group of its own, and the driver's ending
    // signals the whole group: for a script whose children must end with it.
    bool own_group = false;
  };

  struct Result {
    bool ok = false;
    nlohmann::json value;
    std::string error;
  };

  explicit ShellDriver(Options options);
  ~ShellDriver();
  ShellDriver(const ShellDriver&) = delete;
  ShellDriver& operator=(const ShellDriver&) = delete;

  // Waits for the page's first load; false on time-out or exit.
  bool wait_loaded(std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // One request, e.g. {"op":"window"}; an error result on time-out.
  Result request(nlohmann::json request, std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // Runs the body of an async function in the page and gives its JSON result.
  Result eval(const std::string& script, std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // What a call of the page's script API settles with: {"ok": value} or
  // {"error": text}; {"driver": text} when the script itself did not run.
  nlohmann::json settle(const std::string& call, std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // The next event of that name that the program reported ("loaded",
  // "visible"), or nothing at the time-out.
  std::optional<nlohmann::json> wait_event(const std::string& name,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // Waits until the window is shown or hidden as asked.
  bool wait_visible(bool visible, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // The process's exit code, or nothing when it is still running at the time-out.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);

  const std::string& home() const { return home_; }
  pid_t pid() const { return pid_; }
  std::chrono::steady_clock::time_point started_at() const { return started_at_; }
  std::chrono::steady_clock::time_point loaded_at() const { return loaded_at_; }

 private:
  bool read_line(std::string& line, std::chrono::steady_clock::time_point deadline);
  void handle_event(const nlohmann::json& message);

  std::string home_;
  bool own_home_ = false;
  std::string socket_dir_;
  int listen_fd_ = -1;
  int fd_ = -1;
  int pidfd_ = -1;
  pid_t pid_ = -1;
  bool own_group_ = false;
  std::optional<int> exit_code_;
  std::string buffer_;
  std::deque<nlohmann::json> events_;
  long next_id_ = 1;
  bool loaded_ = false;
  std::chrono::steady_clock::time_point started_at_;
  std::chrono::steady_clock::time_point loaded_at_;
};

}  // namespace didazur::testing
