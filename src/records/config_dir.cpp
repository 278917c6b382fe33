/*
 * Picks the folder by trying the variables in a fixed order; the first one set decides, whatever
 * the others hold.
 */
#include "records/config_dir.hpp"

namespace didazur::records {

std::optional<std::filesystem::path> resolve_config_dir(const ConfigEnvironment& env) {
  if (env.appdata) return std::filesystem::path(*env.appdata) / "Brelna" / "Didazur";
  const auto& home = env.userprofile ? env.userprofile : env.home;
  if (home) return std::filesystem::path(*home) / ".brelna" / "connect";
  return std::nullopt;
}

}  // namespace didazur::records
