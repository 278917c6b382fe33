/*
 * Finds, reads, writes and names the local projects on disk. A lookup resolves the home folder,
 * derives the projects root from it, walks the root for manifests and picks the one with the
 * wanted id, so each lookup sees the disk as it is at that moment. A manifest that cannot be used
 * drops out of the listing, while reading one directly gives the cause as an error. Nothing here
 * takes the project files lock by itself: a command that reads a manifest to write it back has to
 * hold it around both steps.
 */
#include "project_hub/project_store.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "project_hub/bundle_extraction.hpp"
#include "records/config_dir.hpp"
#include "records/unicode_text.hpp"

namespace didazur::project_hub {
namespace {

records::Result<fs::path> home_folder(const ProjectHubSettings& settings) {
  if (auto profile = settings.env("USERPROFILE")) return fs::path(*profile);
  if (auto home = settings.env("HOME")) return fs::path(*home);
  return records::fail(home_unresolved_message);
}

// A failed check counts as missing: the error code overload does not throw, and ec is dropped. A
// folder that cannot be looked at is thus skipped like one that is gone.
bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// The first n characters (code points) of UTF-8 text.
std::string_view first_characters(std::string_view text, std::size_t n) {
  std::size_t end = 0;
  for (std::size_t count = 0; end < text.size(); ++end) {
    const auto byte = static_cast<unsigned char>(text[end]);
    // Bytes of the form 10xxxxxx continue a character, so only the others are counted, and the
    // loop stops at the start of character n + 1. With n = 2 the text "aéb" is cut after 3 bytes,
    // giving "aé", never half a character.
    if ((byte & 0xC0) != 0x80 && count++ == n) break;
  }
  return text.substr(0, end);
}

// The sort key of the listing: a project that was never launched is placed by its download time.
std::int64_t manifest_time(const records::LocalProjectManifest& m) {
  return m.last_launched_at_epoch_sec.value_or(m.downloaded_at_epoch_sec);
}

// The sub-folders of a folder (links followed), by name bytes: the listing's
// own order is the file system's and would differ between machines.
std::vector<fs::path> sub_folders(const fs::path& folder) {
  std::vector<fs::path> folders;
  std::error_code ec;
  fs::directory_iterator listing(folder, ec);
  // A folder that cannot be opened counts as one without sub-folders, so the walk goes on with its
  // other branches.
  if (ec) return folders;
  for (const auto& entry : collect_dir_entries(std::move(listing))) {
    if (entry.is_directory(ec)) folders.push_back(entry.path());
  }
  std::sort(folders.begin(), folders.end(),
            [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
  return folders;
}

}  // namespace

std::unique_lock<std::mutex> lock_project_files() {
  // The static mutex is made once, on first use, and the lock moves out to the caller, who frees
  // it by letting it go out of scope. The mutex is not recursive, so a caller that already holds
  // the lock must not ask for it again.
  static std::mutex project_files;
  return std::unique_lock(project_files);
}

records::Result<fs::path> connect_app_dir(const ProjectHubSettings& settings) {
  const records::ConfigEnvironment folders{settings.env("APPDATA"), settings.env("USERPROFILE"), settings.env("HOME")};
  if (auto dir = records::resolve_config_dir(folders)) return std::move(*dir);
  return records::fail(home_unresolved_message);
}

records::Result<fs::path> projects_root(const ProjectHubSettings& settings) {
  auto home = home_folder(settings);
  if (!home) return records::fail(std::move(home).error());
  fs::path base = home.value();
  // Only the presence of "Documents" is tested. If that folder appears later, the root moves there
  // and projects under the former root are no longer listed.
  if (path_exists(base / "Documents")) base /= "Documents";
  return base / "Brelna" / "Projects";
}

records::Status<> ensure_directory(const fs::path& file) { return records::ensure_dir(file.parent_path()); }

fs::path project_manifest_path(const fs::path& project_folder) {
  return project_folder / ".brelna-connect" / "project.json";
}

records::Result<records::LocalProjectManifest> read_project_manifest_file(const fs::path& manifest_path,
                                                                          const ProjectHubSettings& settings) {
  auto text = records::read_text_file(manifest_path, settings.project_file_limit);
  if (!text) return records::fail("Failed to read " + manifest_path.string() + ": " + text.error());
  auto manifest = records::read_json_record<records::LocalProjectManifest>(text.value(), records::TextForm::Text);
  if (!manifest) return records::fail("Failed to parse " + manifest_path.string() + ": " + manifest.error().display());
  return std::move(manifest).value();
}

std::optional<records::LocalProjectManifest> read_project_manifest_if_present(const fs::path& project_folder,
                                                                              const ProjectHubSettings& settings) {
  const fs::path path = project_manifest_path(project_folder);
  // A missing file and one that fails to parse both end as none. A caller that must tell them
  // apart needs read_project_manifest_file, which keeps the error.
  if (!path_exists(path)) return std::nullopt;
  auto manifest = read_project_manifest_file(path, settings);
  if (!manifest) return std::nullopt;
  return std::move(manifest).value();
}

records::Result<records::SavedRecordFile> write_project_manifest(const fs::path& manifest_path,
                                                           const records::LocalProjectManifest& manifest) {
  return records::save_record_file(manifest_path, manifest);
}

std::vector<records::LocalProjectManifest> list_local_manifests(const fs::path& root,
                                                                const ProjectHubSettings& settings) {
  std::vector<records::LocalProjectManifest> found;
  if (!path_exists(root)) return found;
  // Each entry carries its depth below the root, which is 0. sub_folders follows links, so the
  // depth limit is also what ends a walk through a link that points back up the tree.
  std::vector<std::pair<fs::path, int>> stack{{root, 0}};
  std::unordered_set<std::string> taken;
  while (!stack.empty()) {
    auto [folder, depth] = std::move(stack.back());
    stack.pop_back();
    const fs::path manifest_path = project_manifest_path(folder);
    if (!path_exists(manifest_path)) {
      // Sub-folders of the deepest level could hold no listed project.
      if (depth == max_project_depth) continue;
      // The names are pushed in ascending order and popped from the back, so of the siblings "a"
      // and "b" the whole of "b" is walked first. When both hold the same projectId, the one in
      // "b" is kept.
      for (auto& sub : sub_folders(folder)) stack.emplace_back(std::move(sub), depth + 1);
      continue;
    }
    auto manifest = read_project_manifest_file(manifest_path, settings);
    // The folder has a manifest, so it is a project even when the file does not read: it is left
    // out, and its sub-folders are not searched either.
    if (!manifest) continue;
    records::LocalProjectManifest& m = manifest.value();
    if (records::trim_unicode_whitespace(m.project_id).empty()) continue;
    // Tests the folder the manifest names, which may differ from the one it lies in. This has to
    // come before the id is taken, or a stale copy would claim the id and hide a later one whose
    // folder is still there.
    if (!path_exists(fs::path(m.local_path))) continue;
    // insert copies the id, so moving the manifest into the list afterwards does not disturb the
    // set.
    if (!taken.insert(m.project_id).second) continue;
    found.push_back(std::move(m));
  }
  // Newest first; the stable sort leaves projects with equal times in walk order, so the result
  // does not vary between calls on an unchanged disk.
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return manifest_time(a) > manifest_time(b); });
  return found;
}

const records::LocalProjectManifest* find_project_record(const std::vector<records::LocalProjectManifest>& manifests,
                                                         std::string_view project_id) {
  auto it = std::find_if(manifests.begin(), manifests.end(),
                         [&](const records::LocalProjectManifest& m) { return m.project_id == project_id; });
  // The pointer leads into the caller's vector and is good only while that vector lives and is not
  // changed; null means no match.
  return it == manifests.end() ? nullptr : &*it;
}

records::Result<LocalProject> find_local_project(std::string_view project_id, const ProjectHubSettings& settings) {
  auto root = projects_root(settings);
  if (!root) return records::fail(std::move(root).error());
  auto manifests = list_local_manifests(root.value(), settings);
  for (auto& manifest : manifests) {
    if (manifest.project_id != project_id) continue;
    // Copies the path out before the next line moves the manifest away, since both come from the
    // same record.
    fs::path folder(manifest.local_path);
    return LocalProject{std::move(folder), std::move(manifest)};
  }
  return records::fail(not_installed_message);
}

fs::path project_folder_path(const fs::path& root, const records::LocalProjectManifest* existing,
                             std::string_view name, std::string_view project_id, const EpochClock& clock) {
  // A known project stays where its manifest says, whatever its new name, and without a check that
  // the folder is there.
  if (existing != nullptr) return fs::path(existing->local_path);
  // The name "Sky Run" with the id "local-sky-run-1700000000" gives "sky-run-local-sk". A name
  // without ASCII letters or digits falls back to "project", so the folder name is never empty.
  const std::string folder_name = slugify(name, "project") + "-" + slugify(first_characters(project_id, 8), "brelna");
  std::error_code ec;
  // Any entry takes the name, a dangling link too.
  if (!fs::exists(fs::symlink_status(root / folder_name, ec))) return root / folder_name;
  return root / (folder_name + "-" + std::to_string(epoch_seconds(clock)));
}

// "My Game" and "Arena" at second 1700000000 give "local-my-game-arena-1700000000". The seconds
// keep apart ids made from the same two texts at different times.
std::string new_local_project_id(std::string_view first, std::string_view second, const EpochClock& clock) {
  return "local-" + slugify(first, "game") + "-" + slugify(second, "project") + "-" +
         std::to_string(epoch_seconds(clock));
}

}  // namespace didazur::project_hub
