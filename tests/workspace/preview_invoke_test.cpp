// The dev server through didazur-invoke: a real Vite project found by the
// program's own detection, behind the proxy; its exit, a second start, and
// the stop that ends the whole process group.

#include <gtest/gtest.h>

#include <string>

#include "agent_support.hpp"
#include "invoke_driver/invoke_driver.hpp"
#include "runtime_support.hpp"
#include "support/proc/process_table.hpp"
#include "workspace_fixture.hpp"

namespace didazur::workspace {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using didazur::testing::InvokeDriver;
using nlohmann::json;
using testing::loopback_client;
using testing::wait_until;
using testing::WorkspaceHome;

class PreviewInvoke : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.attach_root();
    web_ = home_.root() / "web";
    fs::copy(VITE_FIXTURE, web_, fs::copy_options::recursive);
    fs::create_directory_symlink(UI_NODE_MODULES, web_ / "node_modules");
    invoke_ = std::make_unique<InvokeDriver>(
        DIDAZUR_INVOKE,
        didazur::testing::InvokeOptions{.args = {"--auth-callback-port", "0", "--preview-proxy-port", "0"},
                                        .env = {"HOME=" + home_.home().string(), "npm_config_offline=true",
                                                "npm_config_update_notifier=false"}});
  }

  json status() { return invoke_->call("workspace_preview_status").reply["ok"]; }

  WorkspaceHome home_;
  fs::path web_;
  std::unique_ptr<InvokeDriver> invoke_;
};

// One case: every step needs Vite's port 5173.
TEST_F(PreviewInvoke, RunsViteBehindTheProxyThroughExitRestartStopAndTheProgramsEnd) {
  const fs::path broken = home_.folder("broken");
  home_.file(broken / "brelna.runtime.json", R"({"start": "echo starting; exit 3"})");
  invoke_->call("workspace_start_dev_server", {{"rootPath", broken.string()}}, 30s);
  ASSERT_TRUE(wait_until([&] { return status()["lastError"].is_string(); }, 20s));
  auto idle = status();
  EXPECT_EQ(idle["status"], "idle");
  EXPECT_EQ(idle["lastError"], "Local preview exited with status exit code: 3");

  auto started = invoke_->call("workspace_start_dev_server", {{"rootPath", web_.string()}}, 30s).reply;
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  EXPECT_EQ(started["ok"]["status"], "starting");
  EXPECT_EQ(started["ok"]["command"], "npm run dev -- --host 127.0.0.1 --port 5173");
  EXPECT_EQ(started["ok"]["upstreamUrl"], "http://127.0.0.1:5173");
  EXPECT_EQ(started["ok"]["runtimeKind"], "vite");
  const std::string proxy = started["ok"]["proxyUrl"];

  ASSERT_TRUE(wait_until([&] { return status()["ready"] == true; }, 60s)) << status().dump();
  auto client = loopback_client();
  auto page = client.send({"GET", proxy + "/", {}, std::nullopt}).value();
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("brelna-preview-selection"), std::string::npos);
  EXPECT_NE(page.body.find("/@vite/client"), std::string::npos);
  auto module = client.send({"GET", proxy + "/src/scene3.js", {}, std::nullopt}).value();
  EXPECT_EQ(module.status, 200);
  EXPECT_NE(module.body.find("module 3"), std::string::npos);
  EXPECT_EQ(module.header("Cache-Control"), "no-store");

  // A second start ends the first server before the new one takes the port.
  auto again = invoke_->call("workspace_start_dev_server", {{"rootPath", web_.string()}}, 30s).reply;
  ASSERT_TRUE(again.contains("ok")) << again.dump();
  EXPECT_EQ(again["ok"]["proxyUrl"], proxy);
  ASSERT_TRUE(wait_until([&] { return status()["ready"] == true; }, 60s)) << status().dump();

  auto stopped = invoke_->call("workspace_stop_dev_server", json::object(), 30s);
  EXPECT_EQ(stopped.reply["ok"]["status"], "idle");
  EXPECT_FALSE(stopped.payloads("brelna://workspace-updated").empty());
  // Vite itself, not only its shell, is gone.
  EXPECT_FALSE(loopback_client(2s).send({"GET", "http://127.0.0.1:5173/", {}, std::nullopt}).ok());
  EXPECT_EQ(client.send({"GET", proxy + "/", {}, std::nullopt}).value().status, 503);

  // The program's end stops a running server too.
  auto last = invoke_->call("workspace_start_dev_server", {{"rootPath", web_.string()}}, 30s).reply;
  ASSERT_TRUE(last.contains("ok")) << last.dump();
  ASSERT_TRUE(wait_until([&] { return status()["ready"] == true; }, 60s));
  EXPECT_EQ(invoke_->wait_exit(), 0);
  EXPECT_FALSE(loopback_client(2s).send({"GET", "http://127.0.0.1:5173/", {}, std::nullopt}).ok());
}

// What the dev server started ends with its stop, its replacement, the
// program's end and a kill of the program, also when it left its session.
TEST(DevServerTree, EndsWithStopReplacementTheProgramsEndAndAKillOfTheProgram) {
  WorkspaceHome home;
  home.attach_root();
  const std::uint16_t port = testing::free_port();
  auto project_with = [&](const std::string& sleep_for) {
    const fs::path folder = home.folder("project-" + sleep_for);
    home.file(folder / "brelna.runtime.json",
              json{{"start", "setsid sleep " + sleep_for + " </dev/null >/dev/null 2>&1 & exec python3 " +
                                 std::string(DEV_SERVER_DOUBLE) + " serve 200"},
                   {"port", port}}
                  .dump());
    return folder;
  };
  auto driver = [&] {
    return std::make_unique<InvokeDriver>(
        DIDAZUR_INVOKE, didazur::testing::InvokeOptions{.args = {"--auth-callback-port", "0", "--preview-proxy-port",
                                                                 "0"},
                                                        .env = {"HOME=" + home.home().string()}});
  };
  auto start = [&](InvokeDriver& invoke, const std::string& sleep_for) {
    const auto started =
        invoke.call("workspace_start_dev_server", {{"rootPath", project_with(sleep_for).string()}}, 30s).reply;
    ASSERT_TRUE(started.contains("ok")) << started.dump();
    ASSERT_TRUE(didazur::testing::process_shows_up("sleep " + sleep_for));
  };
  using didazur::testing::process_running;
  {
    auto invoke = driver();
    start(*invoke, "905.25");
    // Each is gone by the time the command that ends it answers.
    start(*invoke, "905.5");
    EXPECT_FALSE(process_running("sleep 905.25"));
    EXPECT_EQ(invoke->call("workspace_stop_dev_server", json::object(), 30s).reply["ok"]["status"], "idle");
    EXPECT_FALSE(process_running("sleep 905.5"));
    start(*invoke, "905.75");
    EXPECT_EQ(invoke->wait_exit(), 0);
    EXPECT_FALSE(process_running("sleep 905.75"));
  }
  auto killed = driver();
  start(*killed, "906.25");
  const std::string page = "http://127.0.0.1:" + std::to_string(port) + "/";
  ASSERT_TRUE(wait_until([&] { return loopback_client(2s).send({"GET", page, {}, std::nullopt}).ok(); }, 20s));
  killed->kill_hard();
  EXPECT_TRUE(testing::processes_gone({"sleep 906.25"}));
  // The server went with it: its port is free for the next start.
  EXPECT_TRUE(wait_until([&] { return !loopback_client(2s).send({"GET", page, {}, std::nullopt}).ok(); }, 10s));
}

}  // namespace
}  // namespace didazur::workspace
