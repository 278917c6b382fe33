// Starting tool servers: the opening exchange on the wire, what a start
// records, how it fails, the command line it builds and the servers' logs.

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/clock.hpp"
#include "fake_server_fixture.hpp"
#include "mcp/mcp_server.hpp"
#include "records/json/reader.hpp"

namespace didazur::mcp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using records::json::Value;
using namespace std::chrono_literals;
using testing::FakeServers;

Value parse(const std::string& text) { return records::parse_json_value(text, records::TextForm::Text).value(); }

class McpServerStart : public FakeServers {};

TEST_F(McpServerStart, OpensWithTheFixedExchangeAndRecordsTheServer) {
  add_fake("fake");
  // Read before the start, so that the recorded time can be checked from below. The clock counts
  // whole seconds, hence "at least" and not "later than".
  const auto before = app::now_epoch_sec();
  auto started = start("fake");
  ASSERT_TRUE(started.ok()) << started.error();
  // Order and bytes both matter: initialize with id 1, then the notification, which carries no id
  // because no answer is due, then tools/list with id 2.
  EXPECT_EQ(received("fake"),
            (std::vector<std::string>{
                R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{"roots":{"listChanged":true}},"clientInfo":{"name":"Brelna Rivedar Ererera","version":"0.1.0"},"protocolVersion":"2024-11-05"}})",
                R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})",
                R"({"id":2,"jsonrpc":"2.0","method":"tools/list","params":{}})"}));

  const auto& r = row(started.value(), "fake");
  EXPECT_TRUE(r.running);
  EXPECT_EQ(r.status, "running");
  EXPECT_GE(r.started_at_epoch_sec.value_or(0), before);
  EXPECT_EQ(r.server_info, parse(R"({"name":"fake","version":"1.0"})"));
  EXPECT_FALSE(r.last_error);
  // Nameless and non-object entries are left out; the others keep what they
  // gave, a null schema included.
  ASSERT_EQ(r.tools.size(), 3u);
  // Compared as written text, which also fixes the order of the keys: name, description,
  // inputSchema.
  EXPECT_EQ(records::write_compact(r.tools[0]),
            R"({"name":"echo","description":"Echoes its arguments","inputSchema":{"properties":{"text":{"type":"string"}},"type":"object"}})");
  EXPECT_EQ(records::write_compact(r.tools[1]),
            R"({"name":"sleep","description":"Waits, then answers","inputSchema":{"properties":{},"type":"object"}})");
  EXPECT_EQ(records::write_compact(r.tools[2]), R"({"name":"fail","description":"","inputSchema":null})");
  EXPECT_EQ(events(), 1u);

  // Running: a second start exchanges nothing, even with the entry disabled.
  auto entry = fake("fake");
  entry.enabled = false;
  add(entry);
  ASSERT_TRUE(start("fake").ok());
  EXPECT_EQ(received("fake").size(), 3u);
  // The second start does no work on the wire but still counts as a success, and so raises an
  // event.
  EXPECT_EQ(events(), 2u);
}

TEST_F(McpServerStart, FailuresBeforeAndAfterTheSpawn) {
  // Short, because two of the cases below wait it out in full, about three seconds together.
  settings_.initialize_timeout = 1500ms;
  struct Case {
    std::string id;
    records::McpServerConfig entry;
    std::string error;
    bool spawned;  // a failure after the spawn is kept as the last error
  };
  auto disabled = fake("disabled");
  disabled.enabled = false;
  auto missing = fake("missing");
  missing.command = "/nonexistent/server";
  auto rooted = fake("rooted");
  // Here the placeholder is in an argument. No workspace root is set, so the start is refused
  // before any process exists.
  rooted.args.push_back("${WORKSPACE_ROOT}");
  const std::vector<Case> cases = {
      {"unknown", {}, "Unknown MCP server: unknown", false},
      {"disabled", disabled, "Server is disabled in the registry", false},
      {"missing", missing, "Failed to spawn MCP server 'missing': No such file or directory", false},
      {"rooted", rooted, "Attach a workspace folder before starting Fake rooted", false},
      {"error", fake("error", {"--init", "error"}), R"(MCP error: {"code":-32000,"message":"no"})", true},
      {"log", fake("log", {"--init", "log-first"}),
       "MCP returned invalid JSON (expected value at line 1 column 1): Starting server...", true},
      {"text-id", fake("text-id", {"--init", "text-id"}), "MCP server timed out waiting for response", true},
      {"silent", fake("silent", {"--init", "silent"}), "MCP server timed out waiting for response", true},
      {"exit", fake("exit", {"--init", "exit"}), "MCP server closed its output stream", true},
  };
  for (const auto& c : cases) {
    // The "unknown" case has an entry without an id. It is not added, and so has no row to look at
    // further down.
    if (!c.entry.id.empty()) add(c.entry);
    auto started = start(c.id);
    ASSERT_FALSE(started.ok()) << c.id;
    EXPECT_EQ(started.error(), c.error) << c.id;
    if (c.spawned) {
      EXPECT_TRUE(gone(fake_pid(c.id))) << c.id << ": the failed server was not ended";
    }
    if (c.entry.id.empty()) continue;
    const auto s = snapshot();
    const auto& r = row(s, c.id);
    EXPECT_FALSE(r.running) << c.id;
    EXPECT_TRUE(r.tools.empty()) << c.id;
    EXPECT_TRUE(r.server_info.is_null()) << c.id;
    // Only a failure after the spawn is recorded. The earlier ones reach the caller as the
    // returned error and leave the row without one.
    EXPECT_EQ(r.last_error, c.spawned ? std::optional(c.error) : std::nullopt) << c.id;
  }
  // None of the nine failures raises an event, not even the five that recorded a last error.
  EXPECT_EQ(events(), 0u);
}

