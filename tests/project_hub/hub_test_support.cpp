/*
 * Builds the isolated surroundings that the project hub tests run in: a temporary home, settings
 * that read their variables and clock from that home object, and a desktop state restored from a
 * fake credential store. Manifests are made in memory first and then written as JSON to the place
 * where the hub looks for them. The settings point back into the HubHome, so it must outlive them.
 */
#include "hub_test_support.hpp"

#include <stdlib.h>

#include <fstream>
#include <iterator>

#include "account/account_settings.hpp"
#include "account/stored_session.hpp"
#include "support/fakes/fake_credential_store.hpp"

namespace didazur::project_hub::testing {

HubHome::HubHome() {
  // mkdtemp writes the final name over the six X characters, so it needs a string it can modify.
  std::string pattern = (fs::temp_directory_path() / "didazur-hub-XXXXXX").string();
  home_ = ::mkdtemp(pattern.data());
  env["HOME"] = home_.string();
}

HubHome::~HubHome() {
  std::error_code ignored;
  // The overload with an error code does not report failures by throwing, which matters inside a
  // destructor.
  fs::remove_all(home_, ignored);
}

ProjectHubSettings HubHome::settings() const {
  ProjectHubSettings settings;
  // Captures the object, not a copy of the map, so a variable set after this call is still seen.
  settings.env = [this](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  settings.clock = [this] { return now; };
  // Reports no proxy, so proxy variables of the machine cannot redirect the loopback requests.
  settings.proxy_env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  return settings;
}

app::SharedDesktopState desktop_state(bool signed_in) {
  didazur::testing::FakeCredentialStore store;
  if (signed_in) {
    store.put(std::string(account::auth_session_service), std::string(account::auth_session_account),
              R"({"access_token":"token-1","token_type":"bearer","received_at_epoch_sec":1})");
  }
  // The store is local to this function; the state keeps only the session that was read from it
  // here.
  return app::share_desktop_state(
      app::initial_desktop_state({"Device", "user", "id"}, {}, account::read_stored_session(store)));
}

app::SharedDesktopState signed_out_state() { return desktop_state(false); }

records::LocalProjectManifest manifest_for(const fs::path& folder, std::string id, std::string name,
                                           std::int64_t downloaded_at) {
  records::LocalProjectManifest m;
  m.manifest_version = 2;
  m.project_id = std::move(id);
  m.name = std::move(name);
  m.local_path = folder.string();
  m.downloaded_at_epoch_sec = downloaded_at;
  return m;
}

void write_manifest(const fs::path& folder, const records::LocalProjectManifest& manifest) {
  write_file(folder / ".brelna-connect" / "project.json", records::write_pretty(manifest));
}

void write_file(const fs::path& path, std::string_view bytes) {
  // An output stream does not create missing folders, so they are made first.
  fs::create_directories(path.parent_path());
  // The temporary stream closes at the end of this statement, so a read that follows finds the
  // bytes on disk.
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace didazur::project_hub::testing
