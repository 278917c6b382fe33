// The config folder, the projects root, the walk that finds local projects
// and the manifest files, against real trees in a temporary home.

#include "project_hub/project_store.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hub_test_support.hpp"

namespace didazur::project_hub {
namespace {

using testing::HubHome;
using testing::manifest_for;
using testing::read_file;
using testing::write_file;
using testing::write_manifest;

// Builds real folder trees, manifests and links in a temporary home, then checks what the store
// resolves, lists, reads and writes there. Path resolution starts from the environment held by the
// home object, and the listing walks down from the projects root and passes over manifests it
// cannot use. Looking up a project by id builds on that listing, so whatever the walk leaves out
// cannot be found either. Reading one manifest directly reports the reason for a failure, which
// the listing hides. This helper reduces a listing to its ids in listing order.
std::vector<std::string> ids(const std::vector<records::LocalProjectManifest>& manifests) {
  std::vector<std::string> out;
  for (const auto& m : manifests) out.push_back(m.project_id);
  return out;
}

// APPDATA moves the config folder but does not help to find the projects root, so with APPDATA
// alone the first succeeds and the second fails. USERPROFILE wins over HOME for both.
TEST(ProjectStore, ConfigFolderAndProjectsRootFollowTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string config;  // relative to the temporary home, or the error
    std::string root;
  };
  const std::string none = "Unable to resolve the current user's home directory";
  const std::vector<Case> cases = {
      {{{"HOME", "h"}}, "h/.brelna/connect", "h/Brelna/Projects"},
      {{{"APPDATA", "a"}}, "a/Brelna/Didazur", none},
      {{{"APPDATA", "a"}, {"HOME", "h"}}, "a/Brelna/Didazur", "h/Brelna/Projects"},
      {{{"USERPROFILE", "u"}, {"HOME", "h"}}, "u/.brelna/connect", "u/Brelna/Projects"},
      {{}, none, none},
  };
  HubHome home;
  for (const auto& c : cases) {
    // The temporary home starts with HOME set, and a variable left from an earlier row, such as
    // USERPROFILE, would win in the next one.
    home.env.clear();
    for (const auto& [name, value] : c.env) home.env[name] = (home.home() / value).string();
    // Gives a path relative to the temporary home, or the error text, so one column of the table
    // can hold either outcome. With HOME set to "h", the root prints as "h/Brelna/Projects".
    const auto shown = [&](const records::Result<fs::path>& r) {
      return r.ok() ? fs::relative(r.value(), home.home()).string() : r.error();
    };
    EXPECT_EQ(shown(connect_app_dir(home.settings())), c.config);
    EXPECT_EQ(shown(projects_root(home.settings())), c.root);
  }
}

TEST(ProjectStore, ADocumentsEntryOfAnyKindSelectsDocuments) {
  HubHome home;
  EXPECT_EQ(projects_root(home.settings()).value(), home.home() / "Brelna" / "Projects");
  // A plain file is enough to switch the root: the choice depends on whether the entry exists, not
  // on its being a folder.
  write_file(home.home() / "Documents", "not a folder");
  EXPECT_EQ(projects_root(home.settings()).value(), home.home() / "Documents" / "Brelna" / "Projects");
}

TEST(ProjectStore, TheWalkFindsProjectsFourLevelsDownAndStopsAtProjectFolders) {
  HubHome home;
  const fs::path root = home.root();
  const auto project = [&](const fs::path& folder, const std::string& id, std::int64_t at = 100) {
    write_manifest(folder, manifest_for(folder, id, id, at));
  };
  // Levels are counted below the root: a/b/c/d is the fourth and is found, a/b/c/x/e is the fifth
  // and is not. "inner" is missed for another reason, as its parent "top" is already a project and
  // ends that branch.
  project(root / "a" / "b" / "c" / "d", "depth-4");
  project(root / "a" / "b" / "c" / "x" / "e", "depth-5");
  project(root / "top", "top");
  project(root / "top" / "inner", "inside-a-project");
  // Names that are not UTF-8 are walked all the same.
  fs::create_directories(home.home() / "latin1-target");
  // The manifest sits under the odd name but its localPath names a plain folder. Manifest text
  // must be valid UTF-8, so it could not hold this folder's own path, and a localPath has to exist
  // for the project to be listed.
  write_manifest(root / "caf\xe9" / "p", manifest_for(home.home() / "latin1-target", "latin1-folder", "l"));
  // A link is followed; a loop ends at the depth limit, a self link at once.
  fs::create_directories(home.home() / "elsewhere");
  project(home.home() / "elsewhere" / "linked", "linked");
  fs::create_directory_symlink(home.home() / "elsewhere", root / "link");
  // Through this link "top" is reached a second time as a/loop/top, on level 3, and is still
  // listed once.
  fs::create_directory_symlink(root, root / "a" / "loop");
  fs::create_symlink(root / "self", root / "self");
  // A file where a folder could be, and a project whose folder moved away.
  write_file(root / "a" / "b" / "plain-file", "x");
  auto moved = manifest_for(root / "gone", "moved", "moved");
  // The manifest itself is sound, but its localPath "gone" does not exist, so the project is left
  // out.
  write_manifest(root / "m", moved);
  // The id is a space and an ideographic space, which shows that blankness covers Unicode spaces
  // and not just ASCII ones.
  auto blank = manifest_for(root / "blank", " \u3000", "blank");
  write_manifest(root / "blank", blank);

  auto found = ids(list_local_manifests(root, home.settings()));
  // Order is not the subject here, so the ids are sorted to keep the comparison free of it.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"depth-4", "latin1-folder", "linked", "top"}));
}

TEST(ProjectStore, AManifestInTheRootEndsTheWalk) {
  HubHome home;
  write_manifest(home.root(), manifest_for(home.root(), "root-project", "r"));
  write_manifest(home.root() / "sub", manifest_for(home.root() / "sub", "sub", "s"));
  EXPECT_EQ(ids(list_local_manifests(home.root(), home.settings())), std::vector<std::string>{"root-project"});
  // A root that does not exist yields an empty list rather than an error, as on a home without
  // projects.
  EXPECT_TRUE(list_local_manifests(home.home() / "missing", home.settings()).empty());
}

// The sort time is the last launch if there is one, otherwise the download. The project downloaded
// at 500 but launched at 200 therefore counts as 200 and comes after the one downloaded at 300.
TEST(ProjectStore, ListingOrderIsNewestFirstThenWalkOrder) {
  HubHome home;
  const fs::path root = home.root();
  const auto project = [&](const std::string& folder, const std::string& id, std::int64_t downloaded,
                           std::optional<std::int64_t> launched = std::nullopt) {
    auto m = manifest_for(root / folder, id, id, downloaded);
    m.last_launched_at_epoch_sec = launched;
    write_manifest(root / folder, m);
  };
  project("a", "launched-200", 500, 200);
  project("b", "downloaded-300", 300);
  // Equal times: sub-folders are taken last name first, depth first.
  project("c", "tie-c", 100);
  project("d", "tie-d", 100);
  project("e/deep", "tie-e", 100);
  // Of one id the folder reached first wins.
  project("x", "same", 50);
  project("y", "same", 60);
  const auto listed = list_local_manifests(root, home.settings());
  EXPECT_EQ(ids(listed),
            (std::vector<std::string>{"downloaded-300", "launched-200", "tie-e", "tie-d", "tie-c", "same"}));
  // Folder "y" is reached before "x", because sub-folders are taken last name first, so its
  // manifest is the one kept for the shared id.
  EXPECT_EQ(listed.back().local_path, (root / "y").string());
}

TEST(ProjectStore, BadManifestsAreSkippedByTheListingAndNamedWhenRead) {
  HubHome home;
  auto settings = home.settings();
  settings.project_file_limit = 4096;
  const fs::path root = home.root();
  // The text ends in its closing brace with no newline after it. The rows below rely on this when
  // they cut off the last character to append another key.
  const std::string good = records::write_pretty(manifest_for(root / "ok", "ok", "ok"));
  struct Case {
    std::string folder;
    std::string text;
    std::string error;  // after "Failed to ... <path>: "
  };
  const std::vector<Case> cases = {
      {"truncated", good.substr(0, good.size() / 2), "parse"},
      {"mistyped", R"({"manifestVersion":"2"})", "parse"},
      {"repeated", good.substr(0, good.size() - 1) + ",\"name\":\"again\"}", "parse"},
      {"version-256", R"({"manifestVersion":256})", "parse"},
      {"no-capabilities",
       R"({"manifestVersion":2,"projectId":"p","name":"n","localPath":"/","downloadedAtEpochSec":1})", "parse"},
      {"not-utf8", "{\"name\":\"\xff\"}", "read"},
      {"oversized", good.substr(0, good.size() - 1) + ",\"pad\":\"" + std::string(5000, 'x') + "\"}", "read"},
  };
  // Spells the path out instead of calling project_manifest_path, which ties the walk to the real
  // folder and file name.
  write_file(root / "ok" / ".brelna-connect" / "project.json", good);
  for (const auto& c : cases) write_file(project_manifest_path(root / c.folder), c.text);
  EXPECT_EQ(ids(list_local_manifests(root, settings)), std::vector<std::string>{"ok"});

  const auto error_of = [&](const std::string& folder) {
    auto read = read_project_manifest_file(project_manifest_path(root / folder), settings);
    return read.ok() ? std::string("read") : read.error();
  };
  const std::string path = project_manifest_path(root / "no-capabilities").string();
  // The position is part of the message. Column 89 is the closing brace, where the parser knows
  // that the field is missing; in the version case column 22 is the last digit of 256, one more
  // than a u8 can hold.
  EXPECT_EQ(error_of("no-capabilities"),
            "Failed to parse " + path + ": missing field `capabilities` at line 1 column 89");
  EXPECT_EQ(error_of("version-256"), "Failed to parse " + project_manifest_path(root / "version-256").string() +
                                         ": invalid value: integer `256`, expected u8 at line 1 column 22");
  EXPECT_EQ(error_of("oversized"), "Failed to read " + project_manifest_path(root / "oversized").string() +
                                       ": the file is larger than 4096 bytes");
  // Size and encoding are checked while reading, so those two rows fail with "read" and the others
  // with "parse". The if-present variant gives an empty result for a bad file just as for a
  // missing one, so a caller that must tell them apart needs the other function.
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(c.folder).rfind("Failed to " + c.error + " ", 0), 0u) << c.folder;
    EXPECT_EQ(read_project_manifest_if_present(root / c.folder, settings), std::nullopt) << c.folder;
  }
  EXPECT_EQ(error_of("missing").rfind("Failed to read ", 0), 0u);
  EXPECT_EQ(read_project_manifest_if_present(root / "missing", settings), std::nullopt);
  EXPECT_EQ(read_project_manifest_if_present(root / "ok", settings)->project_id, "ok");
}

