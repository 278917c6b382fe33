// The iteration controls over real manifests and active-project.json.

#include "project_hub/iteration_session.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "hub_test_support.hpp"
#include "project_hub/active_project.hpp"
#include "project_hub/connect_state.hpp"
#include "project_hub/local_projects.hpp"
#include "project_hub/project_store.hpp"

namespace didazur::project_hub {
namespace {

using records::LocalProjectManifest;
using testing::HubHome;
using testing::json;
using testing::manifest_for;
using testing::read_file;
using testing::write_manifest;

// Runs the actions against one game project on disk. The members settings and folder are built
// from home, so home has to stay declared before them.
class IterationSession : public ::testing::Test {
 protected:
  IterationSession() {
    auto m = manifest_for(folder, "game-1", "Game One");
    // The capital and the trailing blank are deliberate test input: actions on this manifest
    // succeed, so the tier is compared without regard to case or outer blanks.
    m.generation_tier = "Game ";
    write_manifest(folder, m);
  }

  // The state is signed out, so the reply is built from the local side and nothing needs to answer
  // at the API base.
  records::Result<records::ProjectHubSnapshot> act(const std::string& action, const std::string& id = "game-1") {
    return update_game_iteration_session(state, "http://127.0.0.1:1", id, action, settings);
  }

  // Reads the manifest back from disk, so the checks see what an action stored and not just what
  // it replied. A failed read is reported and gives an empty manifest.
  LocalProjectManifest manifest() const {
    auto m = read_project_manifest_file(project_manifest_path(folder), settings);
    EXPECT_TRUE(m.ok());
    return m.ok() ? std::move(m).value() : LocalProjectManifest{};
  }

