// The agent runtime's status, install and cancel as the page reaches them:
// didazur-invoke with a temporary HOME, the real sandbox, and a loopback
// double serving the install scripts of tests/support/agent_runtime.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_support.hpp"
#include "fakes/fake_service.hpp"
#include "invoke_driver/invoke_driver.hpp"
#include "platform/crypto.hpp"
#include "records/temp_folder.hpp"
#include "workspace_fixture.hpp"

namespace didazur::workspace {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using didazur::testing::InvokeDriver;
using didazur::testing::InvokeExchange;
using testing::processes_gone;
using testing::slurp;

// Runs an installation to its different ends: success, a failing, mismatched or missing script,
// output that is not UTF-8, cancel, a time limit, and a PATH without bwrap. serve() sets the
// script's path and digest, and start() copies both into the arguments of a new process, so
// serve() has to come first. The tests then send commands through call() and poll the status,
// reading the outcome from installLog, lastError and runtimeInstalled. Tests with several cases
// end one process and start the next while HOME and the server stay, so files from an earlier case
// may remain.
const fs::path scripts = AGENT_RUNTIME_SCRIPTS;

class ScriptServer : public didazur::testing::FakeService {
 public:
  ScriptServer() { start(); }
  ~ScriptServer() override { stop(); }
};

class AgentInvoke : public ::testing::Test {
 protected:
  AgentInvoke() { fs::create_directories(home_.path() / "game"); }

  // Serves the script at a path of its own and names its digest.
  void serve(const fs::path& script) {
    body_ = slurp(script);
    // The digest is taken from the very bytes that are served.
    sha256_ = platform::sha256_hex(body_);
    // Counted up before use: the first script is /install-1.sh, the next /install-2.sh, so
    // requests for one are not counted for another.
    target_ = "/install-" + std::to_string(++served_) + ".sh";
    server_.on("GET", target_, {200, body_, {{"Content-Type", "text/x-shellscript"}}});
  }

  void start(std::vector<std::string> args = {}, std::string path = std::getenv("PATH")) {
    args.insert(args.end(), {"--auth-callback-port", "0", "--agent-install-url", server_.base_url() + target_,
                             "--agent-install-sha256", sha256_});
    invoke_.emplace(DIDAZUR_INVOKE, didazur::testing::InvokeOptions{
                                        .args = args, .env = {"HOME=" + home_.path().string(), "PATH=" + path}});
    // The start-up readiness check announces itself once; later events are ours.
    EXPECT_TRUE(invoke_->next([](const json& line) { return line.value("event", "") == "brelna://bridge-updated"; }));
  }

  InvokeExchange call(const std::string& command, const json& args = json::object()) {
    return invoke_->call(command, args, 60s);
  }

  // Polls the status until no installation runs.
  json wait_finished() {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      auto status = call("workspace_agent_status").ok();
      // At the deadline the last status is returned with "installing" still true, so the caller's
      // checks can fail instead of the loop running on. A status without the field counts as
      // running.
      if (!status.value("installing", true) || std::chrono::steady_clock::now() > deadline) return status;
      std::this_thread::sleep_for(100ms);
    }
  }

  // Polls the status until the log holds a line starting with prefix.
  json wait_for_line(const std::string& prefix) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      auto status = call("workspace_agent_status").ok();
      for (const auto& line : status["installLog"]) {
        // rfind from position 0 can only match at the start, which makes it a prefix test.
        if (line.get<std::string>().rfind(prefix, 0) == 0) return status;
      }
      // The status is returned even when the line never came, so the caller has to check for it
      // with has_line().
      if (std::chrono::steady_clock::now() > deadline) return status;
      std::this_thread::sleep_for(50ms);
    }
  }

  static bool has_line(const json& status, const std::string& line) {
    for (const auto& entry : status["installLog"]) {
      if (entry == line) return true;
    }
    return false;
  }

  fs::path sandbox_home() const { return home_.path() / ".brelna" / "connect" / "agent-sandbox" / "home"; }

  // The stubborn script with sleeps of its own length: tests running side by
  // side look for their own processes only.
  fs::path stubborn(const std::string& mark) const {
    std::string text = slurp(scripts / "stubborn.sh");
    // Replaces every "777": with the mark 771, "sleep 777.25" becomes "sleep 771.25", the text
    // stubborn_gone() looks for. Each search starts again at the beginning, so a mark that itself
    // contains 777 would never let the loop end.
    for (std::size_t at; (at = text.find("777")) != std::string::npos;) text.replace(at, 3, mark);
    const auto path = home_.path() / ("stubborn-" + mark + ".sh");
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  static bool stubborn_gone(const std::string& mark) {
    return processes_gone({("sleep " + mark + ".25").c_str(), ("sleep " + mark + ".5").c_str()});
  }

  records::testing::TempFolder home_;
  ScriptServer server_;
  std::string body_;
  std::string target_ = "/install.sh";
  int served_ = 0;
  // Sixty-four characters are the length of a SHA-256 digest in hex, two for each of its 32 bytes;
  // serve() replaces the value.
  std::string sha256_ = std::string(64, '0');
  std::optional<InvokeDriver> invoke_;
};

