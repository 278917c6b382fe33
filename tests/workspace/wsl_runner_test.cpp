// The agent sandbox with the real bwrap: what it shows of the machine, the
// decoding of its output, its time limit and output cap, the distribution
// and the path mapping.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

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
    // The fixture's environment starts with HOME alone, and bwrap is looked up on the PATH found
    // there, not on the one of this process.
    home_.set_env("PATH", std::getenv("PATH"));
    home_.attach_root();
  }
  // The script runs with the current state of home_, so a set_env() made before the call takes
  // effect.
  records::Result<std::string, std::string> run(std::string_view script, WslRunLimits limits = {.timeout = 20s},
                                                const SandboxExtras& extras = {}) {
    return run_wsl(home_.env(), script, limits, extras);
  }
  WorkspaceHome home_;
};

// The first case has a NUL after each character, as UTF-16 text does: dropping them leaves
// "Ubuntu" with a line end, which is trimmed. The second starts with an em space, which counts as
// blank. In the third an invalid byte becomes the replacement character, and the literal is split
// so that the b is not read as part of the hex escape.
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

// On success the text is the trimmed output. On failure it is the trimmed error output, and if
// that is empty the fixed sentence, while "out" on standard output is not used.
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
    // Fatal on purpose: the next line reads the value or the error according to c.ok, and that
    // must match what the result holds.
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
  // With set -e the first test that fails ends the script, and the run comes back as an error. The
  // last command prints just the names of the variables, joined by spaces, and these are checked
  // further down.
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
  // Set in the fixture's environment and not in this process, to show that LANG is handed on from
  // there.
  home_.set_env("LANG", "C.UTF-8");
  auto result = run(script);
  ::unsetenv("DIDAZUR_LEAK_CHECK");
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(slurp(home_.root() / "made-inside.txt"), "made\n");
  // Inside, HOME has the same path as outside but is another folder: a file written to it turns up
  // under agent-sandbox/home in the configuration folder.
  EXPECT_EQ(slurp(home_.config() / "agent-sandbox" / "home" / "agent.txt"), "mine\n");
  // Checked from outside because set -e does not react to a command negated with "!", so a write
  // that succeeded would not have stopped the script.
  EXPECT_FALSE(fs::exists(runtime / "x"));
  // Only the named variables go in: one of this process's stays out.
  const std::string names = " " + result.value();
  // The spaces on both sides match whole names, so PATH is not found inside a longer name. The
  // space put in front of the list serves its first entry.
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

  // 5000 bytes exceed the cap of 4096, and the long time limit makes sure that the cap is what
  // ends the run.
  auto loud = run("head -c 5000 /dev/zero", {.timeout = 20s, .output_cap = 4096});
  ASSERT_FALSE(loud.ok());
  EXPECT_EQ(loud.error(), "Sandbox command wrote more than 4096 bytes");
}

// A socket of this process, outside every sandbox: an abstract Unix one or
// a TCP listener on loopback.
struct OutsideSocket {
  platform::UniqueFd fd;
  std::string name;  // abstract name, without its leading NUL
  std::uint16_t port = 0;

  // Binds a name that has no file behind it. Such names are not covered by hiding folders, so the
  // sandbox has to block them by other means.
  static OutsideSocket abstract(int type, const std::string& name) {
    OutsideSocket made{platform::UniqueFd(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0)), name};
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The first byte of sun_path stays zero, which marks the name as abstract, and the name itself
    // starts at the second.
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    // The length decides where an abstract name ends, since trailing zeros would count as part of
    // it. A five-character name gives the offset of sun_path plus 6. With the full structure size,
    // the clients inside would be asking for a different name.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    EXPECT_EQ(::bind(made.fd.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
    // The type may also carry flags such as SOCK_NONBLOCK, so its bits are tested and not the
    // whole value. A datagram socket cannot listen.
    if ((type & SOCK_STREAM) == SOCK_STREAM && (type & SOCK_DGRAM) != SOCK_DGRAM) {
      EXPECT_EQ(::listen(made.fd.get(), 4), 0);
    }
    return made;
  }
  static OutsideSocket loopback_listener() {
    OutsideSocket made{platform::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), {}};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still zero here, so the kernel picks a free one, and getsockname() below finds
    // out which.
    EXPECT_EQ(::bind(made.fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(made.fd.get(), 4), 0);
    socklen_t length = sizeof address;
    ::getsockname(made.fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
    made.port = ntohs(address.sin_port);
    return made;
  }
};

// Each attempt's outcome inside: "reached" or the errno's name.
constexpr const char* socket_attempts = R"(python3 - <<'EOF'
import errno, os, socket
def attempt(name, action):
    try:
        action()
        print(name, "reached")
    except OSError as e:
        print(name, errno.errorcode[e.errno])
