/*
 * Hands out the installer's source and digest from build macros, and finds the running program
 * through its /proc link, reporting the system's message on failure.
 */
#include "workspace/agent_settings.hpp"

#include <system_error>

namespace didazur::workspace {

std::string default_agent_install_url() { return DIDAZUR_AGENT_INSTALL_URL; }
std::string default_agent_install_sha256() { return DIDAZUR_AGENT_INSTALL_SHA256; }

records::Result<std::filesystem::path, std::string> own_executable_path() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return records::fail(error.message());
  return path;
}

}  // namespace didazur::workspace
