#pragma once
// The in-memory state of the workspace's two long-running activities: the
// project's dev server behind the preview proxy, and the agent installation.
// One lock guards the record; nothing in it is saved.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_process.hpp"
#include "platform/locked.hpp"
#include "platform/loopback_server.hpp"
#include "platform/shell.hpp"

namespace didazur::workspace {

// Whole text lines in arrival order; the oldest go once it holds more than
// its capacity.
class BoundedLineLog {
 public:
  explicit BoundedLineLog(std::size_t capacity) : capacity_(capacity) {}
  void append(std::string line);
  void clear() { lines_.clear(); }
  const std::deque<std::string>& lines() const { return lines_; }

 private:
  std::size_t capacity_;
  std::deque<std::string> lines_;
};

inline constexpr std::size_t preview_log_capacity = 300;
inline constexpr std::size_t install_log_capacity = 200;

// The dev server the program started, while it is considered running.
struct DevServerProcess {
  platform::ChildProcess child;
  std::string root_path;  // display form
  std::string command;
  std::string runtime_kind;
  std::int64_t started_at_epoch_sec = 0;
  std::uint16_t port = 0;
};

struct WorkspaceRuntime {
  std::optional<DevServerProcess> dev_server;
  BoundedLineLog preview_log{preview_log_capacity};
  std::optional<std::string> upstream_url;
  std::optional<std::string> preview_error;
  std::optional<std::string> proxy_error;
  bool ready = false;
  bool proxy_started = false;
  // The port the proxy listens on, once it does.
  std::uint16_t proxy_port = 0;

  bool installing = false;
  std::optional<std::int64_t> install_started_at_epoch_sec;
  std::optional<std::uint32_t> installer_pid;
  bool cancel_requested = false;
  std::optional<std::string> install_error;
  BoundedLineLog install_log{install_log_capacity};
  std::optional<std::chrono::steady_clock::time_point> install_log_emitted_at;
};

inline constexpr const char* workspace_runtime_poisoned = "workspace runtime lock poisoned";

// The threads the runtime starts (output readers, the watcher) and the proxy
// server, kept so the program's end can stop and join them.
class RuntimeWorkers {
 public:
  ~RuntimeWorkers() { shutdown(); }

  // Starts body on a thread of its own; nothing once shut down.
  void spawn(std::function<void()> body);
  // Sleeps up to period; false when the runtime is shutting down.
  bool sleep_for(std::chrono::milliseconds period);
  bool stopping() const;
  // Keeps the proxy server until shutdown stops it.
  void keep_server(std::unique_ptr<platform::LoopbackServer> server);
  // Wakes every sleeper, stops the proxy and joins every thread.
  void shutdown();

 private:
  struct Worker {
    std::thread thread;
    bool done = false;
  };
  void reap_finished_locked(std::vector<std::thread>& finished);

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::list<Worker> workers_;
  std::unique_ptr<platform::LoopbackServer> server_;
};

struct WorkspaceRuntimeCore {
  platform::Locked<WorkspaceRuntime> state{workspace_runtime_poisoned};
  // Start and stop of the dev server run one at a time (they wait on
  // processes outside the state lock).
  std::mutex lifecycle;
  RuntimeWorkers workers;
  // The monotonic clock of the install-log throttle; tests move it.
  std::function<std::chrono::steady_clock::time_point()> monotonic_now = [] {
    return std::chrono::steady_clock::now();
  };
};

using SharedWorkspaceRuntime = std::shared_ptr<WorkspaceRuntimeCore>;

SharedWorkspaceRuntime new_shared_workspace_runtime();

// Appends one line to the preview log and sends workspace-updated.
void append_preview_log(const SharedWorkspaceRuntime& runtime, platform::EventSink& app, std::string line);

// Appends one line to the install log; sends workspace-updated for the first
// line and then at most once per 400 ms.
void append_install_log(const SharedWorkspaceRuntime& runtime, platform::EventSink& app, std::string line);

// Ends the installation's fields and always sends workspace-updated.
void finish_agent_install(const SharedWorkspaceRuntime& runtime, platform::EventSink& app,
                          std::optional<std::string> error);

// The log's lines, oldest first (the caller holds the lock).
std::vector<std::string> collect_log_lines(const BoundedLineLog& log);

}  // namespace didazur::workspace
