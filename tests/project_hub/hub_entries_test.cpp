// Hub entries from hosted apps, builds and manifests, their orders, and the
// local-only snapshot.

#include "project_hub/hub_entries.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "hub_test_support.hpp"
#include "project_hub/active_project.hpp"
#include "records/json/reader.hpp"

namespace didazur::project_hub {
namespace {

using records::ApiAppRecord;
using records::ApiBuildRecord;
using records::HubProject;
using testing::HubHome;
using testing::json;
using testing::manifest_for;

// Checks how build_project_entry merges a hosted app, its latest build, its downloadable build, a
// local manifest and the active id into one hub entry. The inputs are constants shared by the
// tests, and this fixed clock makes the generated times predictable. Table tests compare whole
// entries first, then local state, engine and summary by themselves. After that come the
// comparators for builds, entries and names, and last load_local_project_entries, which works on
// real folders in a temporary home and needs the manifests and the active file written before it
// is called.
const EpochClock clock_at = [] { return std::int64_t{1700000000}; };

// The text must be a valid record of type R: the check reports the parse error, and value() is
// called after it in either case.
template <class R>
R read(std::string_view text) {
  auto r = records::read_json_record<R>(text, records::TextForm::Text);
  EXPECT_TRUE(r.ok()) << r.error().display();
  return r.value();
}

// The spaces in " tmpl " are deliberate input: entries built from this app show the template id as
// "tmpl". The name and deployedUrl serve as fallbacks when no manifest name or build address takes
// their place.
const ApiAppRecord app = read<ApiAppRecord>(
    R"({"id":"app-1","name":"Hosted Name","publicPath":"/p/app-1","deployedUrl":"https://app-1.example",)"
    R"("generationTier":"game","updatedAt":"2024-01-01","gameConfig":{"engine":"godot","deliveryMode":"connect",)"
    R"("templateId":" tmpl "}})");
const ApiBuildRecord newer = read<ApiBuildRecord>(
    R"({"id":"b2","projectId":"app-1","status":"succeeded","updatedAt":"2024-05-02","url":"https://b2",)"
    R"("userLaunchUrl":"https://launch-b2"})");
// With createdAt but no updatedAt, this build tests the fallback for lastUpdatedAt. Its padded,
// capitalised status is shown unchanged in buildStatus.
const ApiBuildRecord older = read<ApiBuildRecord>(
    R"({"id":"b1","projectId":"app-1","status":" Deployed ","createdAt":"2024-05-01","publicPath":"/b1"})");
// It has the latest date of the three but cannot be downloaded, and it has no address of its own,
// so the preview falls back to the app's deployedUrl.
const ApiBuildRecord failed = read<ApiBuildRecord>(
    R"({"id":"b3","projectId":"app-1","status":"failed","updatedAt":"2024-06-01","generationTier":"fullstack"})");

// Passing nullopt gives a manifest that names no build, which is a different case from having no
// manifest at all.
records::LocalProjectManifest installed(std::optional<std::string> build_id) {
  auto m = manifest_for("/projects/local", "app-1", "Local Name");
  m.build_id = std::move(build_id);
  m.generation_tier = "game";
  return m;
}

// This is the middle part of the expected JSON for the two installed cases. The times are the
// fixed clock's value written as strings, and the text ends in a comma, so another field must
// follow it.
const std::string game_state =
    R"("connectProjectBinding":{"status":"launch_ready","engine":"godot","localRootPath":"/projects/local",)"
    R"("connectMode":"new_project","projectSource":"brelna_starter","lastUpdatedAt":"1700000000","lastError":null},)"
    R"("connectIterationSession":{"sessionId":null,"status":"idle","startedAt":null,"updatedAt":"1700000000",)"
    R"("lastAction":"awaiting_launch","note":"Open the project in Rivedar Ererera to start the local iteration shell."},)"
    R"("connectValidationSummary":{"status":"unknown","updatedAt":"1700000000",)"
    R"("summary":"Validation will appear after the first iteration review.","details":[]},"connectSnapshots":[],)";
// The closing brace of the whole entry is in this piece, so it has to be appended last.
const std::string connect_summary =
    R"("summary":"Godot Didazur iteration shell with local binding, snapshots, validation state, and resumable )"
    R"(session controls."})";

