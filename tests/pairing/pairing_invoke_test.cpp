// Device pairing, the hidden runtime session and the local disconnect as the
// page reaches them: didazur-invoke signs in against the sign-in double,
// pairs against the pairing double and the model provider double, runs the
// tunnel stub from its PATH and sends heartbeats the double checks.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/account_settings.hpp"
#include "invoke_driver/invoke_driver.hpp"
#include "platform/credential_store.hpp"
#include "platform/http_client.hpp"
#include "records/temp_folder.hpp"
#include "support/fakes/fake_model_provider.hpp"
#include "support/fakes/fake_pairing_service.hpp"
#include "support/fakes/fake_signin_service.hpp"

namespace didazur::pairing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using records::testing::TempFolder;
using testing::FakeModelProvider;
using testing::FakePairingService;
using testing::FakeResponse;
using testing::FakeSigninService;
using testing::InvokeDriver;
using testing::InvokeExchange;
using testing::InvokeOptions;

constexpr const char* kPairUpdated = "brelna://pair-updated";
constexpr const char* kBridgeUpdated = "brelna://bridge-updated";
constexpr const char* kAuthUpdated = "brelna://auth-updated";
constexpr const char* kTunnel = "https://quiet-lake-demo.trycloudflare.com";
constexpr const char* kUserId = "user-ada";
constexpr const char* kPairSession = "/api/v1/connect/pair-session";
constexpr const char* kPair = "/api/v1/connect/pair";

struct Scenario {
  // The tunnel stub is found on PATH.
  bool tunnel_program = true;
  // What the stub prints on its standard error (nothing when empty).
  std::string tunnel_line = std::string("INF |  ") + kTunnel + "  |\\n";
  std::string tunnel_wait_ms = "5000";
  // The PowerShell stand-in's output; empty: the Linux check runs.
  std::string readiness_facts = {};
};

bool process_alive(int pid) { return ::kill(pid, 0) == 0; }

class PairingInvokeTest : public ::testing::Test {
 protected:
  explicit PairingInvokeTest(Scenario scenario = {})
      : provider_({"qwen", "llama3"}), invoke_(DIDAZUR_INVOKE, options(scenario)) {
    signin_.add_user("ada@example.com", "pw", kUserId);
    // The start-up readiness check announces itself once; later events are ours.
    EXPECT_TRUE(invoke_.next([](const json& line) { return line.value("event", "") == kBridgeUpdated; }));
  }
  ~PairingInvokeTest() override {
    EXPECT_EQ(invoke_.wait_exit(), 0);
    platform::make_system_credential_store()->remove(account::auth_session_service, account::auth_session_account);
    // Every tunnel program the driver started has ended with it.
    for (int pid : tunnel_pids()) EXPECT_FALSE(process_alive(pid)) << pid;
  }

