// mcp_snapshot, mcp_save_server and mcp_remove_server as the page calls them:
// replies, the registry file and the change event.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/clock.hpp"
#include "mcp/builtin_catalog.hpp"
#include "mcp/mcp_commands.hpp"
#include "mcp_test_support.hpp"
#include "recording_app/recording_app.hpp"
#include "records/json/reader.hpp"

namespace didazur::mcp {
namespace {

namespace fs = std::filesystem;
using records::McpServerConfig;

// Calls the three commands in process against a temporary home and a recording app. The runtime_
// member holds the registry in memory from one call to the next, while settings() points the
// commands at the home where the registry file is written. A fresh runtime over the same settings
// stands for the next run of the program, which shows what the file alone preserves. The number of
// recorded events tells whether a command announced a change.
class McpCommands : public ::testing::Test {
 protected:
  McpSettings settings() const { return {.env = home_.env()}; }

  records::McpSnapshot snapshot() { return mcp_snapshot(runtime_, settings()); }
  records::Result<records::McpSnapshot> save(McpServerConfig config) {
    return mcp_save_server(app_, runtime_, settings(), std::move(config));
  }
  records::Result<records::McpSnapshot> remove(const std::string& id) {
    return mcp_remove_server(app_, runtime_, settings(), id);
  }
  // Points into the snapshot passed in, so that snapshot must outlive the result; nullptr means no
  // server has the id.
  const records::McpServerSnapshot* row(const records::McpSnapshot& s, std::string_view id) {
    for (const auto& r : s.servers) {
      if (r.id == id) return &r;
    }
    return nullptr;
  }
  std::size_t events() const { return app_.events().size(); }

  testing::TestHome home_;
  SharedMcpRuntime runtime_ = new_shared_mcp_runtime();
  didazur::testing::RecordingApp app_;
};

TEST_F(McpCommands, SnapshotReadsTheRegistryAndAnnouncesNothing) {
  const auto s = snapshot();
  EXPECT_EQ(s.servers.size(), 12u);
  EXPECT_EQ(s.registry_path, home_.registry_file().string());
  EXPECT_FALSE(fs::exists(home_.registry_file()));
  EXPECT_EQ(events(), 0u);

  // Without a configuration folder the snapshot still answers.
  const auto homeless = mcp_snapshot(new_shared_mcp_runtime(), {.env = testing::env_of({})});
  EXPECT_EQ(homeless.registry_path, "");
  EXPECT_EQ(homeless.servers.size(), 12u);
}

TEST_F(McpCommands, SaveRefusesABlankIdBeforeAnythingElse) {
  // The last id is a tab, an ideographic space and a newline, so the blank check has to know
  // Unicode white space as well as ASCII.
  for (const char* id : {"", "   ", "\t\u3000\n"}) {
    const auto saved = save(testing::server_entry(id, "X", "c"));
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), "Server id is required");
  }
  // Not even the folder exists, so the refusal came before any work on disk.
  EXPECT_FALSE(fs::exists(home_.config_dir()));
  EXPECT_EQ(events(), 0u);
}

