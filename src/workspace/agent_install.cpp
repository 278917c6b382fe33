/*
 * Runs the agent's installation as two sandboxed stages on a worker thread, while the starting
 * command returns the status at once. Each stage is a bash process whose output two reader tasks
 * copy into the log, while the worker polls for its exit, a cancel or the time limit. The first
 * stage can only warn; the second decides the result. The commands and the worker meet in the
 * workspace runtime's state, where the installing flag admits one installation at a time and the
 * cancel flag and process id let another thread stop it.
 */
#include "workspace/agent_install.hpp"

#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>

#include "app/clock.hpp"
#include "app/events.hpp"
#include "platform/agent_sandbox.hpp"
#include "platform/child_process.hpp"
#include "records/unicode_text.hpp"
#include "workspace/agent_bridge.hpp"
#include "workspace/wsl_runner.hpp"

namespace didazur::workspace {
namespace {

using Clock = std::chrono::steady_clock;
using platform::ChildProcess;
using records::fail;

// The flag stays set until the next installation clears it, so a cancel that arrives between two
// stages is still seen.
bool cancel_requested(const SharedWorkspaceRuntime& runtime) {
  return runtime->state.with([](WorkspaceRuntime& state) { return state.cancel_requested; });
}

void log(const SharedWorkspaceRuntime& runtime, platform::EventSink& app, std::string line) {
  append_install_log(runtime, app, std::move(line));
}

// The two output readers of one stage; the stage waits for both to reach
// the end of their streams, so its last lines are in the log before the
// stage's own closing line and failure text.
class StageReaders {
 public:
  // Must return before wait_ended is called: both streams are counted by then, so the wait cannot
  // see zero merely because a reader task has not begun.
  void start(const SharedWorkspaceRuntime& runtime, platform::EventSink& app, ChildProcess& child,
             std::string out_prefix, std::string err_prefix) {
    read(runtime, app, child.take_stdout(), std::move(out_prefix));
    read(runtime, app, child.take_stderr(), std::move(err_prefix));
  }

  // Bounded: a stream held open from outside the sandbox cannot stall the stage.
  void wait_ended(std::chrono::milliseconds limit) {
    // The condition is tested before sleeping, so readers that ended earlier cost no wait. When
    // the limit passes, readers still at work simply go on.
    std::unique_lock lock(shared_->mutex);
    shared_->ended.wait_for(lock, limit, [&] { return shared_->open == 0; });
  }

 private:
  // Held by shared pointer because a reader can outlast the StageReaders object when the wait
  // above gives up; its closing count must still have somewhere to go.
  struct Shared {
    std::mutex mutex;
    std::condition_variable ended;
    int open = 0;
  };

  void read(const SharedWorkspaceRuntime& runtime, platform::EventSink& app, platform::UniqueFd fd,
            std::string prefix) {
    {
      // Counted here and not in the task, which may start much later.
      std::lock_guard lock(shared_->mutex);
      ++shared_->open;
    }
    // The shared holder lets the lambda, whose captures are const, still move the descriptor out
    // when it runs.
    auto stream = std::make_shared<platform::UniqueFd>(std::move(fd));
    auto shared = shared_;
    auto done = [shared] {
      std::lock_guard lock(shared->mutex);
      if (--shared->open == 0) shared->ended.notify_all();
    };
    runtime->workers.spawn([runtime, &app, stream, prefix = std::move(prefix), done] {
      pipe_output_to_log(std::move(*stream), runtime, app, prefix);
      done();
    });
  }

