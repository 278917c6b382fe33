// The agent sandbox with the real bwrap: what it shows of the machine, the
// decoding of its output, its time limit and output cap, the distribution
// and the path mapping.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "agent_support.hpp"
#include "workspace/wsl_runner.hpp"
#include "workspace_fixture.hpp"

namespace didazur::workspace {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::slurp;
using testing::WorkspaceHome;

// A temporary HOME with the host's PATH (so bwrap is found) and one
// attached folder.
class SandboxTest : public ::testing::Test {
 protected:
  SandboxTest() {
    home_.set_env("PATH", std::getenv("PATH"));
    home_.attach_root();
  }
  records::Result<std::string, std::string> run(std::string_view script, WslRunLimits limits = {.timeout = 20s}) {
    return run_wsl(home_.env(), script, limits);
  }
  WorkspaceHome home_;
};

TEST(WslOutput, DecodesLossyDropsNulsAndTrimsUnicodeSpace) {
  struct Case {
    std::string bytes;
    std::string text;
  } cases[] = {
      {std::string("U\0b\0u\0n\0t\0u\0\r\0\n\0", 16), "Ubuntu"},
      {"\xe2\x80\x83 yes\n\t", "yes"},
      {"a\xff" "b", "a\xef\xbf\xbd" "b"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_wsl_output(c.bytes), c.text) << c.bytes;
}

TEST_F(SandboxTest, ExitCodesGiveOutputErrorOrTheFixedText) {
  struct Case {
    const char* script;
    bool ok;
    std::string text;
  } cases[] = {
      {"printf 'yes\\n  '", true, "yes"},
      {"true", true, ""},
      {"echo out; exit 1", false, "Sandbox command failed"},
      {"echo out; echo '  broken  ' >&2; exit 2", false, "broken"},
  };
  for (const auto& c : cases) {
    auto result = run(c.script);
    ASSERT_EQ(result.ok(), c.ok) << c.script;
    EXPECT_EQ(c.ok ? result.value() : result.error(), c.text) << c.script;
  }
}

TEST_F(SandboxTest, SeesTheAttachedFoldersAPrivateHomeAndNothingElseOfTheUser) {
  home_.file(home_.home() / "secret.txt", "real home");
  const fs::path outside = home_.folder(home_.home() / "not-attached");
  const fs::path runtime = home_.config() / "runtime";
  fs::create_directories(runtime);
  std::ofstream(runtime / "bridge.py") << "print('bridge')\n";
  const std::string script =
      "set -e; cd '" + home_.root().string() + "'; echo made > made-inside.txt; "
      "test \"$HOME\" = '" + home_.home().string() + "'; "
      "echo mine > \"$HOME/agent.txt\"; "
      "test ! -e \"$HOME/secret.txt\"; test ! -e '" + outside.string() + "'; "
      "cat '" + (runtime / "bridge.py").string() + "' >/dev/null; "
      "! touch '" + (runtime / "x").string() + "' 2>/dev/null; "
      "test ! -e /tmp/.X11-unix; test ! -e /run/user; test -z \"${DISPLAY:-}${DBUS_SESSION_BUS_ADDRESS:-}\"; "
      "test \"$(stat -c %a \"$HOME\")\" = 700; "
      "env | cut -d= -f1 | sort | tr '\\n' ' '";
  ::setenv("DIDAZUR_LEAK_CHECK", "1", 1);
  home_.set_env("LANG", "C.UTF-8");
  auto result = run(script);
  ::unsetenv("DIDAZUR_LEAK_CHECK");
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(slurp(home_.root() / "made-inside.txt"), "made\n");
  EXPECT_EQ(slurp(home_.config() / "agent-sandbox" / "home" / "agent.txt"), "mine\n");
  EXPECT_FALSE(fs::exists(runtime / "x"));
  // Only the named variables go in: one of this process's stays out.
  const std::string names = " " + result.value();
  for (const char* name : {" HOME ", " USER ", " LOGNAME ", " PATH ", " LANG "}) {
    EXPECT_NE(names.find(name), std::string::npos) << name << " in" << names;
  }
  EXPECT_EQ(names.find(" DIDAZUR_LEAK_CHECK "), std::string::npos) << names;
}

TEST_F(SandboxTest, ATimeLimitEndsTheWholeTreeAndTooMuchOutputFails) {
  // A grandchild in a session of its own still ends with the sandbox.
  auto slow = run("setsid sleep 987.25 </dev/null >/dev/null 2>&1 & sleep 987.5", {.timeout = 700ms});
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.error(), "Sandbox command timed out after 700 ms");
  EXPECT_TRUE(testing::processes_gone({"sleep 987.25", "sleep 987.5"}));

  auto loud = run("head -c 5000 /dev/zero", {.timeout = 20s, .output_cap = 4096});
  ASSERT_FALSE(loud.ok());
  EXPECT_EQ(loud.error(), "Sandbox command wrote more than 4096 bytes");
}

TEST_F(SandboxTest, WithoutBwrapNothingRunsAndTheSandboxIsUnavailable) {
  home_.set_env("PATH", "/nonexistent");
  auto result = run("true");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(),
            "Failed to run bwrap: bwrap was not found on PATH (install the Debian package \"bubblewrap\")");
  EXPECT_FALSE(resolve_wsl_distro(home_.env(), {}).wsl_available);
}

