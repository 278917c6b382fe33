// The agent status's texts and checks, the installer's own texts, and the
// package stage's check in the real sandbox.

#include <gtest/gtest.h>

#include <cstdlib>

#include "recording_app/recording_app.hpp"
#include "runtime_support.hpp"
#include "workspace/agent_install.hpp"
#include "workspace/agent_status.hpp"
#include "workspace/wsl_runner.hpp"
#include "workspace_fixture.hpp"

namespace didazur::workspace {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::RuntimeGuard;
using testing::WorkspaceHome;

// The path is appended to the trimmed base without a look at what the base already holds, so one
// ending in /api/v1 gets that part twice. An empty base still yields the bare path; only a missing
// base yields no URL.
TEST(AgentTexts, RuntimeBaseUrlTrimsTheBaseAndItsTrailingSlashes) {
  struct Case {
    std::optional<std::string> base;
    std::optional<std::string> url;
  } cases[] = {
      {"  https://api.example.com//  ", "https://api.example.com/api/v1/connect/hermes/openai/v1"},
      {"https://api.example.com/api/v1", "https://api.example.com/api/v1/api/v1/connect/hermes/openai/v1"},
      {"", "/api/v1/connect/hermes/openai/v1"},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(agent_runtime_base_url(c.base), c.url) << c.base.value_or("(none)");
}

// Minutes are written without padding and seconds with a leading zero: 65s is one minute and five
// seconds, shown as "1m 05s".
TEST(AgentTexts, ProgressLineWritesTwoDigitSeconds) {
  struct Case {
    std::chrono::seconds elapsed;
    const char* shown;
  } cases[] = {{30s, "0m 30s"}, {65s, "1m 05s"}, {600s, "10m 00s"}};
  for (const auto& c : cases) {
    EXPECT_EQ(progress_line(c.elapsed), std::string("[install] still running (") + c.shown +
                                            ") — downloading & building Python deps, this can take several minutes "
                                            "on first run.");
  }
}

// Only lines starting with [err] count, and the newest three are taken before blank ones are
// dropped. In the first case these are the blank line, "second" and "third", so the message shows
// two texts and "first" is already too old. The texts appear oldest first, trimmed and without
// their prefix, even a doubled one.
TEST(AgentTexts, FailureMessageTakesTheThreeNewestErrorLines) {
  struct Case {
    std::vector<std::string> log;
    std::string message;
  } cases[] = {
      {{"[err] first", "[err] ", "[err] second", "[apt-err] not counted", "[err] third", "[install] failed"},
       "failed (exit code 2) — second — third"},
      {{"[err][err]  doubled  ", "plain"}, "failed (exit code 2) — doubled"},
      {{"[apt-err] package stage", "[install] nothing"}, "failed (exit code 2)"},
  };
  for (const auto& c : cases) {
    // The guard is made inside the loop so that one case's log lines cannot turn up in the next
    // case's message.
    RuntimeGuard guard;
    guard.runtime->state.with([&](WorkspaceRuntime& state) {
      for (const auto& line : c.log) state.install_log.append(line);
    });
    EXPECT_EQ(install_failure_message(guard.runtime, "failed (exit code 2)"), c.message);
  }
}

class AgentStatusTest : public ::testing::Test {
 protected:
  // Programs such as bwrap are looked up through the PATH of this test environment, so the real
  // one is copied in.
  AgentStatusTest() { home_.set_env("PATH", std::getenv("PATH")); }
  // A check that runs out of time counts as not installed, so a generous limit keeps a slow
  // machine from turning an expected true into false.
  WorkspaceOptions options() const {
    auto options = home_.options();
    options.agent.installed_check_timeout = 20s;
    return options;
  }
  // The host's path of the file that the sandbox sees below ~/.hermes/hermes-agent, because
  // agent-sandbox/home serves as the sandbox's home folder.
  fs::path venv_python() const {
    return home_.config() / "agent-sandbox" / "home" / ".hermes" / "hermes-agent" / "venv" / "bin" / "python";
  }
  WorkspaceHome home_;
  RuntimeGuard guard_;
};

// The sandbox itself works in all three cases, so wsl_available stays true while runtime_installed
// follows the file's execute right. A file that is present but only readable counts as not
// installed.
TEST_F(AgentStatusTest, InstalledMeansAnExecutableVenvPythonInTheSandboxHome) {
  struct Case {
    std::optional<fs::perms> python;  // none: no file
    bool installed;
  } cases[] = {{std::nullopt, false}, {fs::perms::owner_read, false}, {fs::perms::owner_all, true}};
  for (const auto& c : cases) {
    // Removing the last case's file first gives the case without one a clean start. Removing a
    // file that does not exist is no error here.
    fs::remove(venv_python());
    if (c.python) {
      home_.file(venv_python(), "#!/bin/sh\n");
      fs::permissions(venv_python(), *c.python);
    }
    const auto status = workspace_agent_status(options(), guard_.runtime, std::nullopt);
    EXPECT_TRUE(status.wsl_available);
    EXPECT_EQ(status.runtime_installed, c.installed);
    EXPECT_EQ(status.notes, c.installed ? std::vector<std::string>{}
                                        : std::vector<std::string>{std::string(agent_notes::not_installed)});
    EXPECT_EQ(status.install_path, "~/.hermes/hermes-agent");
    EXPECT_EQ(status.state_db_path, "~/.hermes/state.db");
    EXPECT_EQ(status.model, "brelna-agent");
  }
}

TEST_F(AgentStatusTest, AHangingInstalledCheckIsCutShortAndCountsAsNotInstalled) {
  // A bwrap stand-in: the trial runs for real, every other run hangs.
  const fs::path bin = home_.folder(home_.home() / "bin");
  // The pattern matches a command line ending in " -lc true" and hands it to the real bwrap, whose
  // path is written into the script so that the stub does not find itself. Both branches use exec,
  // so the process that gets killed is the sleep itself and not a shell waiting for it.
  const fs::path stub = home_.file(bin / "bwrap", "#!/bin/sh\ncase \"$*\" in *' -lc true') exec " +
                                                      platform::find_program("bwrap")->string() +
                                                      " \"$@\";; esac\nexec sleep 600\n");
  fs::permissions(stub, fs::perms::owner_all);
  // The stub's folder goes in front, so a lookup finds it before the real bwrap.
  home_.set_env("PATH", bin.string() + ":" + std::getenv("PATH"));
  // With an executable python in place, the time limit is the one reason left for the answer "not
  // installed".
  home_.file(venv_python(), "#!/bin/sh\n");
  fs::permissions(venv_python(), fs::perms::owner_all);
  auto short_check = options();
  short_check.agent.installed_check_timeout = 300ms;
  const auto started = std::chrono::steady_clock::now();
  const auto status = workspace_agent_status(short_check, guard_.runtime, std::nullopt);
  // Ten seconds lies well above the 300ms limit and far below the stub's 600s sleep, so passing
  // shows that the check was ended early.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_TRUE(status.wsl_available);
  EXPECT_FALSE(status.runtime_installed);
  EXPECT_EQ(status.notes, std::vector<std::string>{std::string(agent_notes::not_installed)});
}

// Which tools the machine has is not fixed, so the expected exit code is worked out from the
// script's own output.
TEST_F(AgentStatusTest, PackageCheckNamesEachToolAndFailsWhenOneIsMissing) {
  home_.attach_root();
  auto run = platform::run_to_end(
      sandbox_bash_command(agent_sandbox_layout(home_.env()).value(), package_check_script()), {.timeout = 20s});
  // A missing tool shows in the exit code checked below, not here: a run that ends with code 1 is
  // still ok().
  ASSERT_TRUE(run.ok());
  const std::string out = run.value().stdout_bytes;
  bool any_missing = false;
  for (const char* tool : {"rg", "ffmpeg", "curl", "git", "python3 with venv"}) {
    const bool found = out.find(std::string(tool) + ": found\n") != std::string::npos;
    const bool missing = out.find(std::string(tool) + ": missing; install the Debian package") != std::string::npos;
    // Two unequal flags mean that exactly one of the two lines was printed for the tool.
    EXPECT_NE(found, missing) << tool << " in " << out;
    any_missing = any_missing || missing;
  }
  EXPECT_EQ(run.value().status.code, any_missing ? 1 : 0) << out;
  // The package is named ripgrep while the command is rg, so the hint has to carry the package's
  // name.
  if (out.find("rg: missing") != std::string::npos) {
    EXPECT_NE(out.find("apt-get install ripgrep"), std::string::npos);
  }
}

}  // namespace
}  // namespace didazur::workspace