def stream():
    socket.socket(socket.AF_UNIX).connect(b"\0" + os.environ["STREAM_NAME"].encode())
def datagram_pair():
    a, b = socket.socketpair(socket.AF_UNIX, socket.SOCK_DGRAM)
    a.sendto(b"x", b"\0" + os.environ["DATAGRAM_NAME"].encode())
def stream_pair():
    a, b = socket.socketpair()
    a.send(b"p")
    assert b.recv(1) == b"p"
def tcp():
    socket.create_connection(("127.0.0.1", int(os.environ["TCP_PORT"]))).sendall(b"from inside")
attempt("abstract-stream", stream)
attempt("datagram-pair", datagram_pair)
attempt("stream-pair", stream_pair)
attempt("tcp", tcp)
EOF)";

// Both ways of restricting are run, so the filter is also exercised on a kernel where the
// strongest choice is Landlock.
const platform::SandboxRestriction both_restrictions[] = {platform::SandboxRestriction::strongest,
                                                          platform::SandboxRestriction::seccomp_filter};

// What the strongest choice amounts to depends on the running kernel, so it is asked for and not
// assumed.
bool takes_landlock(platform::SandboxRestriction restriction) {
  return platform::sandbox_confinement(restriction).value().kind == platform::SocketConfinement::landlock;
}

