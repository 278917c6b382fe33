#pragma once
// The one exchange with the coding agent's runtime: the bridge script and a
// request file are written to the runtime folder, the script runs in the
// agent's Linux environment with the runtime's own Python, and its one JSON
// reply comes back. The request file carries the access token: it is the
// user's alone and gone when the run returns.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/device_identity.hpp"
#include "platform/child_process.hpp"
#include "records/json/value.hpp"
#include "records/result.hpp"
#include "workspace/agent_settings.hpp"

namespace didazur::workspace {

inline constexpr std::string_view bridge_script_name = "hermes_connect_bridge.py";

// The bridge script's text, with CR LF line ends.
std::string_view bridge_script_text();

// Time limits and output caps of one bridge run. Without them a hung
// runtime would hold the command for good.
struct AgentBridgeSettings {
  std::chrono::seconds session_timeout{120};  // list, get and fork
  std::chrono::seconds send_timeout{1800};
  std::size_t stdout_cap = 64 * 1024 * 1024;
  std::size_t stderr_cap = 1024 * 1024;
};

// Where the agent's bash command lines run: the distribution in use (or why
// there is none), a host path as the environment sees it, and one run of a
// command line, collected to its end within the limits.
struct AgentDistro {
  bool available = false;
  std::optional<std::string> distro;
};
struct AgentSandbox {
  std::function<AgentDistro()> resolve;
  std::function<records::Result<std::string>(const std::string& distro, const std::filesystem::path& path)> to_path;
  std::function<records::Result<platform::RunOutput, platform::SpawnError>(
      const std::string& distro, const std::string& command_line, const platform::RunLimits& limits)>
      run;
};

// The agent sandbox as the bridge uses it: the distribution chosen afresh on
// every run, paths as the sandbox sees them, and bash -lc runs in it.
AgentSandbox agent_sandbox(const app::EnvReader& env, const AgentSettings& settings);

// The configuration folder joined with "runtime". Error: the folder's text.
records::Result<std::filesystem::path> agent_runtime_dir(const app::EnvReader& env);

// POSIX single quotes: each "'" becomes '"'"'.
std::string shell_quote(std::string_view text);

// The bash command line of one run, a request path only when there is one.
std::string bridge_command_line(std::string_view script_path, std::string_view command,
                                const std::optional<std::string>& request_path);

// Request files left behind by a run that never finished (the program ended
// during it); removed once at start-up. Never fails.
void remove_stale_agent_requests(const app::EnvReader& env);

// Runs one bridge command ("list-sessions", "get-session", "fork-session",
// "send"; "status" too) with its request, or none. Gives the parsed reply,
// whatever its "ok", or one message text.
records::Result<records::json::Value> run_agent_bridge(const app::EnvReader& env, const AgentSandbox& sandbox,
                                                       const AgentBridgeSettings& settings, std::string_view command,
                                                       const std::optional<records::json::Value>& request);

}  // namespace didazur::workspace
