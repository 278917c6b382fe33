// The provider and pairing-status commands as the page reaches them:
// didazur-invoke runs the program's start-up, the model provider double
// records what the probe asks for, and the relay binds a free port.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/device_identity.hpp"
#include "invoke_driver/invoke_driver.hpp"
#include "pairing/provider_probe.hpp"
#include "platform/loopback_server.hpp"
#include "records/temp_folder.hpp"
#include "support/fakes/fake_model_provider.hpp"

namespace didazur::pairing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::FakeModelProvider;
using testing::FakeResponse;
using testing::InvokeDriver;
using testing::InvokeExchange;

// Drives the provider commands in a child process and checks replies, events and the HTTP requests
// the probe makes. The fixture starts one driver per test, waits out its start-up announcement,
// and the tests then send commands through `call`, or through `probe` and `save`, which fill in
// the arguments. A scripted provider records what reaches it, so a test can check which paths were
// asked as well as what was answered. A derived fixture occupies the relay port before the driver
// starts, to force a bind failure. The last test calls the probe function directly, since it needs
// its own timeout and size limit.
constexpr const char* kPairUpdated = "brelna://pair-updated";
constexpr const char* kBridgeUpdated = "brelna://bridge-updated";
constexpr const char* kUnreachable = ". Ensure the endpoint is running and accessible.";

class ProviderInvokeTest : public ::testing::Test {
 protected:
  // Port 0 asks for a free relay port; the derived fixture passes an occupied one instead. Waiting
  // for the first bridge event here keeps it out of the first `call`, whose exact event list the
  // tests compare. The lookup falls back to an empty string, so lines without an event name are
  // passed over.
  explicit ProviderInvokeTest(const std::string& relay_port = "0")
      : invoke_(DIDAZUR_INVOKE, {.args = {"--auth-callback-port", "0", "--relay-port", relay_port},
                                 .env = {"HOME=" + home_.path().string(), "COMPUTERNAME=relay-host", "USERNAME=relay-user",
                                         "PATH=/usr/bin:/bin"}}) {
    // The start-up readiness check announces itself once; later events are ours.
    EXPECT_TRUE(invoke_.next([](const json& line) { return line.value("event", "") == kBridgeUpdated; }));
  }
  // Runs before the members are destroyed, so the temporary HOME still exists while the driver
  // shuts down. A non-zero exit fails the test even if its own checks passed.
  ~ProviderInvokeTest() override { EXPECT_EQ(invoke_.wait_exit(), 0); }

  InvokeExchange call(const std::string& command, const json& args = json::object()) {
    return invoke_.call(command, args);
  }
  // Keeps arrival order and repeats, because the save tests compare the exact sequence. Each entry
  // must have a string under "event".
  static std::vector<std::string> event_names(const InvokeExchange& e) {
    std::vector<std::string> names;
    for (const auto& line : e.events) names.push_back(line["event"]);
    return names;
  }

  // An absent key is sent as an explicit JSON null; to leave an argument out altogether, use
  // `call`.
  InvokeExchange probe(const std::string& base, const json& key = nullptr) {
    return call("probe_provider", {{"baseUrl", base}, {"apiKey", key}});
  }
  InvokeExchange save(const json& base, const json& key = nullptr, const json& model = nullptr) {
    return call("save_provider_config", {{"baseUrl", base}, {"apiKey", key}, {"model", model}});
  }

  // Lists the targets in the order recorded since the last `clear_requests`, so a test that probes
  // twice must clear in between.
  std::vector<std::string> probed_paths() const {
    std::vector<std::string> paths;
    for (const auto& request : provider_.requests()) paths.push_back(request.target);
    return paths;
  }

  // The declaration order matters: `invoke_` reads `home_.path()` while it is being built, so
  // `home_` must come first. Destruction runs in reverse, so the driver goes before its folder.
  records::testing::TempFolder home_;
  FakeModelProvider provider_;
  InvokeDriver invoke_;
};

