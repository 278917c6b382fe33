#pragma once
// The agent's sessions: listed, opened and forked through one bridge run
// each, and read from the bridge's replies with the defaults of their keys.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/agent_session.hpp"
#include "records/json/value.hpp"
#include "records/result.hpp"
#include "workspace/agent_bridge.hpp"

namespace didazur::workspace {

// What the agent commands are given at start-up.
struct AgentOptions {
  app::EnvReader env = app::read_process_env;
  AgentSandbox sandbox;
  AgentBridgeSettings bridge{};
};

// The reply's "session". Errors: "Agent runtime did not return a session",
// "Agent session id missing".
records::Result<records::AgentSession> parse_agent_session_reply(const records::json::Value& reply);

// The member's text, or none when it is missing or not text.
std::optional<std::string> agent_text(const records::json::Value& object, const char* key);
// The member as a count, or none unless it is a non-negative integer.
std::optional<std::uint64_t> agent_count(const records::json::Value& object, const char* key);

// True when the reply's "ok" is the boolean true.
bool agent_reply_ok(const records::json::Value& reply);
// The reply's text "message", else the fallback.
std::string agent_reply_message(const records::json::Value& reply, const std::string& fallback);

records::Result<std::vector<records::AgentSessionSummary>> workspace_agent_list_sessions(const AgentOptions& options);
records::Result<records::AgentSession> workspace_agent_get_session(const AgentOptions& options,
                                                                   const std::string& session_id);
records::Result<records::AgentSession> workspace_agent_fork_session(const AgentOptions& options,
                                                                    const std::string& session_id,
                                                                    const std::optional<std::string>& cwd);

}  // namespace didazur::workspace