TEST(ProjectStore, WritingAManifestCreatesItsFolderAndWritesEveryKey) {
  HubHome home;
  const fs::path folder = home.root() / "new";
  const fs::path path = project_manifest_path(folder);
  auto m = manifest_for(folder, "p", "n");
  ASSERT_TRUE(write_project_manifest(path, m).ok());
  const std::string text = read_file(path);
  EXPECT_EQ(text.rfind("{\n  \"manifestVersion\": 2,\n  \"projectId\": \"p\",\n  \"buildId\": null,", 0), 0u);
  // The count covers the brace line and 22 keys, since null and [] each fit on their key's line.
  // Adding a key to the manifest changes this number.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 23);  // one line per key and the opening brace
  EXPECT_EQ(text.back(), '}');
  EXPECT_NE(text.find("\"connectSnapshots\": [],\n  \"capabilities\": []\n}"), std::string::npos);

  // An unreadable manifest is kept beside the new one, never overwritten.
  write_file(path, "{broken");
  auto saved = write_project_manifest(path, m);
  ASSERT_TRUE(saved.ok());
  // The result tells the caller where the broken file went, so that it can be reported to the
  // user.
  EXPECT_EQ(saved.value().kept_unreadable, fs::path(path.string() + ".unreadable"));
  EXPECT_EQ(read_file(path.string() + ".unreadable"), "{broken");
  EXPECT_EQ(read_file(path), text);

  // A file where the folder must go.
  write_file(home.root() / "blocked", "x");
  auto blocked = write_project_manifest(project_manifest_path(home.root() / "blocked"), m);
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().rfind("Failed to create " + (home.root() / "blocked" / ".brelna-connect").string() + ": ",
                                  0),
            0u)
      << blocked.error();
}

