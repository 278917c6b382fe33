/*
 * Fills the command table with the agent's commands, each a name, a lambda and the readers that
 * fetch its arguments. The lambdas only pass their arguments on to the session and chat functions,
 * and each holds its own copy of the options, so the caller's object may go once registration is
 * done.
 */
#include "workspace/agent_commands.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "workspace/agent_chat.hpp"

namespace didazur::workspace {

void register_agent_commands(app::CommandTable& commands, const AgentOptions& options) {
  using app::opt_text;
  using app::opt_texts;
  using app::state;
  using app::text;
  using OptText = std::optional<std::string>;

  // Done before the rows exist, so no run started through them can lose the request file it is
  // still using.
  remove_stale_agent_requests(options.env);

  commands.blocking("workspace_agent_list_sessions", [options] { return workspace_agent_list_sessions(options); });
  commands.blocking(
      "workspace_agent_get_session",
      [options](std::string session_id) { return workspace_agent_get_session(options, session_id); },
      text("sessionId"));
  commands.blocking(
      "workspace_agent_fork_session",
      [options](std::string session_id, OptText cwd) { return workspace_agent_fork_session(options, session_id, cwd); },
      text("sessionId"), opt_text("cwd"));
  // Readers and lambda parameters are matched by position. Several neighbours share a type, such
  // as session_id, cwd and approval_mode, so swapping two readers would still compile and send
  // values to the wrong fields.
  commands.blocking(
      "workspace_agent_send_message",
      [options](app::SharedDesktopState desktop, mcp::SharedMcpRuntime tools, std::string message,
                std::string api_base_url, OptText session_id, OptText cwd, OptText approval_mode,
                std::optional<std::vector<std::string>> attachments) {
        return workspace_agent_send_message(options, desktop, tools,
                                            {.message = std::move(message),
                                             .api_base_url = std::move(api_base_url),
                                             .session_id = std::move(session_id),
                                             .cwd = std::move(cwd),
                                             .approval_mode = std::move(approval_mode),
                                             .attachments = std::move(attachments)});
      },
      state<app::SharedDesktopState>("state"), state<mcp::SharedMcpRuntime>("mcpRuntime"), text("message"),
      text("apiBaseUrl"), opt_text("sessionId"), opt_text("cwd"), opt_text("approvalMode"), opt_texts("attachments"));
}

}  // namespace didazur::workspace
