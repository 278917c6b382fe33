// download_project's body against the fake hosted service: the build it
// picks, the requests it sends, the folder and manifest it leaves, the
// replacement of an installed copy, and every failure leaving nothing behind.

#include "project_hub/cloud_download.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "hub_test_support.hpp"
#include "platform/display_path.hpp"
#include "project_hub/active_project.hpp"
#include "project_hub/project_store.hpp"
#include "project_hub/zip_writer.hpp"
#include "support/fakes/fake_hosted_service.hpp"

namespace didazur::project_hub {
namespace {

using didazur::testing::FakeHostedService;
using didazur::testing::FakeResponse;
using nlohmann::json;
using test::make_zip;
using test::ZipWriterEntry;
using testing::desktop_state;
using testing::HubHome;
using testing::manifest_for;
using testing::read_file;
using testing::write_file;
using testing::write_manifest;


// Builds a deflated archive in the order given. Folders get no entries of their own and exist just
// through the file names, so extraction has to create them.
std::string zip_of(const std::vector<std::pair<std::string, std::string>>& files) {
  std::vector<ZipWriterEntry> entries;
  for (const auto& [name, data] : files) entries.push_back({.name = name, .data = data, .method = 8});
  return make_zip(entries);
}

const std::string game_bundle = zip_of({{"game/index.html", "<html>"}, {"game/src/main.js", "run()"}});

// Every file below the folder, relative, the manifest folder left out.
std::set<std::string> files_under(const fs::path& folder) {
  std::set<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string relative = fs::relative(entry.path(), folder).generic_string();
    // The prefix test drops the manifest folder with its contents. Folders are not listed either,
    // so an empty folder would not show up in a comparison.
    if (entry.is_regular_file() && !relative.starts_with(".brelna-connect")) files.insert(relative);
  }
  return files;
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  // The error code overload makes a missing folder read as an empty set instead of throwing, so a
  // check of downloads() also works when that folder was never created.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) names.insert(entry.path().filename().string());
  return names;
}

// Fixture for a whole download: a test scripts the hosted routes, may change the public fields,
// calls download(), then inspects the folders. The fields are public because the failure table's
// lambdas reach them through a CloudDownloadTest reference, which the class derived by TEST_F
// could not do with protected members.
class CloudDownloadTest : public ::testing::Test {
 public:
  // Uses the same reset as the table tests, so a single test and a table case begin from equal
  // state.
  CloudDownloadTest() { start_over(); }

  ProjectHubSettings settings() const {
    // Built anew on each call from the current fields, so a limit or hook changed by a test takes
    // effect at its next download. The short timeouts keep the stalled archive case to about a
    // second of waiting.
    auto s = home->settings();
    s.download_request_timeout = std::chrono::seconds(5);
    s.archive_stall_timeout = std::chrono::seconds(1);
    s.max_archive_bytes = max_archive_bytes;
    s.bundle_limits = bundle_limits;
    // An unset hook leaves the rename function that home's settings supply.
    if (rename_folder) s.rename_folder = rename_folder;
    return s;
  }

  // The app, its builds, the source request of build_id and the archive.
  void script_project(const json& app, const json& builds, const std::string& build_id,
                      FakeResponse archive = FakeResponse(200, game_bundle, {{"Content-Type", "application/zip"}})) {
    // The id goes into the addresses as it stands, so this helper suits ids that need no
    // percent-encoding; the test for encoded ids writes its routes out by hand.
    const std::string id = app.at("id");
    hosted->on("GET", "/api/v1/apps/" + id, FakeResponse(200, app.dump()));
    hosted->on("GET", "/api/v1/builds?projectId=" + id + "&limit=40&offset=0",
              FakeResponse(200, json{{"items", builds}}.dump()));
    // The download address must be absolute, as a relative one is refused, and is built from
    // base_url() of the service currently running. After start_over() the routes therefore have to
    // be scripted again.
    hosted->on("POST", "/api/v1/builds/" + build_id + "/source-code/request?delivery=direct",
              FakeResponse(200, json{{"downloadUrl", hosted->base_url() + "/files/bundle.zip"}}.dump()));
    hosted->on("GET", "/files/bundle.zip", std::move(archive));
  }

