// The local relay on a free port, driven over real sockets (libcurl and raw
// bytes), forwarding to the model provider double.
#include "pairing/relay_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "pairing/request_signature.hpp"
#include "platform/crypto.hpp"
#include "platform/http_client.hpp"
#include "platform/raw_socket.hpp"
#include "records/json/reader.hpp"
#include "records/temp_folder.hpp"
#include "recording_app/recording_app.hpp"
#include "support/fakes/fake_model_provider.hpp"

namespace didazur::pairing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using platform::HttpHeaders;
using testing::FakeModelProvider;
using testing::FakeResponse;

constexpr const char* kSecret = "tunnel-secret";
constexpr const char* kChat = "/v1/chat/completions";

// Answers for HOME alone, which keeps the relay's files inside the test's folder. The path is
// captured as a string of its own, so the reader may outlive the argument.
app::EnvReader home_env(const std::filesystem::path& home) {
  return [home = home.string()](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "HOME") return home;
    return std::nullopt;
  };
}

// Port 0 lets the system choose a free port, so tests must ask the relay for the real one after it
// starts. The 2 s forward limit is kept below the 10 s of the test client: a stalled provider then
// shows up as the relay's own answer and not as a client time-out.
RelaySettings test_settings(const std::filesystem::path& home) {
  RelaySettings settings;
  settings.port = 0;
  settings.forward_timeout = 2s;
  settings.config_env = home_env(home);
  // Finds no variable at all, so settings of the machine running the tests cannot leak in through
  // this lookup.
  settings.env = [](std::string_view) { return std::optional<std::string>(); };
  return settings;
}

struct Answer {
  int status = 0;
  std::string content_type;
  std::string body;
  // Needs a body that is a JSON object, since value() throws on anything else. An object without a
  // message gives an empty string.
  json message() const { return json::parse(body, nullptr, false).value("message", ""); }
};

class RelayTest : public ::testing::Test {
 protected:
  // Pairing comes before the start so the relay is usable from its first request. The port is
  // asserted here because url() dereferences it without a check.
  void SetUp() override {
    pair(kSecret, provider_.base_url());
    ASSERT_TRUE(start_relay_server(state_, app_, relay_));
    ASSERT_TRUE(relay_.port());
  }

  // Replaces all three pairing fields, so leaving out the key also removes an earlier one. Tests
  // call it while the relay is running, and the next request is judged by the new values.
  void pair(std::optional<std::string> secret, std::string base, std::optional<std::string> key = std::nullopt) {
    state_->with([&](app::DesktopState& s) {
      s.pairing.tunnel_secret = std::move(secret);
      s.pairing.provider_base_url = std::move(base);
      s.pairing.provider_api_key = std::move(key);
    });
  }

  std::string url(const std::string& target) const { return "http://127.0.0.1:" + std::to_string(*relay_.port()) + target; }

  // Sends one request through libcurl. A transport failure is recorded as a test failure and gives
  // an Answer with status 0, so the caller's own checks fail too instead of reading a missing
  // response.
  Answer send(const std::string& method, const std::string& target, std::optional<std::string> body = std::nullopt,
              HttpHeaders headers = {}) const {
    auto client = platform::HttpClient::create({.timeout = 10s, .env = [](std::string_view) {
                                                  return std::optional<std::string>();
                                                }});
    platform::HttpRequest request;
    request.method = method;
    request.url = url(target);
    request.headers = std::move(headers);
    request.body = std::move(body);
    auto sent = client.value().send(request);
    EXPECT_TRUE(sent) << (sent ? "" : sent.error());
    if (!sent) return {};
    return {sent.value().status, sent.value().header("Content-Type").value_or(""), sent.value().body};
  }

  Answer chat(const std::string& body, HttpHeaders headers) const { return send("POST", kChat, body, std::move(headers)); }

  static HttpHeaders bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

