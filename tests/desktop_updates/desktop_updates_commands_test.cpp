// The update commands over the real updater: the hosted double serves the
// manifest and the package, signed with a key made by minisign.
#include "desktop_updates/desktop_updates_commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/fakes/fake_hosted_service.hpp"
#include "support/recording_app/recording_app.hpp"
#include "support/releases/release_signing.hpp"

namespace didazur::desktop_updates {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FakeHostedService;
using testing::FakeResponse;

constexpr const char* kManifestPath = "/api/v1/connect/desktop-updates/latest.json";
constexpr const char* kPackagePath = "/releases/brelna-connect-desktop";

// Connects the commands to a local server, a signed test release and a recording app. Each test
// publishes a manifest and a package, calls check(), waits with finish_downloads(), and then reads
// the recorded events and the target file.
class DesktopUpdateCommandsTest : public ::testing::Test {
 protected:
  DesktopUpdateCommandsTest() {
    settings_.default_api_base = hosted_.base_url();
    settings_.pubkey = release_.signer().pubkey_setting();
    settings_.install_target = target_;
    settings_.runtime = runtime_.get();
  }
  // The downloads use the app, the state and the pending update. state_ and pending_ are declared
  // after runtime_ and so are destroyed before it, which is why the tasks have to end here first.
  // Tests that called finish_downloads() reach shutdown() a second time.
  ~DesktopUpdateCommandsTest() override { runtime_->shutdown(); }

  // The manifest offers version, the package is served as given and signed
  // for the comment.
  void publish(const std::string& version, const std::string& served, const std::string& comment = "version:0.2.0") {
    // The signature is made for the genuine package whatever bytes are served, so a test can pair
    // altered content with a valid signature.
    hosted_.on("GET", kManifestPath,
               FakeResponse(200, testing::release_manifest(version, hosted_.base_url() + kPackagePath, release_.sign(comment))));
    hosted_.on("GET", kPackagePath, FakeResponse(200, served, {{"Content-Type", "application/octet-stream"}}));
  }

  // Without a base the command uses default_api_base from the settings. With install set, a found
  // update goes straight on to the download.
  records::Result<DesktopUpdateStatus> check(std::optional<std::string> base, bool install = false) {
    return desktop_update_check(app_, state_, pending_, settings_, std::move(base), install);
  }

  // Waits for the download tasks to end.
  void finish_downloads() { runtime_->shutdown(); }

  std::vector<json> events() const {
    std::vector<json> payloads;
    for (const auto& event : app_.events()) {
      // Every event the app recorded has to be an update event, so a stray one fails the test that
      // reads the list.
      EXPECT_EQ(event.name, "brelna://desktop-update");
      payloads.push_back(json::parse(event.payload));
    }
    return payloads;
  }
  std::vector<std::string> statuses() const {
    std::vector<std::string> names;
    for (const auto& e : events()) names.push_back(e["status"]);
    return names;
  }

  // The order of these members matters: package_ and target_ refer into release_, and the first
  // state needs the address of hosted_.
  testing::ReleaseWorkspace release_;
  const std::string& package_ = release_.package();
  const fs::path& target_ = release_.target();
  FakeHostedService hosted_;
  testing::RecordingApp app_;
  std::unique_ptr<platform::TaskRuntime> runtime_ =
      std::make_unique<platform::TaskRuntime>(platform::TaskRuntime::Options{.worker_threads = 2});
  DesktopUpdateSettings settings_;
  SharedDesktopUpdateState state_ = share_desktop_update_state(initial_desktop_update_state(hosted_.base_url()));
  PendingDesktopUpdate pending_ = new_pending_desktop_update();
};

TEST_F(DesktopUpdateCommandsTest, StartUpCheckInstallsTheUpdateWithOneEventPerChunk) {
  publish("0.2.0", package_);
  auto reply = check(std::nullopt, true);
  ASSERT_TRUE(reply.ok()) << reply.error();
  // The reply does not wait for the download; it already says "downloading" while the task works
  // in the background.
  EXPECT_EQ(reply.value().status, "downloading");
  EXPECT_TRUE(reply.value().update_available);
  finish_downloads();

  EXPECT_EQ(testing::read_file_bytes(target_), package_);
  auto seen = events();
  // Seven is the least for a package that arrives in two chunks: checking, available, downloading
  // at 0 bytes, two chunk events and two installing events.
  ASSERT_GE(seen.size(), 7u);
  EXPECT_EQ(seen[0]["status"], "checking");
  EXPECT_EQ(seen[0]["updateManifestUrl"], hosted_.base_url() + kManifestPath);
  EXPECT_EQ(seen[1]["status"], "available");
  EXPECT_EQ(seen[1]["latestVersion"], "0.2.0");
  EXPECT_EQ(seen[1]["notes"], "Faster sync");
  EXPECT_EQ(seen[2]["status"], "downloading");
  EXPECT_EQ(seen[2]["downloadedBytes"], 0);
  std::uint64_t last = 0;
  // Covers only the chunk events: it skips the first three events and stops before the last two.
  // The byte count has to rise strictly, so an event that brings no new bytes fails.
  for (std::size_t i = 3; i + 2 < seen.size(); ++i) {
    EXPECT_EQ(seen[i]["status"], "downloading");
    EXPECT_GT(seen[i]["downloadedBytes"].get<std::uint64_t>(), last);
    last = seen[i]["downloadedBytes"];
    EXPECT_EQ(seen[i]["contentLength"], package_.size());
  }
  EXPECT_EQ(last, package_.size());
  EXPECT_EQ(seen[seen.size() - 2]["status"], "installing");
  EXPECT_EQ(seen.back()["status"], "installing");
  EXPECT_TRUE(seen.back()["lastError"].is_null());

  // The check is a plain GET without a token.
  auto manifest_requests = hosted_.requests_to("GET", kManifestPath);
  ASSERT_EQ(manifest_requests.size(), 1u);
  EXPECT_FALSE(manifest_requests[0].header("authorization"));

  // The first installation took the update.
  auto again = desktop_update_install(app_, state_, pending_, *runtime_);
  // The runtime is already shut down here, but the call is refused earlier, because the first
  // installation emptied the pending slot.
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "No pending Didazur update is ready to install");
}