  void script_default(FakeResponse archive = FakeResponse(200, game_bundle, {{"Content-Type", "application/zip"}})) {
    // The build id passed below has to match the id in this list, because the source request route
    // is made from it.
    script_project(app_json, json::array({{{"id", "b-2"}, {"projectId", "app-7"}, {"status", "deployed"},
                                           {"updatedAt", "2025-06-01"}}}),
                   "b-2", std::move(archive));
  }

  records::Result<records::ProjectHubSnapshot> download(std::string_view id = "app-7") {
    return download_cloud_project(state, hosted->api_base(), id, settings());
  }

  fs::path downloads() const { return home->config_dir() / "downloads"; }
  // The name a fresh install gets from app_json: "Moon Base!" in lower case with a dash for the
  // space and without the "!", followed by the id "app-7".
  fs::path fresh_folder() const { return home->root() / "moon-base-app-7"; }

  // A failed download leaves nothing of its own: no project, no staging
  // folder, no archive; only what was installed before stays.
  void expect_nothing_left(const std::set<std::string>& installed = {}) {
    // Compares the complete set of names directly under the root, so a forgotten staging folder or
    // a copy set aside would show up here.
    EXPECT_EQ(names_in(home->root()), installed);
    EXPECT_EQ(names_in(downloads()), std::set<std::string>{});
    // With an installed copy the manifests are not empty, so the caller checks those itself.
    if (installed.empty()) {
      EXPECT_TRUE(list_local_manifests(home->root(), settings()).empty());
    }
  }

  // Fresh ones for each case of a table.
  void start_over() {
    // A new home means new paths: anything computed earlier from home->root() or
    // hosted->base_url() is stale after this call.
    home = std::make_unique<HubHome>();
    hosted = std::make_unique<FakeHostedService>();
    // Both list routes have an empty answer ready, so a test that does not care about the hosted
    // lists need not script them.
    hosted->on("GET", "/api/v1/apps", FakeResponse(200, R"({"items":[]})"));
    hosted->on("GET", "/api/v1/builds", FakeResponse(200, R"({"items":[]})"));
    state = desktop_state(true);
    // 8 GiB. The operand is widened before the shift because 8 << 30 does not fit a 32-bit int.
    max_archive_bytes = std::uint64_t{8} << 30;
    bundle_limits = {};
  }

