// The active project file and the context built from a manifest.

#include "project_hub/active_project.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hub_test_support.hpp"

namespace didazur::project_hub {
namespace {

using testing::HubHome;
using testing::json;
using testing::manifest_for;
using testing::read_file;
using testing::write_file;

// The user's launch URL wins over the deployed one even when it is empty. The runtime file counts
// as a whole or not at all: a port of 70000, a port given as text, a repeated key or broken JSON
// leaves kind, start and port all null, while an unknown key such as "x" does no harm.
TEST(ActiveProject, ThePreviewUrlAndTheRunSettings) {
  HubHome home;
  const fs::path folder = home.home() / "p";
  fs::create_directories(folder);
  struct Case {
    std::optional<std::string> launch_url;
    std::optional<std::string> deployed_url;
    std::optional<std::string> runtime_file;  // none: no file
    std::string expected;                     // previewUrl, runtimeKind, runtimeStart, runtimePort
  };
  const std::vector<Case> cases = {
      {"", "https://d", std::nullopt, R"(["",null,null,null])"},
      {std::nullopt, "https://d", R"({"runtime":"static-site"})", R"(["https://d","static-site",null,null])"},
      {std::nullopt, std::nullopt, R"({"runtime":"node","start":"npm run dev","port":5173,"x":1})",
       R"([null,"node","npm run dev",5173])"},
      {"https://u", "https://d", R"({"runtime":"node","port":70000})", R"(["https://u",null,null,null])"},
      {std::nullopt, std::nullopt, R"({"runtime":"node","port":"5173"})", R"([null,null,null,null])"},
      {std::nullopt, std::nullopt, "not json", R"([null,null,null,null])"},
      {std::nullopt, std::nullopt, R"({"runtime":"a","runtime":"b"})", R"([null,null,null,null])"},
  };
  for (const auto& c : cases) {
    // Removes the file of the case before; removing one that does not exist is no error.
    fs::remove(folder / "brelna.runtime.json");
    if (c.runtime_file) write_file(folder / "brelna.runtime.json", *c.runtime_file);
    auto m = manifest_for(folder, "p", "n");
    m.user_launch_url = c.launch_url;
    m.deployed_url = c.deployed_url;
    // Set in every case, so a preview that fell back to it would show up even where both URLs are
    // missing.
    m.public_path = "/never-the-preview";
    const auto context = build_active_project_context(m, home.settings());
    // Puts the four optional values into one array, where an unset value is null and so stays
    // distinct from an empty string.
    records::json::Value shown = records::json::Value::array();
    shown.push_back(context.preview_url ? records::json::Value(*context.preview_url) : nullptr);
    shown.push_back(context.runtime_kind ? records::json::Value(*context.runtime_kind) : nullptr);
    shown.push_back(context.runtime_start ? records::json::Value(*context.runtime_start) : nullptr);
    shown.push_back(context.runtime_port ? records::json::Value(*context.runtime_port) : nullptr);
    EXPECT_EQ(records::write_compact(shown), c.expected) << c.runtime_file.value_or("<no file>");
    EXPECT_EQ(context.activated_at_epoch_sec, 1700000000);
  }
}

TEST(ActiveProject, CopiesTheManifestsData) {
  HubHome home;
  auto m = manifest_for(home.home(), "p", "Name");
  m.build_id = "b";
  m.generation_tier = "game";
  m.engine = "godot";
  m.template_id = "t";
  m.connect_project_binding.emplace();
  m.connect_project_binding->status = "bound";
  m.connect_snapshots = {{"s", "L", "1", "manual", std::nullopt, "captured"}};
  m.capabilities = {{"id", "label", "summary"}};
  // Has to be set before settings() is called. A time before the epoch is stored as 0, as the
  // expected text shows.
  home.now = -20;
  const auto context = build_active_project_context(m, home.settings());
  // Pins the order of the keys and that unset fields are written as null instead of being left
  // out.
  EXPECT_EQ(json(context),
            R"({"projectId":"p","buildId":"b","name":"Name","generationTier":"game","engine":"godot",)"
            R"("deliveryMode":null,"connectMode":null,"projectSource":null,"templateId":"t","starterIntent":null,)"
            R"("localPath":")" +
                home.home().string() +
                R"(","publicPath":null,"previewUrl":null,"runtimeKind":null,"runtimeStart":null,"runtimePort":null,)"
                R"("activatedAtEpochSec":0,"connectProjectBinding":{"status":"bound","engine":null,)"
                R"("localRootPath":null,"connectMode":null,"projectSource":null,"lastUpdatedAt":null,)"
                R"("lastError":null},"connectIterationSession":null,"connectValidationSummary":null,)"
                R"("connectSnapshots":[{"id":"s","label":"L","createdAt":"1","trigger":"manual","engine":null,)"
                R"("status":"captured"}],"capabilities":[{"id":"id","label":"label","summary":"summary"}]})");
}

TEST(ActiveProject, WriteThenReadAndTheStaleFileIsDeleted) {
  HubHome home;
  const auto settings = home.settings();
  const fs::path file = home.config_dir() / "active-project.json";
  // A missing file is a successful read without a project, not an error.
  EXPECT_EQ(read_active_project(settings).value(), std::nullopt);

  const fs::path folder = home.home() / "project";
  // The folder has to exist, because a stored project is handed back only as long as its folder is
  // there.
  fs::create_directories(folder);
  const auto context = build_active_project_context(manifest_for(folder, "p", "n"), settings);
  // Writing therefore has to create the configuration folder itself.
  ASSERT_FALSE(fs::exists(home.config_dir()));
  ASSERT_TRUE(write_active_project(context, settings).ok());
  const std::string text = read_file(file);
  // rfind with position 0 can match only at the start, so this is a prefix check: two-space
  // indentation, with projectId first.
  EXPECT_EQ(text.rfind("{\n  \"projectId\": \"p\",\n", 0), 0u);
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(read_active_project(settings).value(), context);

  // Reading now has a side effect: it finds the project folder gone, reports no project and
  // deletes the file. The read after that takes the path of a missing file.
  fs::remove_all(folder);
  EXPECT_EQ(read_active_project(settings).value(), std::nullopt);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(read_active_project(settings).value(), std::nullopt);
}

// In contrast to a stale file, one that is too large or does not parse gives an error and is left
// untouched, so its content is not lost.
TEST(ActiveProject, AFileThatDoesNotReadIsAnErrorAndStays) {
  HubHome home;
  auto settings = home.settings();
  // The last case, with over 2000 characters, exceeds this. It lacks required fields too, but the
  // size is what gets reported.
  settings.project_file_limit = 1024;
  const fs::path file = home.config_dir() / "active-project.json";
  const std::string path = file.string();
  struct Case {
    std::string text;
    std::string error;
  };
  // The local path "/" always exists, so neither text can be taken for a stale project.
  const std::string no_time = R"({"projectId":"p","name":"n","localPath":"/","connectSnapshots":[],"capabilities":[]})";
  const std::string no_list = R"({"projectId":"p","name":"n","localPath":"/","activatedAtEpochSec":1,"capabilities":[]})";
  // A missing key is reported at the end of its object.
  const auto at_end = [](const std::string& text) { return " at line 1 column " + std::to_string(text.size()); };
  const std::vector<Case> cases = {
      {no_time, "Failed to parse " + path + ": missing field `activatedAtEpochSec`" + at_end(no_time)},
      {no_list, "Failed to parse " + path + ": missing field `connectSnapshots`" + at_end(no_list)},
      {"{\"projectId\":\"" + std::string(2000, 'p') + "\"}",
       "Failed to read " + path + ": the file is larger than 1024 bytes"},
  };
  for (const auto& c : cases) {
    write_file(file, c.text);
    auto read = read_active_project(settings);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error(), c.error);
    EXPECT_EQ(read_file(file), c.text);
  }
  // With no variables set the path cannot even be formed, which is an error of its own. settings()
  // is called again to pick up the change.
  home.env.clear();
  EXPECT_EQ(read_active_project(home.settings()).error(), "Unable to resolve the current user's home directory");
  // APPDATA alone is enough to form the path, with no home variable set.
  home.env["APPDATA"] = (home.home() / "appdata").string();
  EXPECT_EQ(active_project_path(home.settings()).value(), home.home() / "appdata" / "Brelna" / "Didazur" /
                                                              "active-project.json");
}

}  // namespace
}  // namespace didazur::project_hub
