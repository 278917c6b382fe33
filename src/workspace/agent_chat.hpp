#pragma once
// The one command through which the user talks to the coding agent: the
// attached files folded into the message, the running tool servers' tools,
// the approval choice and the user's access token go to one bridge run.

#include <optional>
#include <string>
#include <vector>

#include "app/desktop_state.hpp"
#include "mcp/mcp_runtime.hpp"
#include "records/agent_reply.hpp"
#include "records/result.hpp"
#include "workspace/agent_sessions.hpp"

namespace didazur::workspace {

// The message with the attachments' parts before it; unchanged without
// attachments. A path the policy refuses or a file that does not read
// becomes a "_Skipped: ..._" part.
std::string compose_agent_message(const app::EnvReader& env, const std::optional<std::string>& working_folder,
                                  const std::string& message, const std::optional<std::vector<std::string>>& attachments);

// The reply of an ok send. Errors: those of parse_agent_session_reply.
records::Result<records::AgentReply> read_agent_reply(const records::json::Value& reply);

struct AgentMessage {
  std::string message{};
  std::string api_base_url{};
  std::optional<std::string> session_id{};
  std::optional<std::string> cwd{};
  std::optional<std::string> approval_mode{};
  std::optional<std::vector<std::string>> attachments{};
};

records::Result<records::AgentReply> workspace_agent_send_message(const AgentOptions& options,
                                                                  const app::SharedDesktopState& state,
                                                                  const mcp::SharedMcpRuntime& mcp_runtime,
                                                                  const AgentMessage& request);

}  // namespace didazur::workspace