  std::unique_ptr<HubHome> home;
  std::unique_ptr<FakeHostedService> hosted;
  // These initial values are set again by start_over(), which the constructor calls, so a changed
  // default belongs there too.
  app::SharedDesktopState state = desktop_state(true);
  std::uint64_t max_archive_bytes = std::uint64_t{8} << 30;
  BundleLimits bundle_limits{};
  // Not reset by start_over(): a table that sets this hook and then starts over would carry it
  // into the next case.
  decltype(ProjectHubSettings::rename_folder) rename_folder;
  // Constant across resets. The id and name decide fresh_folder(), while the engine and publicPath
  // values are expected again in the manifest.
  const json app_json = {{"id", "app-7"},
                         {"name", "Moon Base!"},
                         {"generationTier", "game"},
                         {"publicPath", "/play/moon"},
                         {"gameConfig", {{"engine", "godot"}}}};
};

TEST_F(CloudDownloadTest, AFreshDownloadLandsReadyWithItsManifest) {
  // b-running has the latest date but is not finished, so it drops out. Of the other two,
  // b-created wins with March over January although it has just a createdAt, which shows that this
  // date stands in for a missing updatedAt. Its upper-case status is accepted too. The source
  // route is scripted for that build alone, so another choice would not find its archive.
  script_project(app_json,
                 json::array({{{"id", "b-running"}, {"status", "running"}, {"updatedAt", "2025-05-01"}},
                              {{"id", "b-updated"}, {"status", " Deployed "}, {"updatedAt", "2025-01-02T00:00:00Z"}},
                              {{"id", "b-created"}, {"status", "SUCCEEDED"}, {"createdAt", "2025-03-01T00:00:00Z"}}}),
                 "b-created");
  hosted->on("GET", "/api/v1/apps", FakeResponse(200, json{{"items", {app_json}}}.dump()));
  hosted->on("GET", "/api/v1/builds",
            FakeResponse(200, R"({"items":[{"id":"b-created","projectId":"app-7","status":"succeeded"}]})"));

  auto reply = download();
  ASSERT_TRUE(reply.ok()) << reply.error();
  // Has to be an ASSERT, because the next lines index the first project.
  ASSERT_EQ(reply.value().local_projects.size(), 1u);
  EXPECT_EQ(reply.value().local_projects[0].project_id, "app-7");
  EXPECT_EQ(reply.value().local_projects[0].local_state, "ready");

  EXPECT_EQ(files_under(fresh_folder()), (std::set<std::string>{"index.html", "src/main.js"}));
  EXPECT_EQ(names_in(home->root()), std::set<std::string>{"moon-base-app-7"});
  // The archive is kept in downloads() just while it is needed; a successful run clears it as
  // well.
  EXPECT_TRUE(names_in(downloads()).empty());

  auto manifest = read_project_manifest_file(project_manifest_path(fresh_folder()), settings());
  ASSERT_TRUE(manifest.ok()) << manifest.error();
  const auto& m = manifest.value();
  EXPECT_EQ(m.manifest_version, 2);
  EXPECT_EQ(m.build_id, "b-created");
  EXPECT_EQ(m.name, "Moon Base!");
  EXPECT_EQ(m.engine, "godot");
  // The manifest stores the display form of the path, so the comparison converts the folder the
  // same way.
  EXPECT_EQ(m.local_path, platform::display_path(fresh_folder()));
  EXPECT_EQ(m.public_path, "/play/moon");
  // home->now is the clock the settings hand to the code, which makes the stored time exact rather
  // than approximate.
  EXPECT_EQ(m.downloaded_at_epoch_sec, home->now);
  EXPECT_FALSE(m.last_launched_at_epoch_sec);
  ASSERT_TRUE(m.connect_project_binding);
  EXPECT_EQ(m.connect_project_binding->status, "launch_ready");
  EXPECT_EQ(m.connect_project_binding->local_root_path, m.local_path);
  ASSERT_TRUE(m.connect_iteration_session);
  EXPECT_EQ(m.connect_iteration_session->status, "idle");
  EXPECT_EQ(m.connect_iteration_session->last_action, "awaiting_launch");
  ASSERT_TRUE(m.connect_validation_summary);
  EXPECT_EQ(m.connect_validation_summary->status, "unknown");
  // A first download records one baseline snapshot. The redownload test below shows the other
  // half: existing snapshots are kept and no baseline is added.
  ASSERT_EQ(m.connect_snapshots.size(), 1u);
  EXPECT_EQ(m.connect_snapshots[0].label, "Downloaded project baseline");
  EXPECT_EQ(m.connect_snapshots[0].trigger, "project_imported");
  EXPECT_EQ(m.connect_snapshots[0].status, "captured");
  ASSERT_EQ(m.capabilities.size(), 3u);
  EXPECT_EQ(m.capabilities[2].id, "godot-work");

  // The source request carries its body; the archive host gets no token.
  const auto source = hosted->requests_to("POST", "/api/v1/builds/b-created/source-code/request");
  ASSERT_EQ(source.size(), 1u);
  EXPECT_EQ(source[0].body, R"({"delivery":"direct"})");
  EXPECT_EQ(source[0].header("content-type"), "application/json");
  EXPECT_EQ(source[0].header("authorization"), "Bearer token-1");
  const auto archive = hosted->requests_to("GET", "/files/bundle.zip");
  ASSERT_EQ(archive.size(), 1u);
  // The archive address lies on the same fake host as the API, so the missing token comes from the
  // kind of request and not from a difference in host.
  EXPECT_FALSE(archive[0].header("authorization"));
}

TEST_F(CloudDownloadTest, ARedownloadReplacesTheFolderAndKeepsWhatCarriesOver) {
  for (const bool this_one_active : {true, false}) {
    SCOPED_TRACE(this_one_active ? "the project is active" : "another project is active");
    start_over();
    // Deliberately not the name a fresh download would choose. The copy has to be found through
    // the project id in its manifest, and the new one must land in this same folder.
    const fs::path installed = home->root() / "my-place";
    auto previous = manifest_for(installed, "app-7", "Old name");
    previous.build_id = "b-1";
    // The launch time, template, intent and snapshot must survive the replacement. The "pending"
    // binding must not: it is expected to become "launch_ready".
    previous.last_launched_at_epoch_sec = 555;
    previous.template_id = "tpl";
    previous.starter_intent = "intent";
    previous.connect_project_binding.emplace().status = "pending";
    // The reference stays valid because nothing else is added to connect_snapshots while it is in
    // use.
    auto& kept = previous.connect_snapshots.emplace_back();
    kept.id = "s-1";
    kept.label = "Mine";
    kept.created_at = "1";
    kept.trigger = "manual";
    kept.status = "captured";
    write_manifest(installed, previous);
    write_file(installed / "old.txt", "old");
    // A second installed project, which gives the second round something else to be active and
    // must stay in place in both rounds.
    const auto other = manifest_for(home->root() / "other", "local-9", "Other");
    write_manifest(home->root() / "other", other);
    // The active project is written at this time and the download runs 500 seconds later, so a
    // refreshed activation time can be told from the old one.
    home->now = 1700000000;
    ASSERT_TRUE(write_active_project(build_active_project_context(this_one_active ? previous : other, settings()),
                                     settings())
                    .ok());
    const fs::path active_file = home->config_dir() / "active-project.json";
    // Kept as raw text, so that any change to the file shows, including a new time alone.
    const std::string active_before = read_file(active_file);

    home->now = 1700000500;
    script_default();
    auto reply = download();
    ASSERT_TRUE(reply.ok()) << reply.error();

    // old.txt is gone: the folder is replaced as a whole, not merged with the new files.
    EXPECT_EQ(files_under(installed), (std::set<std::string>{"index.html", "src/main.js"}));
    EXPECT_EQ(names_in(home->root()), (std::set<std::string>{"my-place", "other"}));
    auto m = read_project_manifest_file(project_manifest_path(installed), settings()).value();
    EXPECT_EQ(m.build_id, "b-2");
    EXPECT_EQ(m.name, "Moon Base!");
    EXPECT_EQ(m.downloaded_at_epoch_sec, 1700000500);
    EXPECT_EQ(m.last_launched_at_epoch_sec, 555);
    EXPECT_EQ(m.template_id, "tpl");
    EXPECT_EQ(m.starter_intent, "intent");
    ASSERT_EQ(m.connect_snapshots.size(), 1u);
    EXPECT_EQ(m.connect_snapshots[0].id, "s-1");
    EXPECT_EQ(m.connect_project_binding->status, "launch_ready");
    EXPECT_EQ(m.connect_project_binding->last_updated_at, "1700000500");

    auto active = read_active_project(settings()).value();
    ASSERT_TRUE(active);
    // The active project record follows the new build just when it belongs to the downloaded
    // project; otherwise the file must stay as it was.
    if (this_one_active) {
      EXPECT_EQ(active->build_id, "b-2");
      EXPECT_EQ(active->activated_at_epoch_sec, 1700000500);
    } else {
      EXPECT_EQ(read_file(active_file), active_before);
    }
  }
}

// One row of the failure table. The script receives the fixture after its reset, so it can change
// the login state or a limit as well as the routes.
struct FailureCase {
  std::string name;
  std::function<void(CloudDownloadTest&)> script;
  std::string error;  // whole text, or its start when it ends with "*"
};

TEST_F(CloudDownloadTest, EveryFailureEndsWithItsTextAndLeavesNothing) {
  const json builds = json::array({{{"id", "b-2"}, {"status", "deployed"}}});
  auto with_archive = [&](FakeResponse archive) {
    // Captures by value because archive is a parameter of the outer lambda and is gone by the time
    // the table runs the script.
    return [=](CloudDownloadTest& t) { t.script_project(t.app_json, builds, "b-2", archive); };
  };
  auto with_download_url = [&](std::string url) {
    return [=](CloudDownloadTest& t) {
      // A route answers with its first script first.
      t.hosted->on("POST", "/api/v1/builds/b-2/source-code/request?delivery=direct",
                   FakeResponse(200, json{{"downloadUrl", url}}.dump()));
      t.script_project(t.app_json, builds, "b-2");
    };
  };
  const std::string half = game_bundle.substr(0, game_bundle.size() / 2);
  FakeResponse cut(200, game_bundle);
  // The body ends halfway, whereas the stalled response below stops sending halfway and is ended
  // by the one second stall timeout.
  cut.cut_after = game_bundle.size() / 2;
  FakeResponse stalled(200, game_bundle);
  stalled.stall_after = game_bundle.size() / 2;
  // 100000 zero bytes compress to a small archive, so it passes the cap on archive size and meets
  // the limit of 1000 unpacked bytes set in its case.
  const std::string bomb = make_zip({{.name = "zeros.bin", .data = std::string(100000, '\0'), .method = 8}});

  const std::vector<FailureCase> cases = {
      {"signed out", [](CloudDownloadTest& t) { t.state = desktop_state(false); },
       "Login required before loading projects"},
      {"app 404",
       [](CloudDownloadTest& t) {
         t.hosted->on("GET", "/api/v1/apps/app-7", FakeResponse(404, R"({"message":"App not found"})"));
       },
       "App not found (HTTP 404 Not Found)"},
      {"app not JSON",
       [](CloudDownloadTest& t) { t.hosted->on("GET", "/api/v1/apps/app-7", FakeResponse(200, "<html>")); },
       "Invalid Brelna API response: *"},
      {"app without id",
       [](CloudDownloadTest& t) { t.hosted->on("GET", "/api/v1/apps/app-7", FakeResponse(200, R"({"name":"x"})")); },
       "Invalid Brelna API response: *"},
      {"no finished build",
       [](CloudDownloadTest& t) {
         // One build failed and the other has no status, so neither can be downloaded although the
         // list is not empty.
         t.script_project(t.app_json, json::array({{{"id", "b-1"}, {"status", "failed"}}, {{"id", "b-3"}}}), "b-1");
       },
       no_downloadable_build_message},
      {"source request refused",
       [&](CloudDownloadTest& t) {
         // Must come before script_project, which adds a good reply to the same route: the first
         // script is answered first.
         t.hosted->on("POST", "/api/v1/builds/b-2/source-code/request?delivery=direct",
                      FakeResponse(500, R"({"error":"storage down"})"));
         t.script_project(t.app_json, builds, "b-2");
       },
       "storage down (HTTP 500 Internal Server Error)"},
      {"source reply without downloadUrl",
       [&](CloudDownloadTest& t) {
         t.hosted->on("POST", "/api/v1/builds/b-2/source-code/request?delivery=direct", FakeResponse(200, "{}"));
         t.script_project(t.app_json, builds, "b-2");
       },
       "Invalid source package response: *"},
      {"relative downloadUrl", with_download_url("/files/bundle.zip"),
       "Failed to download project bundle: the address is not an http or https URL"},
      {"file downloadUrl", with_download_url("file:///etc/hostname"),
       "Failed to download project bundle: the address is not an http or https URL"},
      // A redirect that leaves http and https is never followed: its answer is the reply.
      {"redirect to file:", with_archive(FakeResponse(302, "", {{"Location", "file:///etc/hostname"}})),
       "HTTP 302 Found"},
      {"archive 404", with_archive(FakeResponse(404, R"({"message":"Gone"})")), "Gone (HTTP 404 Not Found)"},
      {"archive cut short", with_archive(cut), "Failed to read downloaded bundle: *"},
      {"archive stalled", with_archive(stalled), "Failed to read downloaded bundle: *"},
      {"archive larger than the cap",
       [&](CloudDownloadTest& t) {
         // Even the headers and end record of the two-file game_bundle take more than 100 bytes,
         // so the cap is passed whatever the compression yields.
         t.max_archive_bytes = 100;
         t.script_project(t.app_json, builds, "b-2");
       },
       "Failed to read downloaded bundle: the bundle is larger than 100 bytes"},
      {"not a ZIP", with_archive(FakeResponse(200, "hello")), "Invalid zip archive: *"},
      {"entry leaving the folder", with_archive(FakeResponse(200, zip_of({{"ok.txt", "1"}, {"../x", "2"}}))),
       "Archive contains an invalid path"},
      {"bomb",
       [&](CloudDownloadTest& t) {
         t.bundle_limits.max_total_bytes = 1000;
         t.script_project(t.app_json, builds, "b-2", FakeResponse(200, bomb));
       },
       "Archive is too large to extract: *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reset has to run before the script; the other way round it would wipe the routes, state
    // and limits the case has just set.
    start_over();
    c.script(*this);
    auto reply = download();
    ASSERT_FALSE(reply.ok());
    // A trailing "*" is cut off and the rest compared as a prefix, for texts that end in a detail
    // of the parser or the network library.
    if (c.error.ends_with("*")) {
      EXPECT_TRUE(reply.error().starts_with(c.error.substr(0, c.error.size() - 1))) << reply.error();
    } else {
      EXPECT_EQ(reply.error(), c.error);
    }
    expect_nothing_left();
    // These extra checks are tied to the case names, so renaming a case would silently skip its
    // check. Signed out must send no request at all, and an unknown app must end the download
    // before its builds are asked for.
    if (c.name == "signed out") {
      EXPECT_TRUE(hosted->requests().empty());
    }
    if (c.name == "app 404") {
      EXPECT_TRUE(hosted->requests_to("GET", "/api/v1/builds").empty());
    }
  }
}

TEST_F(CloudDownloadTest, AnArchiveBehindAnotherOriginsRedirectDownloads) {
  // A second service has its own address, which makes the redirect cross origins. It must live
  // until the download has finished.
  FakeHostedService storage;
  storage.on("GET", "/signed/bundle.zip", FakeResponse(200, game_bundle, {{"Content-Type", "application/zip"}}));
  script_default(FakeResponse(302, "", {{"Location", storage.base_url() + "/signed/bundle.zip"}}));
  auto reply = download();
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(files_under(fresh_folder()), (std::set<std::string>{"index.html", "src/main.js"}));
  const auto fetched = storage.requests_to("GET", "/signed/bundle.zip");
  ASSERT_EQ(fetched.size(), 1u);
  // The redirect target gets no token either, since the login belongs to the hosted API.
  EXPECT_EQ(fetched[0].header("authorization"), std::nullopt);
}

TEST_F(CloudDownloadTest, TheProjectFolderIsChosenByTheArchiveShape) {
  struct Shape {
    std::string name;
    std::string archive;
    std::set<std::string> files;
  };
  // Single folders are stripped, so outer/inner/a.txt lands as a.txt. A second item at the top, be
  // it a file or __MACOSX, stops that, and "game/" then stays part of the installed paths.
  const std::vector<Shape> shapes = {
      {"one top folder", game_bundle, {"index.html", "src/main.js"}},
      {"a chain of single folders", zip_of({{"outer/inner/a.txt", "a"}, {"outer/inner/b/c.txt", "c"}}),
       {"a.txt", "b/c.txt"}},
      {"files at the top", zip_of({{"a.txt", "a"}, {"lib/b.txt", "b"}}), {"a.txt", "lib/b.txt"}},
      {"__MACOSX beside the folder", zip_of({{"game/a.txt", "a"}, {"__MACOSX/game/._a.txt", "x"}}),
       {"game/a.txt", "__MACOSX/game/._a.txt"}},
      {"made by 7-Zip", read_file(fs::path(DIDAZUR_ZIP_FIXTURES) / "deflate.zip"),
       {"README.md", "assets/empty.txt", "assets/notes-été.txt", "data/window.bin", "src/main.js"}},
  };
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    start_over();
    script_default(FakeResponse(200, shape.archive));
    auto reply = download();
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(files_under(fresh_folder()), shape.files);
    // The folder name comes from the app, so it is the same for each archive shape.
    EXPECT_EQ(names_in(home->root()), std::set<std::string>{"moon-base-app-7"});
  }
}

TEST_F(CloudDownloadTest, AFailedReplaceKeepsTheInstalledCopy) {
  struct Step {
    std::string name;
    int failing_call;
    std::string error;
  };
  const fs::path installed = home->root() / "my-place";
  // The number says which rename fails: the first moves the installed copy aside, the second moves
  // the new one in. In the second step the old copy has already left its place, so finding it
  // there afterwards proves that it was put back.
  const std::vector<Step> steps = {
      {"moving the old copy aside", 1, "Failed to replace " + installed.string() + ": Invalid cross-device link"},
      {"moving the new copy in", 2,
       "Failed to move " + installed.string() + " into place: Invalid cross-device link"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // Clears the root but keeps the same home, because installed and the expected texts above
    // contain its path; start_over() would make them stale.
    fs::remove_all(home->root());
    auto previous = manifest_for(installed, "app-7", "Old");
    previous.build_id = "b-1";
    write_manifest(installed, previous);
    write_file(installed / "old.txt", "old");
    int calls = 0;
    rename_folder = [&](const fs::path& from, const fs::path& to) {
      // calls is declared inside the loop, so the count begins at zero for each step. Renames
      // other than the chosen one really happen.
      if (++calls == step.failing_call) return std::make_error_code(std::errc::cross_device_link);
      return rename_no_replace(from, to);
    };
    script_default();
    auto reply = download();
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error(), step.error);
    EXPECT_EQ(files_under(installed), std::set<std::string>{"old.txt"});
    const auto listed = list_local_manifests(home->root(), settings());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].build_id, "b-1");
    // The old copy keeps its name, and neither the new copy nor the one set aside remains beside
    // it.
    expect_nothing_left({"my-place"});
  }
}

