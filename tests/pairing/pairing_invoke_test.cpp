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
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/account_settings.hpp"
#include "invoke_driver/invoke_driver.hpp"
#include "platform/credential_store.hpp"
#include "platform/http_client.hpp"
#include "platform/loopback_server.hpp"
#include "records/temp_folder.hpp"
#include "support/fakes/fake_model_provider.hpp"
#include "support/fakes/fake_pairing_service.hpp"
#include "support/fakes/fake_signin_service.hpp"
#include "tunnel_stub_log.hpp"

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

// Event names as they stand in the "event" field of the driver's output. The tests hand them to
// payloads() to pick one kind of event out of an exchange.
constexpr const char* kPairUpdated = "brelna://pair-updated";
constexpr const char* kBridgeUpdated = "brelna://bridge-updated";
constexpr const char* kAuthUpdated = "brelna://auth-updated";
// The same text goes into the stub's output line and into the expected replies, so a match shows
// that the address was read from the tunnel program's output.
constexpr const char* kTunnel = "https://quiet-lake-demo.trycloudflare.com";
// The sign-in double gives this id to the user it creates, and heartbeat bodies must carry it back
// as "userId".
constexpr const char* kUserId = "user-ada";
constexpr const char* kPairSession = "/api/v1/connect/pair-session";
constexpr const char* kPair = "/api/v1/connect/pair";

// What a fixture can vary before the driver starts. The values are strings because options()
// passes them on as command line arguments or environment entries. The doubled backslash in the
// tunnel line means the variable holds a backslash and an "n", not a real line break.
struct Scenario {
  // The tunnel stub is found on PATH.
  bool tunnel_program = true;
  // What the stub prints on its standard error (nothing when empty).
  std::string tunnel_line = std::string("INF |  ") + kTunnel + "  |\\n";
  std::string tunnel_wait_ms = "5000";
  // Short, so that a test can see several beats, or the lack of them, within a fraction of a
  // second.
  std::string heartbeat_period_ms = "100";
  // The PowerShell stand-in's output; empty: the Linux check runs.
  std::string readiness_facts = {};
  // Port 0 lets the system pick a free port, so tests read the real address from relayLocalUrl in
  // the status.
  std::string relay_port = "0";
};

// Starts one driver process per test, with its own home folder, PATH folder and service doubles.
// Subclasses differ in the Scenario they hand to the constructor, because the driver takes its
// settings at start and they must be fixed before the test body runs.
class PairingInvokeTest : public ::testing::Test {
 protected:
  // options() runs while invoke_ is being initialised and already uses home_ and bin_, so both
  // must be declared before invoke_.
  explicit PairingInvokeTest(Scenario scenario = {})
      : provider_({"qwen", "llama3"}), invoke_(DIDAZUR_INVOKE, options(scenario)) {
    // Adding the user after the driver has started is early enough: the account is first needed
    // when a test calls sign_in().
    signin_.add_user("ada@example.com", "pw", kUserId);
    // The start-up readiness check announces itself once; later events are ours.
    EXPECT_TRUE(invoke_.next([](const json& line) { return line.value("event", "") == kBridgeUpdated; }));
  }
  // The order matters. The driver must have exited before its tunnel programs can be expected to
  // be gone, and before the stored session is removed. That session sits in the system credential
  // store, outside the temporary home, so it would otherwise outlast this test and the next one
  // could start signed in.
  ~PairingInvokeTest() override {
    EXPECT_EQ(invoke_.wait_exit(), 0);
    platform::make_system_credential_store()->remove(account::auth_session_service, account::auth_session_account);
    // Every tunnel program the driver started has ended with it.
    for (pid_t pid : tunnel_pids()) EXPECT_FALSE(process_alive(pid)) << pid;
  }