TEST_F(AgentInvoke, InstallsTheRuntimeIntoTheSandboxHome) {
  serve(FAKE_AGENT_INSTALL);
  start();
  // Spaces and both trailing slashes are dropped from the address before the fixed path is added,
  // as the expected runtimeBaseUrl shows.
  const auto before = call("workspace_agent_status", {{"apiBaseUrl", "  https://api.example//  "}}).ok();
  EXPECT_EQ(before["runtimeInstalled"], false);
  EXPECT_EQ(before["runtimeBaseUrl"], "https://api.example/api/v1/connect/hermes/openai/v1");
  EXPECT_EQ(before["notes"], json({"Agent runtime is not installed in the agent sandbox yet."}));

  const auto started = call("workspace_agent_install");
  ASSERT_TRUE(started.ok().is_object()) << started.reply;
  EXPECT_EQ(started.ok()["installing"], true);
  EXPECT_EQ(started.ok()["runtimeBaseUrl"], nullptr);
  EXPECT_TRUE(started.ok()["installStartedAtEpochSec"].is_number());
  // A second start while one runs only answers the status.
  EXPECT_EQ(call("workspace_agent_install").ok()["installing"], true);

  const auto done = wait_finished();
  EXPECT_EQ(done["installing"], false);
  EXPECT_EQ(done["lastError"], nullptr);
  EXPECT_EQ(done["installStartedAtEpochSec"], nullptr);
  EXPECT_EQ(done["runtimeInstalled"], true) << done.dump(1);
  EXPECT_EQ(done["notes"], json::array());
  const auto& log = done["installLog"];
  ASSERT_GE(log.size(), 4u);
  EXPECT_EQ(log[0], "[install] starting in the bubblewrap sandbox on '" + done["distro"].get<std::string>() + "'...");
  EXPECT_EQ(log[1], "[install] preinstalling system packages (ripgrep, ffmpeg, curl) as root…");
  EXPECT_TRUE(has_line(done, "Installation complete"));
  EXPECT_EQ(log.back(), "[install] completed successfully.");
  // Each tool the runtime needs gets one package-stage line.
  int tool_lines = 0;
  for (const auto& line : log) tool_lines += line.get<std::string>().rfind("[apt] ", 0) == 0;
  EXPECT_EQ(tool_lines, 5);
  // One download although install was called twice: the second call started nothing.
  EXPECT_EQ(server_.requests_to("GET", target_).size(), 1u);
  // The fake runtime's modules are importable with the venv's python.
  const fs::path venv = sandbox_home() / ".hermes" / "hermes-agent" / "venv";
  EXPECT_TRUE(fs::exists(venv / "bin" / "python"));
  bool module_installed = false;
  // The folder below lib is named after the Python version, so the loop looks into whatever is
  // there.
  for (const auto& lib : fs::directory_iterator(venv / "lib")) {
    module_installed = module_installed || fs::exists(lib.path() / "site-packages" / "fake_hermes" / "__init__.py");
  }
  EXPECT_TRUE(module_installed);
}