TEST_F(CloudDownloadTest, AnUnreadableActiveProjectFileKeepsTheNewCopyButNoArchive) {
  // An unclosed brace is not valid JSON, so reading the active project fails. That happens late in
  // the download, after the folder has been put in place.
  write_file(home->config_dir() / "active-project.json", "{");
  script_default();
  auto reply = download();
  ASSERT_FALSE(reply.ok());
  EXPECT_TRUE(reply.error().starts_with("Failed to parse ")) << reply.error();
  // The project was in place before the file was read: it stays installed.
  expect_nothing_left({"moon-base-app-7"});
  EXPECT_EQ(list_local_manifests(home->root(), settings()).size(), 1u);
}

TEST_F(CloudDownloadTest, OnlyAFolderInsideTheProjectsRootIsReplaced) {
  // A manifest under the root that names a folder outside it.
  const fs::path outside = home->home() / "elsewhere";
  write_file(outside / "keep.txt", "mine");
  // The manifest lies under the root and is therefore found, but its local path names the outside
  // folder, which is the one a replacement would act on.
  write_manifest(home->root() / "pointer", manifest_for(outside, "app-7", "Old"));
  script_default();
  auto reply = download();
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), "Failed to replace " + outside.string() + ": the folder is outside the projects root");
  EXPECT_EQ(read_file(outside / "keep.txt"), "mine");
  // The refusal comes before the archive is fetched, so no transfer is spent on it.
  EXPECT_TRUE(hosted->requests_to("GET", "/files/bundle.zip").empty());

  // An installed folder that is a link inside the root: the link is
  // replaced, what it points to is left alone.
  fs::remove_all(home->root());
  const fs::path target = home->home() / "link-target";
  write_file(target / "keep.txt", "mine");
  // The root went with remove_all and must exist again before a link can be created in it.
  fs::create_directories(home->root());
  const fs::path link = home->root() / "linked";
  fs::create_directory_symlink(target, link);
  // Written into the target but naming the link as its local path, so the installed copy is found
  // through the link and the link is what gets replaced.
  write_manifest(target, manifest_for(link, "app-7", "Old"));
  ASSERT_TRUE(download().ok());
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(files_under(link), (std::set<std::string>{"index.html", "src/main.js"}));
  EXPECT_EQ(read_file(target / "keep.txt"), "mine");
  // The old manifest is still in the target, so the replacement did not delete through the link.
  EXPECT_TRUE(fs::exists(project_manifest_path(target)));
}

