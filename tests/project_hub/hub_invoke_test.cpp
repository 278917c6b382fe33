// project_hub_snapshot through didazur-invoke, a real child process with a
// temporary home, against the fake hosted service and a private keyring.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/account_settings.hpp"
#include "invoke_driver/invoke_driver.hpp"
#include "platform/credential_store.hpp"
#include "platform/loopback_server.hpp"
#include "support/fakes/fake_hosted_service.hpp"

namespace didazur::project_hub {
namespace {

namespace fs = std::filesystem;
using didazur::testing::FakeHostedService;
using didazur::testing::FakeResponse;
using didazur::testing::InvokeDriver;
using nlohmann::json;

// Sends project_hub_snapshot to a child process and checks the reply against files in a temporary
// home, a stored session and a fake hosted service. Tests write manifests and the active file
// first, then call snapshot(), which starts a new child per call and also verifies that the
// sign-in status did not change. Signing in goes through the credential store, so calls before and
// after sign_in() differ only in the session and the service address they use.
void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string manifest(const fs::path& folder, const std::string& id, const std::string& name,
                     const std::string& build_id = "") {
  // The localPath written here must name the folder that holds the manifest, so callers pass the
  // same path to both helpers. buildId is left out, not written as an empty string, when no build
  // is given.
  json m = {{"manifestVersion", 2}, {"projectId", id},     {"name", name},
            {"localPath", folder.string()}, {"downloadedAtEpochSec", 10}, {"capabilities", json::array()}};
  if (!build_id.empty()) m["buildId"] = build_id;
  return m.dump();
}

class HubInvokeTest : public ::testing::Test {
 protected:
  HubInvokeTest() {
    char pattern[] = "/tmp/didazur-hub-invoke-XXXXXX";
    home_ = ::mkdtemp(pattern);
    // Only HOME decides the folders, as on a usual Linux session.
    ::unsetenv("APPDATA");
    ::unsetenv("USERPROFILE");
  }
  ~HubInvokeTest() override {
    // Removal also runs for tests that did not sign in, so a session cannot carry over into the
    // next test.
    platform::make_system_credential_store()->remove(account::auth_session_service, account::auth_session_account);
    fs::remove_all(home_);
  }

  // An ASSERT in this helper ends the helper alone; the test that called it goes on with the
  // failure recorded.
  static void sign_in() {
    ASSERT_TRUE(platform::make_system_credential_store()
                    ->write(account::auth_session_service, account::auth_session_account,
                            R"({"access_token":"hub-token","token_type":"bearer","received_at_epoch_sec":1})")
                    .ok());
  }

  fs::path root() const { return home_ / "Brelna" / "Projects"; }
  // This is the place used when APPDATA is unset. The download tests set APPDATA and find the file
  // under AppData instead.
  fs::path active_file() const { return home_ / ".brelna" / "connect" / "active-project.json"; }

  // The driver is constructed directly in the caller's variable. The child gets HOME as its one
  // explicit setting, which is why the constructor has to clear the other two variables.
  InvokeDriver start() const {
    return InvokeDriver(DIDAZUR_INVOKE, {.args = {"--auth-callback-port", "0"}, .env = {"HOME=" + home_.string()}});
  }

  // The reply of one snapshot in a fresh start; the sign-in status stays as it was.
  json snapshot(const std::string& api_base) {
    InvokeDriver invoke = start();
    // Fields missing from the status are recorded as null, so the two readings can be compared as
    // whole arrays.
    const auto sign_in_status = [&] {
      const json status = invoke.call("auth_status").reply.value("ok", json::object());
      return json::array({status.value("loginStatus", json()), status.value("lastError", json()),
                          status.value("lastEvent", json())});
    };
    const json before = sign_in_status();
    const json reply = invoke.call("project_hub_snapshot", {{"apiBaseUrl", api_base}}).reply;
    // This holds for failed hosted calls too: the 401 case below must not change the login status,
    // last error or last event.
    EXPECT_EQ(sign_in_status(), before);
    EXPECT_EQ(invoke.wait_exit(), 0);
    // A reply without "ok" is reported with its full text, and the caller gets a null value.
    if (!reply.contains("ok")) {
      ADD_FAILURE() << reply.dump();
      return json();
    }
    return reply["ok"];
  }

