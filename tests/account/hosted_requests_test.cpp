/*
 * Exercises the helpers that talk to the hosted API, from building its base address to turning a
 * failed reply into one line of text. Most cases script a reply on a local fake server, fetch it
 * with the real HTTP client and compare the resulting value or error text. That text also carries
 * control: an authorized request decides from its wording whether to record a sign-in error in the
 * shared desktop state and announce it as an event. The fixture therefore signs in first, and the
 * tests compare state and events before and after a call.
 */
#include "account/hosted_requests.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "account_test_support.hpp"
#include "platform/http_client.hpp"
#include "platform/loopback_server.hpp"
#include "records/json/reader.hpp"
#include "records/json/writer.hpp"
#include "support/fakes/fake_hosted_service.hpp"

namespace didazur::account {
namespace {

using records::json::Value;
using testing::FakeHostedService;
using testing::FakeResponse;

// Outer blanks go first, including U+3000 and U+00A0, then trailing slashes, and /api/v1 is added
// unless the rest already ends with it. Blanks must go before slashes, or the blank after "v1/// "
// would hide them. The suffix match is case-sensitive and needs its leading slash, so "/API/V1"
// and a bare "api/v1" both get the path appended, while "/" shrinks to nothing and becomes
// "/api/v1".
TEST(NormalizeApiBase, AppendsTheVersionPathOnce) {
  struct Case {
    std::string base;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"  https://api.example.com/api/v1/// ", "https://api.example.com/api/v1"},
      {"https://api.example.com", "https://api.example.com/api/v1"},
      {"https://api.example.com/", "https://api.example.com/api/v1"},
      {"https://api.example.com/API/V1", "https://api.example.com/API/V1/api/v1"},
      {"https://api.example.com/api/v2", "https://api.example.com/api/v2/api/v1"},
      {"\u3000https://api.example.com/api/v1\u00a0", "https://api.example.com/api/v1"},
      {"/", "/api/v1"},
      {"", "/api/v1"},
      {"/api/v1", "/api/v1"},
      {"api/v1", "api/v1/api/v1"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_api_base(c.base), c.prefix) << "[" << c.base << "]";
}

TEST(StoredUrlEquals, ComparesTheTrimmedStoredUrl) {
  EXPECT_EQ(stored_url_equals(std::nullopt, "http://a"), std::nullopt);
  EXPECT_EQ(stored_url_equals(" http://a// ", "http://a"), true);
  EXPECT_EQ(stored_url_equals("http://a", "http://a/"), false);
}

// A hosted reply as the HTTP client hands it to read_api_error.
// Each call scripts a path of its own: a route scripted twice answers in turn.
platform::HttpResponse fetch(FakeHostedService& hosted, int status, std::string body) {
  static int calls = 0;
  const std::string path = "/thing/" + std::to_string(++calls);
  hosted.on("GET", "/api/v1" + path, FakeResponse(status, std::move(body)));
  auto client = platform::HttpClient::create({.timeout = std::chrono::seconds(5)});
  platform::HttpRequest request;
  request.url = hosted.api_base() + path;
  auto response = client.value().send(request);
  // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns
  // a value. After a failed send the caller gets a default response, and its own comparison still
  // runs.
  EXPECT_TRUE(response.ok()) << response.error();
  return response.ok() ? response.value() : platform::HttpResponse{};
}

// The head is message, or error when there is no message, and the non-blank extras follow, trimmed
// and joined with " | ", before the status in brackets. A body that is not JSON is quoted after
// the status instead, and a blank one leaves the status alone.
TEST(ReadApiError, BuildsOneTextFromTheErrorBody) {
  struct Case {
    int status;
    std::string body;
    std::string text;
  };
  // One field of the wrong type spoils the whole body: a numeric code 404 makes the reply fall
  // back to its sorted key names, and so does a repeated message, listed once. An empty message is
  // still a message, which is why that text starts with the blank before the bracket. In the array
  // form the third element is the code.
  const std::vector<Case> cases = {
      {403, R"({"message":"Forbidden project","code":"E_ACCESS","hint":"ask the owner"})",
       "Forbidden project | code=E_ACCESS | hint: ask the owner (HTTP 403 Forbidden)"},
      {502, "Bad gateway page", "HTTP 502 Bad Gateway: Bad gateway page"},
      {500, "", "HTTP 500 Internal Server Error"},
      {599, "", "HTTP 599 <unknown status code>"},
      {401, R"({"error":"Unauthorized"})", "Unauthorized (HTTP 401 Unauthorized)"},
      {400, R"({"message":"","code":"  "})", " (HTTP 400 Bad Request)"},
      {429, R"({"error":"quota exceeded","details":"  daily limit "})",
       "quota exceeded | daily limit (HTTP 429 Too Many Requests)"},
      {422, R"({"message":"bad","error":"ignored","details":"d","hint":" "})", "bad | d (HTTP 422 Unprocessable Entity)"},
      // A JSON body that is no usable error body shows its key names, not its values.
      {404, R"({"message":"gone","code":404})", "HTTP 404 Not Found: keys code, message"},
      {409, R"({"message":"x","details":{"a":1}})", "HTTP 409 Conflict: keys details, message"},
      {418, R"({"code":"E1"})", "HTTP 418 I'm a teapot: keys code"},
      {401, R"({"echo":{"authorization":"Bearer secret-token"}})", "HTTP 401 Unauthorized: keys echo"},
      {500, R"(["Bearer secret-token"])", "HTTP 500 Internal Server Error: <not a JSON object>"},
      {503, "  \n ", "HTTP 503 Service Unavailable"},
      {400, R"({"message":"a","message":"b"})", "HTTP 400 Bad Request: keys message"},
      {400, R"(["positional", null, "E9", null, null])", "positional | code=E9 (HTTP 400 Bad Request)"},
  };
  FakeHostedService hosted;
  for (const auto& c : cases) {
    EXPECT_EQ(read_api_error(fetch(hosted, c.status, c.body)), c.text) << c.status << " " << c.body;
  }
}

// A set body_error marks the body as incomplete, so just the status is reported even though part
// of a message has arrived.
TEST(ReadApiError, ABodyCutShortIsNotQuoted) {
  platform::HttpResponse response;
  response.status = 500;
  response.body = R"({"message":"half)";
  response.body_error = "the connection closed";
  EXPECT_EQ(read_api_error(response), "HTTP 500 Internal Server Error");
}

// This is a plain substring test on the finished text, not on the HTTP status. "E4010" contains
// 401, so a 500 reply with that code counts as an authorization failure.
TEST(AuthorizationFailure, MatchesUnauthorizedInAnyCaseOr401Anywhere) {
  struct Case {
    std::string text;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"Unauthorized (HTTP 401 Unauthorized)", true},
      {"token UNAUTHORIZED", true},
      {"failure | code=E4010 (HTTP 500 Internal Server Error)", true},
      {"HTTP 403 Forbidden", false},
      {"unauthorised", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_authorization_failure(c.text), c.matches) << c.text;
}

// Texts are trimmed and a blank one counts as absent, but integers given as text are not trimmed,
// so " 42" is refused while "+42" and "-0" are read.
TEST(JsonFields, ReadTextsAndIntegersOfTheSignInReplies) {
  auto parsed = records::parse_json_value(
      R"({"t":"  tok ","blank":" \u3000","n":5,"s":"x","plus":"+42","minus0":"-0","space":" 42","float":42.0,)"
      R"("exp":1e3,"big":9223372036854775807,"over":9223372036854775808,"overtext":"9223372036854775808",)"
      R"("min":"-9223372036854775808","sign":"-","empty":"","neg":-7,"null":null,"arr":[1]})",
      records::TextForm::Text);
  ASSERT_TRUE(parsed.ok());
  const Value& v = parsed.value();

  EXPECT_EQ(json_text_field(v, "t"), "tok");
  for (const char* absent : {"blank", "n", "missing", "null", "arr"}) EXPECT_EQ(json_text_field(v, absent), std::nullopt) << absent;
  // A value that is not an object has no fields, even when its own text equals the key.
  EXPECT_EQ(json_text_field(Value("t"), "t"), std::nullopt);

  struct Case {
    const char* key;
    std::optional<std::int64_t> value;
  };
  // Whole-valued numbers written as 42.0 or 1e3 are not integers here. The 64-bit limits
  // themselves are accepted, and one step past the maximum, 9223372036854775808, gives nullopt as
  // a number or as text instead of wrapping or clamping.
  const std::vector<Case> cases = {
      {"n", 5},
      {"plus", 42},
      {"minus0", 0},
      {"space", std::nullopt},
      {"float", std::nullopt},
      {"exp", std::nullopt},
      {"big", std::numeric_limits<std::int64_t>::max()},
      {"over", std::nullopt},
      {"overtext", std::nullopt},
      {"min", std::numeric_limits<std::int64_t>::min()},
      {"sign", std::nullopt},
      {"empty", std::nullopt},
      {"neg", -7},
      {"null", std::nullopt},
      {"s", std::nullopt},
      {"arr", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(json_i64_field(v, c.key), c.value) << c.key;
}

// A given user wins even when it is an empty object, and it comes back as the same pointer, not a
// copy. With neither source the result is null, so callers must check it.
TEST(FindLoginUser, TakesTheGivenUserElseTheOneUnderData) {
  auto reply = records::parse_json_value(R"({"data":{"user":{"id":"u-data"}}})", records::TextForm::Text).value();
  const Value given = Value::object();
  EXPECT_EQ(find_login_user(&given, reply), &given);
  const Value* found = find_login_user(nullptr, reply);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(json_text_field(*found, "id"), "u-data");
  EXPECT_EQ(find_login_user(nullptr, Value::object()), nullptr);
}

// GoogleTest builds a new fixture for each test, so scripted routes, recorded requests and the
// sign-in state do not carry over between tests.
class AuthorizedRequestTest : public ::testing::Test, public AccountFixture {
 protected:
  AuthorizedRequestTest() { sign_in_as("tok-123", "ada@example.com"); }

  records::Result<Value> call(std::string_view method, std::optional<Value> body = std::nullopt,
                              std::string_view path = "/connect/projects/p%201/context") {
    // The base is deliberately untidy, so these calls also pass through the trimming and get
    // /api/v1 added. The default path is already escaped and must arrive with %20 unchanged.
    return authorized_json_request(app, state, " " + hosted.base_url() + "/ ", path, method, body);
  }

  FakeHostedService hosted;
};

// Objects are written with sorted keys: the body goes in as z, a and arrives as a, z. Any 2xx such
// as 201 is a success.
TEST_F(AuthorizedRequestTest, SendsTheBearerTokenAndGivesTheParsedBody) {
  hosted.on("POST", "/api/v1/connect/projects/p%201/context", FakeResponse(201, R"({"b":[1,2.5],"a":"x"})"));
  auto body = records::parse_json_value(R"({"z":1,"a":{"k":true}})", records::TextForm::Text).value();
  auto result = call("POST", body);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(records::write_compact(result.value()), R"({"a":"x","b":[1,2.5]})");

  const auto requests = hosted.requests_to("POST", "/api/v1/connect/projects/p%201/context");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("authorization"), "Bearer tok-123");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_EQ(requests[0].body, R"({"a":{"k":true},"z":1})");

  // Routes are scripted per method, so the POST script does not answer this GET. The request is
  // still recorded, which shows that a call without a body sends no content type.
  EXPECT_FALSE(call("GET").ok());  // unscripted: 404
  const auto gets = hosted.requests_to("GET", "/api/v1/connect/projects/p%201/context");
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0].header("content-type"), std::nullopt);
  EXPECT_EQ(gets[0].body, "");
}

