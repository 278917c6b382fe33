// The tunnel with the tunnel-program stand-in: the address read from either
// stream, the time-out, one process for two starts, stop, a program that ends
// by itself, and program end.
#include "pairing/secure_tunnel.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "records/bridge_persisted_state.hpp"
#include "records/temp_folder.hpp"
#include "recording_app/recording_app.hpp"
#include "tunnel_stub_log.hpp"

namespace didazur::pairing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using records::testing::TempFolder;

constexpr const char* kAddress = "https://quiet-lake.trycloudflare.com";
constexpr const char* kRelay = "http://127.0.0.1:8788";

TEST(ExtractTunnelUrl, FindsTheAddressUnderTheDomainOnly) {
  const std::optional<std::string> none;
  const std::string address = kAddress;
  const struct {
    std::string line;
    std::optional<std::string> expected;
  } cases[] = {
      {"INF |  " + address, address},
      {"INF " + address + "/", address},
      {"INF " + address + "///", address},
      {address + " is ready", address},
      {address + "\tready", address},
      {"\"" + address + "\"", address},
      {"'" + address + "'", address},
      {"(" + address + ")", address},
      {"[" + address + "]", address},
      {address + "\u00a0next", address},
      {"https://trycloudflare.com", std::string("https://trycloudflare.com")},
      {"https://a.b.trycloudflare.com:443/path", std::string("https://a.b.trycloudflare.com:443/path")},
      {"no address here", none},
      {"http://quiet-lake.trycloudflare.com", none},
      {"https://other.example.com then " + address, none},
      {"https:// quiet-lake.trycloudflare.com", none},
      {"https://evil.example/?u=quiet-lake.trycloudflare.com", none},
      {"https://evil.example/quiet-lake.trycloudflare.com", none},
      {"https://eviltrycloudflare.com", none},
      {"https://trycloudflare.com.evil.example", none},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_tunnel_url(c.line), c.expected) << c.line;
}

class SecureTunnelTest : public ::testing::Test {
 protected:
  ~SecureTunnelTest() override { stop_bridge_runtime(runtime_); }

  TunnelSettings settings(std::vector<std::pair<std::string, std::string>> scenario) {
    scenario.emplace_back("DIDAZUR_STUB_TUNNEL_LOG", log_.string());
    return {.program = std::string(DIDAZUR_STUB_BIN) + "/cloudflared",
            .address_wait = 5s,
            .child_env = std::move(scenario),
            .config_env = [home = home_.path().string()](const char* name) -> std::optional<std::string> {
              if (std::string_view(name) == "HOME") return home;
              return std::nullopt;
            }};
  }

  std::vector<std::string> log_lines() const { return stub_log_lines(log_); }
  std::vector<pid_t> started() const { return stub_pids(log_); }
  // Signal 0 also succeeds for an ended child that nobody has waited for. A false result for a
  // logged pid therefore means that the child was reaped as well as ended.
  static bool alive(pid_t pid) { return process_alive(pid); }

  std::vector<std::string> event_names() const {
    std::vector<std::string> names;
    for (const auto& event : app_.events()) names.push_back(event.name);
    return names;
  }
  // Copies the whole state, so the checks that follow look at one moment instead of several.
  app::DesktopState snapshot() {
    return state_->with([](app::DesktopState& s) { return s; });
  }
  // The cell is an optional: it has a value while the runtime holds a tunnel process.
  bool holds_child() { return runtime_.cloudflared_child->with([](auto& cell) { return cell.has_value(); }); }
  fs::path bridge_file() const { return home_.path() / ".brelna" / "connect" / "bridge-state.json"; }

  TempFolder home_;
  // Built from home_, so it must stay declared after it; members are initialised in order of
  // declaration.
  fs::path log_ = home_.path() / "tunnel.log";
  SharedDesktopState state_ =
      app::share_desktop_state(app::initial_desktop_state({}, records::initial_bridge_state(1), std::nullopt));
  testing::RecordingApp app_;
  SharedBridgeRuntime runtime_;
};

