// The connect state a project shows: defaults, resolvers, snapshots and
// capabilities, compared as whole records.

#include "project_hub/connect_state.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hub_test_support.hpp"
#include "records/json/reader.hpp"

namespace didazur::project_hub {
namespace {

using records::json::Value;
using testing::json;

// A fixed clock makes each filled-in timestamp come out as "1700000000", so whole records can be
// compared as text.
const EpochClock clock_at = [] { return std::int64_t{1700000000}; };
const std::optional<std::string> game = "game";

// Takes the value without checking for failure, so it suits only literals known to be valid JSON.
Value parse(std::string_view text) { return records::parse_json_value(text, records::TextForm::Text).value(); }

// A manifest holding the sub-records given as JSON text (absent: none).
records::LocalProjectManifest manifest_with(std::string_view members) {
  // The members are appended straight after "capabilities":[], so a non-empty text must begin with
  // a comma. An empty text gives a valid manifest with no connect records, which is not the same
  // as having no manifest.
  auto read = records::read_json_record<records::LocalProjectManifest>(
      R"({"manifestVersion":2,"projectId":"p","name":"n","localPath":"/l","downloadedAtEpochSec":1,)"
      R"("capabilities":[])" +
          std::string(members) + "}",
      records::TextForm::Text);
  // Reports the parser's message first, since value() on a failed read would not say which part of
  // the JSON was wrong.
  EXPECT_TRUE(read.ok()) << read.error().display();
  return read.value();
}

TEST(ConnectState, Defaults) {
  // The engine is trimmed, the mode is lowercased and the unknown source "nope" falls back to
  // "brelna_starter". A blank root is written as null, yet the status is "launch_ready", because
  // the root argument was given at all. The next call passes no root and gets "unbound".
  EXPECT_EQ(json(default_project_binding(" godot ", "   ", "IMPORT_EXISTING", "nope", clock_at)),
            R"({"status":"launch_ready","engine":"godot","localRootPath":null,"connectMode":"import_existing",)"
            R"("projectSource":"brelna_starter","lastUpdatedAt":"1700000000","lastError":null})");
  // With nothing given, engine and root are null and the mode is "new_project". " Template" is
  // recognised after trimming and lowercasing.
  EXPECT_EQ(json(default_project_binding(std::nullopt, std::nullopt, std::nullopt, " Template", clock_at)),
            R"({"status":"unbound","engine":null,"localRootPath":null,"connectMode":"new_project",)"
            R"("projectSource":"template","lastUpdatedAt":"1700000000","lastError":null})");
  EXPECT_EQ(json(default_iteration_session(clock_at)),
            R"({"sessionId":null,"status":"idle","startedAt":null,"updatedAt":"1700000000",)"
            R"("lastAction":"awaiting_launch",)"
            R"("note":"Open the project in Rivedar Ererera to start the local iteration shell."})");
  EXPECT_EQ(json(default_validation_summary(clock_at)),
            R"({"status":"unknown","updatedAt":"1700000000",)"
            R"("summary":"Validation will appear after the first iteration review.","details":[]})");
}

TEST(ConnectState, BindingResolution) {
  // Each optional separates absent from blank. No manifest_members passes a null manifest, which
  // lets the published config count for a game. An empty string passes a manifest that holds no
  // binding.
  struct Case {
    std::string name;
    std::optional<std::string> tier;
    std::optional<std::string> manifest_members;  // none: no manifest
    std::optional<std::string> game_config;
    std::optional<std::string> engine;
    std::optional<std::string> root;
    std::string expected;
  };
  // The mode and source a game's binding receives when the stored record has neither.
  const std::string filled = R"("connectMode":"new_project","projectSource":"brelna_starter",)";
  // For a game, a known status is trimmed and lowercased, so "BOUND " becomes "bound". An unknown
  // one is replaced according to the root: "linked" with "/root" gives "launch_ready", without a
  // root "unbound". Absent or blank fields are filled in, while stored text such as "UE5" or the
  // mode "Odd" stays untouched. The published "pending" binding has no mode of its own and takes
  // the one beside it in the config. For other tiers the stored record comes back as it is, and
  // the published one is ignored.
  const std::vector<Case> cases = {
      {"stored status in capitals", game, R"(,"connectProjectBinding":{"status":"BOUND "})", std::nullopt, "godot",
       "/root",
       R"({"status":"bound","engine":"godot","localRootPath":"/root",)" + filled +
           R"("lastUpdatedAt":"1700000000","lastError":null})"},
      {"unknown status with a root", game, R"(,"connectProjectBinding":{"status":"linked","lastUpdatedAt":"5"})",
       std::nullopt, std::nullopt, "/root",
       R"({"status":"launch_ready","engine":null,"localRootPath":"/root",)" + filled +
           R"("lastUpdatedAt":"5","lastError":null})"},
      {"unknown status without a root", game, R"(,"connectProjectBinding":{"status":"linked"})", std::nullopt,
       std::nullopt, std::nullopt,
       R"({"status":"unbound","engine":null,"localRootPath":null,)" + filled +
           R"("lastUpdatedAt":"1700000000","lastError":null})"},
      {"blank engine filled, stored one kept", game,
       R"(,"connectProjectBinding":{"status":"bound","engine":"  ","connectMode":"Odd","lastError":"e"})",
       std::nullopt, "godot", std::nullopt,
       R"({"status":"bound","engine":"godot","localRootPath":null,"connectMode":"Odd",)"
       R"("projectSource":"brelna_starter","lastUpdatedAt":"1700000000","lastError":"e"})"},
      {"stored UE5 stays", game, R"(,"connectProjectBinding":{"status":"bound","engine":"UE5"})", std::nullopt,
       "godot", std::nullopt,
       R"({"status":"bound","engine":"UE5","localRootPath":null,)" + filled +
           R"("lastUpdatedAt":"1700000000","lastError":null})"},
      {"published by the hosted project", std::string(" Game "), std::nullopt,
       R"({"connectMode":"import_existing","connectProjectBinding":{"status":"pending"}})", "sbox", std::nullopt,
       R"({"status":"pending","engine":"sbox","localRootPath":null,"connectMode":"import_existing",)"
       R"("projectSource":"brelna_starter","lastUpdatedAt":"1700000000","lastError":null})"},
      {"unreadable published binding falls to the default", game, std::nullopt,
       R"({"connectProjectBinding":{"engine":"godot"}})", std::nullopt, "",
       R"({"status":"launch_ready","engine":null,"localRootPath":null,)" + filled +
           R"("lastUpdatedAt":"1700000000","lastError":null})"},
      {"not a game: stored as it is", std::string("web"), R"(,"connectProjectBinding":{"status":"LINKED"})",
       R"({"connectProjectBinding":{"status":"bound"}})", "godot", "/root",
       R"({"status":"LINKED","engine":null,"localRootPath":null,"connectMode":null,"projectSource":null,)"
       R"("lastUpdatedAt":null,"lastError":null})"},
      {"not a game, nothing stored", std::nullopt, "", R"({"connectProjectBinding":{"status":"bound"}})", "godot",
       "/root", "null"},
  };
  for (const auto& c : cases) {
    // Manifest and config are locals that outlive the call, because the resolver takes them as
    // pointers. Null stands for absent.
    std::optional<records::LocalProjectManifest> manifest;
    if (c.manifest_members) manifest = manifest_with(*c.manifest_members);
    std::optional<Value> config;
    if (c.game_config) config = parse(*c.game_config);
    const auto binding = resolve_project_binding(c.tier, manifest ? &*manifest : nullptr, config ? &*config : nullptr,
                                                 c.engine, c.root, clock_at);
    // An empty result is written as "null", which is what the last case expects.
    EXPECT_EQ(json(binding), c.expected) << c.name;
  }
}

TEST(ConnectState, SessionAndSummaryResolution) {
  // The session has a status in mixed case and a blank time. The summary has an unknown status and
  // a time that must survive.
  const auto stored = manifest_with(
      R"(,"connectIterationSession":{"status":"Running","updatedAt":" ","note":"n"},)"
      R"("connectValidationSummary":{"status":"odd","updatedAt":"9","details":["d"]})");
  // The published session has no status and so cannot be read as a record. The published summary
  // has what it needs, so the two take different paths once the manifest is gone.
  const Value note_only =
      parse(R"({"connectIterationSession":{"note":"hi"},"connectValidationSummary":{"status":"PASSED","details":[]}})");

  // The manifest wins over the published record: the note is "n", not "hi". "Running" is
  // lowercased and the blank time comes from the clock, but the missing lastAction stays null and
  // does not take the default "awaiting_launch".
  EXPECT_EQ(json(resolve_iteration_session(game, &stored, &note_only, clock_at)),
            R"({"sessionId":null,"status":"running","startedAt":null,"updatedAt":"1700000000",)"
            R"("lastAction":null,"note":"n"})");
  // "odd" becomes "unknown", and the stored time "9" is kept. The absent summary text stays null.
  EXPECT_EQ(json(resolve_validation_summary(game, &stored, &note_only, clock_at)),
            R"({"status":"unknown","updatedAt":"9","summary":null,"details":["d"]})");
  // Without a manifest the published records count, an unreadable one gives the default.
  EXPECT_EQ(json(resolve_iteration_session(game, nullptr, &note_only, clock_at)),
            json(default_iteration_session(clock_at)));
  EXPECT_EQ(json(resolve_validation_summary(game, nullptr, &note_only, clock_at)),
            R"({"status":"passed","updatedAt":"1700000000","summary":null,"details":[]})");
  // Other tiers: the stored record unchanged, or none at all.
  const std::optional<std::string> web = "web";
  // Nothing is tidied here: the capital in "Running" and the blank time both survive.
  EXPECT_EQ(json(resolve_iteration_session(web, &stored, &note_only, clock_at)),
            R"({"sessionId":null,"status":"Running","startedAt":null,"updatedAt":" ","lastAction":null,"note":"n"})");
  // For these tiers a published record is no substitute for a missing manifest, even one that a
  // game could read.
  EXPECT_EQ(resolve_iteration_session(web, nullptr, &note_only, clock_at), std::nullopt);
  EXPECT_EQ(resolve_validation_summary(std::nullopt, nullptr, &note_only, clock_at), std::nullopt);
  EXPECT_TRUE(project_snapshots(web, nullptr, &note_only).empty());
}

TEST(ConnectState, SnapshotLists) {
  // Four entries, of which a game shows one. "a" is complete, "b" has no label, "c" has a blank
  // label and 7 is not an object.
  const Value published = parse(
      R"({"connectSnapshots":[{"id":"a","label":"A","createdAt":"1","trigger":"BEFORE_PATCH","status":"x"},)"
      R"({"id":"b","createdAt":"1","trigger":"manual","status":"captured"},)"
      R"({"id":"c","label":"  ","createdAt":"1","trigger":"manual","status":"captured"},7]})");
  // The trigger "BEFORE_PATCH" is lowercased to a known one, and the unknown status "x" becomes
  // "captured".
  EXPECT_EQ(json(project_snapshots(game, nullptr, &published)),
            R"([{"id":"a","label":"A","createdAt":"1","trigger":"before_patch","engine":null,"status":"captured"}])");
  // Collecting is looser than the list a game shows: two of the four entries come through here,
  // against one above.
  EXPECT_EQ(collect_connect_snapshots(&published).size(), 2u);
  // A manifest's list wins, even empty; other tiers keep entries as stored.
  const auto stored = manifest_with(
      R"(,"connectSnapshots":[{"id":"s","label":"L","createdAt":"1","trigger":"Odd","status":"RESTORED"}])");
  const auto empty = manifest_with("");
  EXPECT_TRUE(project_snapshots(game, &empty, &published).empty());
  // The unknown trigger "Odd" falls back to "manual", and "RESTORED" is known once lowercased.
  EXPECT_EQ(json(project_snapshots(game, &stored, &published)),
            R"([{"id":"s","label":"L","createdAt":"1","trigger":"manual","engine":null,"status":"restored"}])");
  EXPECT_EQ(json(project_snapshots(std::string("web"), &stored, &published)),
            R"([{"id":"s","label":"L","createdAt":"1","trigger":"Odd","engine":null,"status":"RESTORED"}])");
}

// New snapshots go in at the front, and the oldest leaves from the back once there are more than
// twelve.
TEST(ConnectState, PushKeepsTheNewestTwelve) {
  std::vector<records::ConnectSnapshotState> list;
  // Fills the list exactly to its limit, with s11 at the front and s0 at the back, so the next
  // push is the first that must drop one.
  for (int i = 0; i < 12; ++i) {
    push_connect_snapshot(list, std::nullopt, "manual", "s" + std::to_string(i), "captured", clock_at);
  }
  // The id and the trigger field are derived separately. "BEFORE PATCH" gives the id part
  // "before-patch", but with a space in place of the underscore it is no known trigger, so the
  // field says "manual". The thirteenth entry pushes out s0 and leaves s1 last.
  push_connect_snapshot(list, " godot ", "BEFORE PATCH", "newest", "RESTORED", clock_at);
  ASSERT_EQ(list.size(), 12u);
  EXPECT_EQ(json(list.front()), R"({"id":"snapshot-before-patch-1700000000","label":"newest",)"
                                R"("createdAt":"1700000000","trigger":"manual","engine":"godot","status":"restored"})");
  EXPECT_EQ(list.back().label, "s1");
  // A clock before the epoch is held at 0, in the id as well as in createdAt. The underscore form
  // is a known trigger and still turns into a hyphen in the id. A blank engine becomes null, and
  // the status "odd" becomes "captured".
  push_connect_snapshot(list, "  ", "BEFORE_PATCH", "x", "odd", [] { return std::int64_t{-3}; });
  EXPECT_EQ(json(list.front()), R"({"id":"snapshot-before-patch-0","label":"x","createdAt":"0",)"
                                R"("trigger":"before_patch","engine":null,"status":"captured"})");
  EXPECT_EQ(list.back().label, "s2");
}

// Just the third capability varies; the first two are the same for each tier and engine tried
// here.
TEST(ConnectState, CapabilitiesByTierAndEngine) {
  struct Case {
    std::optional<std::string> tier;
    std::optional<std::string> engine;
    std::string third;
  };
  // The tier decides first, so "fullstack" gives "docker-debug" even with the engine "ue5". The
  // engine counts for a game, after trimming and lowercasing: " UE5" matches. The spelling "S&Box"
  // does not match "sbox" and gets "app-runtime", as does a game without an engine or a project
  // without a tier.
  const std::vector<Case> cases = {
      {" GAME ", "S&Box", "app-runtime"}, {"IOS", std::nullopt, "expo-runtime"}, {"game", " UE5", "ue5-systems"},
      {"game", "sbox", "sbox-systems"},   {"game", "Godot", "godot-work"},       {"game", "threejs", "threejs-scenes"},
      {"fullstack", "ue5", "docker-debug"}, {std::nullopt, std::nullopt, "app-runtime"}, {"game", std::nullopt, "app-runtime"},
  };
  for (const auto& c : cases) {
    const auto list = project_capabilities(c.tier, c.engine);
    // A fatal check, because the lines below index the list up to 2.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].id, "project-scope");
    EXPECT_EQ(list[1].id, "multi-step");
    EXPECT_EQ(list[2].id, c.third) << c.tier.value_or("-") << "/" << c.engine.value_or("-");
  }
  EXPECT_EQ(json(project_capabilities("game", "godot").back()),
            R"({"id":"godot-work","label":"Godot iteration","summary":"Supports gameplay iteration, project setup, )"
            R"(and export/debug follow-up inside the local source tree."})");
}

}  // namespace
}  // namespace didazur::project_hub