TEST_F(AuthorizedRequestTest, AnswersEveryReplyWithAValueOrOneText) {
  struct Case {
    int status;
    std::string body;
    std::string value;  // compact JSON of the result, when it succeeds
    std::string error;  // prefix of the error text otherwise
    bool unauthorized;
  };
  // A JSON null is a valid result, but an empty 204 is not JSON and fails. In a successful reply
  // the last of two equal keys wins, unlike in an error body, where a repeated message makes it
  // unusable.
  const std::vector<Case> cases = {
      {200, "null", "null", "", false},
      {200, "[1,\"two\"]", "[1,\"two\"]", "", false},
      {204, "", "", "Invalid Didazur response: ", false},
      {200, "{\"a\":", "", "Invalid Didazur response: ", false},
      {200, "{\"a\":1,\"a\":2}", "{\"a\":2}", "", false},
      {401, R"({"error":"Unauthorized"})", "", "Unauthorized (HTTP 401 Unauthorized)", true},
      {500, R"({"message":"boom","code":"E4010"})", "", "boom | code=E4010 (HTTP 500 Internal Server Error)", true},
      {403, R"({"message":"Forbidden project"})", "", "Forbidden project (HTTP 403 Forbidden)", false},
      {502, "<html>gateway</html>", "", "HTTP 502 Bad Gateway: <html>gateway</html>", false},
  };
  int number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    const std::string path = "/case/" + std::to_string(++number);
    // An unauthorized round clears the pending link and overwrites the error and event, so these
    // are set anew each time. Otherwise the 403 round would see what the 500 round before it left
    // behind.
    state->with([](app::DesktopState& s) {
      s.auth.pending_link = app::PendingMagicLink{.email = "pending@example.com"};
      s.auth.last_error.reset();
      s.auth.last_event = "before";
    });
    // Events pile up over the loop, so each round is measured against the count at its start.
    const auto events_before = auth_events().size();
    hosted.on("GET", "/api/v1" + path, FakeResponse(c.status, c.body));

    auto result = call("GET", std::nullopt, path);
    if (c.error.empty()) {
      ASSERT_TRUE(result.ok()) << result.error();
      EXPECT_EQ(records::write_compact(result.value()), c.value);
    } else {
      ASSERT_FALSE(result.ok());
      // rfind with position 0 can match only at the start, which makes this a prefix test and
      // leaves the parser's own wording open.
      EXPECT_EQ(result.error().rfind(c.error, 0), 0u) << result.error();
    }

    const auto s = status();
    // Even an unauthorized reply keeps the session; it changes only the error, the last event and
    // the pending link.
    EXPECT_TRUE(s.has_session);
    if (c.unauthorized) {
      EXPECT_EQ(s.last_error, unauthorized_message);
      EXPECT_EQ(s.last_event, "Auth error");
      EXPECT_EQ(s.pending_email, std::nullopt);
      ASSERT_EQ(auth_events().size(), events_before + 1);
      EXPECT_EQ(auth_events().back(), s);
    } else {
      EXPECT_EQ(s.last_error, std::nullopt);
      EXPECT_EQ(s.last_event, "before");
      EXPECT_EQ(s.pending_email, "pending@example.com");
      EXPECT_EQ(auth_events().size(), events_before);
    }
  }
}

