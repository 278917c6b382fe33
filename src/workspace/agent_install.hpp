#pragma once
// The agent runtime's installation in the sandbox, on a thread of its own:
// first the package stage (a check of the system tools the runtime needs),
// then the runtime's published install script, fetched and run only when
// its SHA-256 digest is the expected one. The log and the install fields
// live in the workspace runtime; the page follows them in the agent status.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell.hpp"
#include "records/result.hpp"
#include "workspace/agent_status.hpp"
#include "workspace/workspace_options.hpp"
#include "workspace/workspace_runtime.hpp"

namespace didazur::workspace {

namespace install_texts {
inline constexpr std::string_view no_wsl =
    "Bubblewrap (the Debian package \"bubblewrap\") is required before Brelna Agent can be installed on Linux.";
inline constexpr std::string_view no_distro =
    "Install the Debian package \"bubblewrap\" before installing Brelna Agent.";
inline constexpr std::string_view cancelled = "Installation cancelled.";
}  // namespace install_texts

// Stands in for the root package install, which the sandbox cannot do: one
// line per tool the runtime needs (rg, ffmpeg, curl, git, python3 with
// venv) naming the Debian packages of those missing; exit status 1 when
// any is missing.
std::string package_check_script();

// Fetches the script, checks its digest and runs it with "--skip-setup".
std::string installer_script(std::string_view url, std::string_view sha256);

// "[install] still running (1m 05s) — ..." for the time since the installer started.
std::string progress_line(std::chrono::seconds elapsed);

// The message followed by the texts of the three newest "[err]" lines of the log.
std::string install_failure_message(const SharedWorkspaceRuntime& runtime, const std::string& message);

// Starts an installation unless one runs; replies with the status (no API base).
records::Result<AgentRuntimeState, std::string> workspace_agent_install(platform::EventSink& app,
                                                                        const WorkspaceOptions& options,
                                                                        const SharedWorkspaceRuntime& runtime);

// Sets the cancel flag and ends the running stage's whole process tree.
AgentRuntimeState workspace_agent_cancel_install(platform::EventSink& app, const WorkspaceOptions& options,
                                                 const SharedWorkspaceRuntime& runtime);

}  // namespace didazur::workspace