// The whole serialized entry is compared, so a field that is added, dropped or renamed fails here.
// Absent values are expected as null, not left out.
TEST(HubEntries, WholeEntries) {
  // The latest and the downloadable build are separate inputs because they can differ: a failed
  // build can be the latest while deployable is null. The three pointers may be null, and active
  // holds a project id.
  struct Case {
    std::string name;
    const ApiAppRecord* app;
    const ApiBuildRecord* latest;
    const ApiBuildRecord* deployable;
    std::optional<records::LocalProjectManifest> manifest;
    std::optional<std::string> active;
    std::string expected;
  };
  // In the second case b1 is installed and b2 can be downloaded, so the state is update_available,
  // yet the action is "continue" because app-1 is active. In the third, the failed build still
  // supplies the build id, the status and the fullstack tier, while the action is "unavailable".
  // The last two cases show the defaults: a build alone lends its projectId to the entry, and with
  // no input at all the id becomes "unknown".
  const std::vector<Case> cases = {
      {"installed and current", &app, &newer, &newer, installed("b2"), std::nullopt,
       R"({"projectId":"app-1","buildId":"b2","name":"Local Name","generationTier":"game","engine":"godot",)"
       R"("deliveryMode":"connect","connectMode":"new_project","projectSource":"brelna_starter","templateId":"tmpl",)"
       R"("buildStatus":"succeeded","localState":"ready","primaryAction":"launch","localPath":"/projects/local",)"
       R"("previewUrl":"https://launch-b2","publicPath":"/p/app-1","isActive":false,"lastUpdatedAt":"2024-05-02",)" +
           game_state + connect_summary},
      {"active, a newer build than installed", &app, &newer, &newer, installed("b1"), "app-1",
       R"({"projectId":"app-1","buildId":"b2","name":"Local Name","generationTier":"game","engine":"godot",)"
       R"("deliveryMode":"connect","connectMode":"new_project","projectSource":"brelna_starter","templateId":"tmpl",)"
       R"("buildStatus":"succeeded","localState":"update_available","primaryAction":"continue",)"
       R"("localPath":"/projects/local","previewUrl":"https://launch-b2","publicPath":"/p/app-1","isActive":true,)"
       R"("lastUpdatedAt":"2024-05-02",)" +
           game_state + connect_summary},
      {"only failed builds, not installed", &app, &failed, nullptr, std::nullopt, "other",
       R"({"projectId":"app-1","buildId":"b3","name":"Hosted Name","generationTier":"fullstack",)"
       R"("engine":"godot","deliveryMode":null,"connectMode":null,"projectSource":null,"templateId":"tmpl",)"
       R"("buildStatus":"failed","localState":"not_installed","primaryAction":"unavailable","localPath":null,)"
       R"("previewUrl":"https://app-1.example","publicPath":"/p/app-1","isActive":false,)"
       R"("lastUpdatedAt":"2024-06-01","connectProjectBinding":null,"connectIterationSession":null,)"
       R"("connectValidationSummary":null,"connectSnapshots":[],)"
       R"("summary":"Full-stack app ready for local continuation."})"},
      {"a build alone", nullptr, &older, &older, std::nullopt, std::nullopt,
       R"({"projectId":"app-1","buildId":"b1","name":"Untitled project","generationTier":null,"engine":null,)"
       R"("deliveryMode":null,"connectMode":null,"projectSource":null,"templateId":null,"buildStatus":" Deployed ",)"
       R"("localState":"not_installed","primaryAction":"download","localPath":null,"previewUrl":null,)"
       R"("publicPath":"/b1","isActive":false,"lastUpdatedAt":"2024-05-01","connectProjectBinding":null,)"
       R"("connectIterationSession":null,"connectValidationSummary":null,"connectSnapshots":[],)"
       R"("summary":"Source project ready for local continuation."})"},
      {"nothing at all", nullptr, nullptr, nullptr, std::nullopt, std::nullopt,
       R"({"projectId":"unknown","buildId":null,"name":"Untitled project","generationTier":null,"engine":null,)"
       R"("deliveryMode":null,"connectMode":null,"projectSource":null,"templateId":null,"buildStatus":null,)"
       R"("localState":"not_installed","primaryAction":"unavailable","localPath":null,"previewUrl":null,)"
       R"("publicPath":null,"isActive":false,"lastUpdatedAt":null,"connectProjectBinding":null,)"
       R"("connectIterationSession":null,"connectValidationSummary":null,"connectSnapshots":[],)"
       R"("summary":"Source project ready for local continuation."})"},
  };
  for (const auto& c : cases) {
    // The optional manifest becomes a nullable pointer. It points into the case table, which
    // outlives the call.
    const auto entry = build_project_entry(c.app, c.latest, c.deployable, c.manifest ? &*c.manifest : nullptr,
                                           c.active, clock_at);
    EXPECT_EQ(json(entry), c.expected) << c.name;
  }
}