TEST_F(SecureTunnelTest, ReadsTheAddressFromEitherStream) {
  const std::string noisy = std::string("starting\\r\\nbad \\0377 byte\\n") + std::string(100000, 'x') +
                            "\\nINF | " + kAddress + "/ |\\r\\nlater https://second.trycloudflare.com";
  for (const char* stream : {"stdout", "stderr"}) {
    SCOPED_TRACE(stream);
    // A runtime of its own for each round, because one that has been stopped starts no more
    // tunnels. The state and the recorder are shared by both rounds.
    SharedBridgeRuntime runtime;
    auto address = start_secure_tunnel(
        runtime, kRelay, state_, app_,
        settings({{"DIDAZUR_STUB_TUNNEL_STREAM", stream}, {"DIDAZUR_STUB_TUNNEL_LINE", noisy}}));
    EXPECT_EQ(address, kAddress);
    const auto s = snapshot();
    EXPECT_EQ(s.bridge.tunnel_public_url, kAddress);
    EXPECT_EQ(s.pairing.server_tunnel_url, kAddress);
    EXPECT_TRUE(s.pairing.tunnel_running);
    stop_bridge_runtime(runtime);
  }
  // Only the pairing status is announced; the bridge file is not written.
  EXPECT_EQ(event_names(), (std::vector<std::string>{"brelna://pair-updated", "brelna://pair-updated"}));
  EXPECT_FALSE(fs::exists(bridge_file()));
  const auto lines = log_lines();
  // Two runs of five lines: the pid line and four arguments.
  ASSERT_EQ(lines.size(), 10u);
  // Skips the first run's pid line and compares the four arguments after it.
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.begin() + 5),
            (std::vector<std::string>{"tunnel", "--url", kRelay, "--no-autoupdate"}));
  for (pid_t pid : started()) EXPECT_FALSE(alive(pid));
}

TEST_F(SecureTunnelTest, ASecondStartKeepsTheOneProcess) {
  const auto with_address = settings({{"DIDAZUR_STUB_TUNNEL_LINE", std::string(kAddress) + "\\n"}});
  EXPECT_EQ(start_secure_tunnel(runtime_, kRelay, state_, app_, with_address), kAddress);
  // The second call returns the address already known. It starts no process and sends no event, as
  // the two counts below show.
  EXPECT_EQ(start_secure_tunnel(runtime_, kRelay, state_, app_, with_address), kAddress);
  // ASSERT, because the next line indexes the first entry.
  ASSERT_EQ(started().size(), 1u);
  EXPECT_TRUE(alive(started()[0]));
  EXPECT_EQ(app_.events().size(), 1u);
}

TEST_F(SecureTunnelTest, NoAddressInTimeEndsTheProgram) {
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> scenario;
  } cases[] = {
      {"silent", {}},
      {"other domain", {{"DIDAZUR_STUB_TUNNEL_LINE", "https://quiet-lake.example.com\\n"}}},
      {"exits at once", {{"DIDAZUR_STUB_TUNNEL_EXIT", "1"}}},
  };
  // The three cases share one runtime, so a start that failed must leave it fit for the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto short_wait = settings(c.scenario);
    // Shortened from 5 seconds, since the silent case has to sit out the whole wait.
    short_wait.address_wait = 300ms;
    EXPECT_EQ(start_secure_tunnel(runtime_, kRelay, state_, app_, short_wait), std::nullopt);
    EXPECT_FALSE(holds_child());
    const auto s = snapshot();
    // The same text is recorded when the program exits at once, not just when it stays silent.
    EXPECT_EQ(s.bridge.record.last_runtime_error, "Timed out while waiting for the secure relay tunnel.");
    EXPECT_EQ(s.bridge.record.runtime_reachability, "error");
    // The log grows with each case, so the last pid is this case's run.
    EXPECT_FALSE(alive(started().back()));
  }
  EXPECT_TRUE(fs::exists(bridge_file()));
}

TEST_F(SecureTunnelTest, AProgramThatCannotStartClearsTheTunnel) {
  // Puts in the values of an earlier tunnel, so the checks below can tell cleared fields from ones
  // that were never set.
  state_->with([](app::DesktopState& s) {
    s.pairing.tunnel_running = true;
    s.bridge.tunnel_public_url = kAddress;
    s.pairing.server_tunnel_url = kAddress;
  });
  auto missing = settings({});
  missing.program = "didazur-no-such-tunnel-program";
  EXPECT_EQ(start_secure_tunnel(runtime_, kRelay, state_, app_, missing), std::nullopt);
  const auto s = snapshot();
  EXPECT_FALSE(s.pairing.tunnel_running);
  EXPECT_EQ(s.bridge.tunnel_public_url, std::nullopt);
  // The pairing side keeps its last address while the bridge's public address is cleared.
  EXPECT_EQ(s.pairing.server_tunnel_url, kAddress);
  // A failed start leaves no error in the record, unlike a wait that runs out.
  EXPECT_EQ(s.bridge.record.last_runtime_error, std::nullopt);
  EXPECT_EQ(event_names(), (std::vector<std::string>{"brelna://bridge-updated", "brelna://pair-updated"}));
  EXPECT_TRUE(fs::exists(bridge_file()));
}