TEST_F(McpServerStart, SkipsForeignLinesAndRefusesTheServersOwnRequests) {
  add_fake("noise", {"--init", "noise"});
  add_fake("ask", {"--init", "ask"});
  add_fake("bare", {"--tools-list", "error", "--server-info", "absent"});
  ASSERT_TRUE(start("noise").ok());
  // Its roots/list carried our id 1: it is answered, never taken as the reply.
  auto asked = start("ask");
  ASSERT_TRUE(asked.ok()) << asked.error();
  // Index 1 is the line right after initialize: the refusal goes out while the start is still
  // waiting for its own reply.
  EXPECT_EQ(received("ask")[1],
            R"({"error":{"code":-32601,"message":"Method not found"},"id":1,"jsonrpc":"2.0"})");
  // No tools/list: started without tools and without a last error.
  auto bare = start("bare");
  ASSERT_TRUE(bare.ok()) << bare.error();
  EXPECT_TRUE(row(bare.value(), "bare").running);
  EXPECT_TRUE(row(bare.value(), "bare").tools.empty());
  EXPECT_FALSE(row(bare.value(), "bare").last_error);
  EXPECT_TRUE(row(bare.value(), "bare").server_info.is_null());
}

TEST_F(McpServerStart, BuildsTheCommandLineFromTheEntry) {
  // The space in the name would split the path in two if the command line went through a shell.
  const fs::path root = home_.home() / "game root";
  fs::create_directories(root);
  set_workspace_root(root.string());
  // A PATH with python3 alone: "python" then runs python3. An npx stub in
  // any case of its name runs as npx itself.
  const fs::path bin = home_.home() / "bin";
  fs::create_directories(bin);
  // Looked up with the test's own PATH, because the entry's PATH below holds nothing but the bin
  // folder.
  const auto python3 = platform::find_program(testing::python3_program());
  ASSERT_TRUE(python3);
  fs::create_symlink(*python3, bin / "python3");
  // The stub passes its arguments on to python3, which it finds through the same PATH, so the fake
  // runs behind it as it would directly.
  home_.write("bin/npx", std::string("#!/bin/sh\nexec python3 \"$@\"\n"));
  fs::permissions(bin / "npx", fs::perms::owner_all);
  ::setenv("DIDAZUR_INHERITED", "from the program", 1);

  // The semicolon and "$(b)" must arrive as plain characters, and a placeholder that occurs twice
  // in one argument is replaced both times.
  auto entry = fake("python", {"${WORKSPACE_ROOT}/a;$(b)", "${BUNDLE_ADAPTERS}", "${WORKSPACE_ROOT}${WORKSPACE_ROOT}"});
  entry.command = "python";
  entry.env = {{"PATH", bin.string()},
               {"ROOTED", "${WORKSPACE_ROOT}\\sub"},
               {"DIDAZUR_INHERITED", " \t"},
               {"DIDAZUR_EMPTY", ""}};
  entry.cwd = "${WORKSPACE_ROOT}";
  add(entry);
  auto python = start("python");
  ASSERT_TRUE(python.ok()) << python.error();
  const Value names = {"ROOTED", "DIDAZUR_INHERITED", "DIDAZUR_EMPTY"};
  auto seen = call("python", "environment", Value{{"names", names}});
  ASSERT_TRUE(seen.ok()) << seen.error();
  const Value& facts = seen.value().content.at(0);
  const std::string adapters = (home_.config_dir() / "adapters").string();
  EXPECT_EQ(facts.at("argv"), Value({"--record", record_file("python").string(), root.string() + "/a;$(b)", adapters,
                                     root.string() + root.string()}));
  EXPECT_EQ(facts.at("cwd"), root.string());
  // Blank values are not handed on: " \t" leaves the value inherited from the program in place,
  // and "" leaves a name the program does not have unset, seen as null.
  EXPECT_EQ(facts.at("env"), Value({{"ROOTED", root.string() + "\\sub"},
                                    {"DIDAZUR_INHERITED", "from the program"},
                                    {"DIDAZUR_EMPTY", nullptr}}));
  // Every start installs the adapter scripts first.
  EXPECT_TRUE(fs::exists(fs::path(adapters) / "mcp_blender.py"));

  auto npx = fake("npx");
  npx.command = "NpX";
  npx.env = {{"PATH", bin.string()}};
  npx.cwd = "  ";
  add(npx);
  ASSERT_TRUE(start("npx").ok());
  seen = call("npx", "environment", Value{{"names", Value::array()}});
  ASSERT_TRUE(seen.ok()) << seen.error();
  // A cwd of blanks counts as none given, so the server runs in the program's current folder.
  EXPECT_EQ(seen.value().content.at(0).at("cwd"), fs::current_path().string());

  auto npx_cmd = fake("npx.cmd");
  // Only the bare name is matched without regard to case. With the suffix it is looked up as it
  // stands, and the bin folder has no such file.
  npx_cmd.command = "npx.cmd";
  npx_cmd.env = {{"PATH", bin.string()}};
  add(npx_cmd);
  auto refused = start("npx.cmd");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Failed to spawn MCP server 'npx.cmd': No such file or directory");
}

