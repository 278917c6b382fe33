// The hub snapshot against the fake hosted service: the merge of apps,
// builds and local projects, and the local-only reply on every failure.

#include "project_hub/hub_snapshot.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "account/account_settings.hpp"
#include "account/stored_session.hpp"
#include "app/status_snapshots.hpp"
#include "hub_test_support.hpp"
#include "platform/loopback_server.hpp"
#include "project_hub/active_project.hpp"
#include "project_hub/hosted_lists.hpp"
#include "support/fakes/fake_credential_store.hpp"
#include "support/fakes/fake_hosted_service.hpp"

namespace didazur::project_hub {
namespace {

using didazur::testing::FakeCredentialStore;
using didazur::testing::FakeHostedService;
using didazur::testing::FakeResponse;
using testing::desktop_state;
using testing::HubHome;
using testing::json;
using testing::manifest_for;
using testing::write_manifest;


// Renders the sign-in state as text, so a test can take it before and after a load and compare the
// two strings; any change to the auth snapshot shows as a difference.
std::string auth_status(const app::SharedDesktopState& state) {
  return json(state->with([](app::DesktopState& s) { return app::auth_status_snapshot(s); }));
}

// Gets a port number that was free a moment ago: the server object lives only inside this
// function, so just its number outlives the call. When the bind fails, port 1 is used instead.
std::uint16_t closed_port() {
  auto bound = platform::LoopbackServer::bind({}, [](const platform::LoopbackRequest&) {
    return platform::LoopbackResponse{};
  });
  return bound ? bound.value()->port() : 1;
}

// The names test ordering without regard to case: by plain bytes "Bravo" (B is 66) would come
// before "alpha" (a is 97), but the merge test expects alpha first. The app app-a has no
// generationTier, so that key must stay optional.
const std::string apps_body =
    R"({"total":3,"items":[{"id":"app-b","name":"Bravo","generationTier":"web"},)"
    R"({"id":"app-i","name":"Installed","generationTier":"web"},{"id":"app-a","name":"alpha"}]})";
// The project app-i has two builds, and the expected pick is b-i2, which has the later updatedAt.
// The build b-none names no project, so it must parse without harm and attach to nothing. A failed
// build, b-b, still belongs to its project.
const std::string builds_body =
    R"({"items":[{"id":"b-i1","projectId":"app-i","status":"deployed","updatedAt":"2024-01-01"},)"
    R"({"id":"b-none","status":"deployed"},)"
    R"({"id":"b-i2","projectId":"app-i","status":"succeeded","updatedAt":"2024-02-01"},)"
    R"({"id":"b-b","projectId":"app-b","status":"failed"}]})";

// Each test starts from a fresh home with two projects on disk: one that the hosted lists also
// know (app-i) and one that is purely local and active (local-1).
class HubSnapshotTest : public ::testing::Test {
 protected:
  HubSnapshotTest() {
    // The installed copy records build b-i1 while the hosted list also offers b-i2, which is what
    // makes the merge report an update. Its download time of 50 is earlier than the 60 of local-1.
    write_manifest(home.root() / "installed", with_build(manifest_for(home.root() / "installed", "app-i", "Mine", 50)));
    write_manifest(home.root() / "local", manifest_for(home.root() / "local", "local-1", "Local only", 60));
    const auto active = manifest_for(home.root() / "local", "local-1", "Local only", 60);
    // A constructor cannot use the ASSERT macros of GoogleTest, because they return from the
    // function, so this check is an EXPECT.
    EXPECT_TRUE(write_active_project(build_active_project_context(active, home.settings()), home.settings()).ok());
  }

  // Takes the manifest by value and returns the changed copy, so it can wrap a manifest_for call
  // in place.
  static records::LocalProjectManifest with_build(records::LocalProjectManifest m) {
    m.build_id = "b-i1";
    return m;
  }

  ProjectHubSettings settings() const {
    auto s = home.settings();
    // Three seconds leave room for a slow machine; the failure test lowers this so that its
    // stalled replies end soon.
    s.list_timeout = std::chrono::milliseconds(3000);
    return s;
  }

  // On failure the error text is returned in place of the JSON, so a comparison in the caller
  // prints the reason and value() is not called on a failed result.
  std::string snapshot(const app::SharedDesktopState& state, std::string_view api_base) {
    auto result = load_project_hub_snapshot(state, api_base, settings());
    EXPECT_TRUE(result.ok()) << result.error();
    return result.ok() ? json(result.value()) : result.error();
  }

  // Gives the expected reply of the fallback cases by reading the local side directly. Comparing
  // whole JSON texts means that every field of the snapshot has to match, not just the project
  // lists.
  std::string local_only() {
    auto result = load_local_project_entries(settings());
    EXPECT_TRUE(result.ok()) << result.error();
    return json(result.value());
  }

