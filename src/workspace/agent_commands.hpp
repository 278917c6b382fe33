#pragma once
// The rows of the agent's session and chat commands.

#include "app/command_table.hpp"
#include "workspace/agent_sessions.hpp"

namespace didazur::workspace {

// Each command is one bridge run that lasts as long as the agent takes: all
// four run on the blocking pool. Request files left by an earlier run of the
// program are removed here, once.
void register_agent_commands(app::CommandTable& commands, const AgentOptions& options);

}  // namespace didazur::workspace
