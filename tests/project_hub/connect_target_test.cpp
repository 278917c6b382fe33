// open_connect_target with a stub opener that records its arguments and
// ends as told: what it is handed, and how its end becomes the reply.

#include "project_hub/connect_target.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "hub_test_support.hpp"

namespace didazur::project_hub {
namespace {

using testing::HubHome;
using testing::read_file;
using testing::write_file;

// Each test gets its own home directory with a stub opener in it, so no real opener starts. A test
// builds its settings with with_stub, passes them to open_connect_target and then reads back
// through handed() what the stub received.
class ConnectTargetTest : public ::testing::Test {
 protected:
  // The stub writes each argument on a line, then runs `ending`.
  ProjectHubSettings with_stub(const std::string& ending) {
    const fs::path stub = home.home() / "bin" / "gio";
    // The quoted "$@" keeps an argument with spaces on one line. The ending comes last, so its
    // exit status is that of the whole script.
    write_file(stub, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + recorded().string() + "'\n" + ending + "\n");
    ::chmod(stub.c_str(), 0755);
    // Removes what an earlier case left behind. Without this, a target refused before the opener
    // starts would appear to have been handed over.
    fs::remove(recorded());
    auto settings = home.settings();
    settings.opener_program = stub.string();
    // Short enough to keep the test with the slow opener quick.
    settings.opener_wait_cap = std::chrono::milliseconds(300);
    return settings;
  }

  fs::path recorded() const { return home.home() / "args"; }

  // An empty list means the stub wrote nothing, as when it was never started. An argument that
  // itself held a newline would come back as two entries.
  std::vector<std::string> handed() const {
    std::vector<std::string> lines;
    if (!fs::exists(recorded())) return lines;
    const std::string text = read_file(recorded());
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(text.substr(start, end - start));
    }
    return lines;
  }

  HubHome home;
};

TEST_F(ConnectTargetTest, AddressesAndExistingPathsReachTheOpenerAsOneArgument) {
  const fs::path folder = home.home() / "My Project";
  fs::create_directories(folder);
  const fs::path dashed = home.home() / "-rf";
  fs::create_directories(dashed);
  struct Case {
    std::string target;
    std::vector<std::string> handed;
  };
  // The characters & and | arrive unchanged, so the address is not interpreted by a shell on its
  // way. Blanks around it are trimmed, and "open" is passed as an argument of its own before the
  // target.
  const std::vector<Case> cases = {
      {"  https://example.test/play?a=1&b=2|c  ", {"open", "https://example.test/play?a=1&b=2|c"}},
      {"http://127.0.0.1:39151/", {"open", "http://127.0.0.1:39151/"}},
      {folder.string(), {"open", folder.string()}},
      // A relative name starting with "-" goes absolute, never as an option.
      {"-rf", {"open", dashed.string()}},
  };
  const fs::path before = fs::current_path();
  // The relative name "-rf" is found only from inside the home directory. The working directory
  // belongs to the whole process, so it must be put back afterwards. The checks in the loop are
  // non-fatal, so a mismatch does not skip that step.
  fs::current_path(home.home());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto opened = open_connect_target(c.target, with_stub("exit 0"));
    EXPECT_TRUE(opened.ok()) << opened.error();
    EXPECT_EQ(handed(), c.handed);
  }
  fs::current_path(before);
}

TEST_F(ConnectTargetTest, RefusedTargetsAndFailedOpensGiveTheirTexts) {
  struct Case {
    std::string target;
    std::string ending;
    std::string error;
  };
  const std::string folder = home.home().string();
  const std::vector<Case> cases = {
      {" \t ", "exit 0", "Nothing to open"},
      {"HTTPS://example.test", "exit 0", "Path does not exist: HTTPS://example.test"},
      {" /no/such/place ", "exit 0", "Path does not exist: /no/such/place"},
      {folder, "exit 1", "Open command failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto opened = open_connect_target(c.target, with_stub(c.ending));
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error(), c.error);
    // In this table "exit 0" marks the targets refused before the opener starts. The "exit 1" case
    // does run the stub, so its arguments are on record.
    if (c.ending == "exit 0") {
      EXPECT_TRUE(handed().empty());
    }
  }

  auto settings = with_stub("exit 0");
  // The folder exists and passes the path check, so the error can come only from starting the
  // program.
  settings.opener_program = (home.home() / "bin" / "no-such-opener").string();
  auto missing = open_connect_target(folder, settings);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Failed to open target: No such file or directory");
}

TEST_F(ConnectTargetTest, AnOpenerStillRunningAtTheCapCountsAsOpened) {
  const auto started = std::chrono::steady_clock::now();
  auto opened = open_connect_target("https://example.test", with_stub("sleep 3"));
  EXPECT_TRUE(opened.ok()) << opened.error();
  // The stub sleeps 3 seconds and the cap is 300 ms. A limit of 2 seconds lies between them: it
  // leaves room for a slow machine, yet fails if the call waits for the opener to finish.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

}  // namespace
}  // namespace didazur::project_hub
