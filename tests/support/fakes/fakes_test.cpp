// The fakes are what many tests trust about the outside services: their wire
// shapes are checked here with the real HTTP client.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/encoding.hpp"
#include "platform/http_client.hpp"
#include "support/fakes/fake_credential_store.hpp"
#include "support/fakes/fake_hosted_service.hpp"
#include "support/fakes/fake_pairing_service.hpp"
#include "support/fakes/fake_signin_service.hpp"

namespace didazur::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::HttpClient;
using platform::HttpClientOptions;
using platform::HttpRequest;
using platform::HttpResponse;

// A transport failure throws and so ends the test with its message, while a refusal such as 401
// comes back as a normal response for the test to check.
HttpResponse send(HttpRequest request, bool follow = true) {
  HttpClientOptions options;
  options.follow_redirects = follow;
  // Each environment lookup by the client is answered as unset, so the variables of the machine
  // running the tests cannot change the outcome.
  options.env = [](std::string_view) { return std::optional<std::string>(); };
  auto sent = HttpClient::create(options).value().send(request);
  if (!sent) throw std::runtime_error(sent.error());
  return sent.value();
}

// Takes the middle of header.payload.signature without checking the signature. An undecodable
// payload gives null, so the comparisons on its claims fail.
json jwt_payload(const std::string& token) {
  auto first = token.find('.');
  auto second = token.find('.', first + 1);
  auto decoded = platform::base64url_decode(std::string_view(token).substr(first + 1, second - first - 1));
  return decoded ? json::parse(*decoded) : json();
}

HttpRequest password_grant(const FakeSigninService& signin, const std::string& key, const std::string& password) {
  return {"POST",
          signin.base_url() + "/auth/v1/token?grant_type=password",
          {{"apikey", key}, {"authorization", "Bearer " + key}, {"content-type", "application/json"}},
          json{{"email", "ada@example.com"}, {"password", password}}.dump()};
}

TEST(FakeSigninService, PasswordGrantMintsASession) {
  FakeSigninService signin;
  signin.add_user("ada@example.com", "pw", "user-ada");
  auto reply = send(password_grant(signin, signin.anon_key(), "pw"));
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto body = json::parse(reply.body);
  EXPECT_EQ(body["token_type"], "bearer");
  EXPECT_EQ(body["expires_in"], FakeSigninService::kExpiresIn);
  EXPECT_EQ(body["user"]["id"], "user-ada");
  EXPECT_EQ(body["user"]["email"], "ada@example.com");
  auto claims = jwt_payload(body["access_token"]);
  EXPECT_EQ(claims["sub"], "user-ada");
  EXPECT_EQ(claims["email"], "ada@example.com");
  // The expiry inside the token and the one beside it must agree, as a client may go by either.
  EXPECT_EQ(claims["exp"], body["expires_at"]);
  ASSERT_EQ(signin.issued_sessions().size(), 1u);
  EXPECT_EQ(signin.issued_sessions()[0].access_token, body["access_token"]);

  struct Case {
    std::string key;
    std::string password;
    int status;
    std::string text;
  };
  // The first row has the right password and a wrong key, which shows that the key is checked
  // before the credentials. The second has a good key and so gets as far as the password.
  for (const auto& c : std::vector<Case>{{"wrong-key", "pw", 401, "Invalid API key"},
                                         {signin.anon_key(), "nope", 400, "Invalid login credentials"}}) {
    auto refused = send(password_grant(signin, c.key, c.password));
    EXPECT_EQ(refused.status, c.status);
    EXPECT_NE(refused.body.find(c.text), std::string::npos) << refused.body;
  }
}