  // Prepares the PATH folder and turns the scenario into arguments and environment. The stubs are
  // linked into bin_, which comes first in PATH. HOME lies in a temporary folder, and COMPUTERNAME
  // supplies the device name "pair-host" that the hidden runtime test expects.
  InvokeOptions options(const Scenario& scenario) {
    fs::create_directories(bin_.path());
    if (scenario.tunnel_program) fs::create_symlink(fs::path(DIDAZUR_STUB_BIN) / "cloudflared", bin_.path() / "cloudflared");
    if (!scenario.readiness_facts.empty()) {
      fs::create_symlink(fs::path(DIDAZUR_STUB_BIN) / "powershell.exe", bin_.path() / "powershell.exe");
    }
    return {.args = {"--auth-callback-port", "0", "--relay-port", scenario.relay_port, "--tunnel-wait-ms", scenario.tunnel_wait_ms,
                     "--heartbeat-period-ms", scenario.heartbeat_period_ms},
            .env = {"HOME=" + home_.path().string(), "COMPUTERNAME=pair-host", "USERNAME=pair-user",
                    "PATH=" + bin_.path().string() + ":/usr/bin:/bin",
                    "DIDAZUR_STUB_TUNNEL_LOG=" + tunnel_log(), "DIDAZUR_STUB_TUNNEL_STREAM=stderr",
                    "DIDAZUR_STUB_TUNNEL_LINE=" + scenario.tunnel_line,
                    "DIDAZUR_STUB_PS_STDOUT=" + scenario.readiness_facts}};
  }
  // The stub learns this path through DIDAZUR_STUB_TUNNEL_LOG. The log is in home_, which still
  // exists while the fixture's destructor reads the process ids from it.
  std::string tunnel_log() const { return (home_.path() / "tunnel.log").string(); }
  std::vector<std::string> tunnel_log_lines() const { return stub_log_lines(tunnel_log()); }
  std::vector<pid_t> tunnel_pids() const { return stub_pids(tunnel_log()); }

  // The 30 second limit leaves ample room for a pairing that spends the whole default tunnel wait
  // of 5 seconds.
  InvokeExchange call(const std::string& command, const json& args = json::object()) {
    return invoke_.call(command, args, 30s);
  }
  // Returns void because the ASSERT macros need it. A failure leaves this helper, not the test
  // that called it.
  void sign_in() {
    const auto e = call("auth_sign_in_password", {{"supabaseUrl", signin_.base_url()},
                                                  {"supabaseAnonKey", signin_.anon_key()},
                                                  {"email", "ada@example.com"},
                                                  {"password", "pw"}});
    ASSERT_TRUE(e.ok().is_object()) << e.reply.dump();
  }
  // Takes the newest session, so sign_in() must have succeeded first: back() on an empty list is
  // undefined.
  std::string access_token() const { return signin_.issued_sessions().back().access_token; }

  // Sends a complete, valid pairing request in which a test replaces just the arguments it cares
  // about. A null value for changes, which is what empty braces give in the failure table, has no
  // items and leaves the defaults as they are.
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

  // Polls for up to 1000 pauses of 5 ms, about 5 seconds plus the time done() itself takes. The
  // condition is evaluated again for the result, so it must be repeatable and must still hold on
  // that last call.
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
  // Declared last, so it is built after the folders and doubles and destroyed before them. The
  // driver therefore does not outlive the services it talks to.
  InvokeDriver invoke_;
};

// Plays the hosted side calling the relay. The environment lookup answers nothing, so variables of
// the test's own environment do not reach the client through it. A transport failure throws, while
// an HTTP error such as 401 comes back as a normal response for the caller to check.
platform::HttpResponse post(const std::string& url, const platform::HttpHeaders& headers, const std::string& body) {
  auto client = platform::HttpClient::create({.timeout = 5s, .env = [](std::string_view) { return std::optional<std::string>(); }});
  auto sent = client.value().send({"POST", url, headers, body});
  if (!sent) throw std::runtime_error(sent.error());
  return sent.value();
}