// The lookup matches ids exactly, with regard to case, and returns the manifest's localPath
// instead of the folder in which the manifest was found. An unresolved home is reported as its own
// error, not as a project that is not installed.
TEST(ProjectStore, FindLocalProjectUsesTheListedManifestsLocalPath) {
  HubHome home;
  const auto settings = home.settings();
  EXPECT_EQ(find_local_project("p", settings).error(), "This project is not installed locally yet");
  // Found under the root, located by its localPath.
  const fs::path real = home.home() / "real-folder";
  fs::create_directories(real);
  write_manifest(home.root() / "listed", manifest_for(real, "p", "n"));
  // An imported folder outside the root is not found.
  write_manifest(home.home() / "imported", manifest_for(home.home() / "imported", "imported", "i"));
  auto found = find_local_project("p", settings);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found.value().folder, real);
  EXPECT_EQ(find_local_project("P", settings).error(), "This project is not installed locally yet");
  EXPECT_EQ(find_local_project("imported", settings).error(), "This project is not installed locally yet");
  home.env.clear();
  EXPECT_EQ(find_local_project("p", home.settings()).error(), "Unable to resolve the current user's home directory");
}

TEST(ProjectStore, NewFolderNamesAndLocalIds) {
  HubHome home;
  const auto clock = home.settings().clock;
  const fs::path root = home.root();
  fs::create_directories(root);
  struct Case {
    std::string name;
    std::string id;
    std::string folder;
  };
  // The folder is the name's slug plus what is left of the id's first eight characters. Seven
  // accented letters and "ab" leave "a", as the eighth character; counted in bytes, the cut would
  // fall after the fourth letter and lose it. Eight accented letters leave nothing, so a fixed
  // word stands in, and a name without usable letters becomes "project".
  const std::vector<Case> cases = {
      {"\u65e5\u672c", "abc", "project-abc"},
      {"Space Race", "local-godot-space-race-1", "space-race-local-go"},
      {"Space Race", "3f2a9c1e-77", "space-race-3f2a9c1e"},
      // Eight characters, not bytes.
      {"x", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9ab", "x-brelna"},
      {"x", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9ab", "x-a"},
  };
  for (const auto& c : cases) EXPECT_EQ(project_folder_path(root, nullptr, c.name, c.id, clock), root / c.folder);

  write_file(root / "project-abc", "taken by a file");
  // An entry of any kind makes the name taken, even a file, and the clock's seconds are then
  // appended.
  EXPECT_EQ(project_folder_path(root, nullptr, "", "abc", clock), root / "project-abc-1700000000");
  const auto existing = manifest_for("/kept/where/it/was", "abc", "n");
  // An existing manifest decides the folder by itself: the new name and id are ignored, and its
  // path is returned although nothing exists there.
  EXPECT_EQ(project_folder_path(root, &existing, "Other", "xyz", clock), fs::path("/kept/where/it/was"));

  EXPECT_EQ(new_local_project_id("threejs", "   ", clock), "local-threejs-project-1700000000");
  // A clock before the epoch counts as 0, so the id does not end in a negative number.
  EXPECT_EQ(new_local_project_id("godot", "Space Race", [] { return std::int64_t{-1}; }),
            "local-godot-space-race-0");
  EXPECT_EQ(new_local_project_id("", "", clock), "local-game-project-1700000000");
}

}  // namespace
}  // namespace didazur::project_hub
