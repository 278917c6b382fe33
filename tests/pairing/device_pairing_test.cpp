// The pairing flows and the disconnect called directly, with limits short
// enough to reach: stalled and oversized hosted replies, the disconnect's
// offline heartbeat in its edge cases, and the one pairing lock.
#include "pairing/device_pairing.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "pairing/local_disconnect.hpp"
#include "records/temp_folder.hpp"
#include "recording_app/recording_app.hpp"
#include "support/fakes/fake_model_provider.hpp"
#include "support/fakes/fake_pairing_service.hpp"

namespace didazur::pairing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using records::testing::TempFolder;
using testing::FakeModelProvider;
using testing::FakePairingService;
using testing::FakeResponse;

// Calls pair_device_secure and disconnect_device_local directly, with doubles for the hosted
// service and the model provider and a stub program for the tunnel. The fixture wires one set of
// PairingSettings with short limits, and the tests tighten or redirect it before a call. They
// check the returned result together with the shared state and the requests the doubles received.
// Pairing and disconnecting work on the same state and exclude each other, so the last test runs
// them at the same time.
constexpr const char* kPairSession = "/api/v1/connect/pair-session";
constexpr const char* kPair = "/api/v1/connect/pair";
constexpr const char* kHeartbeat = "/api/v1/internal/ollama/heartbeat";

std::optional<std::string> no_proxy(std::string_view) { return std::nullopt; }

// The preferred model is trimmed and then put first: " b " moves b to the front, while an unknown
// "zeta" is inserted and the list grows to four. The comparison is case-sensitive, so "B" is
// inserted beside "b". A blank or absent preference leaves the probed order alone.
TEST(OfferPreferredModel, MovesOrInsertsTheTrimmedModel) {
  const std::vector<std::string> probed = {"a", "b", "c"};
  struct Case {
    std::optional<std::string> preferred;
    std::vector<std::string> offered;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {"a", "b", "c"}}, {" \t", {"a", "b", "c"}},        {"a", {"a", "b", "c"}},
      {" b ", {"b", "a", "c"}},        {"c", {"c", "a", "b"}},           {"B", {"B", "a", "b", "c"}},
      {"  zeta ", {"zeta", "a", "b", "c"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(offer_preferred_model(probed, c.preferred), c.offered) << c.preferred.value_or("(none)");
  }
}

class DevicePairingTest : public ::testing::Test {
 protected:
  DevicePairingTest() {
    // Knows only HOME and points it at the temporary folder. The same reader goes into each
    // component below, so they agree on one place for their files.
    const app::EnvReader config_env = [home = home_.path().string()](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "HOME") return home;
      return std::nullopt;
    };
    settings_.sandbox_probe = std::make_shared<SandboxProbe>(ReadinessSettings{.env = config_env});
    // Port 0 lets the system pick a free port, so the test does not depend on a fixed one being
    // available.
    settings_.relay = std::make_shared<RelayServer>(RelaySettings{.port = 0, .env = no_proxy, .config_env = config_env});
    settings_.provider_probe.env = no_proxy;
    settings_.bridge_runtime = runtime_;
    settings_.tunnel = {.program = std::string(DIDAZUR_STUB_BIN) + "/cloudflared",
                        .address_wait = 5s,
                        .child_env = {{"DIDAZUR_STUB_TUNNEL_LINE", "https://x.trycloudflare.com\\n"}},
                        .config_env = config_env};
    // With a 60 s period a loop sends its first beat and then stays quiet for the length of a
    // test.
    settings_.heartbeat = {.period = 60s, .timeout = 2s, .env = no_proxy, .config_env = config_env};
    settings_.flow = {.default_api_base = hosted_.base_url(),
                      .hosted_timeout = 2s,
                      .offline_heartbeat_timeout = 300ms,
                      .env = no_proxy,
                      .config_env = config_env};
    state_->with([](app::DesktopState& s) {
      s.pairing.device_id = "device-1";
      s.pairing.device_name = "Desk";
      records::RuntimeAuthSession session;
      session.access_token = "token";
      session.token_type = "bearer";
      session.user_id = "user-7";
      s.auth.session = session;
    });
  }
  ~DevicePairingTest() override {
    // Runs before the members are destroyed. The bridge runtime is stopped first, then the relay.
    stop_bridge_runtime(runtime_);
    settings_.relay->stop();
  }

  records::Result<records::PairDeviceResult> pair(const FakePairingService& hosted) {
    // The hosted double is a parameter so that a case can pair against a service of its own, while
    // the provider stays the same.
    return pair_device_secure(app_, state_, runtime_, settings_,
                              {hosted.base_url(), provider_.base_url(), "Desk", std::nullopt});
  }
  app::DesktopState snapshot() {
    return state_->with([](app::DesktopState& s) { return s; });
  }

  TempFolder home_;
  FakePairingService hosted_;
  FakeModelProvider provider_{{"m"}};
  SharedDesktopState state_ =
      app::share_desktop_state(app::initial_desktop_state({}, records::initial_bridge_state(1), std::nullopt));
  testing::RecordingApp app_;
  SharedBridgeRuntime runtime_;
  PairingSettings settings_;
};