TEST_F(SecureTunnelTest, StopEndsTheHeldProgramAndAlwaysAnnounces) {
  const auto with_address = settings({{"DIDAZUR_STUB_TUNNEL_LINE", std::string(kAddress) + "\\n"}});
  ASSERT_EQ(start_secure_tunnel(runtime_, kRelay, state_, app_, with_address), kAddress);
  const pid_t pid = started().at(0);
  // The second round has nothing left to stop, yet must announce again. One event from the start
  // and two from each stop make the five expected below.
  for (int round = 0; round < 2; ++round) {
    stop_secure_tunnel(runtime_, state_, app_, with_address.config_env);
    EXPECT_FALSE(alive(pid));
    EXPECT_FALSE(holds_child());
    const auto s = snapshot();
    EXPECT_FALSE(s.pairing.tunnel_running);
    EXPECT_EQ(s.bridge.tunnel_public_url, std::nullopt);
    EXPECT_EQ(s.pairing.server_tunnel_url, kAddress);
  }
  EXPECT_EQ(event_names(), (std::vector<std::string>{"brelna://pair-updated", "brelna://bridge-updated",
                                                     "brelna://pair-updated", "brelna://bridge-updated",
                                                     "brelna://pair-updated"}));
  EXPECT_TRUE(fs::exists(bridge_file()));
  // The ended program is not reported as one that exited by itself.
  stop_bridge_runtime(runtime_);
  EXPECT_EQ(snapshot().bridge.record.last_runtime_error, std::nullopt);
}

TEST_F(SecureTunnelTest, AHeldProgramThatExitsIsNoticed) {
  // Exit code 0 is asked for on purpose: a clean exit of a held tunnel is still recorded as an
  // error.
  auto exits = settings({{"DIDAZUR_STUB_TUNNEL_LINE", std::string(kAddress) + "\\n"},
                         {"DIDAZUR_STUB_TUNNEL_DELAY", "0.2"},
                         {"DIDAZUR_STUB_TUNNEL_EXIT", "0"}});
  ASSERT_EQ(start_secure_tunnel(runtime_, kRelay, state_, app_, exits), kAddress);
  // The exit is noticed in the background, so the test polls for up to 5 seconds.
  for (int i = 0; i < 500 && holds_child(); ++i) std::this_thread::sleep_for(10ms);
  // A second wait, because an empty cell does not show that the events have been sent. Three are
  // expected: one from the start and two from the exit.
  for (int i = 0; i < 500 && app_.events().size() < 3; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(holds_child());
  const auto s = snapshot();
  EXPECT_FALSE(s.pairing.tunnel_running);
  EXPECT_EQ(s.bridge.tunnel_public_url, std::nullopt);
  EXPECT_EQ(s.bridge.record.last_runtime_error, "The secure relay tunnel exited.");
  EXPECT_EQ(event_names(), (std::vector<std::string>{"brelna://pair-updated", "brelna://bridge-updated",
                                                     "brelna://pair-updated"}));
  EXPECT_TRUE(fs::exists(bridge_file()));
}

TEST_F(SecureTunnelTest, ProgramEndKillsTheTunnelAndStartsNoMore) {
  const auto with_address = settings({{"DIDAZUR_STUB_TUNNEL_LINE", std::string(kAddress) + "\\n"}});
  ASSERT_EQ(start_secure_tunnel(runtime_, kRelay, state_, app_, with_address), kAddress);
  stop_bridge_runtime(runtime_);
  EXPECT_FALSE(alive(started().at(0)));
  // Program end sends no event, so the one from the start is still the only one.
  EXPECT_EQ(app_.events().size(), 1u);
  // An ended runtime refuses further starts, even with settings that worked before.
  EXPECT_EQ(start_secure_tunnel(runtime_, kRelay, state_, app_, with_address), std::nullopt);
  for (pid_t pid : started()) EXPECT_FALSE(alive(pid));
}

TEST_F(SecureTunnelTest, AStartWaitingAtProgramEndKeepsNoProgram) {
  const auto late = settings({{"DIDAZUR_STUB_TUNNEL_LINE", std::string(kAddress) + "\\n"},
                              {"DIDAZUR_STUB_TUNNEL_DELAY", "0.3"}});
  // Ends the runtime from a second thread while the start below is blocked. It waits up to 2.5
  // seconds for a pid in the log, so there is a process to end.
  std::thread ending([&] {
    for (int i = 0; i < 500 && started().empty(); ++i) std::this_thread::sleep_for(5ms);
    // Well inside the start's wait for the address, its readers running.
    std::this_thread::sleep_for(100ms);
    stop_bridge_runtime(runtime_);
  });
  EXPECT_EQ(start_secure_tunnel(runtime_, kRelay, state_, app_, late), std::nullopt);
  // Joined before the checks, so stop_bridge_runtime has returned by then.
  ending.join();
  EXPECT_FALSE(holds_child());
  ASSERT_EQ(started().size(), 1u);
  EXPECT_FALSE(alive(started()[0]));
}

}  // namespace
}  // namespace didazur::pairing
