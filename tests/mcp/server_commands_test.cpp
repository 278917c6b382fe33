// mcp_autostart, mcp_stop_server and mcp_remove_server over started fakes:
// which servers start, what each map keeps and that ended servers are gone;
// and the program's end, which ends them all whatever they are doing.

#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <vector>

#include "fake_server_fixture.hpp"

namespace didazur::mcp {
namespace {

using namespace std::chrono_literals;
using testing::FakeServers;

// Both are compared word for word with what a cancelled start returns. They tell apart the two
// ways to cut a start short: the end of the whole program, and a stop or remove of that one
// server.
constexpr const char* cancelled = "MCP server start cancelled: the program is closing";
constexpr const char* stopped = "MCP server start cancelled: the server was stopped";

class McpServerCommands : public FakeServers {
 protected:
  // True as soon as one map holds the id. The registry counts too, so a server that was merely
  // stopped still gives true and only a removed one gives false. The starting set is not part of
  // it.
  bool in_any_map(const std::string& id) {
    return runtime_->with([&](McpRuntime& r) {
      return r.registry.contains(id) || r.processes.contains(id) || r.tools.contains(id) ||
             r.started_at.contains(id) || r.last_errors.contains(id) || r.server_info.contains(id);
    });
  }

  // A fake that also starts a child in its group holding its output open, as
  // npx does with node.
  records::McpServerConfig fake_with_child(const std::string& id, std::vector<std::string> flags = {}) const {
    // The child flag goes behind the caller's own flags. The file named here is where group_gone
    // later finds the child's process id.
    flags.insert(flags.end(), {"--child", child_file(id).string()});
    return fake(id, std::move(flags));
  }
  std::filesystem::path child_file(const std::string& id) const { return home_.home() / ("child-" + id); }
  // The fake and its child, once both have been reaped.
  bool group_gone(const std::string& id) const {
    // Both processes must be gone: ending only the direct child would leave its own child running.
    // Each wait polls for up to ten seconds, one after the other, so a failure can take twenty.
    pid_t child = -1;
    std::ifstream(child_file(id)) >> child;
    return testing::process_gone_soon(fake_pid(id)) && testing::process_gone_soon(child);
  }
};

TEST_F(McpServerCommands, AutostartStartsEveryMarkedEntryAndKeepsEachFailure) {
  auto marked = [&](const std::string& id, std::vector<std::string> flags = {}) {
    auto entry = fake(id, std::move(flags));
    entry.auto_start = true;
    return entry;
  };
  auto broken = marked("broken");
  broken.command = "/nonexistent/server";
  auto rooted = marked("rooted");
  // No workspace root is set in this test. A placeholder in env alone is enough to refuse the
  // start, just as one in the arguments is.
  rooted.env = {{"ROOT", "${WORKSPACE_ROOT}"}};
  auto off = marked("off");
  // Marked for autostart but disabled, so it must be passed over silently, without a last error.
  off.enabled = false;
  add(broken);
  add(rooted);
  add(off);
  add(marked("ok"));
  add(marked("refuses", {"--init", "error"}));
  add(fake("manual"));

  auto s = mcp_autostart(app_, runtime_, settings_);
  EXPECT_TRUE(row(s, "ok").running);
  // Autostart keeps failures that come before the spawn as well, such as this one and the missing
  // workspace folder. A direct start returns those to its caller without recording them.
  EXPECT_EQ(row(s, "broken").last_error, "Failed to spawn MCP server 'broken': No such file or directory");
  EXPECT_EQ(row(s, "rooted").last_error, "Attach a workspace folder before starting Fake rooted");
  EXPECT_EQ(row(s, "refuses").last_error, R"(MCP error: {"code":-32000,"message":"no"})");
  for (const char* id : {"off", "manual"}) {
    EXPECT_FALSE(row(s, id).running) << id;
    EXPECT_FALSE(row(s, id).last_error) << id;
  }
  // One event for the whole autostart, however many servers it started or failed to start.
  EXPECT_EQ(events(), 1u);

  // Again: the running one exchanges nothing; the others fail again.
  const auto exchanged = received("ok").size();
  s = mcp_autostart(app_, runtime_, settings_);
  EXPECT_EQ(received("ok").size(), exchanged);
  EXPECT_TRUE(row(s, "ok").running);
  EXPECT_TRUE(row(s, "broken").last_error);
  EXPECT_EQ(events(), 2u);
}

TEST_F(McpServerCommands, StopAndRemoveEndTheServerAndKeepWhatEachShould) {
  add_fake("a");
  add_fake("b", {"--init", "error"});
  add_fake("d");
  ASSERT_TRUE(start("a").ok());
  ASSERT_FALSE(start("b").ok());
  ASSERT_TRUE(start("d").ok());

  // Stop keeps the server information and the last failure.
  auto s = mcp_stop_server(app_, runtime_, settings_, "a");
  EXPECT_TRUE(gone(fake_pid("a")));
  EXPECT_FALSE(row(s, "a").running);
  // A stop clears the tools and the start time but leaves the server information, as the checks
  // below show.
  EXPECT_TRUE(row(s, "a").tools.empty());
  EXPECT_FALSE(row(s, "a").started_at_epoch_sec);
  EXPECT_EQ(row(s, "a").server_info.value("name", ""), "fake");
  s = mcp_stop_server(app_, runtime_, settings_, "b");
  EXPECT_TRUE(row(s, "b").last_error);
  // An id nobody knows is no error. It adds no row, so the count stays at three, yet it still
  // raises an event.
  s = mcp_stop_server(app_, runtime_, settings_, "never");
  EXPECT_EQ(s.servers.size(), 3u);
  // The failed start of "b" is not among the five, since a start that fails raises no event.
  EXPECT_EQ(events(), 5u);  // two starts, three stops

  // Remove ends a running server and forgets the id everywhere.
  const pid_t d = fake_pid("d");
  auto removed = mcp_remove_server(app_, runtime_, settings_, "d");
  ASSERT_TRUE(removed.ok()) << removed.error();
  EXPECT_TRUE(gone(d));
  EXPECT_FALSE(in_any_map("d"));
  // This one is not running; its remove has a registry entry and a recorded failure to clear.
  ASSERT_TRUE(mcp_remove_server(app_, runtime_, settings_, "b").ok());
  EXPECT_FALSE(in_any_map("b"));
  // The remove must reach the file as well as memory. The search includes the quotes, so that a
  // letter d inside some other word does not match.
  EXPECT_EQ(home_.read_registry().find("\"d\""), std::string::npos);
}

TEST_F(McpServerCommands, AStartThatWaitsOnItsServerHoldsUpNoOtherCommand) {
  // The slow fake holds back its answer to initialize until this file exists, which lets the test
  // decide how long the start lasts.
  const auto released = home_.home() / "answer-initialize";
  auto slow = fake("slow", {"--init-after", released.string()});
  slow.auto_start = true;
  add(slow);
  add_fake("quick");
  auto autostart = std::async(std::launch::async, [&] { return mcp_autostart(app_, runtime_, settings_); });
  // Without this wait the other commands might run before the start had begun, and the test would
  // pass without showing anything.
  ASSERT_TRUE(testing::LogCapture::instance().wait_for("[mcp:slow] waiting on initialize"));
  // A second start of the same server waits for the first one instead of starting another.
  auto again = std::async(std::launch::async, [&] { return start("slow"); });

  // On a thread of its own, so that a command that waits shows as a failure.
  auto meanwhile = std::async(std::launch::async, [&] {
    std::vector<std::string> seen;
    // A server whose handshake is still open is listed as not running, and taking the snapshot
    // does not wait for it.
    seen.push_back(row(snapshot(), "slow").running ? "slow running" : "slow not running");
    const auto started = start("quick");
    seen.push_back(started.ok() ? "quick started" : started.error());
    seen.push_back(call_text("quick", "echo", records::json::Value{{"text", "hi"}}));
    seen.push_back(row(mcp_stop_server(app_, runtime_, settings_, "quick"), "quick").running ? "quick running"
                                                                                             : "quick stopped");
    return seen;
  });
  const bool answered = meanwhile.wait_for(60s) == std::future_status::ready;
  // The release comes before the checks. Futures from std::async wait for their task when
  // destroyed, so the slow start has to be let go even when the other commands did not answer in
  // time.
  std::ofstream(released).put('\n');
  EXPECT_TRUE(answered);
  EXPECT_EQ(meanwhile.get(),
            (std::vector<std::string>{"slow not running", "quick started", R"({"text":"hi"})", "quick stopped"}));

  EXPECT_TRUE(row(autostart.get(), "slow").running);
  const auto second = again.get();
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_TRUE(row(second.value(), "slow").running);
  // The first and the last "pid " in the record must be the same one: both callers got their
  // success from a single process.
  std::ifstream wire(record_file("slow"));
  const std::string recorded((std::istreambuf_iterator<char>(wire)), std::istreambuf_iterator<char>());
  EXPECT_EQ(recorded.find("pid "), recorded.rfind("pid ")) << "a second process was started";
}

TEST_F(McpServerCommands, AStopThatWaitsForACallHoldsUpNoOtherCommand) {
  const auto released = home_.home() / "answer-call";
  for (bool remove : {false, true}) {
    // Each round uses ids of its own. The log is shared and keeps its text, so a reused id would
    // find the "sleeping" line of the round before and not wait at all.
    const std::string busy = remove ? "busy-removed" : "busy-stopped";
    const std::string other = busy + "-other";
    SCOPED_TRACE(busy);
    add_fake(busy);
    add_fake(other);
    ASSERT_TRUE(start(busy).ok());
    // Taken while the server runs, to be checked once the stop or remove has returned.
    const pid_t busy_pid = fake_pid(busy);
    auto call = std::async(std::launch::async,
                           [&] { return call_text(busy, "sleep", records::json::Value{{"until", released.string()}}); });
    ASSERT_TRUE(testing::LogCapture::instance().wait_for("[mcp:" + busy + "] sleeping"));
    auto ending = std::async(std::launch::async, [&]() -> std::string {
      if (!remove) return row(mcp_stop_server(app_, runtime_, settings_, busy), busy).running ? "running" : "stopped";
      const auto removed = mcp_remove_server(app_, runtime_, settings_, busy);
      return removed.ok() ? "removed" : removed.error();
    });
    // The stop waits for the call; everything else answers meanwhile.
    auto meanwhile = std::async(std::launch::async, [&] {
      std::vector<std::string> seen;
      seen.push_back(std::to_string(snapshot().servers.size()) + " listed");
      const auto started = start(other);
      seen.push_back(started.ok() ? "other started" : started.error());
      seen.push_back(row(mcp_stop_server(app_, runtime_, settings_, other), other).running ? "other running"
                                                                                           : "other stopped");
      return seen;
    });
    const bool answered = meanwhile.wait_for(60s) == std::future_status::ready;
    // Polls without waiting, and does so before the release. Afterwards the stop could finish at
    // once and this would no longer say whether it had waited.
    const bool stop_waited = ending.wait_for(0s) != std::future_status::ready;
    std::ofstream(released).put('\n');
    EXPECT_TRUE(answered);
    EXPECT_TRUE(stop_waited);
    const auto seen = meanwhile.get();
    // The first item, the number of rows, is skipped because it varies: two in the first round,
    // then four in the second, or three if the remove has already dropped its entry.
    EXPECT_EQ(std::vector<std::string>(seen.begin() + 1, seen.end()),
              (std::vector<std::string>{"other started", "other stopped"}));
    // The call gets its real answer: a stop lets a running call finish instead of cutting it off,
    // unlike the end of the program.
    EXPECT_EQ(call.get(), "slept until released");
    EXPECT_EQ(ending.get(), remove ? "removed" : "stopped");
    EXPECT_TRUE(gone(busy_pid));
    // If the file stayed, the sleeping call of the second round would be released at once and
    // there would be nothing to wait for.
    std::filesystem::remove(released);
  }
}

TEST_F(McpServerCommands, AStopOrRemoveCancelsAStartUnderWay) {
  // With an hour to wait, the timeout cannot be what ends the silent start; only the cancellation
  // can.
  settings_.initialize_timeout = 1h;
  struct Case {
    std::string id;
    bool through_autostart;
    bool remove;
  };
  for (const Case& c : {Case{"stopped-autostart", true, false}, Case{"stopped-start", false, false},
                        Case{"removed-start", false, true}}) {
    auto entry = fake_with_child(c.id, {"--init", "silent"});
    entry.auto_start = true;
    add(entry);
    auto start = std::async(std::launch::async, [&]() -> std::string {
      // Autostart returns no error of its own, so the result is read from the row. An empty string
      // means that no failure was recorded for the server.
      if (c.through_autostart) return row(mcp_autostart(app_, runtime_, settings_), c.id).last_error.value_or("");
      // The qualifier is needed: inside this lambda plain start names the future being declared.
      auto started = this->start(c.id);
      return started.ok() ? "started" : started.error();
    });
    ASSERT_TRUE(testing::LogCapture::instance().wait_for("[mcp:" + c.id + "] silent on initialize")) << c.id;
    auto ending = std::async(std::launch::async, [&]() -> std::string {
      if (!c.remove) return row(mcp_stop_server(app_, runtime_, settings_, c.id), c.id).running ? "running" : "stopped";
      const auto removed = mcp_remove_server(app_, runtime_, settings_, c.id);
      return removed.ok() ? "removed" : removed.error();
    });
    // Only the program's end could free a stop that waited for the start.
    if (ending.wait_for(60s) != std::future_status::ready) end_mcp_servers(runtime_);
    EXPECT_EQ(ending.get(), c.remove ? "removed" : "stopped") << c.id;
    // The start ends with its process and records nothing; through autostart it is no failure.
    EXPECT_EQ(start.get(), c.through_autostart ? "" : stopped) << c.id;
    EXPECT_TRUE(group_gone(c.id)) << c.id;
    EXPECT_FALSE(runtime_->with([&](McpRuntime& r) {
      return r.processes.contains(c.id) || r.tools.contains(c.id) || r.server_info.contains(c.id) ||
             r.last_errors.contains(c.id) || r.starting.contains(c.id);
    })) << c.id;
    // After a stop the registry entry alone is left, the other maps having been checked above;
    // after a remove nothing is.
    EXPECT_EQ(in_any_map(c.id), !c.remove) << c.id;
    // The entry is marked for autostart, so it is taken out before the next round.
    runtime_->with([&](McpRuntime& r) { r.registry.erase(c.id); });
  }
}

TEST_F(McpServerCommands, TheProgramsEndCutsShortAStartThatWaitsOnItsServer) {
  // Only the end can cut these waits short.
  settings_.initialize_timeout = 1h;
  settings_.tools_list_timeout = 1h;
  struct Case {
    std::string id;
    std::vector<std::string> flags;
    std::string waiting;
    bool through_autostart;
  };
  const std::vector<Case> cases = {
      {"initializing", {"--init", "silent"}, "silent on initialize", false},
      {"listing", {"--tools-list", "silent"}, "silent on tools/list", false},
      {"autostarting", {"--init", "silent"}, "silent on initialize", true},
  };
  for (const auto& c : cases) {
    // A runtime that has been ended refuses every further start, as the end of this loop checks,
    // so each case needs a new one.
    runtime_ = new_shared_mcp_runtime();
    auto entry = fake_with_child(c.id, c.flags);
    entry.auto_start = true;
    add(entry);
    auto later = fake("after-" + c.id);
    add(later);
    auto start = std::async(std::launch::async, [&]() -> std::string {
      if (c.through_autostart) return row(mcp_autostart(app_, runtime_, settings_), c.id).last_error.value_or("");
      auto started = this->start(c.id);
      return started.ok() ? "started" : started.error();
    });
    // EXPECT rather than ASSERT, so that a missing log line still goes on to end the servers.
    // Returning here would leave the start's future waiting for up to an hour.
    EXPECT_TRUE(testing::LogCapture::instance().wait_for("[mcp:" + c.id + "] " + c.waiting)) << c.id;
    end_mcp_servers(runtime_);
    // Through autostart the failure is not kept either.
    EXPECT_EQ(start.get(), c.through_autostart ? "" : cancelled) << c.id;
    EXPECT_TRUE(group_gone(c.id)) << c.id;
    EXPECT_FALSE(runtime_->with([&](McpRuntime& r) {
      return r.processes.contains(c.id) || r.tools.contains(c.id) || r.server_info.contains(c.id) ||
             r.last_errors.contains(c.id);
    })) << c.id;
    // Nothing starts any more.
    const auto again = this->start(later.id);
    EXPECT_EQ(again.ok() ? "started" : again.error(), cancelled) << c.id;
    // A fake that runs leaves a record file, so its absence shows that the process was never
    // spawned, beyond the error that was returned.
    EXPECT_FALSE(std::filesystem::exists(record_file(later.id))) << c.id;
  }
}

TEST_F(McpServerCommands, TheProgramsEndEndsARunningServerInTheMiddleOfACall) {
  settings_.call_timeout = 1h;
  add(fake_with_child("busy"));
  ASSERT_TRUE(start("busy").ok());
  // 3600000 ms is one hour, the same as the call timeout, so neither the answer nor the timeout
  // can come before the end of the servers.
  auto call = std::async(std::launch::async, [&] { return call_text("busy", "sleep", records::json::Value{{"ms", 3600000}}); });
  EXPECT_TRUE(testing::LogCapture::instance().wait_for("[mcp:busy] sleeping"));
  end_mcp_servers(runtime_);
  // The call is not told of a cancellation. It sees its server's output close, the same error as
  // when a server exits by itself.
  EXPECT_EQ(call.get(), "error: MCP server closed its output stream");
  EXPECT_TRUE(group_gone("busy"));

  // An autostart after the end starts nothing and marks nothing failed.
  auto marked = fake("marked");
  marked.auto_start = true;
  add(marked);
  const auto s = mcp_autostart(app_, runtime_, settings_);
  EXPECT_FALSE(row(s, "marked").running);
  EXPECT_FALSE(row(s, "marked").last_error);
  EXPECT_FALSE(std::filesystem::exists(record_file("marked")));
  EXPECT_FALSE(row(s, "busy").running);
}

}  // namespace
}  // namespace didazur::mcp
