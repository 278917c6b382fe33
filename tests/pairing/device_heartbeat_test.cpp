// The heartbeat loop against the hosted-service double, with short periods:
// what one heartbeat carries and how it is signed, failure and recovery, and
// how stops and replacements end a loop.
#include "pairing/device_heartbeat.hpp"

#include <gtest/gtest.h>

#include <openssl/hmac.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "records/temp_folder.hpp"
#include "recording_app/recording_app.hpp"
#include "support/fakes/fake_hosted_service.hpp"

namespace didazur::pairing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using records::testing::TempFolder;
using testing::FakeHostedService;
using testing::FakeResponse;

// Runs the real heartbeat loop against a local double of the hosted service and observes it from
// outside. The fixture holds a paired, signed-in state; start() launches a loop on it, and the
// tests then poll the requests the double has received, the shared state and the recorded app
// events. Periods are chosen for what a test needs: 10 s where one beat must stand alone, 20 ms or
// less where several must follow. Starting again on the same runtime replaces the running loop,
// and stop_bridge_runtime ends it.
constexpr const char* kSecret = "device-secret";
constexpr const char* kPath = "/api/v1/internal/ollama/heartbeat";

// Computes the expected signature directly with OpenSSL, so the test does not lean on the signing
// code it checks. The 32 digest bytes become 64 lower-case hex digits, high half first: 0x3f gives
// "3f".
std::string openssl_hmac_hex(const std::string& key, const std::string& message) {
  unsigned char digest[32];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), digest, &length);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < length; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

class HeartbeatTest : public ::testing::Test {
 protected:
  HeartbeatTest() {
    state_->with([](app::DesktopState& s) {
      s.pairing.device_id = "device-1";
      s.pairing.device_name = "Desk";
      s.pairing.tunnel_secret = kSecret;
      records::RuntimeAuthSession session;
      session.access_token = "token";
      session.token_type = "bearer";
      session.user_id = "user-7";
      s.auth.session = session;
    });
  }
  // The destructor body runs before the members are destroyed, so the loop is stopped while the
  // state, the app and the service it uses still exist.
  ~HeartbeatTest() override { stop_bridge_runtime(runtime_); }