// The first body is valid JSON of 5002 bytes, so it is the 1024-byte limit that fails it, not the
// parser. An oversized error body is treated like one cut short: the status stays and the message
// is dropped.
TEST_F(AuthorizedRequestTest, ATooLongReplyCountsAsUnreadable) {
  hosted.on("GET", "/api/v1/big-ok", FakeResponse(200, "[" + std::string(5000, ' ') + "]"));
  hosted.on("GET", "/api/v1/big-error", FakeResponse(500, R"({"message":")" + std::string(5000, 'm') + R"("})"));
  const AuthorizedRequestOptions limited{.reply_limit = 1024};
  auto ok = authorized_json_request(app, state, hosted.base_url(), "/big-ok", "GET", std::nullopt, limited);
  ASSERT_FALSE(ok.ok());
  EXPECT_EQ(ok.error(), "Invalid Didazur response: the reply body is larger than 1024 bytes");
  auto failed = authorized_json_request(app, state, hosted.base_url(), "/big-error", "GET", std::nullopt, limited);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "HTTP 500 Internal Server Error");
}

// The fixture has already signed in, so the session is removed here. The empty request list proves
// the check comes before any network traffic.
TEST_F(AuthorizedRequestTest, SignedOutFailsBeforeAnyRequest) {
  state->with([](app::DesktopState& s) { s.auth.session.reset(); });
  auto result = call("GET");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Login required before using Didazur project tools");
  EXPECT_TRUE(hosted.requests().empty());
}