  InvokeOptions options(const Scenario& scenario) {
    fs::create_directories(bin_.path());
    if (scenario.tunnel_program) fs::create_symlink(fs::path(DIDAZUR_STUB_BIN) / "cloudflared", bin_.path() / "cloudflared");
    if (!scenario.readiness_facts.empty()) {
      fs::create_symlink(fs::path(DIDAZUR_STUB_BIN) / "powershell.exe", bin_.path() / "powershell.exe");
    }
    return {.args = {"--auth-callback-port", "0", "--relay-port", "0", "--tunnel-wait-ms", scenario.tunnel_wait_ms,
                     "--heartbeat-period-ms", "100"},
            .env = {"HOME=" + home_.path().string(), "COMPUTERNAME=pair-host", "USERNAME=pair-user",
                    "PATH=" + bin_.path().string() + ":/usr/bin:/bin",
                    "DIDAZUR_STUB_TUNNEL_LOG=" + tunnel_log(), "DIDAZUR_STUB_TUNNEL_STREAM=stderr",
                    "DIDAZUR_STUB_TUNNEL_LINE=" + scenario.tunnel_line,
                    "DIDAZUR_STUB_PS_STDOUT=" + scenario.readiness_facts}};
  }
  std::string tunnel_log() const { return (home_.path() / "tunnel.log").string(); }
  // The tunnel program's runs: pids and arguments as the stub logged them.
  std::vector<std::string> tunnel_log_lines() const {
    std::ifstream in(tunnel_log());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::vector<int> tunnel_pids() const {
    std::vector<int> pids;
    for (const auto& line : tunnel_log_lines()) {
      if (line.starts_with("pid ")) pids.push_back(std::stoi(line.substr(4)));
    }
    return pids;
  }

  InvokeExchange call(const std::string& command, const json& args = json::object()) {
    return invoke_.call(command, args, 30s);
  }
  void sign_in() {
    const auto e = call("auth_sign_in_password", {{"supabaseUrl", signin_.base_url()},
                                                  {"supabaseAnonKey", signin_.anon_key()},
                                                  {"email", "ada@example.com"},
                                                  {"password", "pw"}});
    ASSERT_TRUE(e.ok().is_object()) << e.reply.dump();
  }
  std::string access_token() const { return signin_.issued_sessions().back().access_token; }

  InvokeExchange pair(const FakePairingService& hosted, const json& changes = json::object()) {
    json args = {{"apiBaseUrl", hosted.base_url()},
                 {"providerBaseUrl", provider_.base_url()},
                 {"deviceName", "Desk"},
                 {"preferredModel", nullptr}};
    for (const auto& [key, value] : changes.items()) args[key] = value;
    return call("pair_device_secure", args);
  }
  json status() { return call("pair_status").ok(); }
  json bridge() { return call("bridge_status").ok(); }

  template <class F>
  static bool eventually(F done) {
    for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(5ms);
    return done();
  }

  TempFolder home_;
  TempFolder bin_;
  FakeSigninService signin_;
  FakePairingService hosted_;
  FakeModelProvider provider_;
  InvokeDriver invoke_;
};

platform::HttpResponse post(const std::string& url, const platform::HttpHeaders& headers, const std::string& body) {
  auto client = platform::HttpClient::create({.timeout = 5s, .env = [](std::string_view) { return std::optional<std::string>(); }});
  auto sent = client.value().send({"POST", url, headers, body});
  if (!sent) throw std::runtime_error(sent.error());
  return sent.value();
}

TEST_F(PairingInvokeTest, PairRelayHeartbeatAndDisconnect) {
  sign_in();
  const std::string device_id = status()["deviceId"];

  auto paired = pair(hosted_, {{"apiBaseUrl", " " + hosted_.base_url() + "/ "},
                               {"providerBaseUrl", provider_.base_url() + "//"},
                               {"deviceName", "  Desk \u00e9 "},
                               {"preferredModel", " qwen "}});
  EXPECT_EQ(paired.ok().dump(), json({{"status", "paired"},
                                      {"deviceId", device_id},
                                      {"deviceName", "Desk \u00e9"},
                                      {"models", {"qwen", "llama3"}},
                                      {"tunnelUrl", kTunnel},
                                      {"authMode", "signature"},
                                      {"tunnelSecretPresent", true}})
                                    .dump());
  const json after = paired.payloads(kPairUpdated).back();
  EXPECT_EQ(after["paired"], true);
  EXPECT_EQ(after["heartbeatRunning"], true);
  EXPECT_EQ(after["cloudflaredRunning"], true);
  EXPECT_EQ(after["serverTunnelUrl"], kTunnel);
  EXPECT_EQ(after["providerBaseUrl"], provider_.base_url());
  EXPECT_EQ(after["lastError"], nullptr);
  EXPECT_EQ(paired.payloads(kBridgeUpdated).back()["runtimeReachability"], "reachable");

  // On the wire: one pair session, then the pairing, both with the session's token.
  const auto sessions = hosted_.requests_to("POST", kPairSession);
  const auto pairs = hosted_.requests_to("POST", kPair);
  ASSERT_EQ(sessions.size(), 1u);
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(sessions[0].header("authorization"), "Bearer " + access_token());
  EXPECT_EQ(sessions[0].header("content-type"), "application/json");
  EXPECT_EQ(sessions[0].body, json({{"deviceId", device_id}}).dump());
  const json pair_body = json::parse(pairs[0].body);
  EXPECT_EQ(pairs[0].body, json({{"deviceId", device_id},
                                 {"deviceName", "Desk \u00e9"},
                                 {"models", {"qwen", "llama3"}},
                                 {"pairSessionToken", pair_body["pairSessionToken"]},
                                 {"tunnelUrl", kTunnel}})
                               .dump());

  // The tunnel program was handed the relay's own address.
  const std::string relay_url = status()["relayLocalUrl"];
  const auto log = tunnel_log_lines();
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(log.begin() + 1, log.end()),
            (std::vector<std::string>{"tunnel", "--url", relay_url, "--no-autoupdate"}));

