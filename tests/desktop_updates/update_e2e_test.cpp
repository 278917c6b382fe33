// The self-update end to end through the headless driver: check, download
// and installation of a minisign-signed package from the hosted double.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "invoke_driver/invoke_driver.hpp"
#include "support/fakes/fake_hosted_service.hpp"
#include "support/releases/release_signing.hpp"

namespace didazur {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FakeResponse;

constexpr const char* kPackagePath = "/releases/brelna-connect-desktop";

// Runs the real driver as a child process against a local server that offers version 0.2.0 with a
// valid signature. The tests look only at its output lines, its exit code, the requests it made
// and the target file.
class DesktopUpdateEndToEndTest : public ::testing::Test {
 protected:
  DesktopUpdateEndToEndTest() {
    hosted_.on("GET", "/api/v1/connect/desktop-updates/latest.json",
               FakeResponse(200, testing::release_manifest("0.2.0", hosted_.base_url() + kPackagePath, release_.sign())));
    hosted_.on("GET", kPackagePath, FakeResponse(200, package_, {{"Content-Type", "application/octet-stream"}}));
  }

  // Runs the driver over the page's start-up calls until it ends; gives
  // every output line.
  std::vector<json> run(std::vector<std::string> extra_args) {
    // The public key of the test release replaces the built-in one; without it the signature made
    // here could not verify.
    std::vector<std::string> args{"--auth-callback-port", "0", "--updater-pubkey",
                                  release_.signer().public_key_path().string()};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    testing::InvokeDriver invoke(DIDAZUR_INVOKE, {.args = args});
    invoke.send("desktop_update_status");
    invoke.send("desktop_update_check", {{"apiBaseUrl", hosted_.base_url()}, {"installIfAvailable", true}});
    // The driver ends once every reply is out and the download is over.
    invoke.close_input();
    // The filter accepts every line, so the loop collects replies and events in the order they
    // were written and ends when the output does.
    std::vector<json> lines;
    while (auto line = invoke.next([](const json&) { return true; })) lines.push_back(std::move(*line));
    EXPECT_EQ(invoke.wait_exit(), 0);
    return lines;
  }

  // Replies have no "event" key. It is tested first because reading a missing key of a const json
  // value is undefined.
  static std::vector<json> update_events(const std::vector<json>& lines) {
    std::vector<json> payloads;
    for (const auto& l : lines) {
      if (l.contains("event") && l["event"] == "brelna://desktop-update") payloads.push_back(l["payload"]);
    }
    return payloads;
  }

  testing::ReleaseWorkspace release_;
  const std::string& package_ = release_.package();
  const fs::path& target_ = release_.target();
  testing::FakeHostedService hosted_;
};

TEST_F(DesktopUpdateEndToEndTest, TheStartUpCheckReplacesTheTargetWithTheSignedPackage) {
  auto lines = run({"--update-target", target_.string()});

  std::vector<json> replies;
  for (const auto& l : lines) {
    if (!l.contains("event")) replies.push_back(l);
  }
  // There is one reply for each of the two calls. The second says "downloading" because it is sent
  // before the installation ends.
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0]["ok"]["status"], "idle");
  EXPECT_EQ(replies[1]["ok"]["status"], "downloading");

  auto events = update_events(lines);
  ASSERT_GE(events.size(), 6u);
  std::vector<std::string> order;
  for (const auto& e : events) {
    // Folds repeated statuses into one entry, so the order can be compared without knowing the
    // number of chunks.
    if (order.empty() || order.back() != e["status"]) order.push_back(e["status"]);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"checking", "available", "downloading", "installing"}));
  std::size_t chunk_events = 0;
  // Each comparison adds 0 or 1. The event that opens the download has 0 bytes and is left out.
  for (const auto& e : events) chunk_events += e["status"] == "downloading" && e["downloadedBytes"] > 0;
  EXPECT_GE(chunk_events, 2u) << "one downloading event per chunk";
  // The last two events are "installing", so the third from the end is the final chunk and has to
  // show the full size.
  EXPECT_EQ(events[events.size() - 3]["downloadedBytes"], package_.size());
  EXPECT_EQ(testing::read_file_bytes(target_), package_);
}

// Without --update-target the check itself still succeeds in reaching the install step, but that
// step ends in an error before the package is requested, and the old file stays.
TEST_F(DesktopUpdateEndToEndTest, WithoutATargetTheDriverInstallsNothing) {
  auto events = update_events(run({}));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["status"], "error");
  EXPECT_EQ(events.back()["lastError"], "Didazur update failed: no install target");
  EXPECT_TRUE(hosted_.requests_to("GET", kPackagePath).empty());
  EXPECT_EQ(testing::read_file_bytes(target_), "old build");
}

}  // namespace
}  // namespace didazur
