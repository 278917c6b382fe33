// The agent bridge, its sessions and the chat, in process: the runtime
// folder and request file, the command line, the reading of replies, and a
// real bash run of the written script against the fake runtime.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "agent_fixture.hpp"
#include "app/desktop_state.hpp"
#include "mcp/mcp_runtime.hpp"
#include "records/json/reader.hpp"
#include "records/record.hpp"
#include "workspace/agent_chat.hpp"
#include "workspace/file_operations.hpp"

namespace didazur::workspace {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using records::json::Value;
using testing::SeenRun;
using testing::WorkspaceHome;

Value parse(const std::string& text) { return records::parse_json_value(text, records::TextForm::Text).value(); }

// Gives each test its own home, default bridge settings and an empty record of runs. A test picks
// a sandbox, which is either scripted to return a fixed output or runs the real script, and then
// inspects the reply, seen_ and what is left in the runtime folder.
class AgentBridge : public ::testing::Test {
 protected:
  fs::path runtime() const { return home_.config() / "runtime"; }

  // The default request is an empty object, which still gets a request file holding {};
  // std::nullopt is what leaves the file out.
  records::Result<Value> run(const AgentSandbox& sandbox, std::string_view command,
                             std::optional<Value> request = Value::object()) {
    return run_agent_bridge(home_.env(), sandbox, settings_, command, request);
  }

  AgentOptions options(AgentSandbox sandbox) const {
    return {.env = home_.env(), .sandbox = std::move(sandbox), .bridge = settings_};
  }

  WorkspaceHome home_;
  AgentBridgeSettings settings_{};
  // Scripted sandboxes append one record per run, so back() is the latest run and an unchanged
  // size proves that nothing ran.
  std::vector<SeenRun> seen_;
};

TEST(ShellQuote, QuotesForBash) {
  // Single quotes stop bash from expanding $HOME or splitting at spaces. A quote inside closes the
  // string, adds "'" and opens it again, so it's becomes 'it'"'"'s'; the empty text must still
  // give '' or the argument would vanish.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "''"}, {"plain", "'plain'"}, {"it's", "'it'\"'\"'s'"}, {"a b $HOME \"x\"", "'a b $HOME \"x\"'"},
      {"''", "''\"'\"''\"'\"''"}};
  for (const auto& [text, quoted] : cases) EXPECT_EQ(shell_quote(text), quoted) << text;
  // The fixed part keeps $HOME in double quotes for the inner bash to expand, while the script
  // path, command and request path are quoted literally.
  EXPECT_EQ(bridge_command_line("/h/it's/b.py", "send", "/h/r.json"),
            "export PATH=\"$HOME/.local/bin:$PATH\"; \"$HOME/.hermes/hermes-agent/venv/bin/python\" "
            "'/h/it'\"'\"'s/b.py' 'send' --request-file '/h/r.json'");
  EXPECT_EQ(bridge_command_line("/b.py", "status", std::nullopt),
            "export PATH=\"$HOME/.local/bin:$PATH\"; \"$HOME/.hermes/hermes-agent/venv/bin/python\" '/b.py' 'status'");
}

TEST_F(AgentBridge, NoEnvironmentWritesNothing) {
  const std::vector<std::pair<AgentDistro, std::string>> cases = {
      {{.available = false, .distro = std::nullopt}, "The bubblewrap sandbox is not available on this machine"},
      {{.available = true, .distro = std::nullopt},
       "No usable sandbox was detected. Install the Debian package \"bubblewrap\" for Brelna Agent."}};
  for (const auto& [distro, text] : cases) {
    auto sandbox = testing::scripted_sandbox(runtime(), seen_, testing::exited(0, "{}"));
    sandbox.resolve = [distro = distro] { return distro; };
    auto reply = run(sandbox, "list-sessions");
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error(), text);
  }
  // Detection has to come before the writes: a refused run leaves neither a started command nor a
  // runtime folder.
  EXPECT_TRUE(seen_.empty());
  EXPECT_FALSE(fs::exists(runtime()));
}

