// The self-update end to end through the headless driver: check, download
// and installation of a minisign-signed package from the hosted double.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/fakes/fake_hosted_service.hpp"
#include "support/releases/release_signing.hpp"

namespace didazur {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FakeResponse;

constexpr const char* kPackagePath = "/releases/brelna-connect-desktop";

class DesktopUpdateEndToEndTest : public ::testing::Test {
 protected:
  DesktopUpdateEndToEndTest() {
    fs::create_directories(dir_ / "home");
    json entry = {{"url", hosted_.base_url() + kPackagePath}, {"signature", release_.sign()}};
    hosted_.on("GET", "/api/v1/connect/desktop-updates/latest.json",
               FakeResponse(200, json{{"version", "0.2.0"}, {"platforms", {{"linux-x86_64", entry}}}}.dump()));
    hosted_.on("GET", kPackagePath, FakeResponse(200, package_, {{"Content-Type", "application/octet-stream"}}));
  }

  // Runs the driver over the page's start-up calls; gives every output line.
  std::vector<json> run(const std::string& extra_args) {
    const fs::path in = dir_ / "input.jsonl";
    std::ofstream(in) << R"({"command":"desktop_update_status","args":{}})" << "\n"
                      << json{{"command", "desktop_update_check"},
                              {"args", {{"apiBaseUrl", hosted_.base_url()}, {"installIfAvailable", true}}}}
                             .dump()
                      << "\n";
    const std::string command = "env -u APPDATA -u USERPROFILE HOME='" + (dir_ / "home").string() + "' '" +
                                DIDAZUR_INVOKE + "' --auth-callback-port 0 --updater-pubkey '" +
                                release_.signer().public_key_path().string() + "' " + extra_args + " < '" + in.string() + "'";
    std::vector<json> lines;
    FILE* out = ::popen(command.c_str(), "r");
    std::string line;
    for (int c = std::fgetc(out); c != EOF; c = std::fgetc(out)) {
      if (c != '\n') {
        line += static_cast<char>(c);
        continue;
      }
      lines.push_back(json::parse(line));
      line.clear();
    }
    EXPECT_EQ(::pclose(out), 0);
    return lines;
  }

  static std::vector<json> update_events(const std::vector<json>& lines) {
    std::vector<json> payloads;
    for (const auto& l : lines) {
      if (l.contains("event") && l["event"] == "brelna://desktop-update") payloads.push_back(l["payload"]);
    }
    return payloads;
  }

  testing::ReleaseWorkspace release_;
  const fs::path& dir_ = release_.dir();
  const std::string& package_ = release_.package();
  const fs::path& target_ = release_.target();
  testing::FakeHostedService hosted_;
};

TEST_F(DesktopUpdateEndToEndTest, TheStartUpCheckReplacesTheTargetWithTheSignedPackage) {
  auto lines = run("--update-target '" + target_.string() + "'");

  std::vector<json> replies;
  for (const auto& l : lines) {
    if (!l.contains("event")) replies.push_back(l);
  }
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0]["ok"]["status"], "idle");
  EXPECT_EQ(replies[1]["ok"]["status"], "downloading");

  auto events = update_events(lines);
  ASSERT_GE(events.size(), 6u);
  std::vector<std::string> order;
  for (const auto& e : events) {
    if (order.empty() || order.back() != e["status"]) order.push_back(e["status"]);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"checking", "available", "downloading", "installing"}));
  std::size_t chunk_events = 0;
  for (const auto& e : events) chunk_events += e["status"] == "downloading" && e["downloadedBytes"] > 0;
  EXPECT_GE(chunk_events, 2u) << "one downloading event per chunk";
  EXPECT_EQ(events[events.size() - 3]["downloadedBytes"], package_.size());
  EXPECT_EQ(testing::read_file_bytes(target_), package_);
}

TEST_F(DesktopUpdateEndToEndTest, WithoutATargetTheDriverInstallsNothing) {
  auto events = update_events(run(""));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["status"], "error");
  EXPECT_EQ(events.back()["lastError"], "Didazur update failed: no install target");
  EXPECT_TRUE(hosted_.requests_to("GET", kPackagePath).empty());
  EXPECT_EQ(testing::read_file_bytes(target_), "old build");
}

}  // namespace
}  // namespace didazur