TEST(HubEntries, LocalStateFromTheManifestAndTheDownloadableBuild) {
  struct Case {
    std::optional<std::string> installed_build;
    const ApiBuildRecord* deployable;
    std::string state;
  };
  // A manifest without a build counts as outdated as soon as a build can be downloaded, and as
  // ready when there is none. Ids are compared exactly, so "B2" does not match "b2".
  const std::vector<Case> cases = {
      {"b2", &newer, "ready"},
      {"b1", &newer, "update_available"},
      {std::nullopt, &newer, "update_available"},
      {std::nullopt, nullptr, "ready"},
      {"B2", &newer, "update_available"},
  };
  for (const auto& c : cases) {
    const auto m = installed(c.installed_build);
    // The latest build is the same in each row, so any difference in state comes from the
    // installed id and the downloadable build.
    EXPECT_EQ(build_project_entry(&app, &newer, c.deployable, &m, std::nullopt, clock_at).local_state, c.state)
        << c.installed_build.value_or("<none>");
  }
  // A manifest alone: ready, its own launch URL, else its deployment.
  auto local = manifest_for("/l", "local-1", "L");
  local.deployed_url = "https://deployed";
  // With no app and no build, the manifest is enough for an entry. The active id equals its
  // project id, which turns the action into "continue".
  auto entry = build_project_entry(nullptr, nullptr, nullptr, &local, "local-1", clock_at);
  EXPECT_EQ(entry.local_state, "ready");
  EXPECT_EQ(entry.primary_action, "continue");
  EXPECT_EQ(entry.preview_url, "https://deployed");
  // Once a launch address is set it takes precedence, although deployed_url is still filled in.
  local.user_launch_url = "https://launch";
  EXPECT_EQ(build_project_entry(nullptr, nullptr, nullptr, &local, std::nullopt, clock_at).preview_url,
            "https://launch");
}