TEST_F(AgentBridge, TheRequestFileIsPrivateAndGoneAfterTheRun) {
  auto sandbox = testing::scripted_sandbox(runtime(), seen_, testing::exited(0, " {\"ok\": true} \n"));
  // Holds a quote, a newline and a non-ASCII letter to test escaping, with keys out of order: the
  // expected file has them sorted, escapes the first two and keeps the letter as UTF-8.
  const Value request = parse(R"({"session_id":"s\"1\n\u00e9","cwd":".","access_token":"secret"})");
  auto reply = run(sandbox, "get-session", request);
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(reply.value(), parse(R"({"ok":true})"));
  ASSERT_EQ(seen_.size(), 1u);
  // A reference into seen_, which a later run can reallocate, so it must not be used after the run
  // at the end.
  const SeenRun& seen = seen_[0];
  ASSERT_EQ(seen.request_names.size(), 1u);
  EXPECT_EQ(seen.request_text, "{\"access_token\":\"secret\",\"cwd\":\".\",\"session_id\":\"s\\\"1\\n\u00e9\"}");
  // Recorded during the run, since the file is gone afterwards. The request carries an access
  // token, so file and folder must be open to the owner alone.
  EXPECT_EQ(seen.request_mode, 0600u);
  EXPECT_EQ(seen.folder_mode, 0700u);
  EXPECT_EQ(seen.command_line, bridge_command_line((runtime() / "hermes_connect_bridge.py").string(), "get-session",
                                                   (runtime() / seen.request_names[0]).string()));
  EXPECT_TRUE(testing::request_files(runtime()).empty());
  EXPECT_EQ(testing::slurp(runtime() / "hermes_connect_bridge.py"), bridge_script_text());

  // Without a request no file is written and the line has no --request-file.
  ASSERT_TRUE(run(sandbox, "status", std::nullopt).ok());
  EXPECT_TRUE(seen_[1].request_names.empty());
  EXPECT_EQ(seen_[1].command_line.find("--request-file"), std::string::npos);
}

TEST_F(AgentBridge, ATakenRequestNameGetsASuffix) {
  fs::create_directories(runtime());
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // Takes the names of the next 3000 milliseconds: with now at 1000 these are 1000 to 3999. The
  // bridge names its file after the current time, so it meets a taken name as long as writing
  // these files and starting the run take under three seconds.
  for (long long ms = now; ms < now + 3000; ++ms) {
    home_.file(runtime() / ("hermes-request-" + std::to_string(ms) + ".json"), "taken");
  }
  auto sandbox = testing::scripted_sandbox(runtime(), seen_, testing::exited(0, "{}"));
  ASSERT_TRUE(run(sandbox, "list-sessions").ok());
  std::string fresh;
  for (const auto& name : seen_[0].request_names) {
    if (name.ends_with("-2.json")) fresh = name;
  }
  EXPECT_FALSE(fresh.empty());
  EXPECT_FALSE(fs::exists(runtime() / fresh));
  EXPECT_EQ(testing::request_files(runtime()).size(), 3000u);  // the others' files are not touched

  // Stale cleanup, in contrast, goes by the name pattern and clears the others' files as well, but
  // must spare the script.
  remove_stale_agent_requests(home_.env());
  EXPECT_TRUE(testing::request_files(runtime()).empty());
  EXPECT_TRUE(fs::exists(runtime() / "hermes_connect_bridge.py"));
}