TEST_F(ProviderInvokeTest, PairStatusAtStartUp) {
  const auto e = call("pair_status");
  EXPECT_TRUE(e.events.empty());
  // The expected id comes from the same function, fed the two names the fixture gave the child.
  // Other lookups return nothing, so the machine running the test has no influence on it.
  const std::string device_id = app::read_device_identity([](const char* name) -> std::optional<std::string> {
                                  if (std::string(name) == "COMPUTERNAME") return "relay-host";
                                  if (std::string(name) == "USERNAME") return "relay-user";
                                  return std::nullopt;
                                }).device_id;
  // Compares the whole status as text, so an added, missing or renamed key fails. The relay URL
  // shows port 8788 although the driver was started with port 0: no save has started the relay
  // yet.
  EXPECT_EQ(e.ok().dump(), json({{"paired", false},
                                {"deviceId", device_id},
                                {"deviceName", "relay-host"},
                                {"tunnelSecretPresent", false},
                                {"lastPairedAtEpochSec", nullptr},
                                {"lastError", nullptr},
                                {"serverTunnelUrl", nullptr},
                                {"models", json::array()},
                                {"providerBaseUrl", "http://127.0.0.1:11434"},
                                {"providerApiKeyPresent", false},
                                {"relayLocalUrl", "http://127.0.0.1:8788"},
                                {"heartbeatRunning", false},
                                {"cloudflaredRunning", false}})
                           .dump());
}

TEST_F(ProviderInvokeTest, ProbeTakesTheFirstCandidateThatNamesAModel) {
  const std::string base = provider_.base_url();
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, FakeResponse>> routes;
    std::vector<std::string> models;
    std::vector<std::string> requested;
  };
  // Candidates are asked in the order /v1/models, /models, /api/tags until one names a model. In
  // the first case the empty list and the 404 lead on to the third path, whose b and a come back
  // sorted. Byte order puts "Zeta" before "alpha", since capitals have lower codes, and "llama3"
  // before its longer form "llama3:8b". An "x" found in both lists is reported once.
  const std::vector<Case> cases = {
      {"later candidates after an empty list and a 404",
       {{"/v1/models", FakeResponse(200, R"({"data":[]})")},
        {"/models", FakeResponse(404)},
        {"/api/tags", FakeResponse(200, R"({"models":[{"name":"b"},{"name":"a"}]})")}},
       {"a", "b"},
       {"/v1/models", "/models", "/api/tags"}},
      {"repeats dropped, later candidates not asked",
       {{"/v1/models", FakeResponse(200, R"({"data":[{"id":"b"},{"id":"a"},{"id":"b"}]})")}},
       {"a", "b"},
       {"/v1/models"}},
      {"both lists, byte order",
       {{"/v1/models",
         FakeResponse(200, R"({"data":[{"id":"x"},{"id":"llama3:8b"},{"id":"alpha"}],"models":[{"name":"x"},)"
                           R"({"name":"Zeta"},{"name":"llama3"}]})")}},
       {"Zeta", "alpha", "llama3", "llama3:8b", "x"},
       {"/v1/models"}},
      {"id before name, blank id gives nothing",
       {{"/v1/models", FakeResponse(200, R"({"data":[{"id":"  ","name":"x"},{"name":" llama3 "},{"object":"m"}]})")}},
       {"llama3"},
       {"/v1/models"}},
      {"not JSON, a bare string, a redirect",
       {{"/v1/models", FakeResponse(200, "<html>", {{"Content-Type", "text/html"}})},
        {"/models", FakeResponse(200, R"({"data":["m1"]})")},
        {"/api/tags", FakeResponse(302, "", {{"Location", base + "/elsewhere"}})},
        {"/elsewhere", FakeResponse(200, R"({"data":[{"id":"m"}]})")}},
       {},
       {"/v1/models", "/models", "/api/tags"}},
      {"every candidate 401",
       {{"/v1/models", FakeResponse(401)}, {"/models", FakeResponse(401)}, {"/api/tags", FakeResponse(401)}},
       {},
       {"/v1/models", "/models", "/api/tags"}},
  };
  for (const auto& c : cases) {
    // A new provider for each case starts with no routes and no recorded requests, while the
    // driver process is shared by all of them.
    FakeModelProvider provider;
    for (const auto& [path, response] : c.routes) provider.on("GET", path, response);
    std::string scripted_base = provider.base_url();
    const auto e = call("probe_provider", {{"baseUrl", "  " + scripted_base + "///  "}, {"apiKey", nullptr}});
    // An empty expected list means the probe has to fail; success with no models is not an outcome
    // here.
    if (c.models.empty()) {
      EXPECT_EQ(e.error(), "Could not reach model provider at " + scripted_base + kUnreachable) << c.name;
    } else {
      EXPECT_EQ(e.ok().dump(), json({{"baseUrl", scripted_base}, {"ok", true}, {"models", c.models}}).dump()) << c.name;
    }
    std::vector<std::string> requested;
    for (const auto& request : provider.requests()) requested.push_back(request.target);
    // Shows where the search stopped: a case answered by the first path must leave the other two
    // unasked.
    EXPECT_EQ(requested, c.requested) << c.name;
    EXPECT_TRUE(e.events.empty());
  }
}