  // Signs the parsed payload and not the text, so spacing and key order in the body do not change
  // the signature. The body must be valid JSON, as the parse result is used unchecked. Callers
  // rely on the order of the result: index 0 is the timestamp, index 1 the signature.
  static HttpHeaders signed_headers(const std::string& body, std::int64_t at_ms, const std::string& secret = kSecret) {
    const std::string timestamp = std::to_string(at_ms);
    auto payload = records::parse_json_value(body, records::TextForm::Text);
    return {{"x-brelna-timestamp", timestamp}, {"x-brelna-signature", sign_request_payload(secret, timestamp, payload.value())}};
  }

  records::testing::TempFolder home_;
  FakeModelProvider provider_;
  app::SharedDesktopState state_ = app::share_desktop_state(app::DesktopState{});
  testing::RecordingApp app_;
  // Declared last on purpose. Its settings need home_ to exist already, and members are destroyed
  // in reverse order, so the relay goes away before the state, the app and the provider it works
  // with.
  RelayServer relay_{test_settings(home_.path())};
};

TEST_F(RelayTest, RoutesOnlyTheExactMethodAndTarget) {
  const Answer health = send("GET", "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.content_type, "application/json; charset=utf-8");
  // Compared as text and not as parsed JSON, so the key order and the absence of spaces are part
  // of what is checked.
  EXPECT_EQ(health.body, R"({"relayUrl":")" + url("") + R"(","status":"ok"})");

  struct Case {
    std::string method, target;
  };
  // Each entry misses a real route by one detail: the method, a query string, the case of a letter
  // or a trailing slash. None of these is normalized away, so all end as 404.
  for (const auto& c : std::vector<Case>{{"GET", kChat}, {"HEAD", "/health"}, {"POST", "/health"},
                                          {"GET", "/health?x=1"}, {"GET", "/Health"}, {"POST", "/v1/chat/completions/"}}) {
    const Answer answer = send(c.method, c.target, c.method == "POST" ? std::optional<std::string>("{}") : std::nullopt);
    EXPECT_EQ(answer.status, 404) << c.method << " " << c.target;
    EXPECT_EQ(answer.content_type, "text/plain; charset=utf-8");
    // An answer to HEAD carries no body in HTTP, so there is nothing to compare.
    if (c.method != "HEAD") {
      EXPECT_EQ(answer.body, "Not found");
    }
  }
  EXPECT_TRUE(provider_.requests().empty());
}

TEST_F(RelayTest, RefusesWhatIsNotAValidAuthorizedObject) {
  const std::string body = R"({"model":"m","messages":[]})";
  const std::int64_t now = now_epoch_ms();
  // Several cases below borrow this timestamp or signature, and the untouched pair is sent at the
  // very end. Its 200 shows that refused attempts do not use a signature up.
  const auto good = signed_headers(body, now);
  // Well-formed JSON once wrapped in an object; the 600 nested arrays alone make it unacceptable.
  std::string deep = std::string(600, '[') + std::string(600, ']');
  struct Case {
    std::string name;
    std::string body;
    HttpHeaders headers;
    int status;
    std::string message;
  };
  // The malformed bodies carry the right bearer, so their 400 can only come from the payload. In
  // the raw body case the signature is correct for the spaced text as sent, but the relay checks
  // against its own canonical form and refuses. Six minutes is outside the accepted window in both
  // directions. The timestamp must be bare digits that fit: a plus sign or an inner blank is
  // refused, and so is 12345678901234567890, which is above the signed 64-bit maximum of
  // 9223372036854775807.
  const std::vector<Case> cases = {
      {"array", "[1]", bearer(kSecret), 400, "Invalid JSON payload"},
      {"string", R"("text")", bearer(kSecret), 400, "Invalid JSON payload"},
      {"not json", "{model", bearer(kSecret), 400, "Invalid JSON payload"},
      {"too deep", R"({"a":)" + deep + "}", bearer(kSecret), 400, "Invalid JSON payload"},
      {"no authorization", body, {}, 401, "Invalid relay authorization"},
      {"lower-case scheme", body, {{"authorization", std::string("bearer ") + kSecret}}, 401,
       "Invalid relay authorization"},
      {"wrong bearer", body, bearer("other"), 401, "Invalid relay authorization"},
      {"secret prefix", body, bearer("tunnel"), 401, "Invalid relay authorization"},
      {"first of two headers decides", body,
       {{"authorization", "Bearer wrong"}, {"authorization", std::string("Bearer ") + kSecret}},
       401, "Invalid relay authorization"},
      {"upper-case signature",
       body,
       {good[0], {"x-brelna-signature", [&] {
          std::string s = good[1].value;
          // The cast to unsigned char is required, as toupper is undefined for negative char
          // values.
          for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
          return s;
        }()}},
       401,
       "Invalid relay authorization"},
      {"signature cut short", body, {good[0], {"x-brelna-signature", good[1].value.substr(0, 63)}}, 401,
       "Invalid relay authorization"},
      {"signed over the raw body", R"({"model": "m", "messages": []})",
       {{"x-brelna-timestamp", std::to_string(now)},
        {"x-brelna-signature",
         platform::hmac_sha256_hex(kSecret, std::to_string(now) + R"(.{"model": "m", "messages": []})")}},
       401, "Invalid relay authorization"},
      {"stale", body, signed_headers(body, now - 6 * 60 * 1000), 401, "Invalid relay authorization"},
      {"from the future", body, signed_headers(body, now + 6 * 60 * 1000), 401, "Invalid relay authorization"},
      {"signed sign", body, {{"x-brelna-timestamp", "+" + std::to_string(now)}, good[1]}, 401,
       "Invalid relay authorization"},
      {"inner blank", body, {{"x-brelna-timestamp", std::to_string(now).insert(3, " ")}, good[1]}, 401,
       "Invalid relay authorization"},
      {"twenty digits", body, {{"x-brelna-timestamp", "12345678901234567890"}, good[1]}, 401,
       "Invalid relay authorization"},
  };
  for (const auto& c : cases) {
    const Answer answer = chat(c.body, c.headers);
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_EQ(answer.message(), c.message) << c.name;
    EXPECT_EQ(answer.content_type, "application/json; charset=utf-8") << c.name;
  }
  EXPECT_TRUE(provider_.requests().empty());
  // None of them disturbed the relay.
  EXPECT_EQ(chat(body, good).status, 200);
}

TEST_F(RelayTest, EitherFormAloneAuthorizesAndASignatureCountsOnce) {
  const std::string body = R"({"model":"m"})";
  const auto signature = signed_headers(body, now_epoch_ms());
  // A failed bearer does not end the check: the signature that follows is still tried and is
  // enough alone.
  HttpHeaders wrong_bearer_good_signature = bearer("wrong");
  wrong_bearer_good_signature.insert(wrong_bearer_good_signature.end(), signature.begin(), signature.end());
  EXPECT_EQ(chat(body, wrong_bearer_good_signature).status, 200);
  // The same signed request again is a replay.
  const Answer replay = chat(body, signature);
  EXPECT_EQ(replay.status, 401);
  EXPECT_EQ(replay.message(), "Invalid relay authorization");

  // Blanks around the token are trimmed before it is compared. The stale signature added below
  // does not spoil a valid bearer, so the two forms are alternatives and not joint conditions.
  HttpHeaders good_bearer_stale = bearer(std::string("  ") + kSecret + "  ");
  auto stale = signed_headers(body, now_epoch_ms() - 10 * 60 * 1000);
  good_bearer_stale.insert(good_bearer_stale.end(), stale.begin(), stale.end());
  EXPECT_EQ(chat(body, good_bearer_stale).status, 200);
  // Of the three requests only two reached the provider; the replay was stopped before forwarding.
  EXPECT_EQ(provider_.requests_to("POST", kChat).size(), 2u);
}

TEST_F(RelayTest, AnUnpairedDeviceRefusesFromTheHead) {
  pair(std::nullopt, provider_.base_url());
  const std::string body = R"({"model":"m"})";
  // A paired relay would answer this array with 400. Getting the pairing message instead shows
  // that pairing is checked before the payload.
  EXPECT_EQ(chat("[]", bearer(kSecret)).message(), "Device is not paired");
  EXPECT_EQ(chat(body, signed_headers(body, now_epoch_ms())).message(), "Device is not paired");
  // A stored secret of blanks counts as no secret. The bearer below repeats exactly those blanks,
  // so a plain comparison would have let it in.
  pair("   ", provider_.base_url());
  const Answer blank = chat(body, bearer("   "));
  EXPECT_EQ(blank.status, 401);
  EXPECT_EQ(blank.message(), "Device is not paired");
}

// Only the head is sent: a refusal that comes shows it was made before any
// of the announced body was read.
TEST_F(RelayTest, RefusesFromTheHeadBeforeTheBody) {
  const std::int64_t now = now_epoch_ms();
  // Has the right length and lower-case hex digits, so the case using it can fail on its old
  // timestamp without being turned away for its form. The upper-case variant in the next case has
  // a fresh timestamp and fails on form.
  const std::string hex64(64, 'a');
  struct Case {
    std::string name;
    std::string headers;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no authorization", "", "Invalid relay authorization"},
      {"wrong bearer", "Authorization: Bearer other\r\n", "Invalid relay authorization"},
      {"stale signature", "x-brelna-timestamp: " + std::to_string(now - 6 * 60 * 1000) + "\r\nx-brelna-signature: " + hex64 + "\r\n",
       "Invalid relay authorization"},
      {"signature not hex", "x-brelna-timestamp: " + std::to_string(now) + "\r\nx-brelna-signature: " + std::string(64, 'A') + "\r\n",
       "Invalid relay authorization"},
      {"timestamp alone", "x-brelna-timestamp: " + std::to_string(now) + "\r\n", "Invalid relay authorization"},
  };
  for (const auto& c : cases) {
    // Announces 4194304 bytes, which is the limit and not above it, so size is no ground for
    // refusal. None of them is sent: a relay that waited for the body would run into its deadline
    // and could not answer 401.
    const std::string answer = testing::raw_exchange(
        *relay_.port(), "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\n" + c.headers + "Content-Length: 4194304\r\n\r\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 401")) << c.name << ": " << answer;
    EXPECT_NE(answer.find(R"({"message":")" + c.message + R"("})"), std::string::npos) << c.name << ": " << answer;
  }
  // The bearer below matches the secret that was valid until now, so the refusal comes from the
  // missing pairing alone.
  pair(std::nullopt, provider_.base_url());
  const std::string unpaired = testing::raw_exchange(
      *relay_.port(), std::string("POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer ") + kSecret +
                          "\r\nContent-Length: 4194304\r\n\r\n");
  EXPECT_NE(unpaired.find(R"({"message":"Device is not paired"})"), std::string::npos) << unpaired;
  EXPECT_TRUE(provider_.requests().empty());
}

