// The tool-server commands through the headless driver, as the page sends
// them, with a private HOME.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "invoke_driver/invoke_driver.hpp"
#include "mcp_test_support.hpp"
#include "records/temp_folder.hpp"
#include "support/proc/process_table.hpp"

namespace didazur::mcp {
namespace {

using nlohmann::json;
using didazur::testing::InvokeDriver;

// Runs the program as a separate process and drives it with JSON commands, whose replies hold
// either "ok" or "error". A call returns the reply together with the events that came with it,
// while send and next_reply split the two for a command that stays pending. Tests that start a
// second program over the same home see what the first one saved. Others watch the process table
// or recorded pids to prove that servers and their children end. McpInvokeNpm adds a prepared npm
// folder and workspace settings, so that real catalogue servers can run offline.
constexpr const char* updated = "brelna://mcp-updated";

class McpInvoke : public ::testing::Test {
 protected:
  // May be called more than once in a test: the programs share home_, and with it the saved
  // registry.
  InvokeDriver start() const {
    return InvokeDriver(DIDAZUR_INVOKE, {.args = {"--auth-callback-port", "0"},
                                         .env = {"HOME=" + home_.path().string()}});
  }

  // Belongs to the fixture, so it outlives the drivers that are local to a test body.
  records::testing::TempFolder home_;
};

// The result points into the JSON passed in and dies with it, so a caller must keep the reply
// alive. It is nullptr when no row has the id, and many callers dereference it at once.
const json* row(const json& snapshot, const std::string& id) {
  for (const auto& r : snapshot.at("servers")) {
    if (r.at("id") == id) return &r;
  }
  return nullptr;
}

TEST_F(McpInvoke, SnapshotSaveAndRemoveAsThePageSendsThem) {
  {
    // The first program lives in its own block and has exited before the second one reads the
    // registry file.
    auto invoke = start();
    auto exchange = invoke.call("mcp_snapshot");
    // A copy, because exchange is assigned again below while the github row is still needed.
    const json first = exchange.reply.at("ok");
    EXPECT_EQ(first.at("servers").size(), 12u);
    // The catalogue begins with filesystem, so the rows are not in catalogue order; Blender leads,
    // as it would in an order by name.
    EXPECT_EQ(first.at("servers")[0].at("name"), "Blender");
    EXPECT_EQ(first.at("registryPath"), (home_.path() / ".brelna/connect/mcp-servers.json").string());
    EXPECT_EQ(first.at("catalog").size(), 12u);
    EXPECT_TRUE(exchange.payloads(updated).empty());

    // Refusals announce nothing.
    exchange = invoke.call("mcp_save_server", {{"config", {{"id", "  "}, {"name", "X"}, {"command", "c"}}}});
    EXPECT_EQ(exchange.reply, json({{"error", "Server id is required"}}));
    EXPECT_TRUE(exchange.payloads(updated).empty());
    // Here decoding already fails, and the error names the argument, the command and the absent
    // field.
    exchange = invoke.call("mcp_save_server", {{"config", {{"id", "mine"}, {"name", "Mine"}}}});
    EXPECT_EQ(exchange.reply,
              json({{"error", "invalid args `config` for command `mcp_save_server`: missing field `command`"}}));
    exchange = invoke.call("mcp_remove_server");
    EXPECT_EQ(exchange.reply,
              json({{"error", "invalid args `id` for command `mcp_remove_server`: "
                              "command mcp_remove_server missing required key id"}}));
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
    // Twelve rows less the removed one. The removal lasts only for this run, since the catalogue
    // supplies the entry again at the next start.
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

namespace fs = std::filesystem;

using didazur::testing::processes_naming;

// Looks again every 20 ms for up to 10 seconds, as processes may need a moment to leave the table.
// The text must be unique to the test, or an unrelated process that names it would make this
// return false.
bool none_left_naming(const std::string& text) {
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
    if (processes_naming(text).empty()) return true;
  }
  return false;
}

TEST_F(McpInvoke, ClosingTheInputEndsAStartThatWaitsOnItsServer) {
  const fs::path wire = home_.path() / "wire.log";
  // The fake writes its child's pid here, which lets the test follow a process that the program
  // did not start itself.
  const fs::path child = home_.path() / "child";
  auto invoke = start();
  json entry = {{"id", "silent"},
                {"name", "Silent"},
                {"command", fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"},
                {"args", {DIDAZUR_FAKE_MCP_SERVER, "--init", "silent", "--record", wire.string(), "--child",
                          child.string()}}};
  ASSERT_TRUE(invoke.call("mcp_save_server", {{"config", entry}}).reply.contains("ok"));
  // Sent without waiting for a reply, because call would block on a start that cannot finish.
  invoke.send("mcp_start_server", {{"id", "silent"}});
  // The server has the initialize request and will never answer it.
  std::string received;
  // Reads the whole file afresh each round until the request shows up or 10 seconds pass. Closing
  // the input before that could end the program before the start had reached its wait on the
  // server.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       received.find("initialize") == std::string::npos && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
    std::ifstream in(wire);
    received.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ASSERT_NE(received.find("initialize"), std::string::npos);

  invoke.close_input();
  // The pending start still gets its reply, as an error, before the program exits.
  EXPECT_EQ(invoke.next_reply(), json({{"error", "MCP server start cancelled: the program is closing"}}));
  EXPECT_EQ(invoke.wait_exit(), 0);
  // If a file cannot be opened, the extraction leaves the -1 in place. The wire file begins with
  // "pid N", so the word is read first and then the number.
  int server_pid = -1;
  int child_pid = -1;
  std::string word;
  std::ifstream(wire) >> word >> server_pid;
  std::ifstream(child) >> child_pid;
  EXPECT_TRUE(testing::process_gone_soon(server_pid));
  // Ending only the server would leave its child running, so both pids are checked.
  EXPECT_TRUE(testing::process_gone_soon(child_pid));
}

// With no folder attached, a launched project is the root the file commands
// use, and so the one a tool server gets.
TEST_F(McpInvoke, AfterLaunchTheActiveProjectIsTheWorkspaceRoot) {
  const fs::path wire = home_.path() / "wire.log";
  auto invoke = start();
  // The placeholder appears twice on purpose: inside a longer argument and as the whole working
  // directory.
  json entry = {{"id", "rooted"},
                {"name", "Rooted"},
                {"command", fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"},
                {"args", {DIDAZUR_FAKE_MCP_SERVER, "--record", wire.string(), "${WORKSPACE_ROOT}/assets"}},
                {"cwd", "${WORKSPACE_ROOT}"}};
  ASSERT_TRUE(invoke.call("mcp_save_server", {{"config", entry}}).reply.contains("ok"));
  // The message uses the server's name, "Rooted", not its id.
  EXPECT_EQ(invoke.call("mcp_start_server", {{"id", "rooted"}}).reply,
            json({{"error", "Attach a workspace folder before starting Rooted"}}));

  // Nothing is expected to answer on loopback port 1, so creating and launching the project have
  // to work from local data.
  const std::string api = "http://127.0.0.1:1";
  const json created = invoke.call("create_local_game_project",
                                   {{"apiBaseUrl", api}, {"projectName", "Orbit"}, {"engine", "godot"}})
                           .reply.at("ok");
  // Refers into created, which therefore has to stay alive and unchanged until the last use of
  // project.
  const json& project = created.at("localProjects").at(0);
  ASSERT_TRUE(invoke.call("launch_project", {{"apiBaseUrl", api}, {"projectId", project.at("projectId")}})
                  .reply.contains("ok"));
  const std::string folder = project.at("localPath");
  EXPECT_EQ(invoke.call("workspace_snapshot").reply.at("ok").at("activeRoot"), folder);

  // The entry was not saved again, so the placeholders are resolved when the server starts, not
  // when it is stored.
  auto exchange = invoke.call("mcp_start_server", {{"id", "rooted"}});
  ASSERT_TRUE(exchange.reply.contains("ok")) << exchange.reply;
  exchange = invoke.call("mcp_call_tool", {{"serverId", "rooted"},
                                           {"toolName", "environment"},
                                           {"arguments", {{"names", json::array()}}}});
  ASSERT_TRUE(exchange.reply.contains("ok")) << exchange.reply;
  const json facts = exchange.reply.at("ok").at("content").at(0);
  // With a folder of /x/orbit the argument arrives as /x/orbit/assets: only the placeholder is
  // replaced and the rest is kept.
  EXPECT_EQ(facts.at("argv").back(), folder + "/assets");
  EXPECT_EQ(facts.at("cwd"), folder);
  EXPECT_EQ(invoke.wait_exit(), 0);
}

TEST_F(McpInvoke, WhatAServerStartedEndsWithItsStopTheProgramsEndAndAKillOfTheProgram) {
  // The server's own child leaves for a session of its own first.
  auto entry = [](const std::string& sleep_for) {
    return json{{"id", "spawner"},
                {"name", "Spawner"},
                {"command", "/bin/sh"},
                {"args", {"-c", "setsid sleep " + sleep_for + " </dev/null >/dev/null 2>&1 & exec " +
                                    (fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3") + " " +
                                    DIDAZUR_FAKE_MCP_SERVER}}};
  };
  auto start_with = [&](InvokeDriver& invoke, const std::string& sleep_for) {
    ASSERT_TRUE(invoke.call("mcp_save_server", {{"config", entry(sleep_for)}}).reply.contains("ok"));
    const auto started = invoke.call("mcp_start_server", {{"id", "spawner"}}).reply;
    ASSERT_TRUE(started.contains("ok")) << started.dump();
    // Waits until the sleep is really there; otherwise a later check that it is gone could pass
    // because it had not started yet.
    ASSERT_TRUE(didazur::testing::process_shows_up("sleep " + sleep_for));
  };
  {
    auto invoke = start();
    start_with(invoke, "913.25");
    ASSERT_TRUE(invoke.call("mcp_stop_server", {{"id", "spawner"}}).reply.contains("ok"));
    // Gone by the time the stop answers.
    EXPECT_FALSE(didazur::testing::process_running("sleep 913.25"));
    start_with(invoke, "913.5");
    EXPECT_EQ(invoke.wait_exit(), 0);
    EXPECT_FALSE(didazur::testing::process_running("sleep 913.5"));
  }
  auto killed = start();
  start_with(killed, "913.75");
  killed.kill_hard();
  // After a kill there is no reply that marks the end of the clean-up, so this check polls.
  EXPECT_TRUE(none_left_naming("sleep 913.75"));
}

// The catalogue's own npx command lines, resolved from the pinned npm folder
// without the network.
class McpInvokeNpm : public McpInvoke {
 protected:
  McpInvokeNpm() {
    fs::create_directories(npm_folder());
    fs::copy_file(fs::path(DIDAZUR_TEST_NPM) / "package.json", npm_folder() / "package.json");
    // A link spares copying the packages, and npx finds them in node_modules of the folder it is
    // started from.
    fs::create_directory_symlink(fs::path(DIDAZUR_TEST_NPM) / "node_modules", npm_folder() / "node_modules");
    fs::create_directories(root());
    std::ofstream(root() / "notes.txt") << "inside the root";
    // Lies beside the served root rather than in it, for the read that the server must refuse.
    std::ofstream(home_.path() / "outside.txt") << "outside";
    fs::create_directories(home_.path() / ".brelna/connect");
    // Written before any program starts, so ${WORKSPACE_ROOT} resolves without a command that
    // attaches a folder.
    std::ofstream(home_.path() / ".brelna/connect/workspace-settings.json")
        << json({{"activeLocalRoot", root().string()}, {"customRoots", {root().string()}},
                 {"globalApproveAll", false}, {"trayKeepsRunning", true}, {"askOnProjectScope", false},
                 {"askOnMachineScope", true}})
               .dump();
  }
  // npm reads npm_config_offline from the environment as its offline setting, so a package absent
  // from the folder fails instead of being downloaded.
  InvokeDriver start_offline() const {
    return InvokeDriver(DIDAZUR_INVOKE, {.args = {"--auth-callback-port", "0"},
                                         .env = {"HOME=" + home_.path().string(), "npm_config_offline=true"},
                                         .cwd = npm_folder().string()});
  }
  fs::path npm_folder() const { return home_.path() / "npm"; }
  fs::path root() const { return home_.path() / "game-root"; }
};

// npx has to bring up Node and resolve the package before the server itself can answer, hence the
// long wait.
constexpr auto npx_wait = std::chrono::seconds(60);

TEST_F(McpInvokeNpm, TheFileSystemServerFromStartToStop) {
  auto invoke = start_offline();
  auto exchange = invoke.call("mcp_start_server", {{"id", "filesystem"}}, npx_wait);
  ASSERT_TRUE(exchange.reply.contains("ok")) << exchange.reply;
  EXPECT_EQ(exchange.payloads(updated).size(), 1u);
  // Refers into exchange.reply, so it may be used only until exchange is assigned by the next
  // call.
  const json& started = *row(exchange.reply.at("ok"), "filesystem");
  EXPECT_EQ(started.at("running"), true);
  EXPECT_EQ(started.at("serverInfo").at("name"), "secure-filesystem-server");
  std::vector<std::string> tools;
  for (const auto& tool : started.at("tools")) tools.push_back(tool.at("name"));
  EXPECT_NE(std::find(tools.begin(), tools.end(), "read_text_file"), tools.end());
  // Shows that the server's processes do name the root, which gives the later check that none are
  // left its meaning.
  EXPECT_FALSE(processes_naming(root().string()).empty());

  exchange = invoke.call("mcp_call_tool", {{"serverId", "filesystem"},
                                           {"toolName", "read_text_file"},
                                           {"arguments", {{"path", (root() / "notes.txt").string()}}}});
  ASSERT_TRUE(exchange.reply.contains("ok")) << exchange.reply;
  EXPECT_EQ(exchange.reply.at("ok").at("success"), true);
  EXPECT_EQ(exchange.reply.at("ok").at("content").at(0).at("text"), "inside the root");
  EXPECT_TRUE(exchange.payloads(updated).empty());

  exchange = invoke.call("mcp_call_tool", {{"serverId", "filesystem"},
                                           {"toolName", "read_text_file"},
                                           {"arguments", {{"path", (home_.path() / "outside.txt").string()}}}});
  ASSERT_TRUE(exchange.reply.contains("ok")) << exchange.reply;
  // A refusal by the tool is not a failed command: the reply is still "ok", with success false and
  // the server's isError kept in raw.
  EXPECT_EQ(exchange.reply.at("ok").at("success"), false);
  EXPECT_EQ(exchange.reply.at("ok").at("raw").at("isError"), true);

  exchange = invoke.call("mcp_aggregate_tools");
  std::vector<std::string> names;
  for (const auto& d : exchange.reply.at("ok")) names.push_back(d.at("function").at("name"));
  // The name joins "mcp", the server id and the tool name with double underscores, so it tells
  // which server a tool belongs to.
  EXPECT_NE(std::find(names.begin(), names.end(), "mcp__filesystem__read_text_file"), names.end());

  exchange = invoke.call("mcp_call_tool", {{"toolName", "read_text_file"}});
  EXPECT_EQ(exchange.reply,
            json({{"error", "invalid args `serverId` for command `mcp_call_tool`: command mcp_call_tool missing required key serverId"}}));

  exchange = invoke.call("mcp_stop_server", {{"id", "filesystem"}});
  ASSERT_TRUE(exchange.reply.contains("ok")) << exchange.reply;
  EXPECT_EQ(row(exchange.reply.at("ok"), "filesystem")->at("running"), false);
  EXPECT_TRUE(none_left_naming(root().string())) << "a process of the server's group outlived the stop";
  exchange = invoke.call("mcp_aggregate_tools");
  // The entry is still registered, but a stopped server contributes no tools.
  EXPECT_EQ(exchange.reply, json({{"ok", json::array()}}));
  EXPECT_EQ(invoke.wait_exit(), 0);
}

TEST_F(McpInvokeNpm, AutostartRunsTheCatalogueServersThatNpmHas) {
  auto invoke = start_offline();
  auto exchange = invoke.call("mcp_autostart", json::object(), npx_wait);
  ASSERT_TRUE(exchange.reply.contains("ok")) << exchange.reply;
  const json& snapshot = exchange.reply.at("ok");
  // Four catalogue entries start by themselves: these two are in the npm folder, and fetch and
  // time below are not. Their failures show in their own rows and do not fail the command.
  for (const char* id : {"filesystem", "memory"}) {
    EXPECT_EQ(row(snapshot, id)->at("running"), true) << id;
    // The default makes an absent lastError and a null one count alike.
    EXPECT_TRUE(row(snapshot, id)->value("lastError", json()).is_null()) << id;
  }
  // Not on npm: npx ends without a word on its output.
  for (const char* id : {"fetch", "time"}) {
    EXPECT_EQ(row(snapshot, id)->at("running"), false) << id;
    EXPECT_EQ(row(snapshot, id)->value("lastError", ""), "MCP server closed its output stream") << id;
  }
  // One event covers the whole autostart, not one for each server.
  EXPECT_EQ(exchange.payloads(updated).size(), 1u);

  // Sent without "arguments", which the command accepts as optional.
  exchange = invoke.call("mcp_call_tool", {{"serverId", "memory"}, {"toolName", "read_graph"}});
  ASSERT_TRUE(exchange.reply.contains("ok")) << exchange.reply;
  EXPECT_EQ(exchange.reply.at("ok").at("success"), true);
  // Removing a running server ends it.
  exchange = invoke.call("mcp_remove_server", {{"id", "filesystem"}});
  ASSERT_TRUE(exchange.reply.contains("ok")) << exchange.reply;
  EXPECT_TRUE(none_left_naming(root().string()));
  EXPECT_EQ(invoke.wait_exit(), 0);
}

}  // namespace
}  // namespace didazur::mcp