TEST(FakeSigninService, MagicLinkRedirectsWithTheSessionInTheFragment) {
  FakeSigninService signin;
  const std::string callback = "http://127.0.0.1:38965/auth/callback";
  auto sent = send({"POST",
                    signin.base_url() + "/auth/v1/otp?redirect_to=" + platform::percent_encode_query_value(callback),
                    {{"apikey", signin.anon_key()}, {"content-type", "application/json"}},
                    json{{"create_user", true}, {"email", "bo@example.com"}, {"email_redirect_to", callback},
                         {"redirect_to", callback}}
                        .dump()});
  ASSERT_EQ(sent.status, 200) << sent.body;
  EXPECT_EQ(signin.magic_link_redirect("bo@example.com"), callback);
  auto link = signin.magic_link("bo@example.com");
  ASSERT_TRUE(link);

  // Redirects are not followed, because the test starts nothing at the callback address and the
  // session is in the Location header itself.
  auto redirect = send({"GET", *link, {}, std::nullopt}, false);
  EXPECT_EQ(redirect.status, 303);
  auto location = redirect.header("location").value_or("");
  // Searching backwards from position 0 can match only at the start, so this is a prefix check.
  ASSERT_EQ(location.rfind(callback + "#", 0), 0u) << location;
  std::map<std::string, std::string> fragment;
  // The fragment is written as name=value pairs joined by "&" with encoded values, so the form
  // parser can read it.
  for (auto& [name, value] : platform::parse_form_urlencoded(location.substr(callback.size() + 1))) {
    fragment[name] = value;
  }
  EXPECT_EQ(fragment["type"], "magiclink");
  EXPECT_EQ(fragment["token_type"], "bearer");
  EXPECT_EQ(fragment["expires_in"], "3600");
  EXPECT_FALSE(fragment["refresh_token"].empty());
  EXPECT_EQ(jwt_payload(fragment["access_token"])["email"], "bo@example.com");
  EXPECT_EQ(fragment["expires_at"], std::to_string(signin.issued_sessions().at(0).expires_at));

  // A link works once.
  auto again = send({"GET", *link, {}, std::nullopt}, false);
  // The first visit erased the link, yet the reply still goes to the callback, since the link
  // carries redirect_to. The refusal is therefore found in the fragment and not in the status.
  EXPECT_NE(again.header("location").value_or("").find("error=access_denied"), std::string::npos);
}

TEST(FakeService, ScriptsTakePrecedenceAndEveryRequestIsRecorded) {
  FakeSigninService signin;
  signin.on("POST", "/auth/v1/otp", {429, R"({"msg":"For security purposes, wait"})"});
  signin.on("POST", "/auth/v1/otp", {200, "{}"});
  // The key "k" is not the fake's own, so without the scripts these requests would get 401. The
  // 429 and 200 show that a script answers before the key is looked at.
  HttpRequest otp{"POST", signin.base_url() + "/auth/v1/otp?redirect_to=x", {{"apikey", "k"}}, R"({"email":"a@b"})"};
  EXPECT_EQ(send(otp).status, 429);
  EXPECT_EQ(send(otp).status, 200);
  EXPECT_EQ(send(otp).status, 200);  // the last script repeats

  // Requests answered by a script are recorded too, with target, headers and body as sent.
  auto seen = signin.requests_to("POST", "/auth/v1/otp");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].target, "/auth/v1/otp?redirect_to=x");
  EXPECT_EQ(seen[0].header("apikey"), "k");
  EXPECT_EQ(seen[0].body, R"({"email":"a@b"})");

  FakeHostedService hosted;
  // A script that names a query serves only that target, and one without a query serves the path
  // with any. The request with limit=200 fits both and gets the exact one, while limit=5 fits only
  // the second.
  hosted.on("GET", "/api/v1/apps?limit=200&offset=0", {200, "exact"});
  hosted.on("GET", "/api/v1/apps", {200, "any query"});
  EXPECT_EQ(send({"GET", hosted.api_base() + "/apps?limit=200&offset=0", {}, {}}).body, "exact");
  EXPECT_EQ(send({"GET", hosted.api_base() + "/apps?limit=5", {}, {}}).body, "any query");
  EXPECT_EQ(send({"GET", hosted.api_base() + "/builds", {}, {}}).status, 404);
  // The third request had no script and got 404, but it is recorded like the others.
  EXPECT_EQ(hosted.requests().size(), 3u);
}

