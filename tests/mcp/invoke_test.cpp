// The tool-server commands through the headless driver, as the page sends
// them, with a private HOME.

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "invoke_driver/invoke_driver.hpp"
#include "records/temp_folder.hpp"

namespace didazur::mcp {
namespace {

using nlohmann::json;
using testing::InvokeDriver;

constexpr const char* updated = "brelna://mcp-updated";

class McpInvoke : public ::testing::Test {
 protected:
  InvokeDriver start() const {
    return InvokeDriver(DIDAZUR_INVOKE, {.args = {"--auth-callback-port", "0"},
                                         .env = {"HOME=" + home_.path().string()}});
  }

  records::testing::TempFolder home_;
};

const json* row(const json& snapshot, const std::string& id) {
  for (const auto& r : snapshot.at("servers")) {
    if (r.at("id") == id) return &r;
  }
  return nullptr;
}

TEST_F(McpInvoke, SnapshotSaveAndRemoveAsThePageSendsThem) {
  {
    auto invoke = start();
    auto exchange = invoke.call("mcp_snapshot");
    const json first = exchange.reply.at("ok");
    EXPECT_EQ(first.at("servers").size(), 12u);
    EXPECT_EQ(first.at("servers")[0].at("name"), "Blender");
    EXPECT_EQ(first.at("registryPath"), (home_.path() / ".brelna/connect/mcp-servers.json").string());
    EXPECT_EQ(first.at("catalog").size(), 12u);
    EXPECT_TRUE(exchange.payloads(updated).empty());

    // Refusals announce nothing.
    exchange = invoke.call("mcp_save_server", {{"config", {{"id", "  "}, {"name", "X"}, {"command", "c"}}}});
    EXPECT_EQ(exchange.reply, json({{"error", "Server id is required"}}));
    EXPECT_TRUE(exchange.payloads(updated).empty());
    exchange = invoke.call("mcp_save_server", {{"config", {{"id", "mine"}, {"name", "Mine"}}}});
    EXPECT_EQ(exchange.reply,
              json({{"error", "invalid args `config` for command `mcp_save_server`: missing field `command`"}}));
    exchange = invoke.call("mcp_remove_server");
    EXPECT_EQ(exchange.reply,
              json({{"error", "invalid args `id` for command `mcp_remove_server`: missing required key id"}}));
    EXPECT_TRUE(exchange.payloads(updated).empty());

    // The panel sends a whole snapshot row back; its status keys are skipped.
    json github = *row(first, "github");
    github["env"]["GITHUB_PERSONAL_ACCESS_TOKEN"] = "t";
    github["enabled"] = true;
    exchange = invoke.call("mcp_save_server", {{"config", github}});
    ASSERT_TRUE(exchange.reply.contains("ok")) << exchange.reply;
    EXPECT_EQ(row(exchange.reply.at("ok"), "github")->at("env").at("GITHUB_PERSONAL_ACCESS_TOKEN"), "t");
    ASSERT_EQ(exchange.payloads(updated).size(), 1u);
    EXPECT_TRUE(exchange.payloads(updated)[0].at("updatedAtEpochSec").is_number_integer());

    exchange = invoke.call("mcp_remove_server", {{"id", "time"}});
    EXPECT_EQ(exchange.reply.at("ok").at("servers").size(), 11u);
    EXPECT_EQ(exchange.payloads(updated).size(), 1u);
    EXPECT_EQ(invoke.wait_exit(), 0);
  }
  // The next run lays the saved file over the catalogue: time is back, github keeps its change.
  auto invoke = start();
  const auto again = invoke.call("mcp_snapshot").reply.at("ok");
  EXPECT_EQ(again.at("servers").size(), 12u);
  EXPECT_EQ(row(again, "github")->at("env").at("GITHUB_PERSONAL_ACCESS_TOKEN"), "t");
  EXPECT_EQ(row(again, "github")->at("enabled"), true);
}

}  // namespace
}  // namespace didazur::mcp
