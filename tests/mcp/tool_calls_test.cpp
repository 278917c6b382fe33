// Tool calls on started fakes: what goes out, how replies become results and
// failures, what a later call sees, and the aggregated function list.

#include <algorithm>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "fake_server_fixture.hpp"
#include "records/json/reader.hpp"

namespace didazur::mcp {
namespace {

using records::json::Value;
using namespace std::chrono_literals;
using testing::FakeServers;

// Drives tool calls against fake servers that run as processes of their own: SetUp starts one
// called "fake", and tests add others where they need them. A test makes a call through the
// fixture, then compares the result or error text, the lines the fake received, or the snapshot
// afterwards. Calls to one server share its stream and a rising request id, so what a failed call
// leaves unread is met by the next one. Tests change settings_ between calls: the call timeout
// counts from the next call, the line cap from the next start.
Value parse(const std::string& text) { return records::parse_json_value(text, records::TextForm::Text).value(); }

std::string repeated(const std::string& text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

class McpToolCalls : public FakeServers {
 protected:
  // A failed start is fatal here, and gtest then skips the test body. The start itself uses up the
  // request ids below 3, so a test's first call goes out with id 3.
  void SetUp() override {
    add_fake("fake");
    auto started = start("fake");
    ASSERT_TRUE(started.ok()) << started.error();
  }
};

TEST_F(McpToolCalls, ArgumentsGoOutUnchangedAndTheResultIsCopied) {
  struct Case {
    std::optional<Value> arguments;
    std::string sent;
  };
  // Absent arguments and a JSON null both go out as an empty object; other values, even an array
  // or a bare string, are passed on as they are. Object keys come out sorted, so b, a becomes a,
  // b.
  const Case cases[] = {
      {std::nullopt, "{}"},
      {Value(), "{}"},
      {parse(R"([1,"two"])"), R"([1,"two"])"},
      {parse(R"({"b":1,"a":"x"})"), R"({"a":"x","b":1})"},
      {Value("text"), R"("text")"},
  };
  for (const auto& c : cases) EXPECT_EQ(call_text("fake", "echo", c.arguments), c.sent);
  const auto lines = received("fake");
  // The start sent three lines, so index 3 is the first call. The third case, the array, is then
  // found at index 5 with id 5.
  EXPECT_EQ(lines[3], R"({"id":3,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{},"name":"echo"}})");
  EXPECT_EQ(lines[5], R"({"id":5,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":[1,"two"],"name":"echo"}})");

  auto echoed = call("fake", "echo", parse(R"({"text":"hi"})"));
  ASSERT_TRUE(echoed.ok());
  // The reply's content appears twice: copied into "content" and again inside "raw", which holds
  // the whole result.
  EXPECT_EQ(records::write_compact(echoed.value()),
            R"({"serverId":"fake","toolName":"echo","success":true,"content":[{"text":"{\"text\":\"hi\"}","type":"text"}],"raw":{"content":[{"text":"{\"text\":\"hi\"}","type":"text"}]}})");
}

TEST_F(McpToolCalls, ResultsAndErrorRepliesOfEveryShape) {
  struct Case {
    std::string tool;
    std::string message;  // the fake's reply, the request's id added
    std::string outcome;  // the result's JSON, or the failure text
  };
  // Only a boolean true in isError turns success off; the text "yes" does not. Content that is
  // missing or not an array becomes [], and a missing result becomes a null raw. An error key
  // makes the call fail even when its value is null.
  const Case cases[] = {
      {"fail", "", R"({"serverId":"fake","toolName":"fail","success":false,"content":[{"text":"refused","type":"text"}],"raw":{"content":[{"text":"refused","type":"text"}],"isError":true}})"},
      {"reply", R"({"jsonrpc":"2.0","result":{"content":"text","isError":"yes"}})",
       R"({"serverId":"fake","toolName":"reply","success":true,"content":[],"raw":{"content":"text","isError":"yes"}})"},
      {"reply", R"({"jsonrpc":"2.0","result":{"isError":false}})",
       R"({"serverId":"fake","toolName":"reply","success":true,"content":[],"raw":{"isError":false}})"},
      {"reply", R"({"jsonrpc":"2.0"})", R"({"serverId":"fake","toolName":"reply","success":true,"content":[],"raw":null})"},
      {"reply", R"({"jsonrpc":"2.0","result":[1]})", R"({"serverId":"fake","toolName":"reply","success":true,"content":[],"raw":[1]})"},
      {"reply", R"({"jsonrpc":"2.0","error":null,"result":{}})", "MCP error: null"},
      {"reply", R"({"jsonrpc":"2.0","error":{"message":"m","code":1}})", R"(MCP error: {"code":1,"message":"m"})"},
      {"nope", "", R"(MCP error: {"code":-32602,"message":"Unknown tool: nope"})"},
  };
  for (const auto& c : cases) {
    std::optional<Value> arguments;
    // Cases with an empty message send no arguments, because "fail" and "nope" need none.
    if (!c.message.empty()) arguments = Value{{"message", parse(c.message)}};
    auto result = call("fake", c.tool, arguments);
    EXPECT_EQ(result.ok() ? records::write_compact(result.value()) : result.error(), c.outcome) << c.message;
  }
  // None of them ends the server or becomes its last error.
  EXPECT_EQ(call_text("fake", "echo"), "{}");
  EXPECT_FALSE(row(snapshot(), "fake").last_error);
}