TEST_F(SandboxTest, NoAbstractSocketOfTheHostIsReachableWhileTcpToLoopbackIs) {
  // Abstract names are shared by all processes in a network namespace. The process id keeps two
  // test runs from colliding.
  const std::string prefix = "didazur-sandbox-test-" + std::to_string(::getpid());
  // Non-blocking, so that the checks at the end of the loop return at once when nothing has
  // arrived.
  auto stream = OutsideSocket::abstract(SOCK_STREAM | SOCK_NONBLOCK, prefix + "-stream");
  auto datagram = OutsideSocket::abstract(SOCK_DGRAM | SOCK_NONBLOCK, prefix + "-datagram");
  auto listener = OutsideSocket::loopback_listener();
  for (auto restriction : both_restrictions) {
    // Landlock refuses the connection, the filter the socket itself.
    const std::string refused = takes_landlock(restriction) ? "EPERM" : "EACCES";
    // The names and the port go in as extra variables, because the sandbox does not pass on this
    // process's environment.
    auto result = run(socket_attempts, {.timeout = 20s},
                      {.env = {{"STREAM_NAME", stream.name},
                               {"DATAGRAM_NAME", datagram.name},
                               {"TCP_PORT", std::to_string(listener.port)}},
                       .restriction = restriction});
    ASSERT_TRUE(result.ok()) << result.error();
    // The stream pair and TCP must still work: the restriction is aimed at sockets outside and not
    // at sockets in general. The output is trimmed, so no newline follows the last word.
    EXPECT_EQ(result.value(), "abstract-stream " + refused + "\ndatagram-pair " + refused +
                                  "\nstream-pair reached\ntcp reached");
    // The client inside has already finished, but its connection and its bytes wait in the
    // listener's queue until they are taken here.
    platform::UniqueFd accepted(::accept4(listener.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    char bytes[32] = {};
    // A failed read gives -1, which is raised to 0 so that it becomes an empty string and not a
    // huge length.
    EXPECT_EQ(std::string(bytes, std::max<ssize_t>(0, ::read(accepted.get(), bytes, sizeof bytes))), "from inside");
    // Seen from the receiving side, too, no datagram and no connection came through.
    EXPECT_LT(::recv(datagram.fd.get(), bytes, sizeof bytes, 0), 0);
    EXPECT_LT(::accept4(stream.fd.get(), nullptr, nullptr, SOCK_CLOEXEC), 0);
  }
  // Without Landlock both rounds above would have tested the filter alone, so this is reported as
  // a failure.
  EXPECT_TRUE(takes_landlock(platform::SandboxRestriction::strongest)) << "this kernel has no Landlock scoping";
}

TEST_F(SandboxTest, AKeyringOnABusAtAnAbstractAddressIsNotReachable) {
  // The keyring gets a HOME and a runtime folder of its own, so the keyring of the user running
  // the tests is not touched.
  const fs::path keyring_home = home_.folder(home_.home() / "keyring");
  fs::permissions(keyring_home, fs::perms::owner_all);
  auto bus = platform::ChildProcess::spawn(
      {.program = "dbus-daemon",
       .args = {"--session", "--nofork", "--print-address=1",
                "--address=unix:abstract=didazur-sandbox-bus-" + std::to_string(::getpid())}});
  ASSERT_TRUE(bus.ok()) << bus.error().message;
  platform::LineReader bus_lines(bus.value().take_stdout());
  // The daemon prints its address once it is set up, so reading the line also serves as the wait
  // for the bus.
  const auto address = bus_lines.next();
  ASSERT_TRUE(address && address->rfind("unix:abstract=", 0) == 0) << address.value_or("no address");
  const std::vector<std::pair<std::string, std::string>> session = {
      {"DBUS_SESSION_BUS_ADDRESS", *address}, {"HOME", keyring_home.string()},
      {"XDG_RUNTIME_DIR", keyring_home.string()}};
  auto keyring = platform::ChildProcess::spawn({.program = "gnome-keyring-daemon",
                                                .args = {"--foreground", "--unlock", "--components=secrets"},
                                                .stdin_mode = platform::ChildStdin::pipe,
                                                .env = session});
  ASSERT_TRUE(keyring.ok()) << keyring.error().message;
  ASSERT_TRUE(keyring.value().write_stdin("pw").ok());
  // The keyring daemon reads the password up to the end of its input, so the pipe has to be closed
  // before it can go on.
  keyring.value().close_stdin();
  // Outside, the stored token is there to read once the keyring has taken its name.
  auto outside = platform::run_to_end(
      {.program = "sh",
       .args = {"-c",
                "for i in $(seq 200); do printf token-4711 | secret-tool store --label=didazur didazur-test abstract "
                "2>/dev/null && break; sleep 0.05; done; secret-tool lookup didazur-test abstract"},
       .env = session},
      {.timeout = 30s});
  ASSERT_TRUE(outside.ok());
  // Proves that the entry can be read outside. Without this, a failed lookup inside could just
  // mean that nothing was stored. Storing is tried up to 200 times with 0.05 s between, about 10 s
  // of pauses within the 30 s limit.
  ASSERT_EQ(outside.value().stdout_bytes, "token-4711");

  // A token that got through would be printed before " lookup=". With no token the line begins
  // with that space, which is trimmed away, hence the expected "lookup=1".
  const std::string inside_script =
      "secret-tool lookup didazur-test abstract; echo \" lookup=$?\"; "
      "dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
      "org.freedesktop.DBus.ListNames >/dev/null 2>&1; echo \"bus=$?\"";
  for (auto restriction : both_restrictions) {
    // The script is told the bus address on purpose, so the failure shows that the bus cannot be
    // reached and not that its address is unknown.
    auto inside = run(inside_script, {.timeout = 20s},
                      {.env = {{"DBUS_SESSION_BUS_ADDRESS", *address}}, .restriction = restriction});
    ASSERT_TRUE(inside.ok()) << inside.error();
    EXPECT_EQ(inside.value(), "lookup=1\nbus=1") << static_cast<int>(restriction);
  }
}

TEST_F(SandboxTest, WithoutBwrapNothingRunsAndTheSandboxIsUnavailable) {
  // PATH in the fixture's environment is replaced, so bwrap is not found although it may be
  // installed.
  home_.set_env("PATH", "/nonexistent");
  auto result = run("true");
  ASSERT_FALSE(result.ok());
  // The script is not run without the sandbox instead: the caller gets an error that says what to
  // install.
  EXPECT_EQ(result.error(),
            "Failed to run bwrap: bwrap was not found on PATH (install the Debian package \"bubblewrap\")");
  EXPECT_FALSE(resolve_wsl_distro(home_.env(), {}).wsl_available);
}

// Quotes around the value are removed, and ID_LIKE is not mistaken for ID. A file without an ID
// line and a missing file both give "linux".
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
    // Clears the previous case's file, so that the last case really has none.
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
  // The link is resolved, so the result is the real folder under root().
  EXPECT_EQ(to_wsl_path("debian", (link / "src").string()).value(), (home_.root() / "src").string());
  // A path that does not exist is still tidied: "such/.." cancels out and leaves "/no/place".
  EXPECT_EQ(to_wsl_path("debian", "/no/such/../place").value(), "/no/place");
  // A byte that is not valid UTF-8 is refused, and the message shows the replacement character in
  // its place.
  EXPECT_EQ(to_wsl_path("debian", "/a\xff").error(), "Path cannot be represented as UTF-8: /a\xef\xbf\xbd");
  EXPECT_FALSE(to_wsl_path("debian", "relative").ok());
  // The mapped folder is where a run inside finds it.
  auto pwd = run("cd '" + to_wsl_path("debian", link.string()).value() + "' && pwd");
  ASSERT_TRUE(pwd.ok()) << pwd.error();
  EXPECT_EQ(pwd.value(), home_.root().string());
}

}  // namespace
}  // namespace didazur::workspace