TEST_F(AgentBridge, RunOutcomes) {
  struct Case {
    platform::RunOutput output;
    std::optional<std::string> spawn_error;
    std::string expected;  // the failure text, or the reply's compact JSON
    bool ok;
  };
  // A timeout also ends in signal 9, so the flag must be looked at before the status; killed below
  // has the signal without the flag and gets the general text.
  platform::RunOutput timed_out = testing::exited(0, "{}");
  timed_out.status = {};
  timed_out.status.signal = 9;
  timed_out.timed_out = true;
  // This one and the next exit with 0 and valid JSON, so the truncation flag alone must make them
  // fail.
  platform::RunOutput too_long = testing::exited(0, "{}");
  too_long.stdout_truncated = true;
  platform::RunOutput too_noisy = testing::exited(0, "{}");
  too_noisy.stderr_truncated = true;
  platform::RunOutput killed = testing::exited(0, "{}");
  killed.status = {};
  killed.status.signal = 9;
  // On a non-zero exit the message in stdout is ignored and trimmed stderr is used, or the general
  // text when that is empty. In the trailing case the object fills columns 1 to 12 and a space
  // column 13, hence column 14. The limits in the texts are 64 MiB for output, 1 MiB for error
  // output and the default 120 seconds.
  const std::vector<Case> cases = {
      {testing::exited(1, R"({"ok": false, "message": "x"})"), {}, "Agent runtime command failed", false},
      {testing::exited(1, "", " \n Traceback: boom \n"), {}, "Traceback: boom", false},
      {killed, {}, "Agent runtime command failed", false},
      {testing::exited(0, R"({"ok": true} trailing)"), {},
       "Invalid agent runtime response: trailing characters at line 1 column 14", false},
      {testing::exited(0, ""), {}, "Invalid agent runtime response: EOF while parsing a value at line 1 column 0",
       false},
      {testing::exited(0, "\xff[1]\n"), {}, "Invalid agent runtime response: expected value at line 1 column 1",
       false},
      {testing::exited(0, " [1, \"\xc3\xa9\"] \n\t"), {}, "[1,\"\xc3\xa9\"]", true},
      {timed_out, {}, "Agent runtime bridge failed: timed out after 120 seconds", false},
      {too_long, {}, "Agent runtime bridge failed: its output exceeded 67108864 bytes", false},
      {too_noisy, {}, "Agent runtime bridge failed: its error output exceeded 1048576 bytes", false},
      {testing::exited(0, "{}"), "No such file or directory",
       "Agent runtime bridge failed: No such file or directory", false},
  };
  for (const Case& c : cases) {
    auto reply = run(testing::scripted_sandbox(runtime(), seen_, c.output, c.spawn_error), "fork-session");
    ASSERT_EQ(reply.ok(), c.ok) << c.expected;
    EXPECT_EQ(c.ok ? records::write_compact(reply.value()) : reply.error(), c.expected);
    EXPECT_TRUE(testing::request_files(runtime()).empty()) << c.expected;
  }
}

TEST_F(AgentBridge, FilesThatCannotBeWrittenStopTheRun) {
  // A plain file at that path makes creating the folder fail, even for root, whom permission bits
  // would not stop.
  home_.file(runtime(), "a file where the folder belongs");
  auto reply = run(testing::scripted_sandbox(runtime(), seen_, testing::exited(0, "{}")), "list-sessions");
  ASSERT_FALSE(reply.ok());
  EXPECT_TRUE(reply.error().starts_with("Failed to create " + runtime().string() + ": ")) << reply.error();
  EXPECT_TRUE(seen_.empty());

  fs::remove(runtime());
  auto sandbox = testing::scripted_sandbox(runtime(), seen_, testing::exited(0, "{}"));
  // Fails for the request file but not for the script. The sandbox error must come back unchanged,
  // and no request file may remain even though its path was already being translated.
  sandbox.to_path = [](const std::string&, const fs::path& path) -> records::Result<std::string> {
    if (path.filename().string().starts_with("hermes-request-")) return records::fail("wslpath: no such file");
    return path.string();
  };
  reply = run(sandbox, "list-sessions");
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), "wslpath: no such file");
  EXPECT_TRUE(seen_.empty());
  EXPECT_TRUE(testing::request_files(runtime()).empty());
}