TEST_F(McpCommands, SaveStoresTheEntryAsGivenAndAnnouncesIt) {
  // Taken before the save, so the event's time in whole seconds can be equal or later but not
  // earlier.
  const auto before = app::now_epoch_sec();
  auto saved = save(testing::server_entry(" a ", "", ""));
  ASSERT_TRUE(saved.ok()) << saved.error();
  ASSERT_NE(row(saved.value(), " a "), nullptr);
  ASSERT_EQ(events(), 1u);
  EXPECT_EQ(app_.events()[0].name, "brelna://mcp-updated");
  const auto payload = records::parse_json_value(app_.events()[0].payload, records::TextForm::Text);
  ASSERT_TRUE(payload.ok());
  EXPECT_GE(payload.value().at("updatedAtEpochSec").get<std::int64_t>(), before);
  EXPECT_EQ(payload.value().size(), 1u);

  // The page's values replace a built-in entry, builtIn included; the file has them.
  auto github = builtin_mcp_catalog()[1];
  github.category = "mine";
  github.built_in = false;
  github.env = {{"GITHUB_PERSONAL_ACCESS_TOKEN", "ghp_secret"}};
  saved = save(github);
  ASSERT_TRUE(saved.ok());
  // The cast narrows the row to its configuration part, leaving the status fields out of the
  // comparison.
  EXPECT_EQ(static_cast<const McpServerConfig&>(*row(saved.value(), "github")), github);
  EXPECT_NE(home_.read_registry().find("ghp_secret"), std::string::npos);
  // The file now holds a token, and its mode is 0600: nothing for group or others.
  EXPECT_EQ(fs::status(home_.registry_file()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // The next run lays the stored entry over the catalogue again.
  const auto next_run = mcp_snapshot(new_shared_mcp_runtime(), settings());
  const auto* restored = row(next_run, "github");
  ASSERT_NE(restored, nullptr);
  // For a built-in id the catalogue wins back category and built_in, so "mine" turns into
  // "developer" again, while the stored env survives.
  EXPECT_EQ(restored->category, "developer");
  EXPECT_TRUE(restored->built_in);
  EXPECT_EQ(restored->env, github.env);
  EXPECT_NE(row(next_run, " a "), nullptr);
}

TEST_F(McpCommands, AFailedSaveAnnouncesNothingAndKeepsTheChangeInMemory) {
  // A plain file takes the name of the folder that the registry path needs, so creating the folder
  // fails.
  home_.write(".brelna", "not a folder");
  const auto saved = save(testing::server_entry("mine", "Mine", "c"));
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), "Failed to create config dir: Not a directory");
  EXPECT_EQ(events(), 0u);
  const auto s = snapshot();
  // The runtime is changed before the file is written and is not rolled back when the write fails.
  EXPECT_NE(row(s, "mine"), nullptr);
  EXPECT_EQ(s.registry_path, "");
  EXPECT_EQ(remove("mine").error(), "Failed to create config dir: Not a directory");
  EXPECT_EQ(events(), 0u);
}

TEST_F(McpCommands, RemoveTakesTheIdOutOfEveryMap) {
  // Status is kept in separate maps by id. They are filled by hand here because no server is
  // started in this test.
  runtime_->with([](McpRuntime& r) {
    r.last_errors["github"] = "failed";
    r.server_info["github"] = {{"name", "gh"}};
    r.tools["github"] = {};
    r.started_at["github"] = 5;
  });
  auto removed = remove("github");
  ASSERT_TRUE(removed.ok()) << removed.error();
  EXPECT_EQ(row(removed.value(), "github"), nullptr);
  EXPECT_EQ(removed.value().catalog.size(), 12u);  // still offered for installation
  runtime_->with([](McpRuntime& r) {
    EXPECT_FALSE(r.last_errors.contains("github"));
    EXPECT_FALSE(r.server_info.contains("github"));
    EXPECT_FALSE(r.tools.contains("github"));
    EXPECT_FALSE(r.started_at.contains("github"));
  });
  // The quotes matter: they match the id as a whole JSON string and not a longer value that merely
  // contains it.
  EXPECT_EQ(home_.read_registry().find("\"github\""), std::string::npos);
  EXPECT_EQ(events(), 1u);
  // An unknown id changes nothing, and the registry is still saved.
  fs::remove(home_.registry_file());
  ASSERT_TRUE(remove("nobody").ok());
  EXPECT_TRUE(fs::exists(home_.registry_file()));
  EXPECT_EQ(events(), 2u);
}

TEST_F(McpCommands, RemovingEveryServerBringsTheCatalogueBack) {
  records::Result<records::McpSnapshot> last = snapshot();
  // Only the last of the twelve results is kept, and by then the registry is empty.
  for (const auto& entry : builtin_mcp_catalog()) last = remove(entry.id);
  ASSERT_TRUE(last.ok());
  EXPECT_TRUE(last.value().servers.empty());
  EXPECT_EQ(home_.read_registry(), "{\n  \"servers\": [],\n  \"version\": 1\n}");
  // The empty registry loads again on the next command.
  EXPECT_EQ(snapshot().servers.size(), 12u);
}

}  // namespace
}  // namespace didazur::mcp