TEST_F(McpServerStart, ForwardsStandardErrorBehindTheServerId) {
  add_fake("blender", {"--stderr", "big"});
  add_fake("binary", {"--stderr", "binary"});
  ASSERT_TRUE(start("blender").ok());
  ASSERT_TRUE(start("binary").ok());
  auto& log = testing::LogCapture::instance();
  // Megabytes of it neither block the server nor stop the copying.
  EXPECT_TRUE(log.wait_for("[mcp:blender] after big\n"));
  // Each byte that is not valid UTF-8 becomes one replacement character, EF BF BD, and the line
  // after it is still copied with its own prefix.
  EXPECT_TRUE(log.wait_for("[mcp:binary] bad \xEF\xBF\xBD\xEF\xBF\xBD bytes\n[mcp:binary] after binary\n"));
  EXPECT_EQ(call_text("blender", "stderr", Value{{"lines", {"one", "two"}}}), "logged");
  EXPECT_TRUE(log.wait_for("[mcp:blender] one\n[mcp:blender] two\n"));
}

TEST_F(McpServerStart, CapsAServersStandardErrorAndCountsWhatItDropped) {
  // One window for the whole test, so that what passes is known exactly.
  settings_.stderr_limit = {.bytes = 1024 * 1024, .window = 1h};
  add_fake("flood", {"--stderr", "flood"});
  // It wrote 2 MiB before it read the first request: it was not held up.
  ASSERT_TRUE(start("flood").ok());
  EXPECT_EQ(call_text("flood", "stderr", Value{{"lines", {"later"}}}), "logged");
  // The window lasts an hour, so it cannot run out during the test; the count of dropped lines is
  // expected once the server has been stopped.
  mcp_stop_server(app_, runtime_, settings_, "flood");

  const std::string line = "[mcp:flood] " + std::string(1024, 'e') + "\n";
  // Prefix and newline count towards the limit: a line is 12 + 1024 + 1 = 1037 bytes, and 1048576
  // / 1037 gives 1011 whole lines. The count is then 2048 - 1011 + 2 = 1039, with "later" among
  // the two extra. It would fit in the 169 bytes left over, but after the first drop nothing more
  // passes in that window.
  const std::size_t passed = settings_.stderr_limit.bytes / line.size();
  const std::string count = "[mcp:flood] " + std::to_string(2048 - passed + 2) + " lines dropped\n";
  auto& log = testing::LogCapture::instance();
  ASSERT_TRUE(log.wait_for(count));
  std::string expected;
  for (std::size_t i = 0; i < passed; ++i) expected += line;
  std::string logged;
  const std::string text = log.text();
  // The log is shared, so only the lines with this server's prefix are picked out and joined
  // before comparing.
  for (std::size_t at = text.find("[mcp:flood] "); at != std::string::npos; at = text.find("[mcp:flood] ", at + 1)) {
    logged += text.substr(at, text.find('\n', at) + 1 - at);
  }
  // EXPECT_EQ would print both texts, about a megabyte each, on a failure; this prints only the
  // size.
  EXPECT_TRUE(logged == expected + count) << logged.size() << " bytes logged";
}

}  // namespace
}  // namespace didazur::mcp