TEST_F(RelayTest, ForwardsTheCanonicalPayloadWithTheProviderKey) {
  // The trailing slash and the blanks around the key both have to disappear: the request must
  // still arrive at the plain path, and the key must arrive trimmed.
  pair(kSecret, provider_.base_url() + "/", "  provider-key  ");
  const Answer answer = chat(R"({"b":1,"model":"m","b":2,"z":{"y":1,"x":2}})", bearer(kSecret));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(json::parse(answer.body)["model"], "m");
  auto received = provider_.requests_to("POST", kChat);
  ASSERT_EQ(received.size(), 1u);
  // The relay sends its own serialization, not the client's text. Of the duplicate "b" the last
  // value, 2, survives, and keys are sorted at every depth, so the inner y, x becomes x, y.
  EXPECT_EQ(received[0].body, R"({"b":2,"model":"m","z":{"x":2,"y":1}})");
  EXPECT_EQ(received[0].header("content-type"), "application/json");
  EXPECT_EQ(received[0].header("authorization"), "Bearer provider-key");

  // With no key, or only blanks, the header is left out altogether. This also shows that the
  // client's tunnel secret is not passed on to the provider.
  for (const std::optional<std::string>& key : {std::optional<std::string>(), std::optional<std::string>("   ")}) {
    // Empties the log so that each round can expect exactly one request.
    provider_.clear_requests();
    pair(kSecret, provider_.base_url(), key);
    EXPECT_EQ(chat("{}", bearer(kSecret)).status, 200);
    ASSERT_EQ(provider_.requests().size(), 1u);
    EXPECT_FALSE(provider_.requests()[0].header("authorization"));
  }
}