TEST_F(ProviderInvokeTest, ProbeSendsTheTrimmedKeyAndKeepsAVersionedBase) {
  provider_.on("GET", "/v1/models", FakeResponse(200, R"({"data":[{"id":"m"}]})"));
  EXPECT_TRUE(probe(provider_.base_url(), "  sk-1  ").ok().is_object());
  // A key of blanks trims to nothing and counts as no key, so the request must carry no
  // authorization header at all, not an empty one.
  EXPECT_TRUE(probe(provider_.base_url(), "   ").ok().is_object());
  auto requests = provider_.requests();
  // Two probes make two requests because the first path answers both times. The assertion stops
  // the test before the indexing below could run past the end.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-1");
  EXPECT_FALSE(requests[1].header("authorization"));

  provider_.clear_requests();
  // The candidates are appended to the base as given, even one that ends in a version. With "/v1"
  // the first is "/v1/v1/models", which has no route; the second, "/v1" plus "/models", reaches
  // the scripted reply.
  EXPECT_EQ(probe(provider_.base_url() + "/v1/").ok()["baseUrl"], provider_.base_url() + "/v1");
  EXPECT_EQ(probed_paths(), (std::vector<std::string>{"/v1/v1/models", "/v1/models"}));
}

TEST_F(ProviderInvokeTest, BadArgumentsAndBlankBases) {
  // Blanks and slashes both trim away, leaving an empty base. Each command has its own wording for
  // that.
  EXPECT_EQ(probe(" \t/// ").error(), "base_url is required");
  EXPECT_EQ(save(" \t/// ").error(), "Provider base URL is required");
  EXPECT_EQ(probe("http://127.0.0.1:1").error(), std::string("Could not reach model provider at http://127.0.0.1:1") + kUnreachable);
  // A number for the base, a boolean for the key, and no base at all. Only the command's name is
  // looked for in the error, so the rest of the wording may change.
  for (const auto& args : {json{{"baseUrl", 5}}, json{{"baseUrl", "x"}, {"apiKey", true}}, json::object()}) {
    for (const char* command : {"probe_provider", "save_provider_config"}) {
      const auto e = call(command, args);
      const std::string text = e.error();
      EXPECT_NE(text.find(command), std::string::npos) << text;
    }
  }
  // Nothing changed and nothing was announced.
  const auto status = call("pair_status");
  EXPECT_EQ(status.ok()["providerBaseUrl"], "http://127.0.0.1:11434");
}

