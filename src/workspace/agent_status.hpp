#pragma once
// What the page knows of the coding agent: whether its sandbox answers, the
// distribution, whether the runtime is installed there, the installation
// under way with its log, and the model endpoint the agent is given.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "records/record.hpp"
#include "workspace/workspace_options.hpp"
#include "workspace/workspace_runtime.hpp"

namespace didazur::workspace {

struct AgentRuntimeState {
  bool wsl_available = false;
  std::optional<std::string> distro{};
  std::optional<std::string> default_distro{};
  bool runtime_installed = false;
  bool installing = false;
  std::string install_path{};
  std::string state_db_path{};
  std::optional<std::string> runtime_base_url{};
  std::string model{};
  std::vector<std::string> notes{};
  std::optional<std::string> last_error{};
  std::vector<std::string> install_log{};
  std::optional<std::int64_t> install_started_at_epoch_sec{};
};

constexpr auto describe(std::type_identity<AgentRuntimeState>) {
  using R = AgentRuntimeState;
  return records::record<R>("AgentRuntimeState",
                            records::required("wslAvailable", &R::wsl_available),
                            records::optional("distro", &R::distro),
                            records::optional("defaultDistro", &R::default_distro),
                            records::required("runtimeInstalled", &R::runtime_installed),
                            records::required("installing", &R::installing),
                            records::required("installPath", &R::install_path),
                            records::required("stateDbPath", &R::state_db_path),
                            records::optional("runtimeBaseUrl", &R::runtime_base_url),
                            records::required("model", &R::model),
                            records::required("notes", &R::notes),
                            records::optional("lastError", &R::last_error),
                            records::required("installLog", &R::install_log),
                            records::optional("installStartedAtEpochSec", &R::install_started_at_epoch_sec));
}

namespace agent_notes {
inline constexpr std::string_view no_wsl =
    "The bubblewrap sandbox is not available. Brelna Agent on Linux requires bwrap (the Debian package "
    "\"bubblewrap\").";
inline constexpr std::string_view no_distro = "Install the Debian package \"bubblewrap\" to use Brelna Agent locally.";
inline constexpr std::string_view not_installed = "Agent runtime is not installed in the agent sandbox yet.";
}  // namespace agent_notes

inline constexpr std::string_view installed_check_script =
    "if [ -x \"$HOME/.hermes/hermes-agent/venv/bin/python\" ]; then printf yes; fi";

// The page's API base without surrounding white space and trailing "/",
// followed by the agent's OpenAI-compatible path; none without a base.
std::optional<std::string> agent_runtime_base_url(const std::optional<std::string>& api_base_url);

// Asks the sandbox afresh (trial and installed check, each within its time
// limit and output cap), then copies the install fields under the runtime's
// lock. Never fails. The caller must not hold that lock.
AgentRuntimeState workspace_agent_status(const WorkspaceOptions& options, const SharedWorkspaceRuntime& runtime,
                                         const std::optional<std::string>& api_base_url);

}  // namespace didazur::workspace
