// mcp_autostart, mcp_stop_server and mcp_remove_server over started fakes:
// which servers start, what each map keeps and that ended servers are gone.

#include <string>

#include "fake_server_fixture.hpp"

namespace didazur::mcp {
namespace {

using testing::FakeServers;

class McpServerCommands : public FakeServers {
 protected:
  bool in_any_map(const std::string& id) {
    return runtime_->with([&](McpRuntime& r) {
      return r.registry.contains(id) || r.processes.contains(id) || r.tools.contains(id) ||
             r.started_at.contains(id) || r.last_errors.contains(id) || r.server_info.contains(id);
    });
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
  rooted.env = {{"ROOT", "${WORKSPACE_ROOT}"}};
  auto off = marked("off");
  off.enabled = false;
  add(broken);
  add(rooted);
  add(off);
  add(marked("ok"));
  add(marked("refuses", {"--init", "error"}));
  add(fake("manual"));

  auto s = mcp_autostart(app_, runtime_, settings_);
  EXPECT_TRUE(row(s, "ok").running);
  EXPECT_EQ(row(s, "broken").last_error, "Failed to spawn MCP server 'broken': No such file or directory");
  EXPECT_EQ(row(s, "rooted").last_error, "Attach a workspace folder before starting Fake rooted");
  EXPECT_EQ(row(s, "refuses").last_error, R"(MCP error: {"code":-32000,"message":"no"})");
  for (const char* id : {"off", "manual"}) {
    EXPECT_FALSE(row(s, id).running) << id;
    EXPECT_FALSE(row(s, id).last_error) << id;
  }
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
  EXPECT_TRUE(row(s, "a").tools.empty());
  EXPECT_FALSE(row(s, "a").started_at_epoch_sec);
  EXPECT_EQ(row(s, "a").server_info.value("name", ""), "fake");
  s = mcp_stop_server(app_, runtime_, settings_, "b");
  EXPECT_TRUE(row(s, "b").last_error);
  s = mcp_stop_server(app_, runtime_, settings_, "never");
  EXPECT_EQ(s.servers.size(), 3u);
  EXPECT_EQ(events(), 5u);  // two starts, three stops

  // Remove ends a running server and forgets the id everywhere.
  const pid_t d = fake_pid("d");
  auto removed = mcp_remove_server(app_, runtime_, settings_, "d");
  ASSERT_TRUE(removed.ok()) << removed.error();
  EXPECT_TRUE(gone(d));
  EXPECT_FALSE(in_any_map("d"));
  ASSERT_TRUE(mcp_remove_server(app_, runtime_, settings_, "b").ok());
  EXPECT_FALSE(in_any_map("b"));
  EXPECT_EQ(home_.read_registry().find("\"d\""), std::string::npos);
}

}  // namespace
}  // namespace didazur::mcp