  // The hosted side reaches the provider through the relay with the issued secret.
  const std::string secret = hosted_.device(device_id)->tunnel_secret;
  const std::string chat = R"({"messages":[],"model":"qwen"})";
  EXPECT_EQ(post(relay_url + "/v1/chat/completions", {{"authorization", "Bearer " + secret}}, chat).status, 200);
  const std::string timestamp = std::to_string(std::time(nullptr)) + "000";
  const auto signed_answer = post(relay_url + "/v1/chat/completions",
                                  {{"content-type", "application/json"},
                                   {"x-brelna-timestamp", timestamp},
                                   {"x-brelna-signature", FakePairingService::expected_signature(secret, timestamp, chat)}},
                                  chat);
  EXPECT_EQ(signed_answer.status, 200);
  EXPECT_NE(signed_answer.body.find("Hello from the fake provider."), std::string::npos) << signed_answer.body;

  // Heartbeats: the first at once, then one per period, each accepted by the double.
  ASSERT_TRUE(eventually([&] { return hosted_.accepted_heartbeats("online").size() >= 3; }));
  for (const auto& beat : hosted_.heartbeats()) EXPECT_TRUE(beat.accepted) << beat.body.dump();
  EXPECT_EQ(hosted_.accepted_heartbeats("online")[0].body, json({{"deviceId", device_id},
                                                                 {"deviceName", "Desk \u00e9"},
                                                                 {"models", {"qwen", "llama3"}},
                                                                 {"status", "online"},
                                                                 {"tunnelUrl", kTunnel},
                                                                 {"userId", kUserId}}));

  // A second pairing keeps the one tunnel program and its address.
  auto again = pair(hosted_);
  EXPECT_EQ(again.ok()["tunnelUrl"], kTunnel);
  ASSERT_EQ(tunnel_pids().size(), 1u);
  const int tunnel_pid = tunnel_pids()[0];
  EXPECT_TRUE(process_alive(tunnel_pid));

  auto disconnected = call("disconnect_device_local");
  const json expected_status = {{"paired", false},
                                {"deviceId", device_id},
                                {"deviceName", "Desk"},
                                {"tunnelSecretPresent", false},
                                {"lastPairedAtEpochSec", after["lastPairedAtEpochSec"]},
                                {"lastError", nullptr},
                                {"serverTunnelUrl", nullptr},
                                {"models", json::array()},
                                {"providerBaseUrl", provider_.base_url()},
                                {"providerApiKeyPresent", false},
                                {"relayLocalUrl", relay_url},
                                {"heartbeatRunning", false},
                                {"cloudflaredRunning", false}};
  json got = disconnected.ok();
  ASSERT_TRUE(got.is_object()) << disconnected.reply.dump();
  EXPECT_GE(got["lastPairedAtEpochSec"], after["lastPairedAtEpochSec"]);
  got["lastPairedAtEpochSec"] = after["lastPairedAtEpochSec"];
  EXPECT_EQ(got.dump(), expected_status.dump());
  EXPECT_FALSE(process_alive(tunnel_pid));
  const json disconnected_bridge = bridge();
  EXPECT_EQ(disconnected_bridge["runtimeReachability"], "error");
  EXPECT_EQ(disconnected_bridge["lastRuntimeError"], "Local runtime session disconnected.");
  EXPECT_EQ(disconnected_bridge["cloudflaredTunnelUrl"], nullptr);

  // Exactly one offline heartbeat, signed with the secret being forgotten.
  const auto offline = hosted_.accepted_heartbeats("offline");
  ASSERT_EQ(offline.size(), 1u);
  EXPECT_EQ(offline[0].body, json({{"deviceId", device_id},
                                   {"deviceName", "Desk"},
                                   {"lastError", nullptr},
                                   {"models", json::array()},
                                   {"status", "offline"},
                                   {"tunnelUrl", nullptr},
                                   {"userId", kUserId}}));
  EXPECT_FALSE(hosted_.device(device_id)->online);

  // A second disconnect sends nothing and answers the same status.
  const std::size_t beats = hosted_.heartbeats().size();
  got = call("disconnect_device_local").ok();
  got["lastPairedAtEpochSec"] = after["lastPairedAtEpochSec"];
  EXPECT_EQ(got.dump(), expected_status.dump());
  std::this_thread::sleep_for(300ms);  // three heartbeat periods: none may come
  EXPECT_EQ(hosted_.heartbeats().size(), beats);

  // The relay keeps serving, but refuses without a pairing.
  EXPECT_EQ(post(relay_url + "/v1/chat/completions", {{"authorization", "Bearer " + secret}}, chat).status, 401);
}

}  // namespace
}  // namespace didazur::pairing