TEST_F(McpToolCalls, AFailedReadLeavesTheStreamInOrderForTheNextCall) {
  // The line cap is the start's.
  mcp_stop_server(app_, runtime_, settings_, "fake");
  settings_.max_line_bytes = 1024;
  ASSERT_TRUE(start("fake").ok());
  struct Case {
    std::string tool;
    Value arguments;
    std::string error;
  };
  const Case cases[] = {
      {"lines", Value{{"lines", {R"({"jsonrpc":"2.0","method":"notifications/progress"})", "", "log line"}}},
       "MCP returned invalid JSON (expected value at line 1 column 1): log line"},
      {"lines", Value{{"lines", {"bad \u00ff"}}}, "Failed to read MCP response: stream did not contain valid UTF-8"},
      // A long line is quoted by its first 200 characters (not bytes).
      {"lines", Value{{"lines", {std::string(200, '<')}}},
       "MCP returned invalid JSON (expected value at line 1 column 1): " + std::string(200, '<')},
      {"lines", Value{{"lines", {repeated("\u00c3\u00a9", 201) + "  "}}},
       "MCP returned invalid JSON (expected value at line 1 column 1): " + repeated("\u00e9", 200) + "… (402 bytes)"},
      {"big", Value{{"bytes", 5000}}, "Failed to read MCP response: line too long"},
      {"reply", Value{{"message", {{"id", "9"}, {"jsonrpc", "2.0"}, {"result", {}}}}},
       "MCP server timed out waiting for response"},
  };
  // Short enough for the unanswered case to end quickly, and shorter than the 600 ms sleep further
  // down.
  settings_.call_timeout = 300ms;
  for (const auto& c : cases) {
    auto result = call("fake", c.tool, c.arguments);
    ASSERT_FALSE(result.ok()) << c.tool;
    EXPECT_EQ(result.error(), c.error);
    // The failed call's own reply is still to come: skipped by its id.
    EXPECT_EQ(call_text("fake", "echo", Value{{"after", c.tool}}), R"({"after":")" + c.tool + R"("})");
  }
  // A late reply is skipped the same way.
  auto slow = call("fake", "sleep", Value{{"ms", 600}});
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.error(), "MCP server timed out waiting for response");
  // The sleeping fake still has about 300 ms to go, so the next call needs a longer limit to
  // outlast it and reach its own reply.
  settings_.call_timeout = 5s;
  EXPECT_EQ(call_text("fake", "echo"), "{}");
}

TEST_F(McpToolCalls, AServersOwnRequestIsAnsweredAndNeverTakenForTheReply) {
  // The fake sends a request under the same id as the call in progress. Matching by id alone would
  // take it for the reply; instead it is answered with -32601, JSON-RPC's "method not found", and
  // the fake hands that answer back as the call's content.
  auto asked = call("fake", "ask", Value{{"id", 3}});  // our own id for this call
  ASSERT_TRUE(asked.ok()) << asked.error();
  EXPECT_EQ(records::write_compact(asked.value().content),
            R"([{"error":{"code":-32601,"message":"Method not found"},"id":3,"jsonrpc":"2.0"}])");
}

TEST_F(McpToolCalls, ServersThatAreGoneOrNoLongerListen) {
  auto missing = call("ghost", "echo");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "MCP server 'ghost' is not running");

  // Stops reading its input: a request larger than the pipe cannot go out.
  add_fake("deaf");
  ASSERT_TRUE(start("deaf").ok());
  EXPECT_EQ(call_text("deaf", "stop-reading"), "no longer reading");
  settings_.call_timeout = 300ms;
  // A Linux pipe holds 64 KiB by default, so 1 MiB fills it and the write blocks. The call timeout
  // covers writing the request as well as waiting for the reply.
  auto blocked = call("deaf", "echo", Value{{"text", std::string(1024 * 1024, 'x')}});
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error(), "Failed to write MCP request: timed out");
  settings_.call_timeout = 5s;

  // Closes its input but lives on.
  EXPECT_EQ(call_text("fake", "close-stdin"), "closed");
  auto closed = call("fake", "echo");
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error(), "Failed to write MCP request: Broken pipe");

  // Exits during the call: from then on it counts as stopped, keeping what
  // it reported, and a start runs it again.
  add_fake("mortal");
  ASSERT_TRUE(start("mortal").ok());
  auto died = call("mortal", "exit");
  ASSERT_FALSE(died.ok());
  EXPECT_EQ(died.error(), "MCP server closed its output stream");
  // The exit was noticed by the previous call, so this one is refused before anything is written,
  // with the same text as for an unknown server.
  auto after = call("mortal", "echo");
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error(), "MCP server 'mortal' is not running");
  const auto s = snapshot();
  EXPECT_FALSE(row(s, "mortal").running);
  EXPECT_TRUE(row(s, "mortal").tools.empty());
  EXPECT_FALSE(row(s, "mortal").started_at_epoch_sec);
  // The reported server info outlives the process, while the tools and the start time are gone.
  EXPECT_EQ(row(s, "mortal").server_info, parse(R"({"name":"fake","version":"1.0"})"));
  ASSERT_TRUE(start("mortal").ok());
  EXPECT_EQ(call_text("mortal", "echo"), "{}");
}