// The engine and the summary are derived together here, because the summary's wording depends on
// engine, tier and delivery mode.
TEST(HubEntries, EngineAndSummary) {
  struct Case {
    std::optional<std::string> tier;
    std::optional<std::string> engine;       // the manifest's
    std::optional<std::string> delivery;     // the manifest's
    std::string game_config;
    std::optional<std::string> shown_engine;
    std::string summary;
  };
  // The rows show the order of choice for the engine: the manifest's, trimmed; then the one in
  // gameConfig if the manifest's is missing or blank; then the tier. The tier "game" yields no
  // engine, but "Game" is shown as it stands. An engine of 5 or a gameConfig that is an array is
  // passed over without an error. "CONNECT" counts as connect for a game tier and leads to the
  // session summary.
  const std::vector<Case> cases = {
      {"game", "godot", "connect", "{}", "godot",
       "Godot Didazur iteration shell with local binding, snapshots, validation state, and resumable session "
       "controls."},
      {"game", "godot", "hosted", "{}", "godot", "Godot project ready for local continuation."},
      {"game", " UE5 ", std::nullopt, "{}", "UE5", "UE5 project ready for local continuation."},
      {"game", std::nullopt, std::nullopt, R"({"engine":" sbox "})", "sbox",
       "S&Box Source 2 project ready for local continuation."},
      {"game", "  ", std::nullopt, R"({"engine":"threejs"})", "threejs", "ThreeJS game ready for local continuation."},
      {"game", std::nullopt, std::nullopt, "{}", std::nullopt, "Game project ready for local continuation."},
      {"Game", std::nullopt, "CONNECT", R"({"engine":5})", "Game",
       "Game Didazur iteration shell with local binding, snapshots, validation state, and resumable session "
       "controls."},
      {"fullstack", std::nullopt, std::nullopt, "{}", "fullstack", "Full-stack app ready for local continuation."},
      {" ios ", std::nullopt, std::nullopt, "[]", "ios", "Expo project ready for local continuation."},
      // Another tier keeps a stored mode as it is, so "Connect" is not the connect summary.
      {"web", "godot", "Connect", "{}", "godot", "Source project ready for local continuation."},
      {std::nullopt, std::nullopt, "connect", "{}", std::nullopt,
       "Game Didazur iteration shell with local binding, snapshots, validation state, and resumable session "
       "controls."},
  };
  for (const auto& c : cases) {
    auto m = manifest_for("/l", "p", "n");
    m.generation_tier = c.tier;
    m.engine = c.engine;
    m.delivery_mode = c.delivery;
    // The hosted record gets just an id and a config, so the tier and the delivery mode in the
    // result can come only from the manifest.
    ApiAppRecord hosted;
    hosted.id = "p";
    hosted.game_config = records::parse_json_value(c.game_config, records::TextForm::Text).value();
    const auto entry = build_project_entry(&hosted, nullptr, nullptr, &m, std::nullopt, clock_at);
    EXPECT_EQ(entry.engine, c.shown_engine) << c.tier.value_or("-") << "/" << c.engine.value_or("-");
    EXPECT_EQ(entry.summary, c.summary) << c.tier.value_or("-") << "/" << c.engine.value_or("-");
  }
}

// The times are chosen so that plain text order can be told apart from other orders.
TEST(HubEntries, BuildOrderAndTheDownloadableBuild) {
  std::vector<ApiBuildRecord> builds = {
      read<ApiBuildRecord>(R"({"id":"none"})"),
      read<ApiBuildRecord>(R"({"id":"updated","updatedAt":"2024-05-02T10:00:00Z","createdAt":"2024-06-01"})"),
      read<ApiBuildRecord>(R"({"id":"created","createdAt":"2024-05-03T00:00:00Z"})"),
      read<ApiBuildRecord>(R"({"id":"fraction","updatedAt":"2024-05-02T10:00:00.5Z"})"),
      read<ApiBuildRecord>(R"({"id":"date","updatedAt":"2024-05-02"})"),
      read<ApiBuildRecord>(R"({"id":"none-2"})"),
  };
  // A stable sort keeps "none" ahead of "none-2", which have no time and compare as equal.
  std::stable_sort(builds.begin(), builds.end(), compare_builds_newest_first);
  std::vector<std::string> order;
  for (const auto& b : builds) order.push_back(b.id);
  // "updated" is placed by its updatedAt, not by its later createdAt, which would have put it
  // first. "fraction" is half a second later than "updated" but follows it, because '.' sorts
  // below 'Z' as text. The bare date is a prefix of both and so comes after them.
  EXPECT_EQ(order, (std::vector<std::string>{"created", "updated", "fraction", "date", "none", "none-2"}));

  // No build has a status yet, so none qualifies.
  EXPECT_EQ(select_downloadable_build(builds), nullptr);
  builds[3].status = "SUCCEEDED";
  builds[1].status = "deployed\n";
  builds[0].status = "failed";
  // After the sort, index 1 is "updated" and index 3 is "date". Both statuses qualify despite case
  // and the trailing newline, and the first in list order is taken. The result points into the
  // caller's vector, so it is valid only while that vector stays unchanged.
  EXPECT_EQ(select_downloadable_build(builds), &builds[1]);
  EXPECT_EQ(select_downloadable_build({}), nullptr);
}