TEST_F(PairingInvokeTest, PairRelayHeartbeatAndDisconnect) {
  sign_in();
  // The device id exists before any pairing, and the replies and request bodies below must all
  // repeat it.
  const std::string device_id = status()["deviceId"];

  // Each argument carries extra blanks or trailing slashes, to show that they are trimmed before
  // being used, sent and reported.
  auto paired = pair(hosted_, {{"apiBaseUrl", " " + hosted_.base_url() + "/ "},
                               {"providerBaseUrl", provider_.base_url() + "//"},
                               {"deviceName", "  Desk \u00e9 "},
                               {"preferredModel", " qwen "}});
  // Comparing the dumped text also pins the exact set of fields. The models start with "qwen"
  // because it is the preferred one; without a preference the same offer comes back as llama3,
  // qwen.
  EXPECT_EQ(paired.ok().dump(), json({{"status", "paired"},
                                      {"deviceId", device_id},
                                      {"deviceName", "Desk \u00e9"},
                                      {"models", {"qwen", "llama3"}},
                                      {"tunnelUrl", kTunnel},
                                      {"authMode", "signature"},
                                      {"tunnelSecretPresent", true}})
                                    .dump());
  // The last payload of the exchange is the one that must show the finished state, since a pairing
  // can announce several states on its way.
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
  // The token is copied from the request itself, so this comparison fixes all the other fields and
  // the absence of further ones, but says nothing about the token's value.
  EXPECT_EQ(pairs[0].body, json({{"deviceId", device_id},
                                 {"deviceName", "Desk \u00e9"},
                                 {"models", {"qwen", "llama3"}},
                                 {"pairSessionToken", pair_body["pairSessionToken"]},
                                 {"tunnelUrl", kTunnel}})
                               .dump());

  // The tunnel program was handed the relay's own address.
  const std::string relay_url = status()["relayLocalUrl"];
  const auto log = tunnel_log_lines();
  // The first line is left out of the comparison below; the other four are the program's arguments
  // in order.
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(log.begin() + 1, log.end()),
            (std::vector<std::string>{"tunnel", "--url", relay_url, "--no-autoupdate"}));

  // The hosted side reaches the provider through the relay with the issued secret.
  const std::string secret = hosted_.device(device_id)->tunnel_secret;
  // Kept as one string because the signature is computed over exactly these bytes. Building the
  // body a second time could change the spacing and break the match.
  const std::string chat = R"({"messages":[],"model":"qwen"})";
  // The relay accepts the secret in two forms: here directly as a bearer token, and below as a
  // signature made with it.
  EXPECT_EQ(post(relay_url + "/v1/chat/completions", {{"authorization", "Bearer " + secret}}, chat).status, 200);
  // Appending "000" turns seconds into milliseconds, for example 1700000000 into 1700000000000.
  // The same text must go into both the header and the signature.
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
  // The heartbeat repeats the cleaned name, the model order and the tunnel address of the pairing,
  // and adds the id of the signed-in user.
  EXPECT_EQ(hosted_.accepted_heartbeats("online")[0].body, json({{"deviceId", device_id},
                                                                 {"deviceName", "Desk \u00e9"},
                                                                 {"models", {"qwen", "llama3"}},
                                                                 {"status", "online"},
                                                                 {"tunnelUrl", kTunnel},
                                                                 {"userId", kUserId}}));

  // A second pairing keeps the one tunnel program and its address.
  auto again = pair(hosted_);
  EXPECT_EQ(again.ok()["tunnelUrl"], kTunnel);
  // One process id in the log after two pairings means that no second tunnel program was started.
  ASSERT_EQ(tunnel_pids().size(), 1u);
  const pid_t tunnel_pid = tunnel_pids()[0];
  EXPECT_TRUE(process_alive(tunnel_pid));

  auto disconnected = call("disconnect_device_local");
  // The disconnect forgets the secret, the models and the tunnel address, but keeps the device id,
  // the name, the provider base and the relay address. The name is "Desk" because the second
  // pairing used the helper's default.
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
  // The second pairing may have fallen in a later second than the first, so the time is checked as
  // "not earlier" and then overwritten, which lets the text comparison cover the remaining fields.
  EXPECT_GE(got["lastPairedAtEpochSec"], after["lastPairedAtEpochSec"]);
  got["lastPairedAtEpochSec"] = after["lastPairedAtEpochSec"];
  EXPECT_EQ(got.dump(), expected_status.dump());
  // Checked without polling: the tunnel program must already be gone when the disconnect has
  // answered.
  EXPECT_FALSE(process_alive(tunnel_pid));
  const json disconnected_bridge = bridge();
  EXPECT_EQ(disconnected_bridge["runtimeReachability"], "error");
  EXPECT_EQ(disconnected_bridge["lastRuntimeError"], "Local runtime session disconnected.");
  EXPECT_EQ(disconnected_bridge["cloudflaredTunnelUrl"], nullptr);

  // Exactly one offline heartbeat, signed with the secret being forgotten.
  const auto offline = hosted_.accepted_heartbeats("offline");
  ASSERT_EQ(offline.size(), 1u);
  // The offline beat describes the state after the disconnect: no models and no tunnel address,
  // though the device and the user are still named.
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

