/*
 * Keeps the logs and install state of the workspace's long-running work, and owns the threads
 * behind it. Output lines are stored under the state lock, and the page is told after it is
 * released. RuntimeWorkers joins finished threads when the next one is spawned; shutdown raises
 * the stop flag, stops the server and then joins the rest.
 */
#include "workspace/workspace_runtime.hpp"

#include "app/events.hpp"

namespace didazur::workspace {

// The line goes in before the trim, so with a capacity of 300 the 301st line pushes out the first.
void BoundedLineLog::append(std::string line) {
  lines_.push_back(std::move(line));
  while (lines_.size() > capacity_) lines_.pop_front();
}

// Gives a copy, which stays valid once the caller has released the lock.
std::vector<std::string> collect_log_lines(const BoundedLineLog& log) {
  return {log.lines().begin(), log.lines().end()};
}

SharedWorkspaceRuntime new_shared_workspace_runtime() { return std::make_shared<WorkspaceRuntimeCore>(); }

void append_preview_log(const SharedWorkspaceRuntime& runtime, platform::EventSink& app, std::string line) {
  runtime->state.with([&](WorkspaceRuntime& state) { state.preview_log.append(std::move(line)); });
  app::emit_workspace_updated(app);
}

void append_install_log(const SharedWorkspaceRuntime& runtime, platform::EventSink& app, std::string line) {
  using namespace std::chrono_literals;
  // Lines at 0, 100, 399 and 400 ms send events at 0 and 400; the two between are stored and show
  // with the later event. The time moves only when an event is due, so steady output cannot keep
  // putting it off.
  const bool send = runtime->state.with([&](WorkspaceRuntime& state) {
    state.install_log.append(std::move(line));
    const auto now = runtime->monotonic_now();
    bool due = !state.install_log_emitted_at;
    if (!due) {
      auto elapsed = now - *state.install_log_emitted_at;
      due = elapsed >= 400ms;
    }
    if (due) state.install_log_emitted_at = now;
    return due;
  });
  if (send) app::emit_workspace_updated(app);
}

void finish_agent_install(const SharedWorkspaceRuntime& runtime, platform::EventSink& app,
                          std::optional<std::string> error) {
  runtime->state.with([&](WorkspaceRuntime& state) {
    state.installing = false;
    state.install_error = std::move(error);
    state.install_started_at_epoch_sec.reset();
    state.installer_pid.reset();
    // Cleared so that the next installation's first line is sent at once. The log itself is kept,
    // so its lines can still be read after the end.
    state.install_log_emitted_at.reset();
    state.cancel_requested = false;
  });
  app::emit_workspace_updated(app);
}

// The caller holds mutex_. Threads are moved out so that spawn can join them after releasing it.
void RuntimeWorkers::reap_finished_locked(std::vector<std::thread>& finished) {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done) {
      finished.push_back(std::move(it->thread));
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void RuntimeWorkers::spawn(std::function<void()> body) {
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    reap_finished_locked(finished);
    // List entries do not move when others are added or erased, so the thread can keep a pointer
    // to its own. The lock is held until `thread` is assigned, so the entry cannot be marked done
    // before that.
    workers_.emplace_back();
    Worker* worker = &workers_.back();
    worker->thread = std::thread([this, worker, body = std::move(body)] {
      body();
      std::lock_guard done_lock(mutex_);
      worker->done = true;
    });
  }
  for (auto& thread : finished) thread.join();
}

bool RuntimeWorkers::sleep_for(std::chrono::milliseconds period) {
  std::unique_lock lock(mutex_);
  // The predicate is tested before waiting too, so a sleep begun after shutdown returns at once.
  wake_.wait_for(lock, period, [&] { return stopping_; });
  return !stopping_;
}

bool RuntimeWorkers::stopping() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

void RuntimeWorkers::keep_server(std::unique_ptr<platform::LoopbackServer> server) {
  std::lock_guard lock(mutex_);
  server_ = std::move(server);
}

void RuntimeWorkers::shutdown() {
  std::unique_ptr<platform::LoopbackServer> server;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    server = std::move(server_);
  }
  wake_.notify_all();
  if (server) server->stop();
  // Joined in place: a finishing thread still marks its entry done.
  for (;;) {
    // Once stopping_ is set, spawn neither adds nor reaps, so this entry stays in place while the
    // join runs without the lock.
    Worker* front = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (workers_.empty()) break;
      front = &workers_.front();
    }
    if (front->thread.get_id() == std::this_thread::get_id()) {
      front->thread.detach();
    } else if (front->thread.joinable()) {
      front->thread.join();
    }
    std::lock_guard lock(mutex_);
    workers_.pop_front();
  }
}

}  // namespace didazur::workspace