// The written script through bash and the fake runtime, from a HOME whose
// path holds a quote and a space.
TEST_F(AgentBridge, ARealRunFromAQuotedHome) {
  const fs::path home = home_.home() / "it's home";
  // Moves the home itself, so that the quote and the space end up in the script path and the
  // request path that bash has to parse.
  home_.set_env("HOME", home.string());
  testing::install_fake_runtime(home, testing::fake_runtime_python());
  const fs::path quoted_runtime = home / ".brelna" / "connect" / "runtime";

  auto reply = run(testing::direct_sandbox(home), "list-sessions");
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(reply.value(), parse(R"({"ok":true,"sessions":[]})"));
  const std::string script = testing::slurp(quoted_runtime / "hermes_connect_bridge.py");
  EXPECT_NE(script.find("\r\n"), std::string::npos);
  // With the first \r\n at position k the first \n is at k + 1, so equality shows that no bare \n
  // comes earlier. Equal counts then catch a bare \n further down.
  EXPECT_EQ(script.find("\r\n"), script.find('\n') - 1);
  EXPECT_EQ(std::count(script.begin(), script.end(), '\n'), std::count(script.begin(), script.end(), '\r'));

  // ok is false in this reply, yet the run counts as a success: the bridge hands back whatever
  // JSON a zero exit delivers, and the session functions interpret ok.
  reply = run(testing::direct_sandbox(home), "get-session", Value{{"session_id", "it's \"gone\"\n\u00e9"}});
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(reply.value(), parse(R"({"ok":false,"message":"Session not found"})"));

  // A runtime that hangs is ended at the limit.
  testing::install_fake_runtime(home, "exec sleep 30");
  // One second keeps the test short; the ten-second bound lies between this limit and the
  // 30-second sleep, so passing it shows that the runtime was stopped, not waited for.
  settings_.session_timeout = std::chrono::seconds(1);
  const auto started = std::chrono::steady_clock::now();
  reply = run(testing::direct_sandbox(home), "list-sessions");
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), "Agent runtime bridge failed: timed out after 1 seconds");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_TRUE(testing::request_files(quoted_runtime).empty());
}

TEST_F(AgentBridge, SessionListsAreReadWithTheirDefaults) {
  struct Case {
    std::string reply;
    std::string expected;  // the rows' compact JSON, or the failure
  };
  // Rows need a string sessionId, so the first two and the bare 7 are dropped. In the others a
  // count of -1 or 2.5 becomes 0, a null or wrongly typed text takes its default, but an empty cwd
  // is kept. ok must be the boolean true, and message is used as the error when it is a string.
  const std::vector<Case> cases = {
      {R"({"ok":true,"sessions":[]})", "[]"},
      {R"({"ok":true,"sessions":[{"cwd":"/x"},{"sessionId":5},{"sessionId":"a","messageCount":-1},)"
       R"({"sessionId":"b","messageCount":2.5,"cwd":"","model":null,"title":7},)"
       R"({"sessionId":"c","messageCount":3,"cwd":"/p","model":"m","title":"T"},7]})",
       R"([{"sessionId":"a","cwd":".","model":"brelna-agent","messageCount":0,"title":"Session"},)"
       R"({"sessionId":"b","cwd":"","model":"brelna-agent","messageCount":0,"title":"Session"},)"
       R"({"sessionId":"c","cwd":"/p","model":"m","messageCount":3,"title":"T"}])"},
      {R"({"ok":true,"sessions":{}})", "Agent runtime did not return sessions"},
      {R"({"ok":true})", "Agent runtime did not return sessions"},
      {R"({"ok":false,"message":"runtime says no"})", "runtime says no"},
      {R"({"ok":"true","message":5})", "Failed to list agent sessions"},
      {R"([{"ok":true}])", "Failed to list agent sessions"},
  };
  for (const Case& c : cases) {
    auto rows = workspace_agent_list_sessions(
        options(testing::scripted_sandbox(runtime(), seen_, testing::exited(0, c.reply))));
    EXPECT_EQ(rows.ok() ? records::write_compact(rows.value()) : rows.error(), c.expected) << c.reply;
  }
  EXPECT_EQ(seen_.back().request_text, "{}");
}

