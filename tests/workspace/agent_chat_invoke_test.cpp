// The coding agent end to end through didazur-invoke: a user signed in at
// the sign-in double installs the fake runtime with the program's own
// installer, starts the file-system tool server from npm, and lists, opens,
// forks and chats with sessions in the agent sandbox. The fake agent asks
// the hosted-service double for its answers with the user's token. HOME
// holds a quote and a space.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "invoke_driver/invoke_driver.hpp"
#include "platform/crypto.hpp"
#include "records/temp_folder.hpp"
#include "support/fakes/fake_hosted_service.hpp"
#include "support/fakes/fake_signin_service.hpp"

namespace didazur::workspace {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FakeHostedService;
using testing::FakeResponse;
using testing::FakeSigninService;
using testing::InvokeDriver;
using testing::InvokeExchange;

// Builds a temporary home and one didazur-invoke process, then checks its replies against what the
// doubles received and what landed on disk. The fixture's constructor writes the settings, lays
// out the npm folder and prepares the doubles before it starts the process. The steps of the test
// build on each other: sign-in, installation and the tool server come before the first accepted
// message, and the session id from that message carries through to the listing and the fork.
constexpr const char* kCompletions = "/api/v1/connect/hermes/openai/v1/chat/completions";
constexpr auto kLong = std::chrono::seconds(120);

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class AgentChatInvoke : public ::testing::Test {
 protected:
  AgentChatInvoke() {
    fs::create_directories(home());
    fs::create_directories(root());
    fs::create_directories(npm());
    // Only package.json is copied; the installed modules are linked, and npm_config_offline keeps
    // npm from asking a registry for them. The process later runs with this folder as its working
    // directory.
    fs::copy_file(fs::path(DIDAZUR_TEST_NPM) / "package.json", npm() / "package.json");
    fs::create_directory_symlink(fs::path(DIDAZUR_TEST_NPM) / "node_modules", npm() / "node_modules");
    fs::create_directories(home() / ".brelna/connect");
    // The stream is a temporary, so the file is flushed and closed when this statement ends,
    // before the process starts.
    std::ofstream(home() / ".brelna/connect/workspace-settings.json")
        << json({{"activeLocalRoot", root().string()}, {"customRoots", {root().string()}}, {"globalApproveAll", false},
                 {"trayKeepsRunning", true}, {"askOnProjectScope", false}, {"askOnMachineScope", true}})
               .dump();

    signin_.add_user("ada@example.com", "pw-1", "user-ada");
    hosted_.on("POST", kCompletions,
               FakeResponse(200, R"({"choices":[{"message":{"role":"assistant","content":"Hello from the service"}}],)"
                                 R"("usage":{"prompt_tokens":21,"completion_tokens":4,"total_tokens":25}})"));
    const std::string script = slurp(FAKE_AGENT_INSTALL);
    installer_.on("GET", "/install.sh", FakeResponse(200, script, {{"Content-Type", "text/x-shellscript"}}));
    // The package stage's check of the system tools is not under test here.
    std::ofstream(base_.path() / "packages.sh") << "echo '[apt] ready'";
    // Started last, since its arguments hold the installer double's address and the digest of the
    // same bytes that double serves.
    invoke_ = std::make_unique<InvokeDriver>(
        DIDAZUR_INVOKE,
        testing::InvokeOptions{.args = {"--auth-callback-port", "0", "--agent-install-url",
                                        installer_.base_url() + "/install.sh", "--agent-install-sha256",
                                        platform::sha256_hex(script), "--agent-package-script",
                                        (base_.path() / "packages.sh").string()},
                               .env = {"HOME=" + home().string(), "npm_config_offline=true"},
                               .cwd = npm().string()});
    // The start-up readiness check announces itself once; later events are ours.
    EXPECT_TRUE(invoke_->next([](const json& line) { return line.value("event", "") == "brelna://bridge-updated"; },
                              kLong));
  }
  // Runs before any member is destroyed, so the doubles still exist while the process ends. EXPECT
  // is used because googletest's fatal ASSERT macros cannot be used in a destructor.
  ~AgentChatInvoke() override { EXPECT_EQ(invoke_->wait_exit(), 0); }

  // An unquoted use of this path in a shell command line would split at the space or open a string
  // at the apostrophe.
  fs::path home() const { return base_.path() / "it's home"; }
  fs::path root() const { return home() / "game"; }
  fs::path npm() const { return base_.path() / "npm"; }
  fs::path runtime() const { return home() / ".brelna/connect/runtime"; }

  InvokeExchange call(const std::string& command, const json& args = json::object()) {
    return invoke_->call(command, args, kLong);
  }
  json ok(const InvokeExchange& e) {
    EXPECT_TRUE(e.reply.contains("ok")) << e.reply.dump();
    return e.ok();
  }

  // The token comes from the double's record, not from the reply; with no session issued it is an
  // empty string.
  std::string sign_in() {
    ok(call("auth_sign_in_password", {{"supabaseUrl", signin_.base_url()},
                                      {"supabaseAnonKey", signin_.anon_key()},
                                      {"email", "ada@example.com"},
                                      {"password", "pw-1"}}));
    const auto sessions = signin_.issued_sessions();
    return sessions.empty() ? std::string() : sessions.back().access_token;
  }

  // Installs the fake runtime and waits for the installer to finish.
  void install() {
    ASSERT_TRUE(ok(call("workspace_agent_install")).is_object());
    for (int i = 0; i < 200; ++i) {
      const json status = ok(call("workspace_agent_status"));
      // A missing "installing" counts as still running and a missing "runtimeInstalled" as not
      // installed, so an incomplete status cannot pass for success.
      if (!status.value("installing", true)) {
        ASSERT_TRUE(status.value("runtimeInstalled", false)) << status.dump(1);
        return;
      }
      // A pause that an update event cuts short; the result is ignored because the next status
      // call decides.
      invoke_->next([](const json& line) { return line.value("event", "") == "brelna://workspace-updated"; },
                    std::chrono::seconds(5));
    }
    FAIL() << "the installation did not end";
  }

  json send(json args) {
    // With this trailing slash the agent's request must still arrive at kCompletions rather than
    // at a path starting with two slashes; the test's count of posted requests shows it.
    args["apiBaseUrl"] = hosted_.base_url() + "/";
    return ok(call("workspace_agent_send_message", args));
  }

  bool no_request_files() const {
    // A missing runtime folder makes the iterator throw, so it fails the test instead of passing
    // as a folder without request files.
    for (const auto& entry : fs::directory_iterator(runtime())) {
      if (entry.path().filename().string().starts_with("hermes-request-")) return false;
    }
    return true;
  }

  records::testing::TempFolder base_;
  FakeSigninService signin_;
  FakeHostedService hosted_;
  FakeHostedService installer_;  // serves the install script
  std::unique_ptr<InvokeDriver> invoke_;
};

TEST_F(AgentChatInvoke, SessionsAndChatThroughTheSandbox) {
  auto refused = call("workspace_agent_send_message", {{"message", "hi"}, {"apiBaseUrl", hosted_.base_url()}});
  EXPECT_EQ(refused.error(), "Sign in before chatting with Brelna Agent");
  const std::string token = sign_in();
  ASSERT_FALSE(token.empty());
  install();
  ASSERT_EQ(ok(call("workspace_agent_list_sessions")), json::array());
  ASSERT_TRUE(ok(call("mcp_start_server", {{"id", "filesystem"}})).is_object());

  // Apostrophe, double quotes, a line break and a non-ASCII letter must all reach the agent
  // unchanged, as the session title below shows.
  const std::string message = "it's \"quoted\"\nnext line \u00e9";
  const json first = send({{"message", message}});
  const std::string id = first.at("session").at("sessionId");
  EXPECT_EQ(first.at("session").at("cwd"), root().string());
  // The tool addendum follows the user's text in the message the agent got.
  EXPECT_TRUE(first.at("session").at("title").get<std::string>().starts_with(message + "\n\n\n## Available"));
  EXPECT_EQ(first.at("assistantMessage"), "Hello from the service");
  EXPECT_EQ(first.at("approvalRequest"), nullptr);
  EXPECT_EQ(first.at("usage"), json({{"promptTokens", 21}, {"completionTokens", 4}, {"totalTokens", 25}}));

  const auto posted = hosted_.requests_to("POST", kCompletions);
  // One request in all: the message refused before sign-in must not have reached the service
  // either.
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].header("authorization").value_or(""), "Bearer " + token);
  const std::string body = posted[0].body;
  EXPECT_NE(body.find("## Available MCP tools"), std::string::npos);
  EXPECT_NE(body.find("mcp__filesystem__read_text_file"), std::string::npos);
  EXPECT_TRUE(no_request_files());

  // Denied, then approved once in the same session: the command runs in the project folder.
  const json denied = send({{"message", "RUN: echo made > made.txt"}, {"sessionId", id}});
  // A command waiting for approval is a successful reply that names the command, not an error, and
  // the missing file shows it did not run.
  EXPECT_EQ(denied.at("approvalRequest").at("command"), "echo made > made.txt");
  EXPECT_FALSE(fs::exists(root() / "made.txt"));
  const json approved =
      send({{"message", "RUN: echo made > made.txt"}, {"sessionId", id}, {"approvalMode", "once"}});
  EXPECT_EQ(approved.at("approvalRequest"), nullptr);
  EXPECT_EQ(approved.at("session").at("sessionId"), id);
  // The command's file name is relative, so finding the file here proves the working directory
  // too.
  EXPECT_EQ(slurp(root() / "made.txt"), "made\n");

  const json listed = ok(call("workspace_agent_list_sessions"));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].at("sessionId"), id);
  EXPECT_EQ(listed[0].at("messageCount"), approved.at("session").at("history").size());
  EXPECT_EQ(ok(call("workspace_agent_get_session", {{"sessionId", id}})), approved.at("session"));
  const json forked = ok(call("workspace_agent_fork_session", {{"sessionId", id}}));
  EXPECT_NE(forked.at("sessionId"), id);
  // A fork takes over the history but not the project folder: its cwd is "." where the original
  // has root().
  EXPECT_EQ(forked.at("cwd"), ".");
  EXPECT_EQ(forked.at("history"), approved.at("session").at("history"));
  EXPECT_EQ(ok(call("workspace_agent_list_sessions")).size(), 2u);
  // The apostrophe and the line break must be taken as part of an unknown id, not break the
  // lookup.
  EXPECT_EQ(call("workspace_agent_get_session", {{"sessionId", "it's not\nthere"}}).error(), "Session not found");
  EXPECT_TRUE(no_request_files());
}

}  // namespace
}  // namespace didazur::workspace