TEST_F(RelayTest, PassesTheProviderAnswerOn) {
  // The two answers are used up in order, the first chat getting the 500 and the second the
  // stream. A provider's error status is passed on as it is; 502 is kept for forwards that fail.
  provider_.on("POST", kChat, FakeResponse(500, R"({"error":"model not loaded"})", {{"Content-Type", "application/problem+json"}}));
  provider_.on("POST", kChat, FakeResponse(200, "data: \xff\n\n", {{"Content-Type", "text/event-stream"}}));
  const Answer failed = chat("{}", bearer(kSecret));
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, R"({"error":"model not loaded"})");
  EXPECT_EQ(failed.content_type, "application/problem+json");

  const Answer streamed = chat(R"({"stream":true})", bearer(kSecret));
  EXPECT_EQ(streamed.status, 200);
  // The byte FF cannot occur in UTF-8, so it arrives as the replacement character U+FFFD, encoded
  // as EF BF BD. The rest of the event is untouched, including the blank line that ends it.
  EXPECT_EQ(streamed.body, "data: \xef\xbf\xbd\n\n");
  EXPECT_EQ(streamed.content_type, "text/event-stream");
}

TEST_F(RelayTest, AProviderAnswerWithoutUsableContentTypeIsJson) {
  // A raw server is used so that the answer really has no Content-Type. The 201 shows that success
  // codes other than 200 are kept too.
  testing::RawServer untyped("HTTP/1.1 201 Created\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}", false);
  pair(kSecret, "http://127.0.0.1:" + std::to_string(untyped.port()));
  const Answer answer = chat("{}", bearer(kSecret));
  EXPECT_EQ(answer.status, 201);
  // No charset here, unlike the JSON answers the relay writes itself, so the two can be told
  // apart.
  EXPECT_EQ(answer.content_type, "application/json");
  EXPECT_EQ(answer.body, "{}");
}