TEST(HubEntries, EntryOrder) {
  // The three fields set here are enough to decide the order; the rest keep their defaults.
  const auto entry = [](std::string name, std::string state, bool active) {
    HubProject e;
    e.name = std::move(name);
    e.local_state = std::move(state);
    e.is_active = active;
    return e;
  };
  std::vector<HubProject> entries = {
      entry("alpha", "not_installed", false), entry("Alpha 2", "ready", false), entry("zed", "odd", false),
      entry("beta", "update_available", true), entry("alpha", "ready", false), entry("Aa", "other", false),
      entry("game 2", "ready", false),        entry("Game", "ready", false),
  };
  std::stable_sort(entries.begin(), entries.end(), compare_project_entries);
  std::vector<std::string> order;
  for (const auto& e : entries) order.push_back(e.name + "/" + e.local_state);
  // The active entry leads, then ready, then not_installed. "other" and "odd" share the last place
  // and are ordered by name, since by state text "odd" would come first. Names ignore case:
  // "alpha" precedes "Alpha 2", where a plain byte comparison would put the capital first.
  EXPECT_EQ(order, (std::vector<std::string>{"beta/update_available", "alpha/ready", "Alpha 2/ready", "Game/ready",
                                             "game 2/ready", "alpha/not_installed", "Aa/other", "zed/odd"}));
  EXPECT_TRUE(compare_names_ci("Alpha", "beta"));
  // Names that differ only in case are not less than each other. Sorting needs this, because a
  // comparator must return false for equal items.
  EXPECT_FALSE(compare_names_ci("ALPHA", "alpha"));
  EXPECT_TRUE(compare_names_ci("alp", "ALPHA"));
  // Bytes of other characters are compared unchanged, as unsigned.
  EXPECT_TRUE(compare_names_ci("z", "\u00e9"));
  // In UTF-8 these are the bytes C3 89 and C3 A9, so the second byte decides. With folding they
  // would be equal and the result false.
  EXPECT_TRUE(compare_names_ci("\u00c9", "\u00e9"));  // not folded
}

TEST(HubEntries, LocalOnlySnapshot) {
  HubHome home;
  auto settings = home.settings();
  // A missing root is created, and lists nothing.
  auto empty = load_local_project_entries(settings);
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_TRUE(fs::is_directory(home.root()));
  EXPECT_EQ(json(empty.value()),
            R"({"projectsRoot":")" + home.root().string() + R"(","localProjects":[],"cloudProjects":[],)"
            R"("activeProject":null})");

  const fs::path a = home.root() / "a", b = home.root() / "b";
  testing::write_manifest(a, manifest_for(a, "id-a", "Zeta", 10));
  testing::write_manifest(b, manifest_for(b, "id-b", "alpha", 20));
  // The active file is written after the manifests and names id-a, so the next snapshot has one
  // active project among two installed ones.
  ASSERT_TRUE(write_active_project(build_active_project_context(manifest_for(a, "id-a", "Zeta"), settings), settings)
                  .ok());
  auto snapshot = load_local_project_entries(settings);
  ASSERT_TRUE(snapshot.ok()) << snapshot.error();
  ASSERT_EQ(snapshot.value().local_projects.size(), 2u);
  // "Zeta" comes before "alpha" because it is active; by name alone the order would be reversed.
  EXPECT_EQ(snapshot.value().local_projects[0].project_id, "id-a");
  EXPECT_EQ(snapshot.value().local_projects[0].primary_action, "continue");
  EXPECT_EQ(snapshot.value().local_projects[1].primary_action, "launch");
  EXPECT_EQ(snapshot.value().active_project->project_id, "id-a");

  // A root whose name is not UTF-8 is shown lossily.
  home.env["HOME"] = (home.home() / "caf\xe9").string();
  EXPECT_EQ(load_local_project_entries(home.settings()).value().projects_root,
            home.home().string() + "/caf\ufffd/Brelna/Projects");

  // A file where the root must go fails the call; nothing else is written.
  HubHome blocked;
  // The root is the folder Brelna/Projects, so a plain file called Brelna blocks the creation of
  // its parent.
  testing::write_file(blocked.home() / "Brelna", "a file");
  auto failed = load_local_project_entries(blocked.settings());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Failed to create " + blocked.root().string() + ": Not a directory");
  EXPECT_FALSE(fs::exists(blocked.config_dir()));
  // With an empty environment no home can be found, and the error is about that instead of about a
  // folder.
  blocked.env.clear();
  EXPECT_EQ(load_local_project_entries(blocked.settings()).error(),
            "Unable to resolve the current user's home directory");
}

}  // namespace
}  // namespace didazur::project_hub