TEST_F(SandboxTest, TheDistributionIsTheOsReleaseIdOnceTheTrialRuns) {
  struct Case {
    std::optional<std::string> file;
    std::string id;
  } cases[] = {
      {"NAME=\"Debian GNU/Linux\"\nID=debian\n", "debian"},
      {"ID=\"ubuntu\"\nID_LIKE=debian\n", "ubuntu"},
      {"NAME=Nothing\n", "linux"},
      {std::nullopt, "linux"},
  };
  for (const auto& c : cases) {
    const fs::path file = home_.home() / "os-release";
    fs::remove(file);
    if (c.file) std::ofstream(file) << *c.file;
    const auto info = resolve_wsl_distro(home_.env(), {.os_release = file});
    EXPECT_TRUE(info.wsl_available);
    EXPECT_EQ(info.distro, c.id);
    EXPECT_EQ(info.default_distro, c.id);
  }
}

TEST_F(SandboxTest, AFailingOrHangingTrialMeansUnavailable) {
  // bwrap stand-ins first on PATH: one that fails, one that never ends.
  for (const char* body : {"exit 1", "exec sleep 30"}) {
    const fs::path bin = home_.folder(home_.home() / "bin");
    const fs::path stub = home_.file(bin / "bwrap", std::string("#!/bin/sh\n") + body + "\n");
    fs::permissions(stub, fs::perms::owner_all);
    home_.set_env("PATH", bin.string() + ":" + std::getenv("PATH"));
    const auto started = std::chrono::steady_clock::now();
    const auto info = resolve_wsl_distro(home_.env(), {.trial_timeout = 300ms});
    EXPECT_FALSE(info.wsl_available) << body;
    EXPECT_FALSE(info.distro) << body;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << body;
  }
}

TEST_F(SandboxTest, PathsInsideAreTheCanonicalHostPaths) {
  const fs::path link = home_.home() / "link-to-game";
  fs::create_directory_symlink(home_.root(), link);
  home_.folder("src");
  EXPECT_EQ(to_wsl_path("debian", (link / "src").string()).value(), (home_.root() / "src").string());
  EXPECT_EQ(to_wsl_path("debian", "/no/such/../place").value(), "/no/place");
  EXPECT_EQ(to_wsl_path("debian", "/a\xff").error(), "Path cannot be represented as UTF-8: /a\xef\xbf\xbd");
  EXPECT_FALSE(to_wsl_path("debian", "relative").ok());
  // The mapped folder is where a run inside finds it.
  auto pwd = run("cd '" + to_wsl_path("debian", link.string()).value() + "' && pwd");
  ASSERT_TRUE(pwd.ok()) << pwd.error();
  EXPECT_EQ(pwd.value(), home_.root().string());
}

}  // namespace
}  // namespace didazur::workspace