TEST_F(RelayTest, AFailedForwardIs502) {
  std::uint16_t closed_port = 0;
  {
    // Opened only to get a port number. Leaving the block destroys the server, after which
    // connecting to that port should be refused.
    testing::RawServer gone("", false);
    closed_port = gone.port();
  }
  // Promises 100 bytes, sends 6 and closes. A 200 status has already been received by then, so the
  // relay must hold back its answer until the provider's body is complete.
  testing::RawServer cut("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"id\":", false);
  // Sends one byte of 100 and then keeps the connection open, so only the 2 s forward limit can
  // end the wait.
  testing::RawServer stalled("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{", true);
  struct Case {
    std::string name;
    std::string base;
  };
  const std::vector<Case> cases = {
      {"nothing listening", "http://127.0.0.1:" + std::to_string(closed_port)},
      {"body cut off", "http://127.0.0.1:" + std::to_string(cut.port())},
      {"body stalls past the time-out", "http://127.0.0.1:" + std::to_string(stalled.port())},
      {"not a URL", "127.0.0.1 :11434"},
  };
  for (const auto& c : cases) {
    pair(kSecret, c.base);
    const Answer answer = chat("{}", bearer(kSecret));
    EXPECT_EQ(answer.status, 502) << c.name;
    // Only the prefix is compared, because the reason after it differs from case to case.
    EXPECT_TRUE(answer.message().get<std::string>().starts_with("Relay forward failed: ")) << c.name << answer.body;
  }
  // The stalled connection has to stay open through the whole loop, so it is let go only now.
  stalled.release();
}