  HubHome home;
  FakeHostedService hosted;
};

TEST_F(HubSnapshotTest, SignedOutListsTheLocalProjectsWithoutARequest) {
  const auto state = desktop_state(false);
  const std::string reply = snapshot(state, hosted.api_base());
  EXPECT_EQ(reply, local_only());
  // The searched text runs over the end of one key and the start of the next, so it also pins the
  // order of the keys in the reply, along with the empty cloud list.
  EXPECT_NE(reply.find(R"("cloudProjects":[],"activeProject":{"projectId":"local-1")"), std::string::npos) << reply;
  EXPECT_TRUE(hosted.requests().empty());
  EXPECT_EQ(require_access_token(state).error(), "Login required before loading projects");
}

TEST_F(HubSnapshotTest, HostedAndInstalledProjectsMerge) {
  hosted.on("GET", "/api/v1/apps", FakeResponse(200, apps_body));
  hosted.on("GET", "/api/v1/builds", FakeResponse(200, builds_body));
  const auto state = desktop_state(true);
  const std::string before = auth_status(state);
  // The base is given with a blank in front and a slash and blank behind. The targets checked
  // below hold single slashes, so the loader has to strip all three before it appends the list
  // paths.
  auto result = load_project_hub_snapshot(state, " " + hosted.api_base() + "/ ", settings());
  ASSERT_TRUE(result.ok()) << result.error();
  const auto& snapshot = result.value();

  // One page of each list, the apps first, with the bearer token.
  const auto requests = hosted.requests();
  // The size check is fatal because the next lines index both requests.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/api/v1/apps?limit=200&offset=0");
  EXPECT_EQ(requests[1].target, "/api/v1/builds?limit=200&offset=0");
  for (const auto& r : requests) EXPECT_EQ(r.header("authorization"), "Bearer token-1");

  std::vector<std::string> cloud;
  for (const auto& e : snapshot.cloud_projects) {
    cloud.push_back(e.project_id + " " + e.local_state + " " + e.primary_action + " " + e.build_id.value_or("-"));
  }
  // Installed projects come first, then the others by name. The project app-i has b-i1 on disk and
  // b-i2 hosted, so it is update_available yet can still be launched. The failed build of app-b is
  // shown by its id but gives no action, and app-a has no build, hence the dash.
  EXPECT_EQ(cloud, (std::vector<std::string>{"app-i update_available launch b-i2", "app-a not_installed unavailable -",
                                             "app-b not_installed unavailable b-b"}));
  ASSERT_EQ(snapshot.local_projects.size(), 2u);
  EXPECT_EQ(snapshot.local_projects[0].project_id, "local-1");
  // The active project offers "continue", where the installed but inactive one offers "launch".
  EXPECT_EQ(snapshot.local_projects[0].primary_action, "continue");
  // The installed hosted project stands in both lists with the same content.
  EXPECT_EQ(json(snapshot.local_projects[1]), json(snapshot.cloud_projects[0]));
  // The hosted name is "Installed", so this shows that the name in the local manifest wins.
  // Through the equality above it holds for the cloud entry too.
  EXPECT_EQ(snapshot.local_projects[1].name, "Mine");
  EXPECT_EQ(snapshot.projects_root, home.root().string());
  EXPECT_EQ(snapshot.active_project->project_id, "local-1");
  EXPECT_EQ(auth_status(state), before);
}

// A failed list is not an error to the caller: the load still succeeds, and its reply equals the
// signed-out one even though the state holds a token. Hosted data is taken whole or not at all, so
// one app without an id also discards the good app beside it.
TEST_F(HubSnapshotTest, EveryListFailureGivesTheLocalOnlyReply) {
  struct Case {
    std::string name;
    FakeResponse apps;
    FakeResponse builds;
    // Tells how far the load gets. The apps are requested first and a failure there ends the
    // hosted part, so the builds are requested only in the cases where the apps reply was good.
    bool builds_requested;
  };
  const FakeResponse ok_apps(200, apps_body), ok_builds(200, builds_body);
  const std::vector<Case> cases = {
      {"apps 401", FakeResponse(401, R"({"error":"Unauthorized"})"), ok_builds, false},
      {"apps 500", FakeResponse(500, "oops"), ok_builds, false},
      {"apps without items", FakeResponse(200, R"({"data":[]})"), ok_builds, false},
      {"apps null items", FakeResponse(200, R"({"items":null})"), ok_builds, false},
      {"apps not JSON", FakeResponse(200, "<html>"), ok_builds, false},
      {"apps empty body", FakeResponse(200, ""), ok_builds, false},
      {"one app without an id", FakeResponse(200, R"({"items":[{"id":"x"},{"name":"no id"}]})"), ok_builds, false},
      {"repeated items", FakeResponse(200, R"({"items":[],"items":[]})"), ok_builds, false},
      {"apps too long", FakeResponse(200, R"({"items":[],"pad":")" + std::string(70000, 'x') + "\"}"), ok_builds,
       false},
      {"apps stall", FakeResponse(200, apps_body, {}, std::chrono::milliseconds(5000)), ok_builds, false},
      {"builds 500", ok_apps, FakeResponse(500, R"({"message":"down"})"), true},
      {"builds with a bad item", ok_apps, FakeResponse(200, R"({"items":[{"id":7}]})"), true},
      {"builds stall", ok_apps, FakeResponse(200, builds_body, {}, std::chrono::milliseconds(5000)), true},
  };
  const auto state = desktop_state(true);
  const std::string before = auth_status(state);
  const std::string expected = local_only();
  auto s = settings();
  // The stalled replies wait 5000 ms, so 300 ms is well short of them and keeps the test quick.
  s.list_timeout = std::chrono::milliseconds(300);
  // The padded apps reply carries 70000 filler characters, which is over this limit. Its JSON is
  // otherwise valid, so only the size can make it fail.
  s.list_reply_limit = 65536;
  for (const auto& c : cases) {
    // A new service for each case starts with an empty request log, so the count of builds
    // requests below belongs to this case alone.
    FakeHostedService service;
    service.on("GET", "/api/v1/apps", c.apps);
    service.on("GET", "/api/v1/builds", c.builds);
    auto result = load_project_hub_snapshot(state, service.api_base(), s);
    ASSERT_TRUE(result.ok()) << c.name << ": " << result.error();
    EXPECT_EQ(json(result.value()), expected) << c.name;
    EXPECT_EQ(service.requests_to("GET", "/api/v1/builds").size(), c.builds_requested ? 1u : 0u) << c.name;
  }
  // A refused port and API bases that are no URL at all.
  for (const std::string& base :
       {"http://127.0.0.1:" + std::to_string(closed_port()) + "/api/v1", std::string(), std::string("not a url")}) {
    auto result = load_project_hub_snapshot(state, base, s);
    ASSERT_TRUE(result.ok()) << base << ": " << result.error();
    EXPECT_EQ(json(result.value()), expected) << base;
  }
  // Not even the 401 reply signs the user out or changes the stored session state.
  EXPECT_EQ(auth_status(state), before);
}

// Calls the list request directly, because the snapshot hides its error texts behind the
// local-only reply.
TEST_F(HubSnapshotTest, ListRequestErrors) {
  auto client = platform::HttpClient::create({.timeout = std::chrono::seconds(3)}).value();
  hosted.on("GET", "/api/v1/apps", FakeResponse(404, R"({"message":"not found"})"));
  hosted.on("GET", "/api/v1/builds", FakeResponse(200, R"([[{"id":"b"}]])"));
  hosted.on("GET", "/api/v1/empty", FakeResponse(200, R"({"items":[],"other":1})"));
  hosted.on("GET", "/api/v1/bad", FakeResponse(200, R"({"items":[{"name":"x"}]})"));
  hosted.on("GET", "/api/v1/ordered", FakeResponse(200, R"({"items":[{"id":"c"},{"id":"a"},{"id":"b"}]})"));
  const std::string base = hosted.api_base();
  // The text joins the message from the reply body with the HTTP status.
  EXPECT_EQ(fetch_api_list<records::ApiAppRecord>(client, base + "/apps", "t", 1000).error(),
            "not found (HTTP 404 Not Found)");
  // The array form of the reply reads like the object form.
  EXPECT_EQ(fetch_api_list<records::ApiBuildRecord>(client, base + "/builds", "t", 1000).value().at(0).id, "b");
  EXPECT_TRUE(fetch_api_list<records::ApiAppRecord>(client, base + "/empty", "", 1000).value().empty());
  const auto ordered = fetch_api_list<records::ApiAppRecord>(client, base + "/ordered", "t", 1000);
  std::vector<std::string> order;
  for (const auto& app : ordered.value()) order.push_back(app.id);
  // The items keep the order of the reply; sorting by name happens later, in the merge.
  EXPECT_EQ(order, (std::vector<std::string>{"c", "a", "b"}));
  // Column 22 is the closing brace of the item {"name":"x"}, the point where the parser knows that
  // no id will follow.
  EXPECT_EQ(fetch_api_list<records::ApiAppRecord>(client, base + "/bad", "t", 1000).error(),
            "Invalid Brelna API response: missing field `id` at line 1 column 22");
  // The same 22-byte body was accepted above with a limit of 1000, so only the limit of 10 fails
  // it.
  EXPECT_EQ(fetch_api_list<records::ApiAppRecord>(client, base + "/empty", "t", 10).error(),
            "Invalid Brelna API response: the reply body is larger than 10 bytes");
  // The URL has no scheme or host. Only the start of the message is compared, since the rest
  // depends on the HTTP client.
  EXPECT_EQ(fetch_api_list<records::ApiAppRecord>(client, "/api/v1/apps", "t", 1000).error().rfind(
                "Failed to contact Brelna API: ", 0),
            0u);
  // An empty token still goes out (the trailing blank is lost on the wire); the service judges it.
  EXPECT_EQ(hosted.requests_to("GET", "/api/v1/empty").at(0).header("authorization"), "Bearer");
}

}  // namespace
}  // namespace didazur::project_hub
