#pragma once
// What the tool-server commands take from their surroundings. Tests give
// their own environment; the program reads its process's.

#include "app/device_identity.hpp"

namespace didazur::mcp {

struct McpSettings {
  // APPDATA and HOME decide where mcp-servers.json and the adapters live.
  app::EnvReader env = app::read_process_env;
};

}  // namespace didazur::mcp