TEST_F(ProviderInvokeTest, SaveStoresTheProviderAndStartsTheRelayOnce) {
  // The first save also starts the relay, which is why a bridge event comes first and two pairing
  // events follow.
  auto first = save("  http://127.0.0.1:11434/// ", " sk-1 ", " qwen ");
  EXPECT_EQ(first.ok().dump(), R"({"baseUrl":"http://127.0.0.1:11434","ok":true})");
  EXPECT_EQ(event_names(first), (std::vector<std::string>{kBridgeUpdated, kPairUpdated, kPairUpdated}));
  const json bridge = first.payloads(kBridgeUpdated).at(0);
  EXPECT_EQ(bridge["relayStarted"], true);
  // The last pairing event is the one to read, as it must already carry the relay's final address.
  const json status = first.payloads(kPairUpdated).back();
  const std::string relay_url = status["relayLocalUrl"];
  ASSERT_TRUE(relay_url.starts_with("http://127.0.0.1:")) << relay_url;
  // Port 0 was only the request; the status must name the port really bound.
  EXPECT_NE(relay_url, "http://127.0.0.1:0");
  EXPECT_EQ(status["providerBaseUrl"], "http://127.0.0.1:11434");
  EXPECT_EQ(status["providerApiKeyPresent"], true);
  EXPECT_EQ(status["models"], json({"qwen"}));

  // The relay answers where it says it runs.
  auto client = platform::HttpClient::create({.timeout = 5s, .env = [](std::string_view) { return std::optional<std::string>(); }});
  platform::HttpRequest health;
  health.url = relay_url + "/health";
  auto answer = client.value().send(health);
  ASSERT_TRUE(answer);
  // The relay repeats its own URL, so this also ties the listener to the address in the status.
  EXPECT_EQ(answer.value().body, R"({"relayUrl":")" + relay_url + R"(","status":"ok"})");

  struct Step {
    json key, model;
    std::vector<std::string> models;
    bool key_present;
  };
  // The steps build on the first save and on each other. Models accumulate: "a" joins "qwen", the
  // padded "qwen  " is a repeat, and a blank adds nothing. The key is replaced each time, so null
  // or blanks remove the earlier one.
  const std::vector<Step> steps = {
      {nullptr, "a", {"a", "qwen"}, false},
      {"sk-2", "qwen  ", {"a", "qwen"}, true},
      {"   ", "   ", {"a", "qwen"}, false},
  };
  for (const auto& step : steps) {
    auto again = save(provider_.base_url() + "/", step.key, step.model);
    EXPECT_EQ(again.ok()["baseUrl"], provider_.base_url());
    // With the relay already running, a save announces only the pairing status; the unchanged URL
    // below shows that the relay was not restarted.
    EXPECT_EQ(event_names(again), std::vector<std::string>{kPairUpdated});
    const json after = call("pair_status").ok();
    EXPECT_EQ(after["models"], json(step.models));
    EXPECT_EQ(after["providerApiKeyPresent"], step.key_present);
    EXPECT_EQ(after["relayLocalUrl"], relay_url);
  }
  EXPECT_TRUE(provider_.requests().empty());  // saving never probes
}

class ProviderTakenPortTest : public ProviderInvokeTest {
 protected:
  // Must be static, since it runs while the base constructor's argument is being evaluated, before
  // any member of the object exists. The server stays in `holder_` to keep the port occupied after
  // the return.
  static std::string hold_port() {
    auto bound = platform::LoopbackServer::bind({}, [](const platform::LoopbackRequest&) {
      return platform::LoopbackResponse{};
    });
    holder_ = std::move(bound.value());
    return std::to_string(holder_->port());
  }
  ProviderTakenPortTest() : ProviderInvokeTest(hold_port()) {}
  // Frees the port after each test; a static holder would otherwise keep it until the program
  // ends. The base destructor then waits for the driver.
  ~ProviderTakenPortTest() override { holder_.reset(); }
  static inline std::unique_ptr<platform::LoopbackServer> holder_;
};

TEST_F(ProviderTakenPortTest, ABindFailureIsRecordedAndTheSaveStillSucceeds) {
  const std::string port = std::to_string(holder_->port());
  // The second round shows that the failure is not remembered as a start: the save tries to bind
  // again and reports the same error. A failed start gives one pairing event, where a successful
  // one gives two.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto e = save(provider_.base_url());
    EXPECT_EQ(e.ok()["ok"], true);
    EXPECT_EQ(event_names(e), (std::vector<std::string>{kBridgeUpdated, kPairUpdated}));
    const json bridge = e.payloads(kBridgeUpdated).at(0);
    EXPECT_EQ(bridge["relayStarted"], false);
    EXPECT_EQ(bridge["runtimeReachability"], "error");
    EXPECT_EQ(bridge["lastRuntimeError"], "Failed to bind local relay server: 127.0.0.1:" + port + ": Address already in use");
  }
}

TEST(ProviderProbe, StalledOrOversizedRepliesCountAsUnreachable) {
  FakeModelProvider provider;
  // Replies for the same path are used in turn: the one delayed by a second goes to the first
  // probe, the other to the two probes after it. No other path has a route, so no later candidate
  // can rescue a failed reply.
  provider.on("GET", "/v1/models", FakeResponse(200, R"({"data":[{"id":"slow"}]})", {}, 1s));
  provider.on("GET", "/v1/models", FakeResponse(200, R"({"data":[{"id":"long-enough"}]})"));
  ProviderProbeSettings settings;
  settings.request_timeout = 200ms;
  // Reports every variable as unset, so the environment of the test machine cannot change how the
  // probe connects.
  settings.env = [](std::string_view) { return std::optional<std::string>(); };
  const std::string unreachable = "Could not reach model provider at " + provider.base_url() + kUnreachable;
  auto stalled = probe_model_provider(provider.base_url(), std::nullopt, settings);
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error(), unreachable);

  // The generous timeout leaves size as the only reason to fail. The second reply is 31 bytes
  // long: over the limit of 20, and well within the 1024 set afterwards.
  settings.request_timeout = 5s;
  settings.reply_limit = 20;
  auto oversized = probe_model_provider(provider.base_url(), std::nullopt, settings);
  ASSERT_FALSE(oversized);
  EXPECT_EQ(oversized.error(), unreachable);
  settings.reply_limit = 1024;
  auto fits = probe_model_provider(provider.base_url(), std::nullopt, settings);
  ASSERT_TRUE(fits) << fits.error();
  EXPECT_EQ(fits.value().models, std::vector<std::string>{"long-enough"});
}

}  // namespace
}  // namespace didazur::pairing