  HubHome home;
  ProjectHubSettings settings = home.settings();
  app::SharedDesktopState state = testing::signed_out_state();
  fs::path folder = home.root() / "game-1";
};

TEST_F(IterationSession, EachActionChangesTheStateItsWay) {
  struct Case {
    std::string action;
    std::string session_status, last_action, note_start, summary_status, binding_status;
    std::vector<std::string> triggers;
  };
  // " Pause " and "PATCH" show that an action is trimmed and lower-cased before it is matched, and
  // that the plain form is what gets stored. Pause and resume take no snapshot; patch, validate
  // and snapshot take one each, with a trigger of their own.
  const std::vector<Case> cases = {
      {" Pause ", "paused", "pause", "Session paused", "unknown", "launch_ready", {}},
      {"resume", "running", "resume", "Didazur iteration session is active.", "unknown", "launch_ready", {}},
      {"PATCH", "patching", "patch", "Patch request recorded.", "warning", "launch_ready", {"before_patch"}},
      {"validate", "validating", "validate", "Validation summary refreshed.", "warning", "launch_ready",
       {"validation"}},
      {"snapshot", "idle", "snapshot", "Manual snapshot captured", "unknown", "launch_ready", {"manual"}},
  };
  for (const auto& c : cases) {
    // Each from a manifest with no connect records and no engine.
    auto bare = manifest_for(folder, "game-1", "Game One");
    bare.generation_tier = "game";
    write_manifest(folder, bare);
    // The clock moves on for each case, so a time equal to now proves that this very action wrote
    // the record.
    home.now += 1;
    auto reply = act(c.action);
    ASSERT_TRUE(reply.ok()) << c.action << ": " << reply.error();

    const auto m = manifest();
    const std::string now = std::to_string(home.now);
    const auto& session = *m.connect_iteration_session;
    EXPECT_EQ(session.status, c.session_status) << c.action;
    EXPECT_EQ(session.last_action, c.last_action) << c.action;
    EXPECT_EQ(session.note->rfind(c.note_start, 0), 0u) << c.action << ": " << *session.note;
    EXPECT_EQ(session.updated_at, now) << c.action;
    EXPECT_EQ(m.connect_validation_summary->status, c.summary_status) << c.action;
    EXPECT_EQ(m.connect_project_binding->status, c.binding_status) << c.action;
    EXPECT_EQ(m.connect_project_binding->engine, "godot") << c.action;
    EXPECT_EQ(m.connect_project_binding->local_root_path, folder.string()) << c.action;
    EXPECT_EQ(m.connect_project_binding->last_updated_at, now) << c.action;
    // The binding and the snapshots fall back to "godot" when the manifest names no engine, but
    // that default is not written into the manifest's own engine field.
    EXPECT_FALSE(m.engine) << c.action;
    std::vector<std::string> triggers;
    for (const auto& s : m.connect_snapshots) {
      triggers.push_back(s.trigger);
      EXPECT_EQ(s.engine, "godot");
    }
    EXPECT_EQ(triggers, c.triggers) << c.action;
    EXPECT_EQ(reply.value().local_projects.size(), 1u);
  }
  auto validated = manifest_for(folder, "game-1", "Game One");
  // Works on a manifest in memory, with no file and no tier. It succeeds, so the check for a game
  // project lies outside this function, in the call that wraps it.
  ASSERT_TRUE(apply_iteration_action(validated, "validate", settings.clock).ok());
  EXPECT_EQ(validated.connect_validation_summary->details,
            (std::vector<std::string>{"Local project root is bound to Rivedar Ererera.",
                                      "Iteration session state and snapshot history are present.",
                                      "Automatic play/runtime validation remains a follow-up implementation."}));
}

TEST_F(IterationSession, ResumeStartsASessionOnceAndSnapshotsKeepTheNewestTwelve) {
  ASSERT_TRUE(act("resume").ok());
  const auto first = *manifest().connect_iteration_session;
  // The id is made from the time at which the session starts, so a second session begun later
  // would have a different one.
  EXPECT_EQ(first.session_id, "connect-session-" + std::to_string(home.now));
  home.now += 10;
  ASSERT_TRUE(act("resume").ok());
  const auto second = *manifest().connect_iteration_session;
  // Ten seconds have passed, so an equal id means that resume went on with the stored session;
  // only updated_at moves.
  EXPECT_EQ(second.session_id, first.session_id);
  EXPECT_EQ(second.started_at, first.started_at);
  EXPECT_EQ(second.updated_at, std::to_string(home.now));

  // One more than the cap. If the second resume ran at T, the snapshots are taken at T+1 to T+13
  // and the first is dropped. The newest stands in front at T+13 and the oldest kept is T+2, which
  // is now minus 11.
  for (int i = 0; i < 13; ++i) {
    home.now += 1;
    ASSERT_TRUE(act("snapshot").ok());
  }
  const auto snapshots = manifest().connect_snapshots;
  ASSERT_EQ(snapshots.size(), max_connect_snapshots);
  EXPECT_EQ(snapshots.front().created_at, std::to_string(home.now));
  EXPECT_EQ(snapshots.back().created_at, std::to_string(home.now - 11));
}

TEST_F(IterationSession, RefusalsWriteNothing) {
  const std::string before = read_file(project_manifest_path(folder));
  // The stored bytes are compared afterwards, so a refusal may not even rewrite the file with the
  // same content or a new time.
  EXPECT_EQ(act("restart").error(), unsupported_action_message);
  EXPECT_EQ(act("pause", "missing").error(), not_installed_message);
  EXPECT_EQ(read_file(project_manifest_path(folder)), before);

  // A project of another tier and one with no tier at all are both refused: a missing tier does
  // not count as a game.
  for (std::optional<std::string> tier : {std::optional<std::string>("web"), std::optional<std::string>()}) {
    const fs::path other = home.root() / "other";
    auto m = manifest_for(other, "other", "Other");
    m.generation_tier = tier;
    write_manifest(other, m);
    const std::string stored = read_file(project_manifest_path(other));
    EXPECT_EQ(act("pause", "other").error(), not_game_project_message);
    EXPECT_EQ(read_file(project_manifest_path(other)), stored);
  }
}

TEST_F(IterationSession, TheActiveProjectFollowsOnlyWhenItIsThisOne) {
  const fs::path active_file = home.config_dir() / "active-project.json";
  const fs::path other = home.root() / "other";
  auto m = manifest_for(other, "other", "Other");
  m.generation_tier = "game";
  write_manifest(other, m);

  ASSERT_TRUE(write_active_project(build_active_project_context(m, settings), settings).ok());
  // The other project is active here, so an action on game-1 must leave this file as it is, byte
  // for byte.
  const std::string untouched = read_file(active_file);
  ASSERT_TRUE(act("patch").ok());
  EXPECT_EQ(read_file(active_file), untouched);

  ASSERT_TRUE(act("validate", "other").ok());
  const auto manifest_now = read_project_manifest_file(project_manifest_path(other), settings).value();
  const auto active = read_active_project(settings).value();
  ASSERT_TRUE(active);
  // The four connect records of the active project must equal those in the manifest just written,
  // or the two files would tell different stories about one session.
  EXPECT_EQ(json(*active->connect_project_binding), json(*manifest_now.connect_project_binding));
  EXPECT_EQ(json(*active->connect_iteration_session), json(*manifest_now.connect_iteration_session));
  EXPECT_EQ(json(*active->connect_validation_summary), json(*manifest_now.connect_validation_summary));
  EXPECT_EQ(json(active->connect_snapshots), json(manifest_now.connect_snapshots));

  // An active-project.json that does not parse fails the call after the manifest is written.
  testing::write_file(active_file, "{");
  const auto failed = act("snapshot", "other");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().rfind("Failed to parse " + active_file.string() + ": ", 0), 0u) << failed.error();
  // The count has grown by one although the call failed: the manifest is written first and is not
  // rolled back. A caller that simply repeats the call would add another snapshot.
  EXPECT_EQ(read_project_manifest_file(project_manifest_path(other), settings).value().connect_snapshots.size(),
            manifest_now.connect_snapshots.size() + 1);
}

// An action reads the manifest, changes it and writes it back. If two of them overlapped
// unguarded, the later write would drop the snapshot of the earlier one.
TEST_F(IterationSession, OverlappingActionsOnOneProjectLoseNoSnapshot) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([this] {
      for (int i = 0; i < 5; ++i) EXPECT_TRUE(act("snapshot").ok());
    });
  }
  for (auto& thread : threads) thread.join();
  // Two threads with five snapshots each give 10, which stays below the cap of twelve, so a
  // smaller count can only mean a lost write.
  EXPECT_EQ(manifest().connect_snapshots.size(), 10u);
}

}  // namespace
}  // namespace didazur::project_hub
