// Creating, importing and launching local game projects against a
// temporary home, without a session (the replies hold the local side).

#include "project_hub/local_projects.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hub_test_support.hpp"
#include "project_hub/active_project.hpp"
#include "project_hub/connect_state.hpp"
#include "project_hub/project_store.hpp"

namespace didazur::project_hub {
namespace {

using records::LocalProjectManifest;
using testing::HubHome;
using testing::json;
using testing::manifest_for;
using testing::read_file;
using testing::write_file;
using testing::write_manifest;

// Drives create, import and launch through their public calls, then reads the manifest back from
// disk and compares it with the returned hub reply. The two argument builders fill in what a call
// needs, and the fixture supplies a temporary home, a signed-out state and settings that follow
// that home. Tests move the clock or change the environment through the shared home object, and
// the calls they make afterwards see the change. The launch tests skip creation and plant a sparse
// manifest instead, so that they can tell what a launch adds by itself.
CreateProjectArgs create_args(std::string name, std::string engine = "godot") {
  return {"http://127.0.0.1:1", std::move(name), std::move(engine), std::nullopt, std::nullopt, std::nullopt,
          std::nullopt};
}

// The folder goes in as raw text, so a test can append a slash or spaces and see how the import
// cleans them. The project name stays unset, which makes the import keep a stored name or take the
// folder's own.
ImportProjectArgs import_args(const fs::path& folder, std::string engine = "threejs") {
  return {"http://127.0.0.1:1", folder.string(), std::nullopt, std::move(engine), std::nullopt, std::nullopt,
          std::nullopt, std::nullopt};
}

// A function that returns a value cannot use the ASSERT macros, so a failed read is recorded with
// EXPECT and an empty manifest is handed back. The comparisons after it then fail too, and the
// folder printed here points to the real cause.
LocalProjectManifest manifest_at(const fs::path& folder, const HubHome& home) {
  auto m = read_project_manifest_file(project_manifest_path(folder), home.settings());
  EXPECT_TRUE(m.ok()) << folder;
  return m.ok() ? std::move(m).value() : LocalProjectManifest{};
}

// The only project folder under the root.
fs::path only_project(const HubHome& home) {
  std::vector<fs::path> folders;
  for (const auto& entry : fs::directory_iterator(home.root())) folders.push_back(entry.path());
  EXPECT_EQ(folders.size(), 1u);
  // EXPECT does not stop the function, and front() on an empty vector is undefined, so the empty
  // case has to be handled here.
  return folders.empty() ? fs::path() : folders.front();
}

// GoogleTest builds a new fixture for each test, so no test sees another's projects or clock.
class LocalProjects : public ::testing::Test {
 protected:
  HubHome home;
  app::SharedDesktopState state = testing::signed_out_state();
  // Must stay below home, because members are initialised in declaration order and this one is
  // built from it. Tests change home.env and home.now later and still pass this same object, so it
  // has to look both up at call time rather than hold copies.
  ProjectHubSettings settings = home.settings();
};

TEST_F(LocalProjects, ACreationWritesTheStarterAndABoundManifestAndListsIt) {
  auto args = create_args("  Space Run ", " Godot ");
  // The padding matters: the manifest must store the trimmed id, while the README line checked
  // further down keeps the text as given, with its two leading spaces and one trailing space.
  args.template_id = "  3d.city ";
  auto reply = create_local_game_project(state, args, settings);
  ASSERT_TRUE(reply.ok()) << reply.error();

  // The suffix is the first eight characters of the project id: "local-godot-space-run-..." is cut
  // to "local-go", which follows the name's slug "space-run".
  const fs::path folder = home.root() / "space-run-local-go";
  ASSERT_EQ(only_project(home), folder);
  EXPECT_TRUE(fs::exists(folder / "project.godot"));
  const auto m = manifest_at(folder, home);
  const std::string now = std::to_string(home.now);
  LocalProjectManifest want;
  want.manifest_version = 2;
  want.project_id = "local-godot-space-run-" + now;
  want.name = "Space Run";
  want.generation_tier = "game";
  want.engine = "godot";
  want.delivery_mode = "connect";
  want.connect_mode = "new_project";
  want.project_source = "template";
  want.template_id = "3d.city";
  want.local_path = folder.string();
  want.downloaded_at_epoch_sec = home.now;
  want.connect_project_binding = {"bound", "godot", folder.string(), "new_project", "template", now, std::nullopt};
  // The session, the validation summary and the capabilities come from the same helpers the
  // project code offers, so the comparison proves that they are stored, not what they should
  // contain.
  want.connect_iteration_session = default_iteration_session(settings.clock);
  want.connect_validation_summary = default_validation_summary(settings.clock);
  want.connect_snapshots = {
      {"snapshot-project-created-" + now, "Created starter baseline", now, "project_created", "godot", "captured"}};
  want.capabilities = project_capabilities("game", "godot");
  // Comparing the whole JSON form catches a field that was set without being expected, which
  // checks on single fields would miss.
  EXPECT_EQ(json(m), json(want));
  EXPECT_NE(read_file(folder / "README.connect.md").find("- Template/reference:   3d.city \n"), std::string::npos);

  const auto& hub = reply.value();
  ASSERT_EQ(hub.local_projects.size(), 1u);
  EXPECT_EQ(hub.local_projects[0].project_id, m.project_id);
  EXPECT_EQ(hub.local_projects[0].primary_action, "launch");
  EXPECT_TRUE(hub.cloud_projects.empty());
  // Creating a project does not select it: neither the reply nor the config folder may name an
  // active project until a launch.
  EXPECT_FALSE(hub.active_project);
  EXPECT_FALSE(fs::exists(home.config_dir() / "active-project.json"));
}

TEST_F(LocalProjects, ModesAndSourcesOfACreation) {
  struct Case {
    std::optional<std::string> connect_mode, project_source, template_id;
    std::string want_mode, want_source;
  };
  // The mode is matched without regard to case, and an unknown one such as "sideways" falls back
  // to "new_project". An explicit source wins over the template; without one, a template id gives
  // "template", and a blank id counts as none.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::nullopt, "new_project", "brelna_starter"},
      {"IMPORT_EXISTING", std::nullopt, "   ", "import_existing", "brelna_starter"},
      {"sideways", std::nullopt, "tpl", "new_project", "template"},
      {std::nullopt, "Local_Existing", "tpl", "new_project", "local_existing"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto args = create_args("Mode " + std::to_string(i));
    args.connect_mode = cases[i].connect_mode;
    args.project_source = cases[i].project_source;
    args.template_id = cases[i].template_id;
    ASSERT_TRUE(create_local_game_project(state, args, settings).ok());
    const auto m = manifest_at(home.root() / ("mode-" + std::to_string(i) + "-local-go"), home);
    EXPECT_EQ(m.connect_mode, cases[i].want_mode) << i;
    EXPECT_EQ(m.project_source, cases[i].want_source) << i;
    // The source is stored twice, in the manifest and in its binding, and the two must agree.
    EXPECT_EQ(m.connect_project_binding->project_source, cases[i].want_source) << i;
  }
}

// Folder names and project ids are made unique separately. With "run-local-go" and its form with
// the seconds both taken, the first creation lands on suffix "-2" and the second on "-3". The
// first id is still free and stays plain, so the second project pairs id suffix "-2" with folder
// suffix "-3".
TEST_F(LocalProjects, ACreationNeverFillsAFolderThatIsThere) {
  const std::string now = std::to_string(home.now);
  // The chosen name and its seconds-suffixed form are both taken.
  write_file(home.root() / "run-local-go" / "keep.txt", "theirs");
  write_file(home.root() / ("run-local-go-" + now), "a file");
  ASSERT_TRUE(create_local_game_project(state, create_args("Run"), settings).ok());
  ASSERT_TRUE(create_local_game_project(state, create_args("Run"), settings).ok());

  const auto first = manifest_at(home.root() / ("run-local-go-" + now + "-2"), home);
  const auto second = manifest_at(home.root() / ("run-local-go-" + now + "-3"), home);
  EXPECT_EQ(first.project_id, "local-godot-run-" + now);
  EXPECT_EQ(second.project_id, "local-godot-run-" + now + "-2");
  EXPECT_EQ(read_file(home.root() / "run-local-go" / "keep.txt"), "theirs");
  EXPECT_FALSE(fs::exists(home.root() / "run-local-go" / "README.connect.md"));
}

TEST_F(LocalProjects, CreationFailuresLeaveWhatTheyMayOnly) {
  EXPECT_EQ(create_local_game_project(state, create_args("  \t"), settings).error(), blank_project_name_message);
  for (const char* engine : {"unity", "S&Box", ""}) {
    EXPECT_EQ(create_local_game_project(state, create_args("Game", engine), settings).error(), unknown_engine_message)
        << engine;
  }
  // A refused name or engine must be caught before any folder is made, so even the parent of the
  // projects root is absent.
  EXPECT_FALSE(fs::exists(home.home() / "Brelna"));

  // Without HOME the projects root cannot be worked out. The variable is put back afterwards
  // because the next step needs the root again.
  home.env.erase("HOME");
  EXPECT_EQ(create_local_game_project(state, create_args("Game"), settings).error(), home_unresolved_message);
  home.env["HOME"] = home.home().string();

  write_file(home.home() / "Brelna", "a file where the root's parent goes");
  const auto root_failed = create_local_game_project(state, create_args("Game"), settings);
  ASSERT_FALSE(root_failed.ok());
  // The end of the message is the system's own wording and varies by platform, so the test
  // compares the start: rfind with position 0 matches at the beginning or not at all.
  EXPECT_EQ(root_failed.error().rfind("Failed to create " + home.root().string() + ": ", 0), 0u) << root_failed.error();
  fs::remove(home.home() / "Brelna");
}

TEST_F(LocalProjects, ImportWithoutAManifestTakesTheFolderAndItsName) {
  const fs::path folder = home.home() / "games" / "Star Run";
  write_file(folder / "game.txt", "mine");
  write_file(folder / "brelna.runtime.json", "{\"runtime\": \"custom\"}");
  // The trailing slash and spaces must be gone before the name is taken, since a path that ends in
  // a slash has an empty last part and would lead to the fallback name.
  auto reply = import_local_game_project(state, import_args(folder.string() + "/  "), settings);
  ASSERT_TRUE(reply.ok()) << reply.error();

  const auto m = manifest_at(folder, home);
  EXPECT_EQ(m.name, "Star Run");
  EXPECT_EQ(m.project_id, "local-threejs-star-run-" + std::to_string(home.now));
  EXPECT_EQ(m.local_path, folder.string());
  EXPECT_EQ(m.connect_project_binding->local_root_path, folder.string());
  EXPECT_EQ(m.connect_mode, "import_existing");
  EXPECT_EQ(m.project_source, "local_existing");
  ASSERT_EQ(m.connect_snapshots.size(), 1u);
  EXPECT_EQ(m.connect_snapshots[0].label, "Imported project baseline");
  EXPECT_EQ(m.connect_snapshots[0].trigger, "project_imported");
  EXPECT_FALSE(m.build_id);
  // An import adopts a folder that belongs to the user: the existing runtime file and game file
  // keep their exact text, and no starter README is added.
  EXPECT_EQ(read_file(folder / "brelna.runtime.json"), "{\"runtime\": \"custom\"}");
  EXPECT_EQ(read_file(folder / "game.txt"), "mine");
  EXPECT_FALSE(fs::exists(folder / "README.connect.md"));
  // Outside the projects root: written but not listed.
  EXPECT_TRUE(reply.value().local_projects.empty());
  EXPECT_FALSE(fs::exists(home.config_dir() / "active-project.json"));

  // The second import finds the manifest that the first one wrote. The new name replaces the old,
  // but the id keeps its "star-run" part, because an id stays fixed once given. Unlike in a
  // creation, a template id does not turn the source into "template".
  auto named = import_args(folder);
  named.project_name = "  Renamed ";
  named.template_id = "tpl";
  ASSERT_TRUE(import_local_game_project(state, named, settings).ok());
  const auto renamed = manifest_at(folder, home);
  EXPECT_EQ(renamed.name, "Renamed");
  EXPECT_EQ(renamed.project_id, m.project_id);
  EXPECT_EQ(renamed.project_source, "local_existing");
  EXPECT_EQ(renamed.template_id, "tpl");
}

TEST_F(LocalProjects, AFolderWithoutAUsableNameTakesTheFallbackName) {
  // Not valid UTF-8; the root "/" has no name at all.
  const fs::path folder = home.home() / "\xff\xfe";
  fs::create_directories(folder);
  ASSERT_TRUE(import_local_game_project(state, import_args(folder), settings).ok());
  const auto m = manifest_at(folder, home);
  EXPECT_EQ(m.name, imported_project_fallback_name);
  EXPECT_EQ(m.project_id, "local-threejs-imported-game-project-" + std::to_string(home.now));
}

// The conversion works on the text of the path, so the folders in the table need not exist. Spaces
// are trimmed first, then a relative path is joined to the working directory, and "." and ".." are
// resolved: "/srv/games/./x/../run" becomes "/srv/games/run".
TEST_F(LocalProjects, ImportPathsAreMadeAbsoluteAndNormal) {
  const fs::path cwd = fs::current_path();
  struct Case {
    std::string given;
    fs::path want;
  };
  const std::vector<Case> cases = {
      {"  /srv/games/run/ ", "/srv/games/run"},
      {"/srv/games/./x/../run", "/srv/games/run"},
      {"games/run", cwd / "games" / "run"},
      {"/", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(import_folder_path(c.given), c.want) << c.given;
  // The root folder has no last part, so an import of it would have no folder name to use.
  EXPECT_TRUE(import_folder_path("/").filename().empty());
}

// A second import renews what describes the import itself (engine, tier, delivery and connect
// mode) and keeps what ties the folder to its past: id, name, build links, times and snapshots.
TEST_F(LocalProjects, ReimportKeepsIdentityLinksAndHistory) {
  ASSERT_TRUE(create_local_game_project(state, create_args("Made Here"), settings).ok());
  const fs::path folder = only_project(home);
  auto created = manifest_at(folder, home);
  // As a download would have left it.
  created.build_id = "build-1";
  created.public_path = "/p";
  created.deployed_url = "https://d";
  created.user_launch_url = "https://u";
  // Small values far from the test clock, so that a time replaced by "now" would show at once.
  created.downloaded_at_epoch_sec = 50;
  created.last_launched_at_epoch_sec = 60;
  created.generation_tier = "web";
  created.delivery_mode = "hosted";
  write_manifest(folder, created);

  // Moves the clock on, so the import happens at a later second than the creation.
  home.now += 5;
  auto args = import_args(folder, "ue5");
  // A blank intent is stored as no intent, not as spaces.
  args.starter_intent = "  ";
  auto reply = import_local_game_project(state, args, settings);
  ASSERT_TRUE(reply.ok()) << reply.error();
  const auto m = manifest_at(folder, home);
  EXPECT_EQ(m.project_id, created.project_id);
  EXPECT_EQ(m.name, "Made Here");
  EXPECT_EQ(m.build_id, "build-1");
  EXPECT_EQ(m.public_path, "/p");
  EXPECT_EQ(m.deployed_url, "https://d");
  EXPECT_EQ(m.user_launch_url, "https://u");
  EXPECT_EQ(m.downloaded_at_epoch_sec, 50);
  EXPECT_EQ(m.last_launched_at_epoch_sec, 60);
  EXPECT_EQ(m.generation_tier, "game");
  EXPECT_EQ(m.delivery_mode, "connect");
  EXPECT_EQ(m.engine, "ue5");
  EXPECT_EQ(m.connect_mode, "import_existing");
  EXPECT_FALSE(m.template_id);
  EXPECT_FALSE(m.starter_intent);
  // Snapshots are kept newest first: the import stands at index 0 and the creation moves to index
  // 1.
  ASSERT_EQ(m.connect_snapshots.size(), 2u);
  EXPECT_EQ(m.connect_snapshots[0].trigger, "project_imported");
  EXPECT_EQ(m.connect_snapshots[0].engine, "ue5");
  EXPECT_EQ(m.connect_snapshots[1].trigger, "project_created");
  ASSERT_EQ(reply.value().local_projects.size(), 1u);

  // Twelve imports later the history holds the twelve newest.
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(import_local_game_project(state, args, settings).ok());
  const auto full = manifest_at(folder, home);
  ASSERT_EQ(full.connect_snapshots.size(), max_connect_snapshots);
  for (const auto& snapshot : full.connect_snapshots) EXPECT_EQ(snapshot.trigger, "project_imported");
}

TEST_F(LocalProjects, AMalformedManifestIsKeptAndTheProjectStartsAfresh) {
  const fs::path folder = home.home() / "damaged";
  write_file(project_manifest_path(folder), "{\"projectId\": \"old\",");
  ::testing::internal::CaptureStderr();
  auto reply = import_local_game_project(state, import_args(folder, "godot"), settings);
  // The capture ends before the first ASSERT, because an early return would otherwise leave stderr
  // redirected for the tests that follow.
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(reply.ok()) << reply.error();

  // The damaged file is moved aside under its own name plus ".unreadable", and that path is
  // reported on stderr. The old id is not recovered from the broken text: the project gets a new
  // id and a history of one snapshot.
  const fs::path kept = project_manifest_path(folder).string() + ".unreadable";
  EXPECT_EQ(read_file(kept), "{\"projectId\": \"old\",");
  EXPECT_NE(said.find(kept.string()), std::string::npos) << said;
  const auto m = manifest_at(folder, home);
  EXPECT_EQ(m.project_id, "local-godot-damaged-" + std::to_string(home.now));
  EXPECT_EQ(m.connect_snapshots.size(), 1u);
}

// The first four cases are turned down before anything is written. The engine case uses a folder
// that exists, so the engine is the one thing wrong with it, and that folder must still be empty
// afterwards.
TEST_F(LocalProjects, ImportFailuresWriteNothing) {
  write_file(home.home() / "a-file", "x");
  fs::create_directories(home.home() / "ok");
  struct Case {
    std::string path, engine, message;
  };
  const std::vector<Case> cases = {
      {"   ", "godot", blank_import_path_message},
      {(home.home() / "a-file").string(), "godot", import_folder_missing_message},
      {(home.home() / "nothing").string(), "godot", import_folder_missing_message},
      {(home.home() / "ok").string(), "unity", unknown_engine_message},
  };
  for (const auto& c : cases) {
    auto args = import_args(c.path, c.engine);
    EXPECT_EQ(import_local_game_project(state, args, settings).error(), c.message) << c.path;
  }
  EXPECT_TRUE(fs::is_empty(home.home() / "ok"));
  EXPECT_FALSE(fs::exists(home.root()));

  // .brelna-connect cannot be made: a file stands there.
  write_file(home.home() / "ok" / ".brelna-connect", "x");
  const auto failed = import_local_game_project(state, import_args(home.home() / "ok"), settings);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().rfind("Failed to create " + (home.home() / "ok" / ".brelna-connect").string() + ": ", 0), 0u)
      << failed.error();
}

class LaunchProject : public LocalProjects {
 protected:
  // A bare game-tier manifest: no engine, no connect state.
  fs::path bare_project(const std::string& id, const std::string& tier = "game") {
    // The id doubles as the folder name under the projects root, where the launch looks for it.
    const fs::path folder = home.root() / id;
    auto m = manifest_for(folder, id, "Bare " + id);
    m.generation_tier = tier;
    write_manifest(folder, m);
    return folder;
  }
};

// A launch fills in the missing binding and session, stamps the time and then records the project
// as active. It does not invent the rest: the binding falls back to the "godot" engine while the
// manifest's own engine stays empty, and no validation summary or snapshot appears.
TEST_F(LaunchProject, ALaunchReadiesTheBindingRunsTheSessionAndActivates) {
  const fs::path folder = bare_project("bare");
  const std::string now = std::to_string(home.now);
  auto reply = launch_project(state, "http://127.0.0.1:1", "bare", settings);
  ASSERT_TRUE(reply.ok()) << reply.error();

  const auto m = manifest_at(folder, home);
  EXPECT_EQ(m.last_launched_at_epoch_sec, home.now);
  EXPECT_FALSE(m.engine);
  EXPECT_EQ(json(*m.connect_project_binding),
            json(records::ConnectProjectBindingState{"launch_ready", "godot", folder.string(), "new_project",
                                                     "brelna_starter", now, std::nullopt}));
  const auto& session = *m.connect_iteration_session;
  EXPECT_EQ(session.session_id, "connect-session-" + now);
  EXPECT_EQ(session.status, "running");
  EXPECT_EQ(session.started_at, now);
  EXPECT_EQ(session.updated_at, now);
  EXPECT_EQ(session.last_action, "launch");
  EXPECT_FALSE(m.connect_validation_summary);
  EXPECT_TRUE(m.connect_snapshots.empty());

  ASSERT_EQ(reply.value().local_projects.size(), 1u);
  EXPECT_TRUE(reply.value().local_projects[0].is_active);
  // The action becomes "continue" once the project is active with a running session; a freshly
  // created project shows "launch".
  EXPECT_EQ(reply.value().local_projects[0].primary_action, "continue");
  ASSERT_TRUE(reply.value().active_project);
  EXPECT_EQ(reply.value().active_project->project_id, "bare");
  auto active = read_active_project(settings);
  // Two separate conditions: the read can succeed and still yield no active project, so the
  // optional is checked before it is dereferenced.
  ASSERT_TRUE(active.ok() && active.value());
  EXPECT_EQ(json(*active.value()->connect_iteration_session), json(session));

  // A relaunch continues the session and clears an old error.
  auto errored = m;
  errored.connect_project_binding->status = "error";
  errored.connect_project_binding->last_error = "broke";
  write_manifest(folder, errored);
  home.now += 30;
  ASSERT_TRUE(launch_project(state, "http://127.0.0.1:1", "bare", settings).ok());
  const auto again = manifest_at(folder, home);
  // The id and the start time still carry the first launch's second, although the clock has moved
  // 30 seconds; the update times are the part that follows the clock.
  EXPECT_EQ(again.connect_iteration_session->session_id, "connect-session-" + now);
  EXPECT_EQ(again.connect_iteration_session->started_at, now);
  EXPECT_EQ(again.connect_iteration_session->updated_at, std::to_string(home.now));
  EXPECT_EQ(again.connect_project_binding->last_updated_at, std::to_string(home.now));
  EXPECT_EQ(again.connect_project_binding->status, "launch_ready");
  EXPECT_FALSE(again.connect_project_binding->last_error);
  EXPECT_EQ(again.last_launched_at_epoch_sec, home.now);
}

// The tier is compared after trimming and without regard to case, so "  GAME " gets a session like
// "game". A "fullstack" project gets just the launch time, yet still becomes the active one.
TEST_F(LaunchProject, TheTierDecidesWhatALaunchTouches) {
  const fs::path fullstack = bare_project("stack", "fullstack");
  const fs::path shouting = bare_project("loud", "  GAME ");
  const auto before = manifest_at(fullstack, home);
  ASSERT_TRUE(launch_project(state, "http://127.0.0.1:1", "stack", settings).ok());
  auto after = manifest_at(fullstack, home);
  EXPECT_EQ(after.last_launched_at_epoch_sec, home.now);
  // With the one expected change taken out, equal JSON proves that the launch touched nothing
  // else.
  after.last_launched_at_epoch_sec.reset();
  EXPECT_EQ(json(after), json(before));
  EXPECT_EQ(read_active_project(settings).value()->project_id, "stack");

  ASSERT_TRUE(launch_project(state, "http://127.0.0.1:1", "loud", settings).ok());
  EXPECT_EQ(manifest_at(shouting, home).connect_iteration_session->status, "running");
  EXPECT_EQ(read_active_project(settings).value()->project_id, "loud");
}

TEST_F(LaunchProject, FailuresChangeOnlyWhatTheyMay) {
  bare_project("kept");
  EXPECT_EQ(launch_project(state, "http://127.0.0.1:1", "nope", settings).error(), not_installed_message);
  ASSERT_TRUE(launch_project(state, "http://127.0.0.1:1", "kept", settings).ok());
  // The exact text is kept so that the failed launch below can be shown to leave the previous
  // active project in place.
  const std::string active_before = read_file(home.config_dir() / "active-project.json");

  // A project whose folder is gone is no longer listed.
  const fs::path gone = bare_project("gone");
  fs::remove_all(gone);
  EXPECT_EQ(launch_project(state, "http://127.0.0.1:1", "gone", settings).error(), not_installed_message);
  EXPECT_EQ(read_file(home.config_dir() / "active-project.json"), active_before);

  // active-project.json cannot be written: the manifest stays written.
  const fs::path other = bare_project("other");
  // The config folder lies inside this one, so a plain file in its place makes creating it fail.
  // The manifest is written before the active project, so its session already says "running" when
  // the launch reports the error.
  fs::remove_all(home.home() / ".brelna");
  write_file(home.home() / ".brelna", "a file where the config folder goes");
  const auto failed = launch_project(state, "http://127.0.0.1:1", "other", settings);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().rfind("Failed to create " + home.config_dir().string() + ": ", 0), 0u) << failed.error();
  EXPECT_EQ(manifest_at(other, home).connect_iteration_session->status, "running");
}

}  // namespace
}  // namespace didazur::project_hub