  fs::path home_;
};

TEST_F(HubInvokeTest, SignedOutListsTheLocalProjectsAndTheActiveOne) {
  write_file(root() / "one" / ".brelna-connect" / "project.json", manifest(root() / "one", "local-1", "One"));
  write_file(root() / "two" / ".brelna-connect" / "project.json", manifest(root() / "two", "local-2", "Two"));
  // The active file shares most fields with the manifest, so it is made from one by dropping two
  // fields and adding the two that belong to it.
  json active = json::parse(manifest(root() / "two", "local-2", "Two"));
  active.erase("manifestVersion");
  active.erase("downloadedAtEpochSec");
  active["activatedAtEpochSec"] = 5;
  active["connectSnapshots"] = json::array();
  write_file(active_file(), active.dump());

  const json reply = snapshot("https://unused.example");
  EXPECT_EQ(reply["projectsRoot"], root().string());
  ASSERT_EQ(reply["localProjects"].size(), 2u);
  // By name "One" would come before "Two"; local-2 leads because it is the active project.
  EXPECT_EQ(reply["localProjects"][0]["projectId"], "local-2");
  EXPECT_EQ(reply["localProjects"][0]["primaryAction"], "continue");
  EXPECT_EQ(reply["localProjects"][1]["projectId"], "local-1");
  EXPECT_EQ(reply["cloudProjects"], json::array());
  EXPECT_EQ(reply["activeProject"]["projectId"], "local-2");

  // A damaged file counts as no active project and stays for the user to see.
  write_file(active_file(), "{\"projectId\":");
  EXPECT_TRUE(snapshot("https://unused.example")["activeProject"].is_null());
  EXPECT_TRUE(fs::exists(active_file()));

  InvokeDriver invoke = start();
  const json missing = invoke.call("project_hub_snapshot").reply;
  // rfind with position 0 can match at the start alone, so this is a prefix test. A reply without
  // an error gives an empty string and fails it.
  EXPECT_EQ(missing.value("error", "").rfind("invalid args `apiBaseUrl` for command `project_hub_snapshot`", 0), 0u)
      << missing.dump();
}

TEST_F(HubInvokeTest, AMissingRootIsCreatedAndAStaleActiveFileDeleted) {
  // The file is well formed, but its localPath does not exist. That separates it from the damaged
  // file in the test above, which is kept, while this one must be gone after the snapshot.
  write_file(active_file(), json({{"projectId", "gone"},
                                  {"name", "Gone"},
                                  {"localPath", (home_ / "deleted").string()},
                                  {"activatedAtEpochSec", 1},
                                  {"connectSnapshots", json::array()},
                                  {"capabilities", json::array()}})
                                .dump());
  const json reply = snapshot("");
  EXPECT_EQ(reply, json::parse(R"({"projectsRoot":")" + root().string() +
                               R"(","localProjects":[],"cloudProjects":[],"activeProject":null})"));
  EXPECT_TRUE(fs::is_directory(root()));
  EXPECT_FALSE(fs::exists(active_file()));
}

TEST_F(HubInvokeTest, WithASessionHostedAndInstalledProjectsMerge) {
  write_file(root() / "mine" / ".brelna-connect" / "project.json",
             manifest(root() / "mine", "app-1", "Mine", "build-1"));
  // Taken before sign_in(), this reply is the baseline for the failure cases at the end.
  const json signed_out = snapshot("");
  sign_in();

  FakeHostedService hosted;
  // app-1 matches the installed manifest, while app-2 has neither a name nor a local copy.
  hosted.on("GET", "/api/v1/apps", FakeResponse(200, R"({"items":[{"id":"app-1","name":"Hosted"},{"id":"app-2"}]})"));
  hosted.on("GET", "/api/v1/builds",
            FakeResponse(200, R"({"items":[{"id":"build-1","projectId":"app-1","status":"deployed"}]})"));
  const json merged = snapshot(hosted.api_base());
  ASSERT_EQ(merged["cloudProjects"].size(), 2u);
  ASSERT_EQ(merged["localProjects"].size(), 1u);
  // The merged project appears in both lists as the same entry. Its state is ready because the
  // installed build-1 is also the deployed one.
  EXPECT_EQ(merged["localProjects"][0], merged["cloudProjects"][0]);
  EXPECT_EQ(merged["localProjects"][0]["localState"], "ready");
  EXPECT_EQ(merged["cloudProjects"][1]["name"], "Untitled project");
  EXPECT_EQ(hosted.requests_to("GET", "/api/v1/apps").at(0).header("authorization"), "Bearer hub-token");

  // Every failed list gives the reply of a signed-out user.
  const std::uint16_t closed = [] {
    auto bound = platform::LoopbackServer::bind({}, [](const platform::LoopbackRequest&) {
      return platform::LoopbackResponse{};
    });
    // The port number is taken while the server is bound. The server is destroyed when the lambda
    // returns, so nothing listens there and the connection fails.
    return bound ? bound.value()->port() : std::uint16_t{1};
  }();
  EXPECT_EQ(snapshot("http://127.0.0.1:" + std::to_string(closed)), signed_out);
  // The third answer has status 200 but lacks the "items" list of the good answer above, so it
  // counts as a failure as well.
  for (const FakeResponse& failure : {FakeResponse(401, R"({"error":"Unauthorized"})"), FakeResponse(500, "down"),
                                      FakeResponse(200, R"({"apps":[]})")}) {
    // A new service per round keeps an earlier answer from reaching the next one.
    FakeHostedService failing;
    failing.on("GET", "/api/v1/apps", failure);
    EXPECT_EQ(snapshot(failing.api_base()), signed_out) << failure.status << " " << failure.body;
  }
}

}  // namespace
}  // namespace didazur::project_hub