// Walks through the ways a pairing can fail, in the order the flow meets them where possible, and
// checks which failures leave a trace in the status.
TEST_F(PairingInvokeTest, FailuresBeforeAndDuringTheHostedCalls) {
  // Signed out: nothing runs.
  EXPECT_EQ(pair(hosted_).error(), "Login required before pairing a device");
  EXPECT_EQ(call("ensure_runtime_session_hidden", {{"apiBaseUrl", hosted_.base_url()}}).error(),
            "Login required before preparing the Kipo runtime");
  // The base is empty once blanks and slashes are trimmed. The driver is still signed out here, so
  // this check must come before the login check.
  EXPECT_EQ(call("ensure_runtime_session_hidden", {{"apiBaseUrl", " / "}}).error(), "apiBaseUrl is required");
  // An argument of the wrong type must be answered with a text that names the command.
  for (const char* command : {"pair_device_secure", "ensure_runtime_session_hidden"}) {
    const std::string text = call(command, {{"apiBaseUrl", 5}}).error();
    EXPECT_NE(text.find(command), std::string::npos) << text;
  }
  sign_in();

  // The case below passes this address with a trailing slash; the message shows it without one.
  const std::string unreachable =
      "Could not reach model provider at http://127.0.0.1:1. Ensure the endpoint is running and accessible.";
  // One failing pairing: the changed arguments, the replies the hosted double is told to give, and
  // what the caller and the status must show afterwards.
  struct Case {
    std::string name;
    json args;
    std::vector<std::tuple<std::string, FakeResponse>> routes;
    std::string error;
    // Only the start of the text is fixed (the HTTP client's own words follow).
    bool prefix = false;
    // A rejection: recorded as the pairing's last error.
    bool rejected = false;
    // True where the failure must also announce that the session has expired, as a 401 on the pair
    // session does.
    bool signs_out = false;
  };
  // The column numbers can be counted from the bodies. In {"pairSessionToken":5} the 5 is
  // character 21. The reply without a secret ends at character 51, where the missing field is
  // noticed, and the closing quote of the blank secret is character 69.
  const std::vector<Case> cases = {
      {"blank provider", {{"providerBaseUrl", " \t// "}}, {}, "providerBaseUrl is required"},
      {"provider down", {{"providerBaseUrl", "http://127.0.0.1:1/"}}, {}, unreachable},
      {"hosted service unreachable", {{"apiBaseUrl", "http://127.0.0.1:1"}}, {}, "Failed to request pair session: ", true},
      {"empty API base", {{"apiBaseUrl", ""}}, {}, "Failed to request pair session: ", true},
      {"pair session refused",
       {},
       {{kPairSession, FakeResponse(401, R"({"message":"Unauthorized"})")}},
       "Unauthorized (HTTP 401 Unauthorized)",
       false,
       true,
       true},
      {"pair session not JSON",
       {},
       {{kPairSession, FakeResponse(200, "<html>", {{"Content-Type", "text/html"}})}},
       "Invalid pair-session response: expected value at line 1 column 1"},
      {"pair session token not a text",
       {},
       {{kPairSession, FakeResponse(200, R"({"pairSessionToken":5})")}},
       "Invalid pair-session response: invalid type: integer `5`, expected a string at line 1 column 21"},
      {"pair reply cut short",
       {},
       {{kPair, [] {
           // The body is 4096 bytes long but is cut after 100, so reading it fails before any
           // parsing. The rest of the message is the HTTP client's, hence the prefix comparison.
           FakeResponse cut(200, std::string(4096, ' '));
           cut.cut_after = 100;
           return cut;
         }()}},
       "Invalid pair response: ",
       true},
      {"pairing refused with details",
       {},
       {{kPair, FakeResponse(403, R"({"message":"Nope","code":"E1","hint":"retry later"})")}},
       "Nope | code=E1 | hint: retry later (HTTP 403 Forbidden)",
       false,
       true},
      {"pair reply without a secret",
       {},
       {{kPair, FakeResponse(200, R"({"status":"paired","deviceId":"d","deviceName":"n"})")}},
       "Invalid pair response: missing field `tunnelSecret` at line 1 column 51"},
      {"pair reply with a blank secret",
       {},
       {{kPair, FakeResponse(200, R"({"status":"paired","deviceId":"d","deviceName":"n","tunnelSecret":" "})")}},
       "Invalid pair response: invalid value: string \" \", expected a non-blank string at line 1 column 69"},
      {"pairing refused with a server error",
       {},
       {{kPair, FakeResponse(500, "oops", {{"Content-Type", "text/plain"}})}},
       "HTTP 500 Internal Server Error: oops",
       false,
       true},
  };
  // Failures that are not rejections leave the last error as it was.
  json last_error = nullptr;
  // All cases share one driver, so the last error carries over from row to row, while each gets a
  // fresh hosted double. The 401 text, for example, must survive the three unreadable replies
  // after it, until the 403 row replaces it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePairingService hosted;
    for (const auto& [path, response] : c.routes) hosted.on("POST", path, response);
    const auto e = pair(hosted, c.args);
    if (c.prefix) {
      EXPECT_TRUE(e.error().starts_with(c.error)) << e.reply.dump();
      // Something must follow the fixed start, so that the cause is not lost.
      EXPECT_GT(e.error().size(), c.error.size()) << e.reply.dump();
    } else {
      EXPECT_EQ(e.error(), c.error);
    }
    const json after = status();
    EXPECT_EQ(after["paired"], false);
    if (c.rejected) last_error = c.error;
    EXPECT_EQ(after["lastError"], last_error);
    EXPECT_EQ(after["heartbeatRunning"], false);
    // A rejection must also end the tunnel. For the other failures the tunnel's state is left
    // unchecked.
    if (c.rejected) {
      EXPECT_EQ(after["cloudflaredRunning"], false);
    }
    bool signed_out_event = false;
    // Even when the session is reported as expired, the event still says that a session is held.
    for (const auto& payload : e.payloads(kAuthUpdated)) {
      signed_out_event |= payload["lastError"] == "Session expired or unauthorized. Sign in again.";
      EXPECT_EQ(payload["hasSession"], true);
    }
    EXPECT_EQ(signed_out_event, c.signs_out);
    // No case ends in a pairing, so no heartbeat may reach the double.
    EXPECT_TRUE(hosted.heartbeats().empty());
  }
}