TEST_F(AuthorizedRequestTest, ATransportFailureLeavesTheSignInStatusAlone) {
  struct Case {
    std::string name;
    std::string base;
    std::chrono::milliseconds timeout;
  };
  // The reply is held back for five seconds, far beyond the 200 ms the stalled case allows, so the
  // timeout ends that call.
  hosted.on("GET", "/api/v1/slow", FakeResponse(200, "{}", {}, std::chrono::seconds(5)));
  const std::vector<Case> cases = {
      {"refused", "http://127.0.0.1:" + std::to_string(closed_port()), std::chrono::seconds(5)},
      {"stalled", hosted.base_url(), std::chrono::milliseconds(200)},
  };
  for (const auto& c : cases) {
    const auto before = status();
    const auto path = c.name == "stalled" ? "/slow" : "/anything";
    auto result = authorized_json_request(app, state, c.base, path, "GET", std::nullopt, {.timeout = c.timeout});
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error().rfind("Didazur request failed: ", 0), 0u) << result.error();
    // Without an HTTP reply nothing is known about the session, so the whole status must stay
    // equal, not just its error field.
    EXPECT_EQ(status(), before) << c.name;
  }
  EXPECT_TRUE(auth_events().empty());
}

// Login status stays "authenticated" because the session is kept, while the pending link is
// dropped. Exactly one event goes out, and it carries the status as it stands after the change.
TEST(RecordAuthError, KeepsTheSessionAndAnnouncesTheError) {
  AccountFixture f;
  f.sign_in_as("tok");
  f.state->with([](app::DesktopState& s) { s.auth.pending_link = app::PendingMagicLink{.email = "p@example.com"}; });
  record_auth_error(f.state, f.app, "Session expired or unauthorized. Sign in again.");
  const auto s = f.status();
  EXPECT_TRUE(s.has_session);
  EXPECT_EQ(s.login_status, "authenticated");
  EXPECT_EQ(s.pending_email, std::nullopt);
  EXPECT_EQ(s.last_error, "Session expired or unauthorized. Sign in again.");
  EXPECT_EQ(s.last_event, "Auth error");
  ASSERT_EQ(f.auth_events().size(), 1u);
  EXPECT_EQ(f.auth_events()[0], s);
}

}  // namespace
}  // namespace didazur::account