TEST_F(CloudDownloadTest, IdentifiersArePercentEncodedInTheHostedAddresses) {
  for (const std::string id : {"a/b?c", ".."}) {
    SCOPED_TRACE(id);
    // Both rounds share one service, so the earlier request is cleared for the count below to be
    // one.
    hosted->clear_requests();
    auto reply = download(id);
    ASSERT_FALSE(reply.ok());
    const auto requests = hosted->requests();
    ASSERT_EQ(requests.size(), 1u);
    // Dots normally need no encoding, but a bare ".." segment could be folded away as a step up
    // the path, so it is sent as %2E%2E. In the other id the slash and question mark would
    // otherwise split the path or begin a query.
    EXPECT_EQ(requests[0].target, id == ".." ? "/api/v1/apps/%2E%2E" : "/api/v1/apps/a%2Fb%3Fc");
  }
  const json app = {{"id", "a/b"}, {"name", "Slash"}};
  hosted->on("GET", "/api/v1/apps/a%2Fb", FakeResponse(200, app.dump()));
  hosted->on("GET", "/api/v1/builds?projectId=a%2Fb&limit=40&offset=0",
            FakeResponse(200, R"({"items":[{"id":"b/1 x","status":"deployed"}]})"));
  auto reply = download("a/b");
  ASSERT_FALSE(reply.ok());
  // The source route is not scripted, so the download ends there and its request is the last one.
  // "b/1 x" becomes b%2F1%20x, with %20 for the space, while the query after it stays as it is.
  EXPECT_EQ(hosted->requests().back().target, "/api/v1/builds/b%2F1%20x/source-code/request?delivery=direct");
}

TEST_F(CloudDownloadTest, TwoDownloadsOfOneProjectAtOnceBothLandWhole) {
  script_default();
  // Starting values that are failures, so a download that never stored its result would be
  // reported.
  records::Result<records::ProjectHubSnapshot> first = records::fail("not run");
  records::Result<records::ProjectHubSnapshot> second = records::fail("not run");
  // Each thread writes its own result, and second is read after join(), so the results need no
  // lock.
  std::thread other([&] { second = download(); });
  first = download();
  other.join();
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(files_under(fresh_folder()), (std::set<std::string>{"index.html", "src/main.js"}));
  // One folder for both downloads: the later one replaces the earlier instead of adding a second
  // copy beside it.
  EXPECT_EQ(names_in(home->root()), std::set<std::string>{"moon-base-app-7"});
  EXPECT_TRUE(names_in(downloads()).empty());
}

}  // namespace
}  // namespace didazur::project_hub