TEST_F(PairingInvokeTest, AReplyWithoutModelsOrTunnelAndTheServicesOwnDeviceId) {
  sign_in();
  const std::string device_id = status()["deviceId"];
  // This reply replaces the double's usual one and leaves out the models, the tunnel address and
  // the auth mode. The driver must fill in the first two from its own side and report the last as
  // null.
  hosted_.on("POST", kPair, FakeResponse(200, R"({"status":"paired","deviceId":"svc-1","deviceName":"Svc","tunnelSecret":"s1"})"));
  const auto e = pair(hosted_, {{"preferredModel", "Zeta"}});
  EXPECT_EQ(e.ok().dump(), json({{"status", "paired"},
                                 {"deviceId", "svc-1"},
                                 {"deviceName", "Svc"},
                                 {"models", {"llama3", "qwen"}},
                                 {"tunnelUrl", kTunnel},
                                 {"authMode", nullptr},
                                 {"tunnelSecretPresent", true}})
                               .dump());
  // The preferred model is sent first although the provider does not offer it, followed by the
  // offer in sorted order. The reply and the status list just the offered ones.
  EXPECT_EQ(json::parse(hosted_.requests_to("POST", kPair).at(0).body)["models"], json({"Zeta", "llama3", "qwen"}));
  const json after = status();
  // The service's id "svc-1" appears in the command's reply, but the status keeps the device's own
  // id. The service's name, in contrast, is taken over.
  EXPECT_EQ(after["deviceId"], device_id);
  EXPECT_EQ(after["deviceName"], "Svc");
  EXPECT_EQ(after["models"], json({"llama3", "qwen"}));
  EXPECT_EQ(after["serverTunnelUrl"], kTunnel);
}

// Separates two kinds of failure while a pairing is in force: a reply that cannot be read changes
// nothing, while an HTTP refusal ends the pairing, its heartbeats and its tunnel.
TEST_F(PairingInvokeTest, ARejectionEndsAnEarlierPairingAndAnUnreadableReplyDoesNot) {
  sign_in();
  ASSERT_TRUE(pair(hosted_).ok().is_object());
  ASSERT_EQ(tunnel_pids().size(), 1u);
  const pid_t tunnel_pid = tunnel_pids()[0];

  // Not a rejection: the pairing in force stays, and so does its tunnel.
  hosted_.on("POST", kPairSession, FakeResponse(200, "nope"));
  EXPECT_TRUE(pair(hosted_).error().starts_with("Invalid pair-session response: "));
  json after = status();
  EXPECT_EQ(after["paired"], true);
  EXPECT_EQ(after["heartbeatRunning"], true);
  EXPECT_EQ(after["lastError"], nullptr);
  EXPECT_TRUE(process_alive(tunnel_pid));

  // A second double is needed because hosted_ now fails at the pair session, and this refusal has
  // to come from the later pair call.
  FakePairingService refusing;
  refusing.on("POST", kPair, FakeResponse(500, R"({"message":"boom"})"));
  const auto e = pair(refusing);
  EXPECT_EQ(e.error(), "boom (HTTP 500 Internal Server Error)");
  // A 500 says nothing about the login, so unlike a 401 it must not touch the session.
  EXPECT_TRUE(e.payloads(kAuthUpdated).empty());
  after = status();
  EXPECT_EQ(after["paired"], false);
  EXPECT_EQ(after["heartbeatRunning"], false);
  EXPECT_EQ(after["cloudflaredRunning"], false);
  EXPECT_EQ(after["lastError"], "boom (HTTP 500 Internal Server Error)");
  EXPECT_EQ(bridge()["lastRuntimeError"], "boom (HTTP 500 Internal Server Error)");
  EXPECT_FALSE(process_alive(tunnel_pid));
  // The stopped loop may finish a send already under way, and then no more.
  const std::size_t beats = hosted_.heartbeats().size();
  std::this_thread::sleep_for(300ms);
  EXPECT_LE(hosted_.heartbeats().size(), beats + 1);
}

