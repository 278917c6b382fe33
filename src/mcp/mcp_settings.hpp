#pragma once
// What the tool-server commands take from their surroundings. Tests give
// their own environment, shorter waits and a pipe for the servers' logs; the
// program reads its process's environment and logs to its standard error.

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "app/device_identity.hpp"
#include "mcp/stderr_forwarder.hpp"

namespace didazur::mcp {

struct McpSettings {
  // APPDATA and HOME decide where mcp-servers.json and the adapters are.
  app::EnvReader env = app::read_process_env;
  // The folder ${WORKSPACE_ROOT} stands for, or none, which refuses a server
  // that uses it. The program gives the root the file commands use.
  std::function<std::optional<std::string>(const app::EnvReader&)> workspace_root{};
  // How long a server may take to answer initialize, tools/list and tools/call.
  std::chrono::milliseconds initialize_timeout = std::chrono::seconds(25);
  std::chrono::milliseconds tools_list_timeout = std::chrono::seconds(25);
  std::chrono::milliseconds call_timeout = std::chrono::seconds(60);
  // A reply line longer than this fails its request.
  std::size_t max_line_bytes = std::size_t{64} * 1024 * 1024;
  // Where each server's standard-error lines go, behind "[mcp:{id}] ", and
  // how much of them.
  int log_fd = STDERR_FILENO;
  StderrLimit stderr_limit{};
};

}  // namespace didazur::mcp