  static void pipe_output_to_log(platform::UniqueFd fd, const SharedWorkspaceRuntime& runtime,
                                 platform::EventSink& app, const std::string& prefix) {
    platform::LineReader reader(std::move(fd), {.strict_utf8 = true});
    bool logging = true;
    for (;;) {
      // Any outcome but a line ends the reader, and the task then lowers the open count.
      auto read = reader.read();
      if (read.outcome != platform::LineReader::Outcome::line) return;
      // A line that is not UTF-8 ends what the log takes of its stream. The
      // rest is still drained: a closed pipe would kill the installer with
      // SIGPIPE at its next write.
      logging = logging && !read.line.not_utf8;
      if (logging) log(runtime, app, prefix + read.line.text);
    }
  }

  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

enum class StageEnd { exited, cancelled, timed_out };

// The exit code has a meaning only with StageEnd::exited. A cancelled or timed-out stage leaves it
// at 0, so callers must look at the end first or they would read success.
struct StageOutcome {
  StageEnd end = StageEnd::exited;
  int exit_code = 0;
};

// The stage's process in the sandbox, its id known to the cancel command.
records::Result<ChildProcess, std::string> start_stage(const WorkspaceOptions& options,
                                                       const SharedWorkspaceRuntime& runtime,
                                                       std::string_view script) {
  // A layout that cannot be built and a process that cannot be spawned both come back as plain
  // text, and in neither case is a process id published.
  auto layout = agent_sandbox_layout(options.env, {.restriction = options.agent.sandbox_restriction});
  if (!layout.ok()) return fail(std::move(layout).error());
  auto child = ChildProcess::spawn(sandbox_bash_command(layout.value(), script));
  if (!child.ok()) return fail(std::move(child).error().message);
  const auto pid = static_cast<std::uint32_t>(child.value().pid());
  // A cancel that comes before this line finds no id to kill and only sets the flag. The first
  // pass of watch_stage then sees the flag and ends the stage.
  runtime->state.with([&](WorkspaceRuntime& state) { state.installer_pid = pid; });
  return std::move(child).value();
}

// Polls the stage until it ends, the cancel flag is set, its limit passes
// or the program ends. Every ending kills the stage's whole process group,
// after its id is withdrawn from the cancel command (which kills the group
// while it holds the lock), so no signal can reach a reused group id.
StageOutcome watch_stage(ChildProcess& child, const WorkspaceOptions& options, const SharedWorkspaceRuntime& runtime,
                         Clock::time_point deadline, const std::function<void()>& tick = {}) {
  auto end = [&](StageOutcome outcome) {
    runtime->state.with([](WorkspaceRuntime& state) { state.installer_pid.reset(); });
    child.kill();
    return outcome;
  };
  for (;;) {
    // The status is taken before the cancel flag is read. The cancel command sets the flag before
    // it kills, so an exit caused by it is always seen together with the flag; in the opposite
    // order a cancel between the two reads would pass for an ordinary failure.
    const auto status = child.exited();
    // Whichever the monitor notices first, a stage that ends once a cancel
    // was asked for ends as cancelled.
    if (cancel_requested(runtime)) return end({StageEnd::cancelled});
    // Tested before the deadline, so a stage found finished at the last moment keeps its exit code
    // and is not reported as timed out.
    if (status) return end({StageEnd::exited, platform::sandbox_exit_code(*status)});
    if (Clock::now() >= deadline) return end({StageEnd::timed_out});
    if (tick) tick();
    // A false result means that the workers are shutting down. The stage is then killed like a
    // cancelled one, so it does not outlive the program.
    if (!runtime->workers.sleep_for(options.agent.poll_period)) return end({StageEnd::cancelled});
  }
}

// Four poll periods, but at least two seconds: a period of 250 ms gives 2000 ms, one of 1000 ms
// gives 4000 ms.
std::chrono::milliseconds reader_grace(const WorkspaceOptions& options) {
  return std::max(std::chrono::milliseconds(2000), 4 * options.agent.poll_period);
}

// False when the installation was cancelled.
bool preinstall_agent_system_packages(const SharedWorkspaceRuntime& runtime, platform::EventSink& app,
                                      const WorkspaceOptions& options) {
  log(runtime, app, "[install] preinstalling system packages (ripgrep, ffmpeg, curl) as root…");
  auto child = start_stage(options, runtime, options.agent.package_stage_script.value_or(package_check_script()));
  // A stage that cannot start is no reason to stop: the result is true, and the installer gets its
  // own attempt and reports its own error.
  if (!child.ok()) {
    log(runtime, app, "[install] skipped preinstall (could not start the sandbox): " + child.error());
    return true;
  }
  StageReaders readers;
  readers.start(runtime, app, child.value(), "[apt] ", "[apt-err] ");
  const auto outcome = watch_stage(child.value(), options, runtime, Clock::now() + options.agent.preinstall_limit);
  readers.wait_ended(reader_grace(options));
  switch (outcome.end) {
    case StageEnd::cancelled:
      return false;
    case StageEnd::timed_out:
      log(runtime, app, "[install] preinstall timed out; continuing with upstream installer.");
      return true;
    case StageEnd::exited:
      break;
  }
  // A nonzero code, such as 1 for a missing tool, is only logged. The tool lines above it tell the
  // user which packages to add.
  if (outcome.exit_code == 0) {
    log(runtime, app, "[install] system packages ready.");
  } else {
    log(runtime, app,
        "[install] preinstall returned exit code " + std::to_string(outcome.exit_code) +
            "; continuing with upstream installer.");
  }
  return true;
}

// Writes the closing log line before the installation is finished, so the log already holds it
// when the result is recorded.
void finish_with_message(const SharedWorkspaceRuntime& runtime, platform::EventSink& app, const std::string& message,
                         std::optional<std::string> error) {
  log(runtime, app, "[install] " + message);
  finish_agent_install(runtime, app, std::move(error));
}

// The worker thread's whole course. Every way out calls finish_agent_install exactly once, and the
// error is empty only when the installer exits with 0. A new early return must keep this.
void run_agent_install(platform::EventSink& app, const WorkspaceOptions& options,
                       const SharedWorkspaceRuntime& runtime, const std::string& distro) {
  log(runtime, app, "[install] starting in the bubblewrap sandbox on '" + distro + "'...");
  // A cancel that came while the package stage ended starts no installer.
  if (!preinstall_agent_system_packages(runtime, app, options) || cancel_requested(runtime)) {
    log(runtime, app, "[install] cancelled during system dep preinstall.");
    finish_agent_install(runtime, app, std::string(install_texts::cancelled));
    return;
  }
  auto child = start_stage(options, runtime, installer_script(options.agent.install_url, options.agent.install_sha256));
  if (!child.ok()) {
    const auto message = "Failed to start agent runtime installation: " + child.error();
    finish_with_message(runtime, app, message, message);
    return;
  }
  StageReaders readers;
  // install_failure_message finds the error lines by this "[err]" prefix, so the two must agree.
  // The package stage writes "[apt-err]" instead, which keeps its warnings out of the failure
  // text.
  readers.start(runtime, app, child.value(), "", "[err] ");
  // The time limit and the progress lines count from the same moment. The package stage's time is
  // not included.
  const auto start = Clock::now();
  auto last_report = start;
  const auto outcome =
      watch_stage(child.value(), options, runtime, start + options.agent.installer_limit, [&] {
        // Called on every poll, but writes only once a progress period has passed since the last
        // line. Since last_report begins at the start time, a quick installation logs no progress
        // at all.
        const auto now = Clock::now();
        if (now - last_report < options.agent.progress_period) return;
        last_report = now;
        log(runtime, app, progress_line(std::chrono::duration_cast<std::chrono::seconds>(now - start)));
      });
  readers.wait_ended(reader_grace(options));
  switch (outcome.end) {
    case StageEnd::cancelled:
      finish_with_message(runtime, app, std::string(install_texts::cancelled), std::string(install_texts::cancelled));
      return;
    case StageEnd::timed_out: {
      const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(options.agent.installer_limit).count();
      const auto message = "Installation timed out after " + std::to_string(minutes) +
                           " minutes. Check your network and try again.";
      finish_with_message(runtime, app, message, message);
      return;
    }
    case StageEnd::exited:
      break;
  }
  if (outcome.exit_code == 0) {
    log(runtime, app, "[install] completed successfully.");
    finish_agent_install(runtime, app, std::nullopt);
    return;
  }
  const auto message = "Agent runtime installation failed (exit code " + std::to_string(outcome.exit_code) + ")";
  log(runtime, app, "[install] " + message);
  // The readers have been waited for by now, so the installer's last error lines are normally in
  // the log. The "[install]" line just added has another prefix and is not picked up.
  finish_agent_install(runtime, app, install_failure_message(runtime, message));
}

}  // namespace

std::string package_check_script() {
  // The need function takes a label, a test command and the package names. The test goes through
  // eval because it can hold quoted arguments, as the python3 one does. A failed test only sets
  // the variable, so the remaining tools are still checked and one run names everything that is
  // missing.
  return R"sh(missing=0
need() {
  if eval "$2" >/dev/null 2>&1; then
    echo "$1: found"
  else
    echo "$1: missing; install the Debian package(s) $3 (sudo apt-get install $3)"
    missing=1
  fi
}
need rg 'command -v rg' ripgrep
need ffmpeg 'command -v ffmpeg' ffmpeg
need curl 'command -v curl' curl
need git 'command -v git' git
need 'python3 with venv' 'python3 -c "import ensurepip, venv"' 'python3 python3-venv'
exit $missing)sh";
}

// The download goes to a temporary file and is not piped into bash, so the bytes that are hashed
// are the ones that run and a broken download runs nothing. The expected digest is put in lower
// case because sha256sum prints it so. The trap removes the file however the steps exit.
std::string installer_script(std::string_view url, std::string_view sha256) {
  // Steps run in a session of their own when setsid exists; the script is
  // run only when the downloaded bytes have the expected digest.
  const std::string steps = R"sh(tmp=$(mktemp) || exit 1
trap 'rm -f "$tmp"' EXIT
if ! curl -fsSL "$1" -o "$tmp"; then
  echo "The agent install script could not be fetched from $1" >&2
  exit 1
fi
actual=$(sha256sum "$tmp" | cut -d' ' -f1)
expected=$(printf '%s' "$2" | tr 'A-F' 'a-f')
if [ "$actual" != "$expected" ]; then
  echo "The agent install script does not match its expected SHA-256 digest (expected $expected, got $actual); nothing was run" >&2
  exit 1
fi
bash "$tmp" --skip-setup)sh";
  // The steps contain single quotes themselves and must pass through bash -c as one word, hence
  // the quoting. "agent-install" fills $0, so the address becomes $1 and the digest $2; neither is
  // pasted into the script's text.
  const std::string args = shell_quote(steps) + " agent-install " + shell_quote(url) + " " + shell_quote(sha256);
  // With standard input at /dev/null a question from the installer reads end of file and does not
  // wait for an answer nobody can give. The -w makes setsid wait and hand back the exit status;
  // otherwise it could return while the installer still runs, and the stage would count as
  // finished.
  return "exec </dev/null\n"
         "export DEBIAN_FRONTEND=noninteractive NEEDRESTART_MODE=a\n"
         "export PATH=\"$HOME/.local/bin:$PATH\"\n"
         "if command -v setsid >/dev/null 2>&1; then\n"
         "  setsid -w bash -c " + args + " </dev/null\n"
         "else\n"
         "  bash -c " + args + " </dev/null\n"
         "fi\n";
}

