// The program's command table against the page's commands written out, and
// the page's own sources against the table: every name it invokes is routed
// and every event it listens to is one the program sends.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>

#include "fakes/fake_credential_store.hpp"
#include "page_commands.hpp"
#include "program/startup.hpp"
#include "recording_app/recording_app.hpp"

namespace didazur::program {
namespace {

namespace fs = std::filesystem;
using didazur::testing::page_commands;

// Gives the enum a readable form, so a failed comparison prints "sync" against "task" instead of
// raw values. A value outside the three cases falls through to "?".
const char* mode_name(app::CommandMode mode) {
  switch (mode) {
    case app::CommandMode::sync: return "sync";
    case app::CommandMode::task: return "task";
    case app::CommandMode::blocking: return "blocking";
  }
  return "?";
}

// Builds a real Application with an empty environment, a fake credential store and one worker
// thread, then reads the table back from its dispatcher. The pairs are copied into a new map, so
// the result stays valid after application and app are destroyed on return.
std::map<std::string, app::CommandMode> routed_commands() {
  testing::FakeCredentialStore credentials;
  testing::RecordingApp app;
  Application application(StartupInputs{.env = [](const char*) { return std::optional<std::string>(); },
                                        .credentials = credentials,
                                        .runtime = {.worker_threads = 1}});
  const auto modes = application.start_dispatcher(app).commands().modes();
  return {modes.begin(), modes.end()};
}

// Checks both directions: the first loop finds listed commands that are missing or run in another
// mode, the second finds routed names that the list lacks.
TEST(CommandTable, RoutesEveryPageCommandInItsModeAndNothingElse) {
  const auto routed = routed_commands();
  std::set<std::string> listed;
  for (const auto& row : page_commands()) {
    listed.insert(row.name);
    auto it = routed.find(row.name);
    if (it == routed.end()) {
      ADD_FAILURE() << row.name << " is not routed";
      // The failure above does not end the test, so this skips the end iterator, which must not be
      // dereferenced, and lets the remaining rows be checked.
      continue;
    }
    EXPECT_STREQ(mode_name(it->second), mode_name(row.mode)) << row.name;
  }
  for (const auto& [name, mode] : routed) {
    EXPECT_TRUE(listed.contains(name)) << name << " is routed but is no page command";
  }
}

// The string literals of the page's sources that match pattern.
std::set<std::string> page_literals(const std::regex& pattern) {
  std::set<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(DIDAZUR_PAGE_SOURCE_DIR)) {
    const auto extension = entry.path().extension();
    if (extension != ".ts" && extension != ".tsx") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    // The text needs a name of its own because the regex iterator below keeps pointers into it
    // while it walks the matches.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Group 1 is the literal without its quotes, so each pattern passed in must have a capture
    // group around the wanted text.
    for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it) found.insert((*it)[1]);
  }
  return found;
}

TEST(CommandTable, EveryNameThePageInvokesIsRouted) {
  // Snake-case words of the page that are values of records, not commands.
  const std::set<std::string> record_values = {
      "brelna_starter", "feature_missing", "import_existing", "launch_ready",     "local_existing",
      "needs_permission", "needs_setup",   "new_project",     "restart_required", "setup_failed",
  };
  const auto routed = routed_commands();
  // At least one underscore is required: 'auth_status' matches, while 'settings' and 'apiBaseUrl'
  // do not. A new snake-case literal in the page that is no command therefore has to join
  // record_values.
  const auto names = page_literals(std::regex(R"(["'`]([a-z][a-z0-9]*(?:_[a-z0-9]+)+)["'`])"));
  std::size_t invoked = 0;
  for (const auto& name : names) {
    if (record_values.contains(name)) continue;
    ++invoked;
    EXPECT_TRUE(routed.contains(name))
        << "the page invokes " << name << ", which is not routed";
  }
  // Without this, a wrong folder or a pattern that matches nothing would let the loop pass with
  // nothing checked.
  EXPECT_GT(invoked, 0u) << "no command name found under " << DIDAZUR_PAGE_SOURCE_DIR;
}

TEST(CommandTable, ThePageListensOnlyToEventsTheProgramSends) {
  const auto& sent = didazur::testing::page_events();
  const auto heard = page_literals(std::regex(R"(["'`](brelna://[a-z-]+)["'`])"));
  EXPECT_FALSE(heard.empty());
  for (const auto& event : heard) {
    EXPECT_NE(std::find(sent.begin(), sent.end(), event), sent.end()) << event;
  }
}

}  // namespace
}  // namespace didazur::program
