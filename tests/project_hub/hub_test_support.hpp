#pragma once
// What the project hub tests share: a temporary home folder with its own
// environment and a clock that the test sets, and writers of project files.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/desktop_state.hpp"
#include "project_hub/hub_settings.hpp"
#include "records/local_project_manifest.hpp"
#include "records/record.hpp"

namespace didazur::project_hub {
namespace fs = std::filesystem;
}

namespace didazur::project_hub::testing {

// The environment holds HOME alone until a test sets more.
class HubHome {
 public:
  HubHome();
  ~HubHome();
  HubHome(const HubHome&) = delete;
  HubHome& operator=(const HubHome&) = delete;

  // Reads the variables and the clock as they are at each use.
  ProjectHubSettings settings() const;

  const fs::path& home() const { return home_; }
  // <home>/Brelna/Projects (no Documents folder unless a test makes one).
  fs::path root() const { return home_ / "Brelna" / "Projects"; }
  fs::path config_dir() const { return home_ / ".brelna" / "connect"; }

  std::map<std::string, std::string> env;
  std::int64_t now = 1700000000;

 private:
  fs::path home_;
};

// The desktop state as start-up restores it from the credential store:
// signed in with the access token "token-1", or signed out.
app::SharedDesktopState desktop_state(bool signed_in);
// A desktop state with no session, so replies hold the local side only.
app::SharedDesktopState signed_out_state();

// A manifest with the required keys: localPath is the folder.
records::LocalProjectManifest manifest_for(const fs::path& folder, std::string id, std::string name,
                                           std::int64_t downloaded_at = 100);

// Writes the manifest into <folder>/.brelna-connect/project.json.
void write_manifest(const fs::path& folder, const records::LocalProjectManifest& manifest);

void write_file(const fs::path& path, std::string_view bytes);
std::string read_file(const fs::path& path);

// Records compared as their compact JSON, so a failure shows the difference.
template <class T>
std::string json(const T& value) {
  return records::write_compact(value);
}

}  // namespace didazur::project_hub::testing