std::string progress_line(std::chrono::seconds elapsed) {
  // Two digits and the closing zero fit, since the remainder is at most 59 for a time that is not
  // negative. Minutes are not folded into hours: 3725 seconds read "62m 05s".
  char seconds[8];
  std::snprintf(seconds, sizeof seconds, "%02lld", static_cast<long long>(elapsed.count() % 60));
  return "[install] still running (" + std::to_string(elapsed.count() / 60) + "m " + seconds +
         "s) — downloading & building Python deps, this can take several minutes on first run.";
}

std::string install_failure_message(const SharedWorkspaceRuntime& runtime, const std::string& message) {
  std::vector<std::string> texts;
  runtime->state.with([&](WorkspaceRuntime& state) {
    const auto& lines = state.install_log.lines();
    std::vector<std::string> newest;
    // Walks from the end to take the newest lines; the second loop turns them round, so the
    // message lists them oldest first. Blank lines count towards the three but are dropped
    // afterwards: after "[err] a", "[err] b", "[err] " and "[err] c" the result is the message,
    // then b, then c.
    for (auto it = lines.rbegin(); it != lines.rend() && newest.size() < 3; ++it) {
      if (it->rfind("[err]", 0) == 0) newest.push_back(*it);
    }
    for (auto it = newest.rbegin(); it != newest.rend(); ++it) {
      std::string_view text = *it;
      while (text.rfind("[err]", 0) == 0) text.remove_prefix(5);
      text = records::trim_unicode_whitespace(text);
      // Copied, because the view points into a string that goes when the callback returns.
      if (!text.empty()) texts.emplace_back(text);
    }
  });
  std::string result = message;
  for (const auto& text : texts) result += " — " + text;
  return result;
}