TEST(FakePairingService, PairsOnceAndAcceptsOnlyRightlySignedHeartbeats) {
  FakePairingService service;
  const HttpHeaders bearer = {{"authorization", "Bearer t"}, {"content-type", "application/json"}};
  auto session_reply = send({"POST", service.api_base() + "/connect/pair-session", bearer, R"({"deviceId":"d1"})"});
  ASSERT_EQ(session_reply.status, 200) << session_reply.body;
  const std::string session = json::parse(session_reply.body).at("pairSessionToken");
  const json pair_body = {{"deviceId", "d1"}, {"deviceName", "Desk"}, {"models", {"m"}}, {"pairSessionToken", session},
                          {"tunnelUrl", nullptr}};
  // The body is complete and only the bearer header is missing. The same pair-session token works
  // in the next request, so a refused attempt does not use it up.
  EXPECT_EQ(send({"POST", service.api_base() + "/connect/pair", {{"content-type", "application/json"}}, pair_body.dump()})
                .status,
            401);
  auto paired = send({"POST", service.api_base() + "/connect/pair", bearer, pair_body.dump()});
  ASSERT_EQ(paired.status, 200) << paired.body;
  const json reply = json::parse(paired.body);
  EXPECT_EQ(reply["status"], "paired");
  EXPECT_EQ(reply["models"], json({"m"}));
  EXPECT_TRUE(reply["tunnelUrl"].is_null());
  const std::string secret = reply.at("tunnelSecret");
  // The secret in the reply must be the one the service keeps, because the heartbeats below are
  // signed with it.
  EXPECT_EQ(service.device("d1")->tunnel_secret, secret);
  // A pair-session token pairs once.
  EXPECT_EQ(send({"POST", service.api_base() + "/connect/pair", bearer, pair_body.dump()}).status, 403);

  const std::string body = R"({"deviceId":"d1","status":"online"})";
  // The signature covers the timestamp as well as the body, so it belongs to this one pair of
  // values.
  const std::string signature = FakePairingService::expected_signature(secret, "1700000000000", body);
  struct Case {
    std::string timestamp, signature;
    int status;
  };
  // The first row is correct and each of the others breaks one thing: signed with another secret,
  // a timestamp one higher than the signed one, and a negative timestamp. A wrong secret gives
  // 401, the timestamp rows 400.
  for (const auto& c : std::vector<Case>{{"1700000000000", signature, 200},
                                         {"1700000000000", FakePairingService::expected_signature("x", "1700000000000", body), 401},
                                         {"1700000000001", signature, 400},
                                         {"-1700000000000", signature, 400}}) {
    auto answer = send({"POST", service.api_base() + "/internal/ollama/heartbeat",
                        {{"x-brelna-timestamp", c.timestamp}, {"x-brelna-signature", c.signature}}, body});
    EXPECT_EQ(answer.status, c.status) << c.timestamp << " " << answer.body;
  }
  const auto beats = service.heartbeats();
  // Refused heartbeats are recorded as well, so all 4 are listed but only 1 counts as accepted.
  // The device went online with the first, and the later refusals do not change that.
  ASSERT_EQ(beats.size(), 4u);
  EXPECT_TRUE(beats[0].accepted);
  EXPECT_FALSE(beats[1].accepted);
  EXPECT_EQ(service.accepted_heartbeats("online").size(), 1u);
  EXPECT_TRUE(service.device("d1")->online);
}

TEST(FakeCredentialStore, ActsAsAStoreAndFailsOnRequest) {
  FakeCredentialStore store;
  // An empty store answers not_found, which differs from the unavailable status checked at the
  // end.
  EXPECT_EQ(store.read("s", "a").status, platform::CredentialStatus::not_found);
  EXPECT_TRUE(store.write("s", "a", "v").ok());
  EXPECT_EQ(store.read("s", "a").secret, "v");
  store.set_write_failure("denied");
  auto refused = store.write("s", "a", "w");
  EXPECT_EQ(refused.status, platform::CredentialStatus::failed);
  EXPECT_EQ(refused.message, "denied");
  // The refused write of "w" must leave the earlier value in place.
  EXPECT_EQ(store.secret("s", "a"), "v");
  store.set_unavailable("no keyring");
  // An unreachable store has its own status, apart from the failed one of a refused write.
  EXPECT_EQ(store.remove("s", "a").status, platform::CredentialStatus::unavailable);
}

}  // namespace
}  // namespace didazur::testing