TEST_F(AgentBridge, SessionsAreReadWithTheirDefaults) {
  struct Case {
    std::string reply;
    std::string expected;
  };
  // Unlike session rows, a bad history entry is kept: 5 becomes an empty assistant message, so
  // three entries in give three out. A missing session and one without a string id have different
  // errors, and null counts as the latter.
  const std::vector<Case> cases = {
      {R"({"ok":true,"session":{"sessionId":"s","history":[5,{"role":"tool","content":"c","toolName":"t",)"
       R"("toolCallId":"i"},{"role":null,"content":["x"],"toolName":3}]}})",
       R"({"sessionId":"s","cwd":".","model":"brelna-agent","title":"Session","history":[)"
       R"({"role":"assistant","content":"","toolName":null,"toolCallId":null},)"
       R"({"role":"tool","content":"c","toolName":"t","toolCallId":"i"},)"
       R"({"role":"assistant","content":"","toolName":null,"toolCallId":null}]})"},
      {R"({"ok":true,"session":{"sessionId":"s","cwd":"/w","model":"m","title":"T","history":{}}})",
       R"({"sessionId":"s","cwd":"/w","model":"m","title":"T","history":[]})"},
      {R"({"ok":true})", "Agent runtime did not return a session"},
      {R"({"ok":true,"session":null})", "Agent session id missing"},
      {R"({"ok":true,"session":{"sessionId":1}})", "Agent session id missing"},
      {R"({"ok":false,"message":"Session not found"})", "Session not found"},
  };
  for (const Case& c : cases) {
    auto got = workspace_agent_get_session(
        options(testing::scripted_sandbox(runtime(), seen_, testing::exited(0, c.reply))), "s");
    EXPECT_EQ(got.ok() ? records::write_compact(got.value()) : got.error(), c.expected) << c.reply;
  }
  EXPECT_EQ(seen_.back().request_text, R"({"session_id":"s"})");

  const auto sandbox = [&](const std::string& reply) {
    return options(testing::scripted_sandbox(runtime(), seen_, testing::exited(0, reply)));
  };
  auto forked = workspace_agent_fork_session(sandbox(R"({"ok":false})"), " s ", std::nullopt);
  EXPECT_EQ(forked.error(), "Failed to fork agent session");
  EXPECT_EQ(seen_.back().request_text, R"({"cwd":".","session_id":" s "})");
  forked = workspace_agent_fork_session(sandbox(R"({"ok":true,"session":{"sessionId":"n"}})"), "s", "/w");
  EXPECT_EQ(forked.value().session_id, "n");
  EXPECT_EQ(seen_.back().request_text, R"({"cwd":"/w","session_id":"s"})");
  EXPECT_EQ(workspace_agent_get_session(sandbox(R"({"message":"x"})"), "s").error(), "x");
  EXPECT_EQ(workspace_agent_get_session(sandbox("{}"), "s").error(), "Failed to load agent session");
}

class AgentChat : public AgentBridge {
 protected:
  app::SharedDesktopState signed_in() const {
    auto state = app::share_desktop_state(app::DesktopState{});
    state->with([](app::DesktopState& s) {
      records::RuntimeAuthSession session;
      session.access_token = "token-9";
      s.auth.session = session;
    });
    return state;
  }

  // Without a working folder this falls back to the root, so a test of no folder at all has to
  // call compose_agent_message itself; an empty string is passed through as given.
  std::string compose(const std::string& message, const std::vector<std::string>& attachments,
                      std::optional<std::string> working = std::nullopt) const {
    return compose_agent_message(home_.env(), working ? working : std::optional(home_.root().string()), message,
                                 attachments);
  }

  mcp::SharedMcpRuntime tools_ = mcp::new_shared_mcp_runtime();
};