TEST_F(RelayTest, RawBodiesThatAreNotUtf8OrTooLargeAreRefused) {
  const std::string auth = std::string("Authorization: Bearer ") + kSecret + "\r\n";
  // C3 opens a two-byte UTF-8 sequence, but 28 is not a continuation byte. The JSON around it is
  // fine, so the encoding alone causes the 400.
  const std::string not_utf8 = "{\"a\":\"\xc3\x28\"}";
  std::string answer = testing::raw_exchange(*relay_.port(), "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\n" + auth +
                                                                 "Content-Length: " + std::to_string(not_utf8.size()) +
                                                                 "\r\n\r\n" + not_utf8);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400")) << answer;
  EXPECT_NE(answer.find(R"({"message":"Failed to read relay request body: )"), std::string::npos) << answer;

  // The wrapping adds 8 bytes to the limit, giving 4194312, so the announced length is already too
  // large.
  const std::string big = "{\"a\":\"" + std::string(relay_body_limit, 'x') + "\"}";
  answer = testing::raw_exchange(*relay_.port(), "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\n" + auth +
                                                     "Content-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 413")) << answer.substr(0, 200);
  EXPECT_NE(answer.find(R"({"message":"Relay request body exceeds 4194304 bytes"})"), std::string::npos);

  // A blank first header counts as absent, and still decides.
  answer = testing::raw_exchange(*relay_.port(), "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nAuthorization: \xc2\xa0\r\n" +
                                                     auth + "Content-Length: 2\r\n\r\n{}");
  // C2 A0 is a no-break space, which HTTP itself does not strip from a header value; the relay
  // treats it as blank. The valid bearer in the second header is not consulted.
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 401")) << answer;
  EXPECT_TRUE(provider_.requests().empty());
  EXPECT_EQ(send("GET", "/health").status, 200);
}

TEST_F(RelayTest, AStalledClientDoesNotHoldTheNextRequest) {
  int stalled = testing::connect_loopback(*relay_.port());
  // The head is complete and authorized, so the relay has accepted the request and is waiting for
  // the other 99 bytes while the next client asks for /health.
  testing::send_all(stalled, std::string("POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer ") +
                                 kSecret + "\r\nContent-Length: 100\r\n\r\n{");
  EXPECT_EQ(send("GET", "/health").status, 200);
  ::close(stalled);
  EXPECT_TRUE(provider_.requests().empty());
}

TEST(RelayTargetUrl, AppendsTheVersionOnlyWhenTheBaseHasNone) {
  struct Case {
    std::string base, target;
  };
  // The last path segment counts as a version only if it is a lower-case v followed by digits and
  // nothing else. So v4 and v10 are kept, while v1beta, a bare v and V1 get /v1 added. Trailing
  // slashes, however many, are removed first. The last entry has no scheme or host, which shows
  // that the rule works on the text alone.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:11434", "http://127.0.0.1:11434/v1/chat/completions"},
      {"http://127.0.0.1:11434///", "http://127.0.0.1:11434/v1/chat/completions"},
      {"https://api.example.com/v1", "https://api.example.com/v1/chat/completions"},
      {"https://api.example.com/v1/", "https://api.example.com/v1/chat/completions"},
      {"https://api.example.com/api/coding/paas/v4", "https://api.example.com/api/coding/paas/v4/chat/completions"},
      {"https://api.example.com/v10", "https://api.example.com/v10/chat/completions"},
      {"https://api.example.com/v1beta", "https://api.example.com/v1beta/v1/chat/completions"},
      {"https://api.example.com/v", "https://api.example.com/v/v1/chat/completions"},
      {"https://api.example.com/V1", "https://api.example.com/V1/v1/chat/completions"},
      {"v2", "v2/chat/completions"},
  };
  for (const auto& c : cases) EXPECT_EQ(relay_target_url(c.base), c.target) << c.base;
}