// The test below compares the exact list of events in an exchange, and a beat falling into it
// would add its own.
class QuietHeartbeatTest : public PairingInvokeTest {
 protected:
  // One heartbeat at once, the next only after a minute.
  QuietHeartbeatTest() : PairingInvokeTest({.heartbeat_period_ms = "60000"}) {}
};

TEST_F(QuietHeartbeatTest, TheHiddenRuntimeSessionPairsOnceAndThenTakesTheShortcut) {
  sign_in();
  FakeModelProvider keyed({"kipo-model"});
  // The trailing slash and the blanks around the key must be gone by the time the provider is
  // probed.
  ASSERT_TRUE(call("save_provider_config", {{"baseUrl", keyed.base_url() + "/"}, {"apiKey", " sk-1 "}, {"model", nullptr}})
                  .ok()
                  .is_object());

  // The command takes just the API base; provider, key and device name come from what is stored.
  auto first = call("ensure_runtime_session_hidden", {{"apiBaseUrl", hosted_.base_url()}});
  const json prepared = first.ok();
  ASSERT_TRUE(prepared.is_object()) << first.reply.dump();
  EXPECT_EQ(prepared["paired"], true);
  EXPECT_EQ(prepared["heartbeatRunning"], true);
  EXPECT_EQ(prepared["serverTunnelUrl"], kTunnel);
  EXPECT_EQ(prepared["models"], json({"kipo-model"}));
  EXPECT_EQ(prepared, first.payloads(kPairUpdated).back());
  // The probe carries the stored provider key, and the pairing the stored device name.
  ASSERT_FALSE(keyed.requests().empty());
  EXPECT_EQ(keyed.requests()[0].header("authorization"), "Bearer sk-1");
  EXPECT_EQ(json::parse(hosted_.requests_to("POST", kPair).at(0).body)["deviceName"], "pair-host");
  // The first heartbeat's announcements come before the shortcut's.
  ASSERT_TRUE(eventually([&] { return hosted_.accepted_heartbeats("online").size() == 1; }));
  // The double counts a heartbeat before the driver has necessarily announced the result. The
  // pause lets those events arrive, and the status call after it takes them in, so they are not
  // counted among the next call's.
  std::this_thread::sleep_for(100ms);
  call("pair_status");

  // The same base, however written: only the gate's check and a reachability report.
  for (const std::string& base : {hosted_.base_url() + "//", "  " + hosted_.base_url() + " "}) {
    // Compared after the call, to prove that the shortcut sent nothing to the hosted service.
    const std::size_t requests = hosted_.requests().size();
    auto again = call("ensure_runtime_session_hidden", {{"apiBaseUrl", base}});
    json shown = again.ok();
    EXPECT_EQ(shown, status());
    // An unchanged pairing time shows that the earlier pairing was reused, not renewed.
    EXPECT_EQ(shown["lastPairedAtEpochSec"], prepared["lastPairedAtEpochSec"]);
    EXPECT_EQ(shown["paired"], true);
    std::vector<std::string> names;
    for (const auto& line : again.events) names.push_back(line["event"]);
    // Exactly two bridge events and no pair-updated event: the shortcut leaves the pairing state
    // alone.
    EXPECT_EQ(names, (std::vector<std::string>{kBridgeUpdated, kBridgeUpdated}));
    EXPECT_EQ(again.payloads(kBridgeUpdated).back()["runtimeReachability"], "reachable");
    EXPECT_EQ(hosted_.requests().size(), requests);
  }
}

