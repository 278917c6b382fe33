/*
 * Runs an embedded Python bridge script inside a sandbox and returns its JSON reply. A run
 * resolves the sandbox, prepares a private runtime folder, writes the script there and, if there
 * is a request, a request file beside it. Both paths are translated to the sandbox's view and
 * quoted into one bash command line, which runs under time and output limits. The sandbox is
 * passed in as a set of callables, so the run itself does not depend on how they work. The request
 * file lives only as long as the run, and a separate cleanup removes files left by earlier ones.
 */
#include "workspace/agent_bridge.hpp"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <utility>

#include "platform/encoding.hpp"
#include "records/file_store.hpp"
#include "records/json/reader.hpp"
#include "records/json/writer.hpp"
#include "records/unicode_text.hpp"
#include "workspace/config_folder.hpp"
#include "workspace/wsl_runner.hpp"

namespace didazur::workspace {
namespace embedded {
std::string_view hermes_connect_bridge_py();
}  // namespace embedded

namespace fs = std::filesystem;
using records::fail;

std::string_view bridge_script_text() { return embedded::hermes_connect_bridge_py(); }

namespace {

// The writer and the cleanup of stale files both build on this prefix and suffix; a name made
// otherwise would never be cleaned up.
constexpr std::string_view request_prefix = "hermes-request-";
constexpr std::string_view request_suffix = ".json";
constexpr fs::perms private_folder = fs::perms::owner_all;

std::string failed_to_write(const fs::path& path, std::string_view why) {
  return "Failed to write " + path.string() + ": " + std::string(why);
}

std::string bridge_failed(std::string_view why) { return "Agent runtime bridge failed: " + std::string(why); }

// The trimmed view points into the local text, so it is copied into a string of its own before
// that text goes away.
std::string trimmed_text(std::string_view bytes) {
  const std::string text = platform::utf8_lossy(bytes);
  return std::string(records::trim_unicode_whitespace(text));
}

std::uint64_t now_millis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before the epoch gives a negative count, which the cast alone would turn into a
  // huge number.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The runtime folder, created and made the user's alone: it holds the
// request files with the access token.
records::Result<fs::path> private_runtime_dir(const app::EnvReader& env) {
  auto dir = agent_runtime_dir(env);
  if (!dir.ok()) return dir;
  if (auto made = records::ensure_dir(dir.value()); !made.ok()) return fail(std::move(made).error());
  std::error_code error;
  // The permissions are replaced rather than added to, so a folder that already existed with wider
  // access is narrowed as well.
  fs::permissions(dir.value(), private_folder, fs::perm_options::replace, error);
  if (error) return fail("Failed to create " + dir.value().string() + ": " + error.message());
  return dir;
}

// The request as a new file of its own, readable by the user only; a name
// already taken (another run in the same millisecond) gets a suffix.
records::Result<fs::path> write_request_file(const fs::path& dir, std::string_view contents) {
  const std::string stem = std::string(request_prefix) + std::to_string(now_millis());
  for (int attempt = 1;; ++attempt) {
    // The first try has no suffix and the second gets "-2", as in hermes-request-1000.json and
    // then hermes-request-1000-2.json.
    const std::string suffix = attempt == 1 ? "" : "-" + std::to_string(attempt);
    const fs::path path = dir / (stem + suffix + std::string(request_suffix));
    // Refusing an existing file makes the write itself detect a taken name, so two runs cannot end
    // up sharing one request file.
    auto written = records::write_file_whole_detailed(path, contents, records::OnExisting::refuse,
                                                      fs::perms::owner_read | fs::perms::owner_write);
    if (written.ok()) return path;
    // Only a taken name is worth another try; other errors would come back under a new name too.
    // The limit of 1000 attempts keeps the loop finite.
    if (written.error().step != records::FileWriteError::Step::entry_exists || attempt >= 1000) {
      return fail(failed_to_write(path, written.error().text));
    }
  }
}

// Removes the request file when the run is over, however it ended.
class RequestFile {
 public:
  RequestFile() = default;
  // A copy would remove the file while the other holder still needs it, so copying is ruled out.
  RequestFile(const RequestFile&) = delete;
  RequestFile& operator=(const RequestFile&) = delete;
  ~RequestFile() {
    if (path_) {
      std::error_code ignored;
      // The overload with an error code keeps a failed removal from throwing out of the
      // destructor.
      fs::remove(*path_, ignored);
    }
  }
  void hold(fs::path path) { path_ = std::move(path); }

