// The tool-server commands through the headless driver, as the page sends
// them, with a private HOME.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "records/json/reader.hpp"
#include "records/temp_folder.hpp"

namespace didazur::mcp {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> run_invoke(const fs::path& home, const std::string& input) {
  const fs::path in = home / "input.jsonl";
  std::ofstream(in, std::ios::binary) << input;
  const std::string command = "env -u APPDATA -u USERPROFILE HOME='" + home.string() + "' '" + DIDAZUR_INVOKE +
                              "' --auth-callback-port 0 < '" + in.string() + "'";
  std::vector<std::string> lines;
  FILE* out = ::popen(command.c_str(), "r");
  char buffer[65536];
  std::string line;
  while (std::fgets(buffer, sizeof buffer, out) != nullptr) {
    line += buffer;
    if (line.back() != '\n') continue;
    line.pop_back();
    // The sign-in status at start-up is not this test's.
    if (line.find("brelna://auth-updated") == std::string::npos) lines.push_back(line);
    line.clear();
  }
  EXPECT_EQ(::pclose(out), 0);
  return lines;
}

records::json::Value parsed(const std::string& line) {
  auto value = records::parse_json_value(line, records::TextForm::Bytes);
  EXPECT_TRUE(value.ok()) << line;
  return value.ok() ? value.value() : records::json::Value();
}

TEST(McpInvoke, SnapshotSaveAndRemoveAsThePageSendsThem) {
  records::testing::TempFolder home;
  // A catalogue entry as the panel installs it, and a whole snapshot row sent back.
  const std::string lines =
      R"({"command":"mcp_snapshot"})" "\n"
      R"({"command":"mcp_save_server","args":{"config":{"id":"  ","name":"X","command":"c"}}})" "\n"
      R"({"command":"mcp_save_server","args":{"config":{"id":"mine","name":"Mine"}}})" "\n"
      R"({"command":"mcp_save_server","args":{"config":{"id":"github","name":"GitHub","command":"npx",)"
      R"("args":["-y","@modelcontextprotocol/server-github"],"env":{"GITHUB_PERSONAL_ACCESS_TOKEN":"t"},)"
      R"("enabled":true,"status":"stopped","running":false,"startedAtEpochSec":null,"tools":[],)"
      R"("lastError":null,"serverInfo":null}}})" "\n"
      R"({"command":"mcp_remove_server","args":{"id":"time"}})" "\n"
      R"({"command":"mcp_remove_server","args":{}})" "\n";
  const auto out = run_invoke(home.path(), lines);
  ASSERT_EQ(out.size(), 8u) << ::testing::PrintToString(out);

  const auto first = parsed(out[0]).at("ok");
  EXPECT_EQ(first.at("servers").size(), 12u);
  EXPECT_EQ(first.at("registryPath"), (home.path() / ".brelna/connect/mcp-servers.json").string());
  EXPECT_EQ(first.at("catalog").size(), 12u);
  EXPECT_EQ(out[0].rfind(R"({"ok":{"servers":[{"id":"blender","name":"Blender",)", 0), 0u) << out[0];

  EXPECT_EQ(out[1], R"({"error":"Server id is required"})");
  EXPECT_EQ(out[2], R"({"error":"invalid args `config` for command `mcp_save_server`: missing field `command`"})");
  EXPECT_EQ(parsed(out[3]).at("event"), "brelna://mcp-updated");
  const auto saved = parsed(out[4]).at("ok").at("servers");
  bool found = false;
  for (const auto& row : saved) {
    if (row.at("id") == "github") {
      found = true;
      EXPECT_EQ(row.at("env").at("GITHUB_PERSONAL_ACCESS_TOKEN"), "t");
      EXPECT_EQ(row.at("enabled"), true);
    }
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(parsed(out[5]).at("event"), "brelna://mcp-updated");
  EXPECT_EQ(parsed(out[6]).at("ok").at("servers").size(), 11u);
  EXPECT_EQ(out[7], R"({"error":"invalid args `id` for command `mcp_remove_server`: missing required key id"})");

  // The next run reads the saved file over the catalogue: time is back, github keeps its token.
  const auto again = run_invoke(home.path(), R"({"command":"mcp_snapshot"})" "\n");
  ASSERT_EQ(again.size(), 1u);
  const auto servers = parsed(again[0]).at("ok").at("servers");
  EXPECT_EQ(servers.size(), 12u);
  EXPECT_NE(again[0].find(R"("GITHUB_PERSONAL_ACCESS_TOKEN":"t")"), std::string::npos);
}

}  // namespace
}  // namespace didazur::mcp
