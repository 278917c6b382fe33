#pragma once
// The commands of the application core itself.

#include "app/command_table.hpp"

namespace didazur::app {

void register_core_commands(CommandTable& commands);

}  // namespace didazur::app
