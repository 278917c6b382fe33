#pragma once
// Where the program keeps its own files, from the environment's values.

#include <filesystem>
#include <optional>
#include <string>

namespace didazur::records {

// The environment variables that decide the folder; none when unset (an
// empty value counts as set).
struct ConfigEnvironment {
  std::optional<std::string> appdata;
  std::optional<std::string> userprofile;
  std::optional<std::string> home;
};

// APPDATA joined with "Brelna" and "Didazur" when APPDATA is set; else the home
// folder (USERPROFILE, then HOME) joined with ".brelna" and "connect"; none
// when no variable is set. Creates nothing. Parts that take the home folder
// from HOME alone leave `userprofile` unset.
std::optional<std::filesystem::path> resolve_config_dir(const ConfigEnvironment& env);

}  // namespace didazur::records
