#pragma once
// Tool servers started from the scripted fake (tests/support/fake_mcp_server)
// in a private configuration home, their standard-error lines caught in one
// pipe, and what each fake received on its standard input.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mcp/mcp_commands.hpp"
#include "mcp/tool_calls.hpp"
#include "mcp_test_support.hpp"
#include "recording_app/recording_app.hpp"

namespace didazur::mcp::testing {

using namespace std::chrono_literals;

// The servers' standard error as the program would log it. One pipe for the
// test process's life: forwarder threads may outlive any one fixture.
class LogCapture {
 public:
  static LogCapture& instance() {
    static LogCapture* capture = new LogCapture();
    return *capture;
  }
  int fd() const { return write_end_; }

  // True once the log holds text.
  bool wait_for(const std::string& text, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex_);
    return grew_.wait_for(lock, timeout, [&] { return text_.find(text) != std::string::npos; });
  }
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  LogCapture() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) std::abort();
    write_end_ = ends[1];
    std::thread([this, fd = ends[0]] {
      char buffer[65536];
      for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) {
        std::lock_guard lock(mutex_);
        text_.append(buffer, static_cast<std::size_t>(got));
        grew_.notify_all();
      }
    }).detach();
  }

  int write_end_ = -1;
  std::mutex mutex_;
  std::condition_variable grew_;
  std::string text_;
};

// Debian's own interpreter when there is one: a version manager's shim in
// front of it on PATH costs half a second per start.
inline std::string python3_program() {
  return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

class FakeServers : public ::testing::Test {
 protected:
  // A fake under id, started with these flags, recording its input.
  records::McpServerConfig fake(const std::string& id, std::vector<std::string> flags = {}) const {
    auto entry = server_entry(id, "Fake " + id, python3_program());
    entry.args = {DIDAZUR_FAKE_MCP_SERVER, "--record", record_file(id).string()};
    entry.args.insert(entry.args.end(), flags.begin(), flags.end());
    return entry;
  }
  // Puts the entries into the registry as the only ones, so that no
  // built-in server is started here.
  void add(const records::McpServerConfig& entry) {
    runtime_->with([&](McpRuntime& r) { r.registry.insert_or_assign(entry.id, entry); });
  }
  void add_fake(const std::string& id, std::vector<std::string> flags = {}) { add(fake(id, std::move(flags))); }

  records::Result<records::McpSnapshot> start(const std::string& id) {
    return mcp_start_server(app_, runtime_, settings_, id);
  }
  records::Result<records::McpToolCallResult> call(const std::string& id, const std::string& tool,
                                                   std::optional<records::json::Value> arguments = std::nullopt) {
    return mcp_call_tool(runtime_, settings_, id, tool, std::move(arguments));
  }
  // The text of a call's first content item.
  std::string call_text(const std::string& id, const std::string& tool,
                        std::optional<records::json::Value> arguments = std::nullopt) {
    auto result = call(id, tool, std::move(arguments));
    if (!result.ok()) return "error: " + result.error();
    if (result.value().content.empty()) return "no content";
    return result.value().content[0].value("text", "not text");
  }
  records::McpSnapshot snapshot() { return mcp_snapshot(runtime_, settings_); }

  static const records::McpServerSnapshot& row(const records::McpSnapshot& s, const std::string& id) {
    for (const auto& r : s.servers) {
      if (r.id == id) return r;
    }
    ADD_FAILURE() << "no row " << id;
    static const records::McpServerSnapshot none;
    return none;
  }

  std::filesystem::path record_file(const std::string& id) const { return home_.home() / ("wire-" + id + ".log"); }
  // The lines the fake received, after its "pid N" line.
  std::vector<std::string> received(const std::string& id) const {
    std::ifstream in(record_file(id));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("pid ", 0) != 0) lines.push_back(line);
    }
    return lines;
  }
  pid_t fake_pid(const std::string& id) const {
    std::ifstream in(record_file(id));
    std::string word;
    pid_t pid = -1;
    in >> word >> pid;
    return pid;
  }
  static bool gone(pid_t pid) { return process_gone(pid); }
  // The root the program would hand for ${WORKSPACE_ROOT}; none until set.
  void set_workspace_root(const std::string& root) {
    settings_.workspace_root = [root](const app::EnvReader&) { return std::optional(root); };
  }

  std::size_t events() const { return app_.events().size(); }

  TestHome home_;
  McpSettings settings_{.env = home_.env(),
                        .initialize_timeout = 5s,
                        .tools_list_timeout = 5s,
                        .call_timeout = 5s,
                        .log_fd = LogCapture::instance().fd()};
  SharedMcpRuntime runtime_ = new_shared_mcp_runtime();
  didazur::testing::RecordingApp app_;
};

}  // namespace didazur::mcp::testing