TEST_F(AgentInvoke, FailuresEndWithTheExitCodeAndTheNewestErrorLines) {
  struct Case {
    const char* name;
    std::optional<fs::path> script;  // none: nothing served (404)
    bool wrong_digest;
    std::string error_start;
  } cases[] = {
      {"errors", scripts / "exit_with_errors.sh", false, "Agent runtime installation failed (exit code 2) — second — third"},
      {"digest", scripts / "exit_with_errors.sh", true,
       "Agent runtime installation failed (exit code 1) — The agent install script does not match its expected "
       "SHA-256 digest"},
      {"404", std::nullopt, false,
       "Agent runtime installation failed (exit code 1) — curl: (22) The requested URL returned error: 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.script) {
      serve(*c.script);
    } else {
      // Nothing is served at this path, so the download fails with a 404.
      target_ = "/missing.sh";
    }
    // Has to follow serve(), which sets the true digest, and precede start(), which passes it on.
    if (c.wrong_digest) sha256_ = platform::sha256_hex("another script");
    start();
    ASSERT_TRUE(call("workspace_agent_install").ok().is_object());
    const auto done = wait_finished();
    // A null lastError becomes an empty text, so the comparison below fails with a message where
    // get() on null would throw.
    const std::string error = done["lastError"].is_string() ? done["lastError"].get<std::string>() : "";
    EXPECT_EQ(error.substr(0, c.error_start.size()), c.error_start) << error;
    // The log line holds only the part before the first dash, in the first case "[install] Agent
    // runtime installation failed (exit code 2)", while lastError goes on with the error lines.
    EXPECT_TRUE(has_line(done, error.substr(0, error.find(" — ")).insert(0, "[install] "))) << done.dump(1);
    // A script that does not match is never run.
    if (c.wrong_digest) {
      EXPECT_FALSE(has_line(done, "Cloning into hermes-agent"));
    }
    EXPECT_EQ(done["runtimeInstalled"], false);
    EXPECT_EQ(invoke_->wait_exit(), 0);
    invoke_.reset();
  }
}

TEST_F(AgentInvoke, OutputThatIsNotUtf8EndsItsStreamAndALastLineNeedsNoEnd) {
  serve(scripts / "not_utf8.sh");
  start();
  ASSERT_TRUE(call("workspace_agent_install").ok().is_object());
  const auto done = wait_finished();
  EXPECT_EQ(done["lastError"], nullptr);
  EXPECT_TRUE(has_line(done, "before"));
  EXPECT_TRUE(has_line(done, "[err] err before"));
  EXPECT_TRUE(has_line(done, "last line without end"));
  // Text after the bad line on stderr is not logged, yet the installation counts as successful,
  // since lastError is null above.
  EXPECT_FALSE(has_line(done, "[err] after the bad line")) << done.dump(1);
}

TEST_F(AgentInvoke, CancelEndsEitherStageWithItsWholeTree) {
  // this-> is needed because the new variable already hides the method of the same name in its own
  // initializer.
  const std::string stubborn = this->stubborn("771").string();
  struct Case {
    const char* stage;
    std::vector<std::string> args;
    const char* wait_for;
    const char* closing;
  } cases[] = {
      {"package", {"--agent-package-script", stubborn}, "[apt] stubborn: running",
       "[install] cancelled during system dep preinstall."},
      {"installer", {}, "stubborn: running", "[install] Installation cancelled."},
  };
  serve(stubborn);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stage);
    // Requests are forgotten so that the check for none below sees this case only.
    server_.clear_requests();
    start(c.args);
    ASSERT_TRUE(call("workspace_agent_install").ok().is_object());
    // Cancelling only after the script has reported itself makes sure the wanted stage is the one
    // that gets cancelled.
    ASSERT_TRUE(has_line(wait_for_line(c.wait_for), c.wait_for));
    const auto cancelled = call("workspace_agent_cancel_install").ok();
    EXPECT_TRUE(has_line(cancelled, "[install] cancel requested by user."));
    const auto done = wait_finished();
    EXPECT_EQ(done["lastError"], "Installation cancelled.");
    EXPECT_TRUE(has_line(done, c.closing)) << done.dump(1);
    EXPECT_TRUE(stubborn_gone("771"));
    // A cancelled package stage starts no installer.
    if (std::string(c.stage) == "package") {
      EXPECT_TRUE(server_.requests_to("GET", target_).empty());
    }
    // Nothing runs any more: a cancel now adds nothing.
    const auto idle = call("workspace_agent_cancel_install").ok();
    EXPECT_EQ(idle["installLog"], done["installLog"]);
    EXPECT_EQ(invoke_->wait_exit(), 0);
    invoke_.reset();
  }
}

