#pragma once
// The rows of the workspace snapshot, the active root, the settings flags
// and the agent runtime's status, install and cancel.

#include "app/command_table.hpp"
#include "workspace/workspace_options.hpp"

namespace didazur::workspace {

// The snapshot and the agent status run on the blocking pool: their sandbox
// runs (up to their time limits) must not hold the other commands.
void register_snapshot_commands(app::CommandTable& commands, const WorkspaceOptions& options);

}  // namespace didazur::workspace
