/*
 * Runs bash scripts inside a bubblewrap sandbox and turns the outcome into text or an error
 * message. run_wsl asks agent_sandbox_layout for the mounts and variables, hands them with the
 * script to the platform's process runner, then judges time-out, output size and exit status in
 * that order. resolve_wsl_distro sends a trivial script down the same path to learn whether the
 * sandbox works at all. Mount targets and to_wsl_path both go through canonicalize_path, which
 * keeps translated paths in step with what is mounted.
 */
#include "workspace/wsl_runner.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "platform/encoding.hpp"
#include "records/file_store.hpp"
#include "records/unicode_text.hpp"
#include "workspace/config_folder.hpp"
#include "workspace/path_policy.hpp"

namespace didazur::workspace {
namespace {

namespace fs = std::filesystem;
using records::fail;

constexpr std::string_view fallback_path = "/usr/local/bin:/usr/bin:/bin";

// The variables the sandbox passes on, when set.
constexpr std::string_view passed_variables[] = {
    "LANG",       "TERM",        "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
    "NO_PROXY",   "http_proxy",  "https_proxy", "all_proxy",  "no_proxy"};

// Tries the variable, then the account database, then falls back to the numeric user id, so the
// result is not empty even for a uid without an account entry. The name is copied into the
// returned string because getpwuid's storage may be overwritten by a later call.
std::string account_name(const app::EnvReader& env, const char* variable) {
  if (auto value = env(variable); value && !value->empty()) return *value;
  if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_name != nullptr) {
    return entry->pw_name;
  }
  return std::to_string(::getuid());
}

// The mode is set on each call, not just at creation: replace gives exactly 0700 whatever the
// umask was or an existing folder had.
records::Status<std::string> make_private_folder(const fs::path& folder) {
  if (auto made = records::ensure_dir(folder); !made.ok()) return fail(std::move(made).error());
  std::error_code error;
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, error);
  if (error) return fail("Failed to create " + folder.string() + ": " + error.message());
  return records::Done{};
}