TEST_F(DevicePairingTest, StalledAndOversizedHostedReplies) {
  settings_.flow.hosted_timeout = 300ms;
  // The 2000 blanks go over this limit. The stalled body of 512 bytes stays under it, so that case
  // has to end by the timeout and not by its size.
  settings_.flow.reply_limit = 1024;
  struct Case {
    std::string name;
    std::string path;
    FakeResponse response;
    std::string error;
  };
  FakeResponse stalled_body(200, std::string(512, ' '));
  // The body stops after 10 of its 512 bytes. Because the reply has already begun, this is
  // reported as an invalid response and not as a failed request.
  stalled_body.stall_after = 10;
  const std::vector<Case> cases = {
      {"pair session unanswered", kPairSession, FakeResponse(200, "{}", {}, 2s), "Failed to request pair session: "},
      {"pair session too long", kPairSession, FakeResponse(200, std::string(2000, ' ')),
       "Invalid pair-session response: the reply body is larger than 1024 bytes"},
      {"pair unanswered", kPair, FakeResponse(200, "{}", {}, 2s), "Failed to pair device: "},
      {"pair reply stalls", kPair, stalled_body, "Invalid pair response: "},
  };
  // An earlier pairing stays in force through all of them.
  ASSERT_TRUE(pair(hosted_)) << "first pairing";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new double for each case, so its bad reply applies to that one attempt and the other step
    // of the flow is answered as usual.
    FakePairingService hosted;
    hosted.on("POST", c.path, c.response);
    auto result = pair(hosted);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with(c.error)) << result.error();
    const auto s = snapshot();
    // A failed attempt must not touch the pairing already in force: it stays paired, the heartbeat
    // keeps running, and the error goes to the caller without being stored in last_error.
    EXPECT_TRUE(s.pairing.paired);
    EXPECT_TRUE(s.pairing.heartbeat_running);
    EXPECT_EQ(s.pairing.last_error, std::nullopt);
  }
  for (const auto& event : app_.events()) EXPECT_NE(event.name, "brelna://auth-updated");
}