TEST_F(AgentChat, AttachmentsAreFoldedIntoTheMessage) {
  home_.attach_root();
  const fs::path root = home_.root();
  home_.file("src/main.ts", "let a = 1;");
  home_.file("notes.txt", "plain");
  // The length is given because the bytes contain zeros, at the first of which a C string would
  // end; these 16 are the size in the expected text.
  home_.file("icon.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
  home_.file(home_.home() / "outside.txt", "secret");
  // 5 MiB, over the limit of 4 MiB (4194304 bytes) at which the expected text is cut.
  std::string big(5 * 1024 * 1024, 'a');
  home_.file("big.txt", big);

  EXPECT_EQ(compose("hi", {}), "hi");
  EXPECT_EQ(compose_agent_message(home_.env(), std::nullopt, " hi ", std::nullopt), " hi ");
  // Blank paths are skipped, but the list is not empty, so the heading and the rule still appear.
  EXPECT_EQ(compose("hi", {" ", ""}), "## Attached files\n\n---\n\nhi");
  EXPECT_EQ(compose("  ", {(root / "notes.txt").string()}), "## Attached files\n\n### `notes.txt`\n```txt\nplain\n```\n");
  // Paths are trimmed while the message keeps its spaces. Labels are relative to the working
  // folder, and the extension names the fence's language.
  EXPECT_EQ(compose(" look ", {" " + (root / "src/main.ts").string() + " ", (root / "icon.png").string()}),
            "## Attached files\n\n### `src/main.ts`\n```ts\nlet a = 1;\n```\n\n"
            "### `icon.png`\n_Binary file, 16 bytes \u2014 not inlined._\n\n---\n\n look ");
  const std::string outside = (home_.home() / "outside.txt").string();
  // An attachment that cannot be used does not stop the message: the reason takes the place of its
  // contents.
  EXPECT_EQ(compose("x", {outside, (root / "missing.txt").string()}),
            "## Attached files\n\n### `" + outside + "`\n_Skipped: That path is outside the active workspace roots._\n"
            "\n### `missing.txt`\n_Skipped: Failed to inspect " + (root / "missing.txt").string() +
                ": No such file or directory_\n\n---\n\nx");
  // Outside the working folder (or without one) the label is the whole path.
  EXPECT_EQ(compose("x", {(root / "notes.txt").string()}, (root / "src").string()),
            "## Attached files\n\n### `" + (root / "notes.txt").string() + "`\n```txt\nplain\n```\n\n---\n\nx");
  EXPECT_EQ(compose("x", {(root / "notes.txt").string()}, ""),
            "## Attached files\n\n### `" + (root / "notes.txt").string() + "`\n```txt\nplain\n```\n\n---\n\nx");

  const std::string composed = compose("", {(root / "big.txt").string()});
  EXPECT_EQ(composed, "## Attached files\n\n### `big.txt`\n```txt\n" + big.substr(0, 4194304) +
                          "\n```\n_Truncated to the first 4194304 bytes._\n");
}

TEST_F(AgentChat, SendsTheRequestAndReadsTheReply) {
  home_.attach_root();
  // Wrong types become null here: the description 5 and the token counts 2.5 and -1, where a bad
  // message count in a session list becomes 0.
  const auto reply = R"({"ok":true,"session":{"sessionId":"s1","history":[]},"assistantMessage":"Hi",)"
                     R"("approvalRequest":{"command":"rm","description":5,"patternKey":"p"},)"
                     R"("usage":{"prompt_tokens":12,"completion_tokens":2.5,"total_tokens":-1}})";
  // Approval mode, folder and session are left unset, so the expected request shows their
  // defaults: deny, the attached root and null.
  AgentMessage message{.message = "hello", .api_base_url = "http://h/api/v1/"};
  auto sent = workspace_agent_send_message(options(testing::scripted_sandbox(runtime(), seen_, testing::exited(0, reply))),
                                           signed_in(), tools_, message);
  ASSERT_TRUE(sent.ok()) << sent.error();
  EXPECT_EQ(records::write_compact(sent.value()),
            R"({"session":{"sessionId":"s1","cwd":".","model":"brelna-agent","title":"Session","history":[]},)"
            R"("assistantMessage":"Hi","approvalRequest":{"command":"rm","description":null,"patternKey":"p",)"
            R"("message":null},"usage":{"promptTokens":12,"completionTokens":null,"totalTokens":null}})");
  const json expected = {{"access_token", "token-9"}, {"api_base_url", "http://h/api/v1/"},
                         {"approval_mode", "deny"},     {"cwd", home_.root().string()},
                         {"mcp_tools", json::array()},  {"message", "hello"},
                         {"model", "brelna-agent"},     {"session_id", nullptr}};
  // nlohmann objects keep their keys sorted, so dump gives the same order as the request file.
  EXPECT_EQ(seen_.back().request_text, expected.dump());

  // globalApproveAll gives "always"; a given mode and cwd go unchanged.
  home_.write_settings({{"activeLocalRoot", nullptr}, {"customRoots", json::array()}, {"globalApproveAll", true},
                        {"trayKeepsRunning", true}, {"askOnProjectScope", false}, {"askOnMachineScope", true}});
  const auto sandbox = [&](const std::string& answer) {
    return options(testing::scripted_sandbox(runtime(), seen_, testing::exited(0, answer)));
  };
  const std::string minimal = R"({"ok":true,"session":{"sessionId":"s1"},"approvalRequest":null})";
  sent = workspace_agent_send_message(sandbox(minimal), signed_in(), tools_, message);
  ASSERT_TRUE(sent.ok());
  EXPECT_EQ(records::write_compact(sent.value()),
            R"({"session":{"sessionId":"s1","cwd":".","model":"brelna-agent","title":"Session","history":[]},)"
            R"("assistantMessage":"","approvalRequest":null,"usage":null})");
  auto request = json::parse(seen_.back().request_text);
  EXPECT_EQ(request["approval_mode"], "always");
  // The settings now name no active root, so the folder falls back to the dot.
  EXPECT_EQ(request["cwd"], ".");
  // The capital S shows that a given mode is passed on as written, and the Windows path that
  // backslashes and a quote survive the trip through JSON.
  message.approval_mode = "Session";
  message.cwd = "C:\\Games\\it's";
  message.session_id = "s1";
  ASSERT_TRUE(workspace_agent_send_message(sandbox(minimal), signed_in(), tools_, message).ok());
  request = json::parse(seen_.back().request_text);
  EXPECT_EQ(request["approval_mode"], "Session");
  EXPECT_EQ(request["cwd"], "C:\\Games\\it's");
  EXPECT_EQ(request["session_id"], "s1");

  struct Case {
    std::string reply;
    std::string failure;
  };
  // A failure without a message gets the chat's own text, while the errors about the session are
  // those of get-session.
  for (const Case& c : std::vector<Case>{{R"({"ok":false,"message":"no model"})", "no model"},
                                         {R"({"ok":false})", "Brelna Agent could not answer that request"},
                                         {R"({"ok":true})", "Agent runtime did not return a session"},
                                         {R"({"ok":true,"session":{}})", "Agent session id missing"}}) {
    auto failed = workspace_agent_send_message(sandbox(c.reply), signed_in(), tools_, message);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), c.failure);
  }

  // Counted beforehand, because the missing sign-in must be noticed before a command is started.
  const auto runs = seen_.size();
  auto signed_out = workspace_agent_send_message(sandbox(minimal), app::share_desktop_state(app::DesktopState{}),
                                                 tools_, message);
  EXPECT_EQ(signed_out.error(), "Sign in before chatting with Brelna Agent");
  EXPECT_EQ(seen_.size(), runs);
}

}  // namespace
}  // namespace didazur::workspace
