#pragma once
// Limits, periods and sources of the agent sandbox, the agent status and the
// installer. Tests shorten them or point them elsewhere.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/agent_sandbox.hpp"
#include "records/result.hpp"

namespace didazur::workspace {

// The build's install-script URL and its SHA-256 digest.
std::string default_agent_install_url();
std::string default_agent_install_sha256();

// The program's own executable, for the start-at-login entry.
records::Result<std::filesystem::path, std::string> own_executable_path();

struct AgentSettings {
  std::string install_url = default_agent_install_url();
  std::string install_sha256 = default_agent_install_sha256();
  // Where the distribution's ID is read ("linux" without the file).
  std::filesystem::path os_release = "/etc/os-release";
  // How sandbox runs are kept from the host's abstract sockets; tests force
  // the seccomp filter to try it where the kernel has Landlock scoping.
  platform::SandboxRestriction sandbox_restriction = platform::SandboxRestriction::strongest;
  // The sandbox trial, and the check whether the runtime is installed.
  std::chrono::milliseconds trial_timeout{10000};
  std::chrono::milliseconds installed_check_timeout{30000};
  // Bytes kept of each stream of a sandbox run; more counts as a failure.
  std::size_t output_cap = 1024 * 1024;
  // The two install stages' limits, the monitors' polling and the progress line's period.
  std::chrono::milliseconds preinstall_limit{300000};
  std::chrono::milliseconds installer_limit{1200000};
  std::chrono::milliseconds poll_period{500};
  std::chrono::milliseconds progress_period{30000};
  // The package stage's script; none: the check of the system tools.
  std::optional<std::string> package_stage_script{};
  std::function<records::Result<std::filesystem::path, std::string>()> executable_path = own_executable_path;
};

}  // namespace didazur::workspace