// Holds no relay, unlike the fixture above, because these tests are about starting one and need
// their own settings or several attempts.
class RelayStartTest : public ::testing::Test {
 protected:
  records::testing::TempFolder home_;
  app::SharedDesktopState state_ = app::share_desktop_state(app::DesktopState{});
  testing::RecordingApp app_;

  std::vector<std::string> event_names() const {
    std::vector<std::string> names;
    for (const auto& e : app_.events()) names.push_back(e.name);
    return names;
  }
};

TEST_F(RelayStartTest, StartsOnceAndAnnouncesIt) {
  RelayServer relay(test_settings(home_.path()));
  std::vector<std::thread> starts;
  // All four threads start the same relay at once, and each call must report success, including
  // those that find it already started.
  for (int i = 0; i < 4; ++i) starts.emplace_back([&] { EXPECT_TRUE(start_relay_server(state_, app_, relay)); });
  for (auto& t : starts) t.join();
  ASSERT_TRUE(relay.port());
  // The exact list proves that the four calls announced a single start, with the bridge event
  // before the pair event.
  EXPECT_EQ(event_names(), (std::vector<std::string>{"brelna://bridge-updated", "brelna://pair-updated"}));
  const std::string relay_url = "http://127.0.0.1:" + std::to_string(*relay.port());
  EXPECT_EQ(json::parse(app_.events()[0].payload)["relayStarted"], true);
  EXPECT_EQ(json::parse(app_.events()[1].payload)["relayLocalUrl"], relay_url);
  EXPECT_TRUE(std::filesystem::exists(home_.path() / ".brelna/connect/bridge-state.json"));
}