TEST_F(DesktopUpdateCommandsTest, NoUpdateAndNothingToInstall) {
  auto early = desktop_update_install(app_, state_, pending_, *runtime_);
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error(), "No pending Didazur update is ready to install");
  EXPECT_TRUE(app_.events().empty());

  // The offered version equals the running one, which does not count as an update even though
  // install is requested.
  publish("0.1.0", package_);
  // The spaces are trimmed and the given "/api/v1/" is not repeated; otherwise the request would
  // miss the manifest path of the server.
  auto reply = check("  " + hosted_.base_url() + "/api/v1/ ", true);
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply.value().status, "up_to_date");
  EXPECT_EQ(statuses(), (std::vector<std::string>{"checking", "up_to_date"}));
  finish_downloads();
  EXPECT_TRUE(hosted_.requests_to("GET", kPackagePath).empty());
  EXPECT_FALSE(desktop_update_install(app_, state_, pending_, *runtime_).ok());
}

TEST_F(DesktopUpdateCommandsTest, AFailedCheckRepliesWithTheErrorRecordAndKeepsThePendingUpdate) {
  publish("0.2.0", package_);
  // Fills the pending slot that the failing checks below have to leave alone.
  ASSERT_EQ(check(std::nullopt).value().status, "available");

  struct Case {
    std::optional<std::string> base;
    std::string pubkey;
    std::string error;
  };
  // Each row fails at a later stage: building the URL, reading the key, and connecting to the
  // server. The genuine key is copied into the table before the loop starts to overwrite the
  // setting, and the last row puts it back.
  const std::vector<Case> cases = {
      {"not a url", settings_.pubkey, "Didazur update endpoint is invalid: \"not a url/api/v1/connect/desktop-updates/latest.json\" is not a URL: "},
      {std::nullopt, "%%%", "Didazur updater initialization failed: the public key is not base64"},
      {"http://127.0.0.1:1", settings_.pubkey, "Didazur update check failed: "},
  };
  for (const auto& c : cases) {
    settings_.pubkey = c.pubkey;
    auto reply = check(c.base, true);
    // A failed check is still a successful reply; the failure is in the status record, not in the
    // Result.
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(reply.value().status, "error");
    const std::string error = reply.value().last_error.value_or("");
    // Only the beginning is compared, because the rest of the text can come from the URL parser or
    // the network and may vary.
    EXPECT_EQ(error.substr(0, c.error.size()), c.error) << error;
    // The version found by the earlier check stays in the record, while update_available goes back
    // to false.
    EXPECT_EQ(reply.value().latest_version, "0.2.0");
    EXPECT_FALSE(reply.value().update_available);
    // The page gets the same record twice, as the reply and as the last event.
    EXPECT_EQ(events().back(), json::parse(records::write_compact(reply.value())));
  }
  // The update of the successful check is still there to install.
  auto installing = desktop_update_install(app_, state_, pending_, *runtime_);
  ASSERT_TRUE(installing.ok());
  finish_downloads();
  EXPECT_EQ(testing::read_file_bytes(target_), package_);
}

TEST_F(DesktopUpdateCommandsTest, AFailedDownloadEndsInErrorAndNeedsANewCheck) {
  std::string changed = package_;
  // Flips one bit and keeps the length, so only the signature can reveal the change.
  changed[10] ^= 0x20;
  publish("0.2.0", changed);
  ASSERT_TRUE(check(std::nullopt, true).ok());
  finish_downloads();

  // The old file must survive, since a package that does not verify may not touch the target.
  EXPECT_EQ(testing::read_file_bytes(target_), "old build");
  const json last = events().back();
  EXPECT_EQ(last["status"], "error");
  EXPECT_EQ(last["lastError"], "Didazur update failed: the package's signature does not verify");
  EXPECT_EQ(last["downloadedBytes"], 0);
  EXPECT_TRUE(last["contentLength"].is_null());
  EXPECT_EQ(last["updateAvailable"], false);
  // The failure follows an "installing" event, so the signature error is reported only after the
  // download has finished.
  EXPECT_EQ(statuses()[statuses().size() - 2], "installing");
  // The failed attempt used up the pending update, and a retry without a new check is refused.
  EXPECT_FALSE(desktop_update_install(app_, state_, pending_, *runtime_).ok());
}

}  // namespace
}  // namespace didazur::desktop_updates
