/*
 * Runs one dev server per workspace runtime and reports on it. A start checks folder and command,
 * ends the previous server, makes sure the proxy listens, spawns the shell command and hands its
 * pipes and its supervision to worker threads. These threads, the status call and the stop call
 * meet in the runtime's locked state, where the held child record decides whether a preview counts
 * as running. Starts and stops also take the lifecycle lock, so they cannot interleave.
 */
#include "workspace/dev_server.hpp"

#include <sys/stat.h>

#include <memory>

#include "app/clock.hpp"
#include "app/events.hpp"
#include "platform/child_process.hpp"
#include "platform/display_path.hpp"
#include "platform/http_client.hpp"
#include "workspace/config_folder.hpp"
#include "workspace/path_policy.hpp"
#include "workspace/preview_proxy.hpp"
#include "workspace/runtime_detection.hpp"

namespace didazur::workspace {
namespace {

using namespace std::chrono_literals;
using records::fail;

// How often an output reader looks up from its pipe to see whether the
// program is ending.
constexpr auto kReaderPoll = 250ms;

std::string loopback_url(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

// The signal is looked at first, so a child killed by signal 9 gives "signal: 9", and one that
// returned 1 gives "exit code: 1".
std::string exit_status_text(const platform::ExitStatus& status) {
  if (status.signal) return "signal: " + std::to_string(*status.signal);
  if (status.code) return "exit code: " + std::to_string(*status.code);
  return "exit code: unknown";
}

// Lines are decoded lossily and read to the end of the stream, so the dev
// server never blocks on a full pipe.
void pipe_output_to_log(platform::UniqueFd fd, const SharedWorkspaceRuntime& runtime, platform::EventSink& app) {
  platform::LineReader reader(std::move(fd));
  for (;;) {
    auto got = reader.read(std::chrono::steady_clock::now() + kReaderPoll);
    if (got.outcome == platform::LineReader::Outcome::end) return;
    if (got.outcome == platform::LineReader::Outcome::timed_out) {
      // A timeout only means that no line came within the poll period. Without this check, the
      // reader of a silent server would hold up the shutdown until its pipe closed.
      if (runtime->workers.stopping()) return;
      continue;
    }
    append_preview_log(runtime, app, "[dev] " + got.line.text);
  }
}

// Polls until the record is gone, the child has exited or the workers are stopping. The lock is
// held only to look at the child and to store the result, never while probing.
void watch_preview_process(const SharedWorkspaceRuntime& runtime, platform::EventSink& app,
                           const RuntimeSettings& settings) {
  for (bool first = true;; first = false) {
    // The first pass skips the wait, so a command that dies at once is noticed early. An
    // interrupted sleep means the workers are stopping.
    if (!first && !runtime->workers.sleep_for(settings.watch_period)) return;
    enum class Seen { gone, exited, running } seen = Seen::running;
    std::optional<std::string> url;
    runtime->state.with([&](WorkspaceRuntime& state) {
      if (!state.dev_server) {
        seen = Seen::gone;
        return;
      }
      if (auto status = state.dev_server->child.exited()) {
        // Error, record and readiness change under one lock, so a status call sees either the
        // running server or the idle state with its reason, such as "Local preview exited with
        // status exit code: 1".
        state.preview_error = "Local preview exited with status " + exit_status_text(*status);
        // Dropping the record ends whatever it left running.
        state.dev_server.reset();
        state.ready = false;
        state.upstream_url.reset();
        seen = Seen::exited;
        return;
      }
      url = state.upstream_url;
    });
    if (seen == Seen::gone) return;
    if (seen == Seen::exited) {
      app::emit_workspace_updated(app);
      return;
    }
    if (!url) continue;
    // Done outside the lock, as it may take the whole ready_check_timeout and would block every
    // status call meanwhile.
    const bool ready = probe_preview_url(*url, settings.ready_check_timeout);
    const bool changed = runtime->state.with([&](WorkspaceRuntime& state) {
      // Listeners are told only when readiness flips, not at each poll. It can flip back to false
      // if the server stops answering.
      if (state.ready == ready) return false;
      state.ready = ready;
      return true;
    });
    if (changed) app::emit_workspace_updated(app);
  }
}

// Only asks whether stat succeeds. It follows symbolic links, so a link whose target was removed
// counts as gone.
bool folder_readable(const std::string& folder) {
  struct stat info {};
  return ::stat(folder.c_str(), &info) == 0;
}

// Binds and starts the proxy unless it already listens.
records::Status<std::string> ensure_preview_proxy(const SharedWorkspaceRuntime& runtime,
                                                  const RuntimeSettings& settings) {
  // The flag is tested and set under separate locks. The caller holds the lifecycle lock, which
  // keeps a second start from binding in between.
  if (runtime->state.with([](WorkspaceRuntime& state) { return state.proxy_started; })) return records::Done{};
  auto listener = bind_preview_proxy(settings);
  if (!listener.ok()) {
    return fail("Preview proxy could not start on port " + std::to_string(settings.proxy_port) + ": " +
                listener.error());
  }
  runtime->state.with([&](WorkspaceRuntime& state) {
    state.proxy_started = true;
    state.proxy_error.reset();
    // The port is taken from the listener rather than from the settings, so the proxy URL names
    // the port actually bound.
    state.proxy_port = listener.value().port();
  });
  run_preview_proxy(runtime, settings, std::move(listener).value());
  return records::Done{};
}

}  // namespace

PreviewStatus workspace_preview_status(const SharedWorkspaceRuntime& runtime) {
  return runtime->state.with([](WorkspaceRuntime& state) {
    PreviewStatus status;
    status.logs = collect_log_lines(state.preview_log);
    // A preview error hides a proxy error. Logs and error are filled in before the idle return, so
    // the page can still show why a server ended.
    status.last_error = state.preview_error ? state.preview_error : state.proxy_error;
    if (!state.dev_server) {
      status.status = "idle";
      return status;
    }
    const auto& process = *state.dev_server;
    status.running = true;
    status.ready = state.ready;
    status.status = state.ready ? "ready" : "starting";
    status.root_path = process.root_path;
    status.command = process.command;
    status.runtime_kind = process.runtime_kind;
    status.port = process.port;
    status.upstream_url = state.upstream_url;
    if (state.upstream_url) status.proxy_url = loopback_url(state.proxy_port);
    status.started_at_epoch_sec = process.started_at_epoch_sec;
    return status;
  });
}

void stop_preview_process(const SharedWorkspaceRuntime& runtime) {
  runtime->state.with([](WorkspaceRuntime& state) {
    // Its destructor ends every process it started and reaps the leader.
    state.dev_server.reset();
    state.ready = false;
    state.upstream_url.reset();
  });
}

records::Result<PreviewStatus, std::string> workspace_start_dev_server(platform::EventSink& app,
                                                                       const WorkspaceOptions& options,
                                                                       const SharedWorkspaceRuntime& runtime,
                                                                       const std::optional<std::string>& root_path) {
  // Held for the whole start, so a concurrent start or stop waits until this one has stored its
  // child or failed.
  std::lock_guard lifecycle(runtime->lifecycle);
  const auto settings = load_workspace_settings(options.env);
  const auto project = read_active_project_context(options.env);

  std::string folder;
  if (root_path) {
    // An explicit folder must pass the path check; without one, the active root from the settings
    // and project is used.
    auto resolved = resolve_workspace_path(options.env, *root_path);
    if (!resolved.ok()) return fail(resolved.error());
    folder = *root_path;
  } else if (auto root = active_workspace_root(settings, project)) {
    folder = *root;
  } else {
    return fail(std::string(preview_texts::no_folder));
  }
  if (!folder_readable(folder)) return fail(std::string(preview_texts::folder_gone));

  const auto detection = detect_project_runtime(folder, project);
  if (!detection.command) return fail(std::string(preview_texts::no_command));
  const std::uint16_t port = detection.port.value_or(default_dev_server_port);

  // Everything that can be refused up front was checked above, so a bad folder or an undetected
  // command leaves the running server alone. A proxy or spawn failure from here on leaves no
  // server.
  stop_preview_process(runtime);
  if (auto proxy = ensure_preview_proxy(runtime, options.runtime); !proxy.ok()) return fail(proxy.error());

  platform::ChildOptions child_options;
  child_options.program = "/bin/sh";
  child_options.args = {"-c", *detection.command};
  child_options.stdin_mode = platform::ChildStdin::null;
  // HOST and PORT ask the command to listen where upstream_url will point. BROWSER=none is a
  // common convention that keeps dev tools from opening a browser window.
  child_options.env = {{"BROWSER", "none"}, {"HOST", "127.0.0.1"}, {"PORT", std::to_string(port)}};
  child_options.cwd = folder;
  // A stop or a replacement ends all it started, also what left its group,
  // so the next server finds the port free.
  child_options.own_pid_namespace = true;
  auto spawned = platform::ChildProcess::spawn(child_options);
  if (!spawned.ok()) return fail("Failed to start local preview: " + spawned.error().message);
  platform::ChildProcess child = std::move(spawned).value();
  // Both pipes must be taken before the child is moved into the state. The shared pointers let the
  // loop below copy the handles, and each reader then moves its own descriptor out.
  auto out = std::make_shared<platform::UniqueFd>(child.take_stdout());
  auto err = std::make_shared<platform::UniqueFd>(child.take_stderr());

  // The old log and error are cleared only after a successful spawn, together with storing the new
  // record, so they never appear beside the new server.
  runtime->state.with([&](WorkspaceRuntime& state) {
    state.preview_log.clear();
    state.preview_error.reset();
    state.ready = false;
    state.upstream_url = loopback_url(port);
    state.dev_server.reset();
    state.dev_server.emplace(DevServerProcess{std::move(child), platform::display_path(folder), *detection.command,
                                              detection.runtime_kind, app::now_epoch_sec(), port});
  });
  for (const auto& fd : {out, err}) {
    // The thread captures app by reference, so the event sink must outlive the runtime's workers.
    // The runtime itself is kept alive by the shared handle.
    runtime->workers.spawn([fd, runtime, &app] { pipe_output_to_log(std::move(*fd), runtime, app); });
  }
  runtime->workers.spawn(
      [runtime, &app, settings = options.runtime] { watch_preview_process(runtime, app, settings); });
  append_preview_log(runtime, app, "Starting local preview on port " + std::to_string(port) + "...");
  return workspace_preview_status(runtime);
}

PreviewStatus workspace_stop_dev_server(platform::EventSink& app, const SharedWorkspaceRuntime& runtime) {
  {
    std::lock_guard lifecycle(runtime->lifecycle);
    stop_preview_process(runtime);
  }
  // Sent after the lifecycle lock is released, so a listener that reacts with a new start does not
  // run into it. It is sent even when nothing was running.
  app::emit_workspace_updated(app);
  return workspace_preview_status(runtime);
}

bool probe_preview_url(const std::string& url, std::chrono::milliseconds timeout) {
  auto client = platform::HttpClient::create(loopback_http_options(timeout));
  if (!client.ok()) return false;
  auto response = client.value().send_for_head(platform::HttpRequest{"GET", url, {}, std::nullopt});
  // A status such as 404 counts as ready, since it proves that the server answers; 500 and above,
  // or no answer, does not.
  return response.ok() && response.value().status < 500;
}

void shutdown_workspace_runtime(const SharedWorkspaceRuntime& runtime) {
  // The processes end first: that closes their pipes and lets the readers finish, and the watcher
  // finds no record, before the workers are shut down.
  stop_preview_process(runtime);
  runtime->workers.shutdown();
}

}  // namespace didazur::workspace