TEST_F(RelayStartTest, AClientDrippingItsRequestIsCutOffAtTheDeadline) {
  FakeModelProvider provider;
  state_->with([&](app::DesktopState& s) {
    s.pairing.tunnel_secret = kSecret;
    s.pairing.provider_base_url = provider.base_url();
  });
  RelaySettings settings = test_settings(home_.path());
  // Short enough to keep the test quick, yet long compared with the 20 ms between bytes, so the
  // connection is never idle when the limit strikes.
  settings.request_deadline = 300ms;
  RelayServer relay(settings);
  ASSERT_TRUE(start_relay_server(state_, app_, relay));
  const std::uint16_t port = *relay.port();
  const std::string auth = std::string("Authorization: Bearer ") + kSecret + "\r\n";
  struct Case {
    std::string name;
    std::string start;  // then one byte every 20 ms until answered
    std::string answer_start;
    std::string message;
  };
  // The first client never finishes its X-Slow header, so the relay has no full head and answers
  // 408; its empty message matches any text. The second has a complete, authorized head, but at
  // one byte every 20 ms its 100000 bytes would take 2000 s, and it gets the 400 for an unread
  // body.
  const std::vector<Case> cases = {
      {"head", "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\n" + auth + "X-Slow: ", "HTTP/1.1 408", ""},
      {"body", "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\n" + auth + "Content-Length: 100000\r\n\r\n{\"a\":\"",
       "HTTP/1.1 400", R"({"message":"Failed to read relay request body: the request did not arrive whole in time"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = std::chrono::steady_clock::now();
    int fd = testing::connect_loopback(port);
    testing::send_all(fd, c.start);
    std::atomic<bool> answered{false};
    // MSG_NOSIGNAL keeps a write to a connection the relay has closed from killing the test
    // process, and MSG_DONTWAIT keeps a full buffer from blocking the thread. Failed sends are
    // ignored, as they are expected near the end.
    std::thread drip([&] {
      while (!answered) {
        ::send(fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        std::this_thread::sleep_for(20ms);
      }
    });
    // Served meanwhile: the dripping client holds no one up.
    const std::string health = testing::raw_exchange(port, "GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(health.starts_with("HTTP/1.1 200")) << health;
    const std::string answer = testing::read_to_end(fd);
    // Must be set before the join, since the thread loops until it sees it. The descriptor is
    // closed only after the join, so the thread cannot write to a number that has since been
    // reused.
    answered = true;
    drip.join();
    ::close(fd);
    // Well short of the server's own default of 5 s.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_TRUE(answer.starts_with(c.answer_start)) << answer;
    EXPECT_NE(answer.find(c.message), std::string::npos) << answer;
  }
  EXPECT_TRUE(provider.requests().empty());
}

// With the relay's own deadlines: 300 connections that never finish their
// head hold the connection slots only until the head deadline, not for the
// 30 s a body may take.
TEST_F(RelayStartTest, UnfinishedHeadsHoldTheRelayOnlyUntilTheHeadDeadline) {
  RelaySettings settings = test_settings(home_.path());
  // The test's reasoning depends on these two values, so it stops at once if the defaults change.
  ASSERT_EQ(settings.head_deadline, 5s);
  ASSERT_EQ(settings.request_deadline, 30s);
  RelayServer relay(settings);
  ASSERT_TRUE(start_relay_server(state_, app_, relay));
  std::vector<int> half_sent;
  for (int i = 0; i < 300; ++i) {
    half_sent.push_back(testing::connect_loopback(*relay.port()));
    // The last header line is never ended, so the relay cannot treat any of these heads as
    // complete.
    testing::send_all(half_sent.back(), "GET /health HTTP/1.1\r\nHost: x\r\nX-Never: ");
  }
  const auto started = std::chrono::steady_clock::now();
  // The 20 s limit lies between the two deadlines. Slots freed after 5 s leave ample time for an
  // answer, while slots held for 30 s would make this request fail.
  auto client = platform::HttpClient::create({.timeout = 20s, .env = [](std::string_view) {
                                                return std::optional<std::string>();
                                              }});
  auto health = client.value().send({"GET", "http://127.0.0.1:" + std::to_string(*relay.port()) + "/health", {}, {}});
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // Closed before the assertion below, which leaves the function on failure and would otherwise
  // leak 300 descriptors.
  for (int fd : half_sent) ::close(fd);
  ASSERT_TRUE(health) << health.error();
  EXPECT_EQ(health.value().status, 200);
  std::printf("/health behind 300 unfinished heads answered after %.2f s\n", waited);
}

TEST_F(RelayStartTest, ATakenPortIsRecordedAndTheNextStartTriesAgain) {
  // Takes a free port and keeps it, so the relay is certain to find that number in use.
  auto holder = platform::LoopbackServer::bind({}, [](const platform::LoopbackRequest&) { return platform::LoopbackResponse{}; });
  ASSERT_TRUE(holder);
  RelaySettings settings = test_settings(home_.path());
  settings.port = holder.value()->port();
  RelayServer relay(settings);
  auto failed = start_relay_server(state_, app_, relay);
  ASSERT_FALSE(failed);
  const std::string expected = "Failed to bind local relay server: 127.0.0.1:" + std::to_string(settings.port) +
                               ": Address already in use";
  EXPECT_EQ(failed.error(), expected);
  // A failed start announces the changed bridge record but sends no pair event, as there is no
  // relay address to publish.
  EXPECT_EQ(event_names(), std::vector<std::string>{"brelna://bridge-updated"});
  const json bridge = json::parse(app_.events()[0].payload);
  EXPECT_EQ(bridge["runtimeReachability"], "error");
  EXPECT_EQ(bridge["lastRuntimeError"], expected);
  EXPECT_EQ(bridge["relayStarted"], false);

  // Destroying the holder frees the port. The same relay object is then started again, so a failed
  // attempt must not leave it marked as started.
  holder.value().reset();
  EXPECT_TRUE(start_relay_server(state_, app_, relay));
  EXPECT_EQ(relay.port(), settings.port);
}

}  // namespace
}  // namespace didazur::pairing