TEST_F(PairingInvokeTest, TheHiddenRuntimeSessionRunsAgainAfterAnError) {
  sign_in();
  ASSERT_TRUE(call("ensure_runtime_session_hidden", {{"apiBaseUrl", hosted_.base_url()}}).ok().is_object());
  // Nothing listens on the default provider address here: an empty offer.
  EXPECT_EQ(status()["providerBaseUrl"], "http://127.0.0.1:11434");
  // The hidden flow goes on with an empty model list when the provider does not answer, whereas
  // pair_device_secure fails with "Could not reach model provider".
  EXPECT_EQ(json::parse(hosted_.requests_to("POST", kPair).at(0).body)["models"], json::array());

  // A failing heartbeat records an error: the next call runs the whole flow.
  hosted_.on("POST", "/api/v1/internal/ollama/heartbeat", FakeResponse(503, R"({"message":"busy"})"));
  ASSERT_TRUE(eventually([&] { return status()["lastError"] == "Heartbeat failed: busy (HTTP 503 Service Unavailable)"; }));
  // Heartbeats are taken again, slowly: a success in between would clear the
  // error before the call comes.
  hosted_.on("POST", "/api/v1/internal/ollama/heartbeat", FakeResponse(200, "{}", {}, 3s));
  auto rerun = call("ensure_runtime_session_hidden", {{"apiBaseUrl", hosted_.base_url()}});
  EXPECT_EQ(rerun.ok()["lastError"], nullptr);
  EXPECT_EQ(rerun.ok()["models"], json::array());
  // The second pair session proves that the whole flow ran again instead of the shortcut.
  EXPECT_EQ(hosted_.requests_to("POST", kPairSession).size(), 2u);

  // Another base is another pairing; its rejection clears the heartbeat.
  FakePairingService other;
  other.on("POST", kPairSession, FakeResponse(401, R"({"message":"Unauthorized"})"));
  auto refused = call("ensure_runtime_session_hidden", {{"apiBaseUrl", other.base_url()}});
  EXPECT_EQ(refused.error(), "Unauthorized (HTTP 401 Unauthorized)");
  EXPECT_EQ(refused.payloads(kAuthUpdated).size(), 1u);
  const json after = status();
  EXPECT_EQ(after["paired"], false);
  EXPECT_EQ(after["heartbeatRunning"], false);
  EXPECT_EQ(after["lastError"], "Unauthorized (HTTP 401 Unauthorized)");

  // The rejection left the secret: the disconnect's offline heartbeat goes
  // to the base the last run stored.
  ASSERT_TRUE(call("disconnect_device_local").ok().is_object());
  EXPECT_TRUE(hosted_.accepted_heartbeats("offline").empty());
  // Counts all heartbeats, not just accepted ones, because this double did not issue the secret
  // the beat is signed with. The refused run had already stored the new base, so the beat goes
  // here and not to hosted_.
  ASSERT_EQ(other.heartbeats().size(), 1u);
  EXPECT_EQ(other.heartbeats()[0].status, "offline");
}

// Leaves the stub out of the PATH folder, so that the tunnel program is not found there.
class NoTunnelProgramTest : public PairingInvokeTest {
 protected:
  NoTunnelProgramTest() : PairingInvokeTest({.tunnel_program = false}) {}
};

TEST_F(NoTunnelProgramTest, PairsWithoutATunnelAddress) {
  sign_in();
  const auto e = pair(hosted_);
  EXPECT_EQ(e.ok()["tunnelUrl"], nullptr);
  // The address is sent as an explicit null, and the heartbeats repeat it. A missing tunnel
  // program does not stop the pairing.
  EXPECT_EQ(json::parse(hosted_.requests_to("POST", kPair).at(0).body)["tunnelUrl"], nullptr);
  const json after = status();
  EXPECT_EQ(after["paired"], true);
  EXPECT_EQ(after["cloudflaredRunning"], false);
  EXPECT_EQ(after["serverTunnelUrl"], nullptr);
  ASSERT_TRUE(eventually([&] { return !hosted_.accepted_heartbeats("online").empty(); }));
  EXPECT_EQ(hosted_.accepted_heartbeats("online")[0].body["tunnelUrl"], nullptr);
}

// The stub prints a line without an address, and the wait is cut from 5000 to 300 ms so that the
// timeout comes quickly.
class SilentTunnelTest : public PairingInvokeTest {
 protected:
  SilentTunnelTest() : PairingInvokeTest({.tunnel_line = "INF Requesting new quick Tunnel\\n", .tunnel_wait_ms = "300"}) {}
};

TEST_F(SilentTunnelTest, ATunnelThatGivesNoAddressInTimeIsEndedAndThePairingGoesOn) {
  sign_in();
  const auto e = pair(hosted_);
  EXPECT_EQ(e.ok()["tunnelUrl"], nullptr);
  // The whole exchange is searched because the timeout is a passing state: the last bridge event
  // must report "reachable" again.
  bool timed_out = false;
  for (const auto& payload : e.payloads(kBridgeUpdated)) {
    timed_out |= payload["lastRuntimeError"] == "Timed out while waiting for the secure relay tunnel.";
  }
  EXPECT_TRUE(timed_out);
  EXPECT_EQ(e.payloads(kBridgeUpdated).back()["runtimeReachability"], "reachable");
  ASSERT_EQ(tunnel_pids().size(), 1u);
  EXPECT_FALSE(process_alive(tunnel_pids()[0]));
}