records::Result<AgentRuntimeState, std::string> workspace_agent_install(platform::EventSink& app,
                                                                        const WorkspaceOptions& options,
                                                                        const SharedWorkspaceRuntime& runtime) {
  // Both checks come before any field is touched, so a refused start leaves the log and error of
  // the previous installation as they were.
  const auto wsl = resolve_wsl_distro(options.env, options.agent);
  if (!wsl.wsl_available) return fail(std::string(install_texts::no_wsl));
  if (!wsl.distro) return fail(std::string(install_texts::no_distro));
  // The flag is tested and set in one locked step, so of two simultaneous calls only one starts a
  // worker. The reset belongs in the same step: a cancel flag left from the last installation
  // would end the new one at its first check.
  const bool started = runtime->state.with([&](WorkspaceRuntime& state) {
    if (state.installing) return false;
    state.installing = true;
    state.install_error.reset();
    state.install_log.clear();
    state.install_log_emitted_at.reset();
    state.install_started_at_epoch_sec = std::max<std::int64_t>(0, app::now_epoch_sec());
    state.installer_pid.reset();
    state.cancel_requested = false;
    return true;
  });
  if (started) {
    app::emit_workspace_updated(app);
    // The worker keeps its own copies of the options, the runtime pointer and the distribution
    // name, but only a reference to the event sink, which must therefore outlive the installation.
    runtime->workers.spawn([&app, options, runtime, distro = *wsl.distro] {
      run_agent_install(app, options, runtime, distro);
    });
  }
  return workspace_agent_status(options, runtime, std::nullopt);
}

AgentRuntimeState workspace_agent_cancel_install(platform::EventSink& app, const WorkspaceOptions& options,
                                                 const SharedWorkspaceRuntime& runtime) {
  // Does not wait for the installation to end. The worker notices the flag, cleans up the stage
  // and records the result, so the status returned here may still show it as installing.
  const bool running = runtime->state.with([](WorkspaceRuntime& state) {
    if (!state.installing) return false;
    // Set before the kill and under the same lock, which is what lets watch_stage tell a cancelled
    // stage from a failed one. Between stages there is no id, and the flag alone does the work.
    state.cancel_requested = true;
    // The stage's whole process group; its id is withdrawn under this lock
    // before the stage is reaped.
    if (state.installer_pid) ::killpg(static_cast<pid_t>(*state.installer_pid), SIGKILL);
    return true;
  });
  if (running) log(runtime, app, "[install] cancel requested by user.");
  return workspace_agent_status(options, runtime, std::nullopt);
}

}  // namespace didazur::workspace