TEST_F(DevicePairingTest, TheOfflineHeartbeatInItsEdgeCases) {
  using Base = std::function<std::optional<std::string>(const std::string&)>;
  const Base as_given = [](const std::string& base) { return base; };
  struct Case {
    std::string name;
    Base stored_base;
    std::function<void(app::DesktopState&)> change;
    std::optional<FakeResponse> answer;
    bool sent;
  };
  // The first three cases must reach the same heartbeat path: a trailing slash and blank are
  // trimmed, an existing /api/v1 is not added twice, and a missing base falls back to the default.
  // The service's 1 s delay exceeds the 300 ms allowed for the offline heartbeat. In the last
  // three there is no user or no secret to sign with, so nothing is sent.
  const std::vector<Case> cases = {
      {"stored base", [](const std::string& base) { return base + "/ "; }, {}, {}, true},
      {"stored base already versioned", [](const std::string& base) { return base + "/api/v1"; }, {}, {}, true},
      {"no stored base: the default", [](const std::string&) { return std::nullopt; }, {}, {}, true},
      {"the service fails", as_given, {}, FakeResponse(500, R"({"message":"down"})"), true},
      {"the service does not answer in time", as_given, {}, FakeResponse(200, "{}", {}, 1s), true},
      {"blank user id", as_given, [](app::DesktopState& s) { s.auth.session->user_id = "   "; }, {}, false},
      {"no session", as_given, [](app::DesktopState& s) { s.auth.session.reset(); }, {}, false},
      {"blank secret", as_given, [](app::DesktopState& s) { s.pairing.tunnel_secret = " "; }, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePairingService service;
    // The case without a stored base can find this double only through the default, so it is set
    // anew for each service.
    settings_.flow.default_api_base = service.base_url();
    if (c.answer) service.on("POST", kHeartbeat, *c.answer);
    auto state = app::share_desktop_state(snapshot());
    state->with([&](app::DesktopState& s) {
      s.pairing.paired = true;
      s.pairing.tunnel_secret = "secret-1";
      s.pairing.models = {"m"};
      s.pairing.server_tunnel_url = "https://x.trycloudflare.com";
      s.pairing.last_error = "earlier";
      s.pairing.provider_api_key = "sk";
      s.pairing.pairing_api_base = c.stored_base(service.base_url());
      // Applied last, so that a case can override the values just set, such as the secret.
      if (c.change) c.change(s);
    });
    auto status = disconnect_device_local(app_, state, runtime_, settings_);
    // The disconnect succeeds even where the service fails or is too slow: the offline heartbeat's
    // outcome does not hold it up.
    ASSERT_TRUE(status) << status.error();
    EXPECT_FALSE(status.value().paired);
    EXPECT_FALSE(status.value().tunnel_secret_present);
    EXPECT_TRUE(status.value().models.empty());
    EXPECT_EQ(status.value().server_tunnel_url, std::nullopt);
    EXPECT_EQ(status.value().last_error, std::nullopt);
    // The provider's API key is kept; it belongs to the model provider and not to the pairing that
    // ends here.
    EXPECT_TRUE(status.value().provider_api_key_present);
    const auto sent = service.requests_to("POST", kHeartbeat);
    ASSERT_EQ(sent.size(), c.sent ? 1u : 0u);
    // No request went to another path either: the offline heartbeat is the one contact with the
    // service.
    EXPECT_EQ(service.requests().size(), sent.size());
    if (!c.sent) continue;
    const std::string timestamp = sent[0].header("x-brelna-timestamp").value_or("");
    EXPECT_TRUE(timestamp.ends_with("000")) << timestamp;
    // The secret is gone from the status by now, yet the beat is signed with it, so it has to be
    // read before the pairing is cleared.
    EXPECT_EQ(sent[0].header("x-brelna-signature"),
              FakePairingService::expected_signature("secret-1", timestamp, sent[0].body));
    // The state held a model, a tunnel address and the error "earlier", but the offline report
    // carries none of them.
    EXPECT_EQ(sent[0].body, R"({"deviceId":"device-1","deviceName":"Desk","lastError":null,"models":[],)"
                            R"("status":"offline","tunnelUrl":null,"userId":"user-7"})");
  }
}

TEST_F(DevicePairingTest, ADisconnectWaitsForThePairingUnderWay) {
  // The 300 ms delay keeps the pairing in progress long enough for the disconnect to be called
  // during it.
  hosted_.on("POST", kPairSession, FakeResponse(200, R"({"pairSessionToken":"late"})", {}, 300ms));
  hosted_.on("POST", kPair,
             FakeResponse(200, R"({"status":"paired","deviceId":"device-1","deviceName":"Desk","tunnelSecret":"s2"})"));
  auto pairing = std::async(std::launch::async, [&] { return pair(hosted_); });
  // Waits until the pairing's first request has arrived. Without this the disconnect might run
  // before the pairing had begun, and the order under test would not occur.
  for (int i = 0; i < 1000 && hosted_.requests_to("POST", kPairSession).empty(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(hosted_.requests_to("POST", kPairSession).size(), 1u);

  // Had it run at once, there would be no secret to sign with and the
  // pairing's store would win afterwards.
  auto disconnected = disconnect_device_local(app_, state_, runtime_, settings_);
  ASSERT_TRUE(pairing.get());
  ASSERT_TRUE(disconnected);
  EXPECT_FALSE(disconnected.value().paired);
  EXPECT_FALSE(snapshot().pairing.paired);
  EXPECT_FALSE(snapshot().pairing.heartbeat_running);
  std::vector<platform::LoopbackRequest> offline;
  for (auto& beat : hosted_.requests_to("POST", kHeartbeat)) {
    // The new pairing may have sent an online heartbeat as well, so the offline ones are picked
    // out by their status.
    if (beat.body.find(R"("status":"offline")") != std::string::npos) offline.push_back(std::move(beat));
  }
  ASSERT_EQ(offline.size(), 1u);
  // "s2" is the secret handed out by the pairing that was under way. A signature made with it
  // proves that the disconnect read the state after that pairing had stored its result.
  EXPECT_EQ(offline[0].header("x-brelna-signature"),
            FakePairingService::expected_signature("s2", offline[0].header("x-brelna-timestamp").value_or(""),
                                                   offline[0].body));
}

}  // namespace
}  // namespace didazur::pairing