// stat follows symbolic links, so a link to a folder counts; a failed stat counts as no folder.
bool is_folder(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

records::Result<platform::SandboxLayout, std::string> agent_sandbox_layout(const app::EnvReader& env,
                                                                           const SandboxExtras& extras) {
  const auto path_value = env("PATH");
  const auto bwrap = platform::find_program("bwrap", path_value ? std::optional<std::string_view>(*path_value)
                                                                : std::optional<std::string_view>(""));
  if (!bwrap) {
    return fail(std::string("Failed to run bwrap: bwrap was not found on PATH (install the Debian package "
                            "\"bubblewrap\")"));
  }
  // This check and the bwrap search come before the folders are made below, so a host that cannot
  // run the sandbox is turned away first.
  auto confinement = platform::sandbox_confinement(extras.restriction);
  if (!confinement.ok()) return fail("Failed to run bwrap: " + confinement.error());
  auto config = workspace_config_dir(env);
  if (!config.ok()) return fail(std::move(config).error());
  const auto home = env("HOME");
  // HOME becomes a mount target inside the sandbox, so it has to be absolute.
  if (!home || home->empty() || home->front() != '/') return fail(std::string(no_home_folder_text));

  const fs::path private_home = config.value() / "agent-sandbox" / "home";
  if (auto made = make_private_folder(private_home); !made.ok()) return fail(std::move(made).error());
  const fs::path runtime_folder = config.value() / "runtime";
  if (auto made = records::ensure_dir(runtime_folder); !made.ok()) return fail(std::move(made).error());

  platform::SandboxLayout layout;
  layout.bwrap = *bwrap;
  layout.confinement = std::move(confinement).value();
  layout.home = fs::path(*home).lexically_normal().string();
  // lexically_normal keeps a trailing slash: "/home/ada/" stays as it is and is cut to "/home/ada"
  // here. The size test keeps a plain "/" from becoming empty.
  if (layout.home.size() > 1 && layout.home.back() == '/') layout.home.pop_back();
  for (const auto& root : workspace_candidate_roots(env)) {
    if (!path_exists(root)) continue;
    // The type is tested on the canonical path, the one that gets mounted; a root that is missing
    // or is a plain file is left out without an error.
    const auto real = canonicalize_path(root);
    if (is_folder(real)) layout.mounts.push_back({real, real.string(), true});
  }
  // After the roots: a root that holds the home does not show the real one.
  layout.mounts.push_back({private_home, layout.home, true});
  // Added after the private home because the configuration folder may lie below HOME, where a
  // later home mount would cover it.
  const auto real_runtime = canonicalize_path(runtime_folder.string());
  layout.mounts.push_back({real_runtime, real_runtime.string(), false});
  for (const auto& extra : extras.read_only) {
    const auto real = canonicalize_path(extra.string());
    layout.mounts.push_back({real, real.string(), false});
  }

  layout.env = {{"HOME", layout.home},
                {"USER", account_name(env, "USER")},
                {"LOGNAME", account_name(env, "LOGNAME")},
                {"PATH", path_value && !path_value->empty() ? *path_value : std::string(fallback_path)}};
  // A listed variable that is set but empty is still passed on, unlike USER and LOGNAME, where
  // empty means absent.
  for (auto name : passed_variables) {
    if (auto value = env(std::string(name).c_str())) layout.env.emplace_back(std::string(name), *value);
  }
  // Appended without looking for duplicates: a name already in the list then occurs twice, the
  // caller's entry last.
  layout.env.insert(layout.env.end(), extras.env.begin(), extras.env.end());
  return layout;
}

// The script travels as a single argument, so it needs no quoting here. Being a login shell, bash
// reads its profile from HOME, which is the private home in this layout.
platform::ChildOptions sandbox_bash_command(const platform::SandboxLayout& layout, std::string_view script) {
  return platform::sandbox_command(layout, {"bash", "-lc", std::string(script)});
}

std::string decode_wsl_output(std::string_view bytes) {
  std::string text = platform::utf8_lossy(bytes);
  // NULs go before the trim because they are not white space: "ok\n\0" becomes "ok\n" and then
  // "ok", whereas trimming first would stop at the NUL and keep the line break.
  std::erase(text, '\0');
  return std::string(records::trim_unicode_whitespace(text));
}

records::Result<std::string, std::string> run_wsl(const app::EnvReader& env, std::string_view script,
                                                  const WslRunLimits& limits, const SandboxExtras& extras) {
  auto layout = agent_sandbox_layout(env, extras);
  if (!layout.ok()) return fail(std::move(layout).error());
  // One byte past the cap tells a full stream from a longer one.
  auto run = platform::run_to_end(sandbox_bash_command(layout.value(), script),
                                  {.stdout_cap = limits.output_cap + 1,
                                   .stderr_cap = limits.output_cap + 1,
                                   .timeout = limits.timeout});
  if (!run.ok()) return fail("Failed to run bwrap: " + run.error().message);
  const auto& output = run.value();
  if (output.timed_out) {
    // Reads limits.timeout without a check, relying on a time-out being reported only when one was
    // set.
    return fail("Sandbox command timed out after " + std::to_string(limits.timeout->count()) + " ms");
  }
  // With the default cap of 1048576, a stream of exactly that size passes and one more byte fails.
  // Checking before the exit status keeps a truncated output from being returned as a success.
  if (output.stdout_bytes.size() > limits.output_cap || output.stderr_bytes.size() > limits.output_cap) {
    return fail("Sandbox command wrote more than " + std::to_string(limits.output_cap) + " bytes");
  }
  if (output.status.success()) return decode_wsl_output(output.stdout_bytes);
  auto error = decode_wsl_output(output.stderr_bytes);
  if (error.empty()) return fail(std::string(wsl_failed_text));
  return fail(std::move(error));
}

std::string os_release_id(const fs::path& file) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    // The match is at the start of the line, so VERSION_ID= and ID_LIKE= are passed over.
    // ID="debian" yields debian; an empty ID= is skipped and the search goes on.
    if (line.rfind("ID=", 0) != 0) continue;
    std::string value = line.substr(3);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    if (!value.empty()) return value;
  }
  return "linux";
}

WslDistroInfo resolve_wsl_distro(const app::EnvReader& env, const AgentSettings& settings) {
  auto trial = run_wsl(env, "true", {.timeout = settings.trial_timeout, .output_cap = settings.output_cap},
                       {.restriction = settings.sandbox_restriction});
  // The script "true" prints nothing, so success is an empty text; what counts is the Result, not
  // its content.
  if (!trial.ok()) return {};
  const auto id = os_release_id(settings.os_release);
  return {.wsl_available = true, .distro = id, .default_distro = id};
}

records::Result<std::string, std::string> to_wsl_path(std::string_view, std::string_view path) {
  // Checked first, so that the next message can quote the path as valid text.
  if (!platform::is_valid_utf8(path)) {
    return fail("Path cannot be represented as UTF-8: " + platform::utf8_lossy(path));
  }
  if (path.empty() || path.front() != '/') return fail("wslpath: " + std::string(path) + ": not an absolute path");
  return canonicalize_path(path).lexically_normal().string();
}

}  // namespace didazur::workspace
