#pragma once
// The workspace's page commands and their rows in the command table.

#include "app/command_table.hpp"
#include "workspace/workspace_options.hpp"

namespace didazur::workspace {

// The file commands: listing and search (on the blocking pool: a walk of a
// large tree must not hold the other commands), read, write, create,
// delete, rename, reveal, open and the two pickers; the running-tools
// probe and the dev server; the snapshot, the active root, the settings
// flags, the agent runtime, and the agent's sessions and chat.
void register_workspace_commands(app::CommandTable& commands, const WorkspaceOptions& options);

}  // namespace didazur::workspace