  // The env lookup finds nothing and config_env knows only HOME, set to the temporary folder, so
  // neither gives the loop anything from the machine's real environment.
  HeartbeatSettings settings(std::chrono::milliseconds period = 20ms) {
    return {.period = period,
            .timeout = 2s,
            .env = [](std::string_view) { return std::optional<std::string>(); },
            .config_env = [home = home_.path().string()](const char* name) -> std::optional<std::string> {
              if (std::string_view(name) == "HOME") return home;
              return std::nullopt;
            }};
  }
  void start(std::chrono::milliseconds period = 20ms) {
    start_heartbeat(runtime_, state_, app_, service_.api_base(), settings(period));
  }
  std::vector<platform::LoopbackRequest> beats() const { return service_.requests_to("POST", kPath); }
  // Waits, boundedly, until the double has seen n heartbeats.
  void await_beats(std::size_t n) const {
    // At most 1000 waits of 5 ms, about 5 s. A failed ASSERT leaves only this helper, not the test
    // that called it.
    for (int i = 0; i < 1000 && beats().size() < n; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_GE(beats().size(), n);
  }
  template <class F>
  void await(F done) {
    for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(done());
  }
  app::DesktopState snapshot() {
    // Returns a copy made inside with(), so a test can read it at leisure while the loop goes on
    // changing the shared state.
    return state_->with([](app::DesktopState& s) { return s; });
  }
  std::size_t pair_events() const {
    std::size_t n = 0;
    for (const auto& event : app_.events()) n += event.name == "brelna://pair-updated";
    return n;
  }

  TempFolder home_;
  FakeHostedService service_;
  SharedDesktopState state_ =
      app::share_desktop_state(app::initial_desktop_state({}, records::initial_bridge_state(1), std::nullopt));
  testing::RecordingApp app_;
  SharedBridgeRuntime runtime_;
};

TEST(HeartbeatTimestamp, IsWholeSecondsInMillisecondsHeldAtTheBounds) {
  EXPECT_EQ(heartbeat_timestamp(0), "0");
  EXPECT_EQ(heartbeat_timestamp(1700000000), "1700000000000");
  // INT64_MAX / 10 seconds times 1000 would overflow, so the result is held at the largest 64-bit
  // value; the next case does the same at the lower end.
  EXPECT_EQ(heartbeat_timestamp(INT64_MAX / 10), "9223372036854775807");
  EXPECT_EQ(heartbeat_timestamp(INT64_MIN / 10), "-9223372036854775808");
}

TEST_F(HeartbeatTest, SendsASignedReportAtOnceAndThenEveryPeriod) {
  // With a 10 s period, a beat that arrives within await_beats' 5 s must be the one sent at the
  // start.
  start(10s);
  EXPECT_TRUE(snapshot().pairing.heartbeat_running);
  await_beats(1);
  const auto beat = beats().at(0);
  EXPECT_EQ(beat.body,
            R"({"deviceId":"device-1","deviceName":"Desk","models":[],"status":"online","tunnelUrl":null,"userId":"user-7"})");
  const auto timestamp = platform::find_header(beat.headers, "x-brelna-timestamp").value_or("");
  EXPECT_TRUE(timestamp.ends_with("000")) << timestamp;
  // The signed text is the timestamp, a dot and the exact body bytes, keyed with the tunnel
  // secret. Changing how the body is serialized therefore changes the signature too.
  EXPECT_EQ(platform::find_header(beat.headers, "x-brelna-signature"), openssl_hmac_hex(kSecret, timestamp + "." + beat.body));
  EXPECT_EQ(platform::find_header(beat.headers, "authorization"), std::nullopt);
  EXPECT_EQ(platform::find_header(beat.headers, "content-type"), "application/json");

  // The next one comes after the period, with what the state holds then.
  state_->with([](app::DesktopState& s) {
    s.pairing.models = {"b", "a"};
    s.pairing.server_tunnel_url = "https://x.trycloudflare.com";
  });
  // Replaces the 10 s loop instead of waiting for it. Beat 1 came from the old loop, beat 2 is the
  // new loop's first, and beat 3 shows that the period brings another.
  start(20ms);
  await_beats(3);
  EXPECT_EQ(json::parse(beats().back().body).at("models"), json({"b", "a"}));
  EXPECT_EQ(json::parse(beats().back().body).at("tunnelUrl"), "https://x.trycloudflare.com");
}

TEST_F(HeartbeatTest, RecordsAFailureAndClearsItOnTheNextSuccess) {
  // The replies are used up in the order they were added: the first beat gets 500, the second 401,
  // the third 200.
  service_.on("POST", kPath, FakeResponse(500, R"({"message":"boom"})"));
  service_.on("POST", kPath, FakeResponse(401, R"({"message":"Unauthorized"})"));
  service_.on("POST", kPath, FakeResponse(200, "{}"));
  state_->with([](app::DesktopState& s) { s.pairing.last_error = "earlier"; });
  start();
  // This error lasts only until the next beat, about 20 ms, so the polling step in await has to
  // stay shorter than the period.
  await([&] { return snapshot().pairing.last_error == "Heartbeat failed: boom (HTTP 500 Internal Server Error)"; });
  EXPECT_EQ(snapshot().bridge.record.last_runtime_error, "Heartbeat failed: boom (HTTP 500 Internal Server Error)");
  await([&] { return snapshot().pairing.last_error == "Heartbeat failed: Unauthorized (HTTP 401 Unauthorized)"; });
  await([&] { return !snapshot().pairing.last_error.has_value(); });
  EXPECT_EQ(snapshot().bridge.record.runtime_reachability, "reachable");
  // A rejected heartbeat signs nobody out.
  EXPECT_TRUE(snapshot().auth.session.has_value());
  for (const auto& event : app_.events()) EXPECT_NE(event.name, "brelna://auth-updated");
}

TEST_F(HeartbeatTest, AnUnreachableServiceIsATransportFailure) {
  HeartbeatSettings nowhere = settings();
  // Port 1 on the loopback address normally has no listener, so the connection fails without any
  // HTTP reply. Only the start of the error is compared, as the rest is the transport's own text.
  start_heartbeat(runtime_, state_, app_, "http://127.0.0.1:1/api/v1", nowhere);
  await([&] { return snapshot().pairing.last_error.has_value(); });
  EXPECT_TRUE(snapshot().pairing.last_error->starts_with("Heartbeat failed: ")) << *snapshot().pairing.last_error;
}

TEST_F(HeartbeatTest, SendsNothingWithoutAUserOrASecret) {
  const struct {
    const char* name;
    void (*change)(app::DesktopState&);
  } cases[] = {
      {"no session", [](app::DesktopState& s) { s.auth.session.reset(); }},
      {"blank user", [](app::DesktopState& s) { s.auth.session->user_id = "  "; }},
      {"no user", [](app::DesktopState& s) { s.auth.session->user_id.reset(); }},
      {"blank secret", [](app::DesktopState& s) { s.pairing.tunnel_secret = " \t"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own copy of the state and its own runtime, so a change such as a removed
    // session does not reach the next case.
    auto state = app::share_desktop_state(snapshot());
    state->with([&](app::DesktopState& s) {
      c.change(s);
      s.pairing.last_error = "kept";
    });
    SharedBridgeRuntime runtime;
    start_heartbeat(runtime, state, app_, service_.api_base(), settings(5ms));
    // Several passes' worth of time: none of them may send.
    std::this_thread::sleep_for(60ms);
    stop_bridge_runtime(runtime);
    EXPECT_TRUE(beats().empty());
    // A skipped beat counts as neither failure nor success: a success would have cleared the
    // earlier error, a failure replaced it.
    EXPECT_EQ(state->with([](app::DesktopState& s) { return s.pairing.last_error; }), "kept");
  }
}

TEST_F(HeartbeatTest, AStopOrAReplacementEndsTheLoopAtOnce) {
  start(10s);
  await_beats(1);
  await([&] { return pair_events() == 2; });
  // The replaced loop leaves its 10 s wait at once; the new one sends its first.
  start(10s);
  await_beats(2);
  EXPECT_TRUE(snapshot().pairing.heartbeat_running);
  // The first start brought two pairing events. The replacement adds two of its own and one from
  // the loop it ends: 2 + 3 = 5. Waiting for them here keeps a late event out of the count taken
  // next.
  await([&] { return pair_events() == 5; });

  const std::size_t events_before = app_.events().size();
  const auto before = std::chrono::steady_clock::now();
  stop_heartbeat(runtime_, state_, app_, settings().config_env);
  EXPECT_FALSE(snapshot().pairing.heartbeat_running);
  stop_bridge_runtime(runtime_);
  // The loop is in a 10 s wait, so finishing within 5 s shows that the stop interrupts the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  EXPECT_EQ(beats().size(), 2u);
  // The stop's two events and the ending loop's last pairing event.
  const auto events = app_.events();
  EXPECT_EQ(events.size(), events_before + 3);
  // Three events were added but only two of them are pairing events: 5 + 2 = 7.
  EXPECT_EQ(pair_events(), 7u);
}

TEST_F(HeartbeatTest, AnOutcomeAfterTheStopIsDropped) {
  // The reply is held back for 300 ms. await_beats returns once the request has arrived, so the
  // stop comes while the loop is still waiting for its answer.
  service_.on("POST", kPath, FakeResponse(500, R"({"message":"late"})", {}, 300ms));
  start(10s);
  await_beats(1);
  stop_heartbeat(runtime_, state_, app_, settings().config_env);
  stop_bridge_runtime(runtime_);
  // Had the late 500 been recorded, the error would read "Heartbeat failed: late" and so on.
  EXPECT_EQ(snapshot().pairing.last_error, std::nullopt);
  EXPECT_NE(snapshot().bridge.record.runtime_reachability, "error");
}

}  // namespace
}  // namespace didazur::pairing
