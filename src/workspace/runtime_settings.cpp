#include "workspace/runtime_settings.hpp"

#include "platform/window_shell.hpp"

namespace didazur::workspace {

std::vector<std::string> default_embed_origins() {
  return {std::string(platform::kPageOrigin), DIDAZUR_HOSTED_WEB_ORIGIN};
}

}  // namespace didazur::workspace