class BlockedSandboxTest : public PairingInvokeTest {
 protected:
  // Firmware virtualization off: the gate names the hardware setting.
  BlockedSandboxTest()
      : PairingInvokeTest({.readiness_facts = R"({"hyperVisorPresent":null,)"
                                               R"("hyperVRequirementVirtualizationFirmwareEnabled":false,)"
                                               R"("hyperVRequirementVmMonitorModeExtensions":null,)"
                                               R"("hyperVRequirementSecondLevelAddressTranslation":null,)"
                                               R"("processorVirtualizationFirmwareEnabled":null,)"
                                               R"("processorVmMonitorModeExtensions":true,)"
                                               R"("processorSecondLevelAddressTranslationExtensions":null,)"
                                               R"("wslCommandAvailable":true,"wslStatusOk":true,)"
                                               R"("wslStatusOutput":"Default Version: 2","wslError":null,)"
                                               R"("lxssManagerStatus":"Running","vmcomputeStatus":"Running"})"}) {}
};

// The two commands check in different orders. Signed out, the hidden session already reports the
// blocked sandbox, while pairing asks for the login first and meets the gate after signing in.
TEST_F(BlockedSandboxTest, TheGateAnswersBeforeTheSessionOfTheHiddenRuntime) {
  const std::string blocked =
      "Local sandbox setup needs one hardware setting enabled in the firmware before continuing.";
  EXPECT_EQ(call("ensure_runtime_session_hidden", {{"apiBaseUrl", hosted_.base_url()}}).error(), blocked);
  EXPECT_EQ(pair(hosted_).error(), "Login required before pairing a device");
  sign_in();
  EXPECT_EQ(pair(hosted_).error(), blocked);
  EXPECT_EQ(bridge()["lastRuntimeError"], blocked);
  // The gate comes before any network step, so neither the hosted service nor the provider may
  // have been contacted.
  EXPECT_TRUE(hosted_.requests().empty());
  EXPECT_TRUE(provider_.requests().empty());
}

class RelayPortTakenTest : public PairingInvokeTest {
 protected:
  // Static because it runs while the base class's argument is being built, before this object
  // exists. It binds a port first and returns its number, so the driver is told to use a port that
  // is already taken.
  static std::string hold_port() {
    holder_ = platform::LoopbackServer::bind({}, [](const platform::LoopbackRequest&) {
                return platform::LoopbackResponse{};
              }).value();
    return std::to_string(holder_->port());
  }
  RelayPortTakenTest() : PairingInvokeTest({.relay_port = hold_port()}) {}
  // The holder is static and would outlive the test, so it is released here to free the port.
  ~RelayPortTakenTest() override { holder_.reset(); }
  static inline std::unique_ptr<platform::LoopbackServer> holder_;
};

TEST_F(RelayPortTakenTest, BothFlowsAnswerTheBindFailureAfterStoringTheirInputs) {
  sign_in();
  const std::string failure =
      "Failed to bind local relay server: 127.0.0.1:" + std::to_string(holder_->port()) + ": Address already in use";
  auto paired = pair(hosted_, {{"providerBaseUrl", provider_.base_url() + "/"}});
  EXPECT_EQ(paired.error(), failure);
  ASSERT_FALSE(paired.payloads(kPairUpdated).empty());
  // The first pair-updated event already shows the trimmed provider base, so the inputs are stored
  // before the relay is bound and stay stored when binding fails.
  EXPECT_EQ(paired.payloads(kPairUpdated)[0]["providerBaseUrl"], provider_.base_url());
  EXPECT_EQ(paired.payloads(kBridgeUpdated).back()["lastRuntimeError"], failure);
  EXPECT_EQ(call("ensure_runtime_session_hidden", {{"apiBaseUrl", hosted_.base_url()}}).error(), failure);
  // The relay is bound before the provider is probed, the hosted service is called or the tunnel
  // is started, so none of them may show any activity.
  EXPECT_TRUE(provider_.requests().empty());
  EXPECT_TRUE(hosted_.requests().empty());
  EXPECT_TRUE(tunnel_pids().empty());
}

}  // namespace
}  // namespace didazur::pairing
