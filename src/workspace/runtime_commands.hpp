#pragma once
// The rows of the running-tools probe and the dev-server commands.

#include "app/command_table.hpp"
#include "workspace/workspace_options.hpp"

namespace didazur::workspace {

// Start and stop of the dev server wait on processes: they run on the
// blocking pool.
void register_runtime_commands(app::CommandTable& commands, const WorkspaceOptions& options);

}  // namespace didazur::workspace
