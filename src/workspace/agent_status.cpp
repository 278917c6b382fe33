/*
 * Builds one snapshot of the agent's state from two sources: live questions to the sandbox, then
 * the install fields shared with the installer. The sandbox is asked first and without the lock,
 * because its answer can take seconds. A failed question shows up as a note or a false flag rather
 * than as an error.
 */
#include "workspace/agent_status.hpp"

#include "records/unicode_text.hpp"
#include "workspace/wsl_runner.hpp"

namespace didazur::workspace {

std::optional<std::string> agent_runtime_base_url(const std::optional<std::string>& api_base_url) {
  if (!api_base_url) return std::nullopt;
  // White space goes first, so that slashes standing before it are reached too: "base// " becomes
  // "base". A base with nothing but slashes still gives the bare path, not none.
  std::string_view base = records::trim_unicode_whitespace(*api_base_url);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + "/api/v1/connect/hermes/openai/v1";
}

AgentRuntimeState workspace_agent_status(const WorkspaceOptions& options, const SharedWorkspaceRuntime& runtime,
                                         const std::optional<std::string>& api_base_url) {
  const auto& settings = options.agent;
  const auto wsl = resolve_wsl_distro(options.env, settings);
  AgentRuntimeState status{.wsl_available = wsl.wsl_available,
                           .distro = wsl.distro,
                           .default_distro = wsl.default_distro,
                           .install_path = "~/.hermes/hermes-agent",
                           .state_db_path = "~/.hermes/state.db",
                           .runtime_base_url = agent_runtime_base_url(api_base_url),
                           .model = "brelna-agent"};
  if (!wsl.wsl_available) {
    status.notes.emplace_back(agent_notes::no_wsl);
  } else if (!wsl.distro) {
    status.notes.emplace_back(agent_notes::no_distro);
  } else {
    auto check = run_wsl(options.env, installed_check_script,
                         {.timeout = settings.installed_check_timeout, .output_cap = settings.output_cap},
                         {.restriction = settings.sandbox_restriction});
    // The script prints nothing when the interpreter is missing, so only the exact output "yes"
    // counts. A failed or timed-out run therefore also reads as not installed.
    status.runtime_installed = check.ok() && check.value() == "yes";
    if (!status.runtime_installed) status.notes.emplace_back(agent_notes::not_installed);
  }
  // All install fields are copied under one lock, so the flag, error and log belong to the same
  // moment.
  runtime->state.with([&](WorkspaceRuntime& state) {
    status.installing = state.installing;
    status.last_error = state.install_error;
    status.install_log = collect_log_lines(state.install_log);
    status.install_started_at_epoch_sec = state.install_started_at_epoch_sec;
  });
  return status;
}

}  // namespace didazur::workspace
