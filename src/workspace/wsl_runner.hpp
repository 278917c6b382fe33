#pragma once
// The agent's Linux side. Where Windows asks a WSL distribution, this runs
// the same bash scripts in the agent sandbox (bubblewrap): the private home
// <config dir>/agent-sandbox/home at the user's HOME path, the attached
// folders read-write and <config dir>/runtime read-only, each at its own
// path. Nothing is kept between calls: every call builds the sandbox afresh.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/device_identity.hpp"
#include "platform/agent_sandbox.hpp"
#include "records/result.hpp"
#include "workspace/agent_settings.hpp"

namespace didazur::workspace {

struct WslDistroInfo {
  bool wsl_available = false;
  std::optional<std::string> distro;
  std::optional<std::string> default_distro;
};

// What a caller adds to the sandbox for its own run.
struct SandboxExtras {
  // Host paths seen read-only at their own (canonical) paths.
  std::vector<std::filesystem::path> read_only{};
  // Variables set inside besides the sandbox's own.
  std::vector<std::pair<std::string, std::string>> env{};
  // How the run is kept from the host's abstract sockets (the settings').
  platform::SandboxRestriction restriction = platform::SandboxRestriction::strongest;
};

struct WslRunLimits {
  std::optional<std::chrono::milliseconds> timeout{};
  // Bytes kept of each stream; a run that writes more fails.
  std::size_t output_cap = 1024 * 1024;
};

inline constexpr std::string_view wsl_failed_text = "Sandbox command failed";

// The sandbox as things stand: bwrap found on the environment's PATH, the
// confinement this kernel allows, the private home (made, 0700) and the
// runtime folder (made), the existing attached folders. Errors: "Failed to
// run bwrap: {}" without bwrap or a confinement, the configuration folder's
// text.
records::Result<platform::SandboxLayout, std::string> agent_sandbox_layout(const app::EnvReader& env,
                                                                           const SandboxExtras& extras = {});

// "bash -lc script" in the layout, standard input empty.
platform::ChildOptions sandbox_bash_command(const platform::SandboxLayout& layout, std::string_view script);

// Bytes to text as UTF-8 with invalid sequences replaced, every NUL removed,
// Unicode white space trimmed at both ends.
std::string decode_wsl_output(std::string_view bytes);

// Runs bash -lc script in the sandbox to its end. Exit code 0: the decoded
// standard output; otherwise the decoded standard error, or "Sandbox command
// failed" when that is empty. A run past its time-out (its whole process
// tree killed) or over the output cap fails too.
records::Result<std::string, std::string> run_wsl(const app::EnvReader& env, std::string_view script,
                                                  const WslRunLimits& limits = {}, const SandboxExtras& extras = {});

// Available when bwrap is found and a confined trial run of the sandbox succeeds
// within the trial time-out; the distribution (and the default one) is the
// ID of os-release, "linux" without one.
WslDistroInfo resolve_wsl_distro(const app::EnvReader& env, const AgentSettings& settings);

// The path a host path has inside the sandbox: its canonical form, since
// shared folders keep their paths. Fails for a path that is not UTF-8
// ("Path cannot be represented as UTF-8: {}") or not absolute.
records::Result<std::string, std::string> to_wsl_path(std::string_view distro, std::string_view path);

// The ID of an os-release file, "linux" when it is missing or names none.
std::string os_release_id(const std::filesystem::path& file);

}  // namespace didazur::workspace