TEST_F(AgentInvoke, ThePackageStageReachesNoAbstractSocketOfTheDesktopEitherWay) {
  // An X server's socket stands for the desktop's.
  const std::string name = "didazur-agent-test-" + std::to_string(::getpid());
  platform::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The first byte of sun_path stays zero, which puts the name in Linux's abstract namespace. Such
  // names are delimited by length alone, so the size given to bind counts exactly that byte and
  // the name, without the zeros behind it.
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
            0);
  // With a listener present, a connection that is let through succeeds and prints "desktop
  // reached"; without one, even an unrestricted attempt would fail.
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  const auto script = home_.path() / "reach.sh";
  // The Python program sits in single quotes for the shell, so it uses double quotes only. The
  // zero byte is written to the file as a backslash and a zero, which Python turns into the byte.
  std::ofstream(script) << "python3 -c 'import errno, socket\n"
                           "try:\n"
                           "    socket.socket(socket.AF_UNIX).connect(b\"\\0" + name + "\")\n"
                           "    print(\"desktop reached\")\n"
                           "except OSError as e:\n"
                           "    print(\"desktop\", errno.errorcode[e.errno])'\n";
  serve(FAKE_AGENT_INSTALL);
  struct Case {
    std::vector<std::string> flags;
    const char* line;
  } cases[] = {
      {{}, "[apt] desktop EPERM"},  // Landlock refuses the connection
      {{"--sandbox-restriction", "seccomp"}, "[apt] desktop EACCES"},  // the filter, the socket
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--agent-package-script", script.string()};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    start(args);
    ASSERT_TRUE(call("workspace_agent_install").ok().is_object());
    const auto done = wait_finished();
    EXPECT_TRUE(has_line(done, c.line)) << done.dump(1);
    EXPECT_EQ(invoke_->wait_exit(), 0);
    invoke_.reset();
  }
}

TEST_F(AgentInvoke, BothStageLimitsEndTheirTrees) {
  // A mark other than the cancel test's 771, so that neither test mistakes the other's processes
  // for its own.
  const std::string stubborn = this->stubborn("772").string();
  serve(FAKE_AGENT_INSTALL);
  // The package stage runs out and the install goes on.
  start({"--agent-package-script", stubborn, "--agent-preinstall-limit-ms", "1500"});
  ASSERT_TRUE(call("workspace_agent_install").ok().is_object());
  auto done = wait_finished();
  EXPECT_TRUE(has_line(done, "[install] preinstall timed out; continuing with upstream installer."));
  EXPECT_EQ(done["lastError"], nullptr) << done.dump(1);
  EXPECT_TRUE(stubborn_gone("772"));
  EXPECT_EQ(invoke_->wait_exit(), 0);

  // The installer runs out: its limit, in whole minutes, in the text.
  serve(stubborn);
  // 2500 ms make 0 whole minutes in the message, as 2500 / 60000 rounds down. The notice interval
  // of 1000 ms is shorter than the limit, so the notice at 0m 01s comes before the end.
  start({"--agent-installer-limit-ms", "2500", "--agent-progress-ms", "1000"});
  ASSERT_TRUE(call("workspace_agent_install").ok().is_object());
  done = wait_finished();
  const std::string message = "Installation timed out after 0 minutes. Check your network and try again.";
  EXPECT_EQ(done["lastError"], message);
  EXPECT_TRUE(has_line(done, "[install] " + message));
  EXPECT_TRUE(has_line(done,
                       "[install] still running (0m 01s) — downloading & building Python deps, this can take "
                       "several minutes on first run."))
      << done.dump(1);
  EXPECT_TRUE(stubborn_gone("772"));

  // A new start after a failure empties the log and the error at once.
  serve(FAKE_AGENT_INSTALL);
  // The process ends here and start() makes another over the same HOME, so the checks below show
  // that nothing of the failed run carries over.
  invoke_->wait_exit();
  start();
  const auto restarted = call("workspace_agent_install").ok();
  EXPECT_EQ(restarted["lastError"], nullptr);
  EXPECT_FALSE(has_line(restarted, "[install] " + message));
  EXPECT_EQ(restarted["installLog"][0],
            "[install] starting in the bubblewrap sandbox on '" + restarted["distro"].get<std::string>() + "'...");
  EXPECT_EQ(wait_finished()["lastError"], nullptr);
}

TEST_F(AgentInvoke, WithoutBwrapTheStatusSaysSoAndInstallRefuses) {
  // No serve() is needed, because the install is refused before a script is wanted. With this PATH
  // the process cannot find bwrap.
  start({}, "/nonexistent");
  const auto status = call("workspace_agent_status").ok();
  EXPECT_EQ(status["wslAvailable"], false);
  EXPECT_EQ(status["distro"], nullptr);
  EXPECT_EQ(status["defaultDistro"], nullptr);
  EXPECT_EQ(status["runtimeInstalled"], false);
  EXPECT_EQ(status["notes"], json({"The bubblewrap sandbox is not available. Brelna Agent on Linux requires bwrap "
                                   "(the Debian package \"bubblewrap\")."}));
  EXPECT_EQ(call("workspace_agent_install").error(),
            "Bubblewrap (the Debian package \"bubblewrap\") is required before Brelna Agent can be installed on "
            "Linux.");
  // The refused install has written no log lines, and a cancel with nothing running still answers
  // normally.
  EXPECT_EQ(call("workspace_agent_cancel_install").ok()["installLog"], json::array());
}

}  // namespace
}  // namespace didazur::workspace