 private:
  std::optional<fs::path> path_;
};

records::Result<records::json::Value> read_reply(const platform::RunOutput& output) {
  // On failure the standard error text becomes the message and standard output is not looked at;
  // blank standard error gives a fixed message instead.
  if (!output.status.success()) {
    std::string error = trimmed_text(output.stderr_bytes);
    if (error.empty()) return fail("Agent runtime command failed");
    return fail(std::move(error));
  }
  auto parsed = records::parse_json_value(trimmed_text(output.stdout_bytes), records::TextForm::Text);
  if (!parsed.ok()) return fail("Invalid agent runtime response: " + parsed.error().display());
  return std::move(parsed).value();
}

}  // namespace

// The callables copy what they need from the environment and settings, so the result may outlive
// both arguments.
AgentSandbox agent_sandbox(const app::EnvReader& env, const AgentSettings& settings) {
  return AgentSandbox{
      .resolve =
          [env, settings] {
            const WslDistroInfo info = resolve_wsl_distro(env, settings);
            return AgentDistro{.available = info.wsl_available, .distro = info.distro};
          },
      .to_path = [](const std::string& distro, const fs::path& path) { return to_wsl_path(distro, path.native()); },
      .run = [env, restriction = settings.sandbox_restriction](
                 const std::string&, const std::string& command_line,
                 const platform::RunLimits& limits) -> records::Result<platform::RunOutput, platform::SpawnError> {
        auto layout = agent_sandbox_layout(env, {.restriction = restriction});
        // A layout that cannot be built is reported as a spawn error, so callers have one kind of
        // failure to handle before the command starts.
        if (!layout.ok()) return fail(platform::SpawnError{0, std::move(layout).error()});
        return platform::run_to_end(sandbox_bash_command(layout.value(), command_line), limits);
      }};
}

records::Result<fs::path> agent_runtime_dir(const app::EnvReader& env) {
  auto dir = workspace_config_dir(env);
  if (!dir.ok()) return dir;
  return dir.value() / "runtime";
}

// Each quote in the text closes the word, adds a double-quoted ' and opens the word again, so it's
// becomes 'it'"'"'s'. The shell joins the pieces into one word.
std::string shell_quote(std::string_view text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      quoted += "'\"'\"'";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

std::string bridge_command_line(std::string_view script_path, std::string_view command,
                                const std::optional<std::string>& request_path) {
  // $HOME and $PATH stay in double quotes because the shell inside the sandbox must expand them.
  // The script path, command and request path are single-quoted below, so nothing in them is
  // expanded.
  std::string line = "export PATH=\"$HOME/.local/bin:$PATH\"; \"$HOME/.hermes/hermes-agent/venv/bin/python\" ";
  line += shell_quote(script_path);
  line += ' ';
  line += shell_quote(command);
  if (request_path) line += " --request-file " + shell_quote(*request_path);
  return line;
}

// Matches by name alone and does not look at age, so it would also take the request file of a run
// still in progress: call it when none is running. Without a runtime folder the loop does not
// start.
void remove_stale_agent_requests(const app::EnvReader& env) {
  auto dir = agent_runtime_dir(env);
  if (!dir.ok()) return;
  std::error_code error;
  for (fs::directory_iterator it(dir.value(), error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(request_prefix) && name.ends_with(request_suffix)) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

records::Result<records::json::Value> run_agent_bridge(const app::EnvReader& env, const AgentSandbox& sandbox,
                                                       const AgentBridgeSettings& settings, std::string_view command,
                                                       const std::optional<records::json::Value>& request) {
  // Both checks come before the first write, so a machine without a sandbox gets no script or
  // request file.
  const AgentDistro found = sandbox.resolve();
  if (!found.available) return fail("The bubblewrap sandbox is not available on this machine");
  if (!found.distro) {
    return fail("No usable sandbox was detected. Install the Debian package \"bubblewrap\" for Brelna Agent.");
  }
  const std::string& distro = *found.distro;

  auto dir = private_runtime_dir(env);
  if (!dir.ok()) return fail(std::move(dir).error());
  const fs::path script = dir.value() / bridge_script_name;
  // The script is written anew on each run, so the file matches the text embedded in this program
  // even after an update or a local edit.
  if (auto written = records::write_file_whole(script, bridge_script_text()); !written.ok()) {
    return fail(failed_to_write(script, written.error()));
  }
  auto script_path = sandbox.to_path(distro, script);
  if (!script_path.ok()) return fail(std::move(script_path).error());

  // Declared at this level and not inside the branch below, so the file stays until the command
  // has ended and goes on every return from here on.
  RequestFile request_file;
  std::optional<std::string> request_path;
  if (request) {
    auto written = write_request_file(dir.value(), records::write_compact(*request));
    if (!written.ok()) return fail(std::move(written).error());
    // The file is handed over before the path is translated; otherwise a failed translation would
    // leave it behind.
    request_file.hold(written.value());
    auto path = sandbox.to_path(distro, written.value());
    if (!path.ok()) return fail(std::move(path).error());
    request_path = std::move(path).value();
  }

  // Only the send command gets the send timeout; the others share the session timeout.
  const auto timeout = command == "send" ? settings.send_timeout : settings.session_timeout;
  const platform::RunLimits limits{.stdout_cap = settings.stdout_cap,
                                   .stderr_cap = settings.stderr_cap,
                                   .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout)};
  auto ran = sandbox.run(distro, bridge_command_line(script_path.value(), command, request_path), limits);
  if (!ran.ok()) return fail(bridge_failed(ran.error().message));
  const platform::RunOutput& output = ran.value();
  // The limits are checked before the reply is read: cut output would otherwise show up as invalid
  // JSON or as a plain command failure and hide the real cause.
  if (output.timed_out) return fail(bridge_failed("timed out after " + std::to_string(timeout.count()) + " seconds"));
  if (output.stdout_truncated) {
    return fail(bridge_failed("its output exceeded " + std::to_string(settings.stdout_cap) + " bytes"));
  }
  if (output.stderr_truncated) {
    return fail(bridge_failed("its error output exceeded " + std::to_string(settings.stderr_cap) + " bytes"));
  }
  return read_reply(output);
}

}  // namespace didazur::workspace