TEST_F(McpToolCalls, ASlowCallHoldsOnlyItsOwnServer) {
  add_fake("other");
  ASSERT_TRUE(start("other").ok());
  auto& log = testing::LogCapture::instance();
  // The slow call lasts until the test lets it end, however loaded the machine.
  const auto release = home_.home() / "release";
  auto slow = std::async(std::launch::async,
                         [&] { return call_text("fake", "sleep", Value{{"until", release.string()}}); });
  // The log line proves that the slow call has reached the fake. Without this wait the echo below
  // could run first and show nothing about calls side by side.
  ASSERT_TRUE(log.wait_for("[mcp:fake] sleeping"));
  EXPECT_EQ(call_text("other", "echo"), "{}");
  EXPECT_TRUE(row(snapshot(), "fake").running);
  // A zero wait only reads the state: the slow call was still open when the other server had
  // already answered.
  EXPECT_EQ(slow.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  // A stop waits for the call, then ends the server.
  const pid_t pid = fake_pid("fake");
  auto stopping = std::async(std::launch::async, [&] { return mcp_stop_server(app_, runtime_, settings_, "fake"); });
  // Still waiting after 300 ms, because the call holds the server. Creating the release file lets
  // the call finish, and the stop after it.
  EXPECT_EQ(stopping.wait_for(300ms), std::future_status::timeout);
  std::ofstream(release).put('x');
  const auto stopped = stopping.get();
  // The call had its answer rather than being cut short.
  EXPECT_EQ(slow.get(), "slept until released");
  EXPECT_FALSE(row(stopped, "fake").running);
  EXPECT_TRUE(gone(pid));
}

TEST_F(McpToolCalls, AggregatesTheToolsOfEveryStartedServer) {
  // A runtime with no servers gives an empty array, not null.
  EXPECT_EQ(mcp_aggregate_tools(new_shared_mcp_runtime()), Value::array());
  add_fake("b", {"--tools", R"([{"name":"z","description":"Z"}])"});
  // The id contains the "__" that also joins the parts of a function name, so "mcp__a__x__y"
  // cannot be split back reliably. That is why each entry also carries serverId and toolName under
  // "brelna".
  add_fake("a__x", {"--tools", R"([{"name":"y"},{"name":"x","inputSchema":{"type":"object"}}])"});
  ASSERT_TRUE(start("b").ok());
  ASSERT_TRUE(start("a__x").ok());
  std::vector<std::string> names;
  for (const auto& d : mcp_aggregate_tools(runtime_)) names.push_back(d.at("function").at("name"));
  // Sorted because the order of the servers among themselves is not part of what is checked; the
  // order within one server is checked below.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"mcp__a__x__x", "mcp__a__x__y", "mcp__b__z", "mcp__fake__echo",
                                             "mcp__fake__fail", "mcp__fake__sleep"}));

  mcp_stop_server(app_, runtime_, settings_, "fake");
  const Value list = mcp_aggregate_tools(runtime_);
  // One tool from "b" and two from "a__x"; the stopped server's three are gone.
  ASSERT_EQ(list.size(), 3u);
  // One server's tools keep their order.
  std::vector<std::string> of_a;
  for (const auto& d : list) {
    if (d.at("brelna").at("serverId") == "a__x") of_a.push_back(d.at("brelna").at("toolName"));
  }
  EXPECT_EQ(of_a, (std::vector<std::string>{"y", "x"}));
  for (const auto& d : list) {
    // This tool came without an inputSchema, so its parameters are filled in as an object with no
    // properties.
    if (d.at("brelna").at("serverId") != "b") continue;
    EXPECT_EQ(records::write_compact(d),
              R"({"brelna":{"serverId":"b","toolName":"z"},"function":{"description":"Z","name":"mcp__b__z","parameters":{"properties":{},"type":"object"}},"type":"function"})");
  }

  // A server that died takes its tools with it.
  add_fake("mortal", {"--tools", R"([{"name":"t"}])"});
  ASSERT_TRUE(start("mortal").ok());
  EXPECT_EQ(mcp_aggregate_tools(runtime_).size(), 4u);
  // The call fails because the server exits during it, and its one tool then leaves the list: 4
  // back to 3.
  EXPECT_FALSE(call("mortal", "exit").ok());
  EXPECT_EQ(mcp_aggregate_tools(runtime_).size(), 3u);
}

}  // namespace
}  // namespace didazur::mcp
