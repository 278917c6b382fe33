/*
 * Exercises the magic-link callback server from raw request text to stored session, with a
 * scripted sign-in service at the far end. Most tests reset the state to one pending link, send a
 * capture and then compare the answer, the status, the recorded events and the credential store.
 * The expected outcomes fall into groups: 403 and 502 leave the pending link alone, while a
 * success or a reported auth error uses it up. Two tests call handle_auth_capture directly, to use
 * other settings or to change the state while a capture is running.
 */
#include "account/auth_callback_server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "account/stored_session.hpp"
#include "account_test_support.hpp"
#include "app/clock.hpp"
#include "platform/http_client.hpp"
#include "platform/raw_socket.hpp"
#include "records/record.hpp"

namespace didazur::account {
namespace {

using Params = std::map<std::string, std::string>;

// The cases fix the stripping order: a run of # goes first, then a run of ?, so in "?#a=1" the #
// stays in the key. For repeated keys the last value wins, an empty pair is skipped, "=v" has an
// empty key and "flag" an empty value. A byte that is not UTF-8 becomes the replacement character.
TEST(ParseCallbackParams, DecodesPairsAfterTheLeadingMarks) {
  struct Case {
    std::string text;
    Params params;
  };
  const std::vector<Case> cases = {
      {"##??a=1&b=x+y%21", {{"a", "1"}, {"b", "x y!"}}},
      {"?#a=1", {{"#a", "1"}}},
      {"a=1&a=2&&=v&flag", {{"a", "2"}, {"", "v"}, {"flag", ""}}},
      {"bad=%ff", {{"bad", "\xEF\xBF\xBD"}}},
      {"#", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_callback_params(c.text), c.params) << c.text;
}

class CallbackServerTest : public ::testing::Test, public AccountFixture {
 protected:
  // Issuing ada also registers user-ada with signin, so the service can confirm that token later.
  // Starting the server already records one status event, which is why later tests compare event
  // counts with an earlier count and not with zero.
  CallbackServerTest()
      : ada(issued_token(signin, "user-ada", "ada@example.com")),
        server(start_auth_callback_server(app, state, settings())) {}

  // Gives 0 when the server is not bound.
  std::uint16_t port() const { return server->port().value_or(0); }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port()); }

  // A transport failure is recorded as a test failure and an empty response is returned, so the
  // caller's own checks still run.
  platform::HttpResponse send(std::string method, std::string target, std::optional<std::string> body = std::nullopt,
                              platform::HttpHeaders headers = {}) {
    auto client = platform::HttpClient::create({.timeout = std::chrono::seconds(10)});
    auto response = client.value().send({std::move(method), origin() + target, std::move(headers), std::move(body)});
    EXPECT_TRUE(response.ok()) << response.error();
    return response.ok() ? response.value() : platform::HttpResponse{};
  }
  // Adds the Origin and the JSON content type that the callback page would send. A POST with a
  // foreign Origin or another content type is refused with 403, as
  // OnlyTheCallbackPageItselfMayCapture shows.
  platform::HttpResponse capture(const std::string& body, platform::HttpHeaders headers = {}) {
    headers.push_back({"Origin", origin()});
    headers.push_back({"Content-Type", "application/json"});
    return send("POST", "/auth/capture", body, std::move(headers));
  }
  void reset() {
    state->with([&](app::DesktopState& s) {
      s.auth.session.reset();
      s.auth.pending_link = link_sent_by(signin);
      s.auth.last_error.reset();
      s.auth.last_event.reset();
    });
    store.set_unavailable(std::nullopt);
    (void)store.remove(auth_session_service, auth_session_account);
  }

  // Member order matters: ada is issued by signin, so signin has to be built first. The server
  // comes last and is therefore destroyed first, while the state, application and store it was
  // started with still exist.
  testing::FakeSigninService signin;
  // A session the sign-in service issued for the pending e-mail.
  const std::string ada;
  std::unique_ptr<AuthCallbackServer> server;
};

// Binding announces the status exactly once, and the announced status equals the one read from the
// state.
TEST_F(CallbackServerTest, ReportsItselfReadyOnTheBoundPort) {
  ASSERT_NE(port(), 0);
  const auto s = status();
  EXPECT_TRUE(s.callback_ready);
  EXPECT_EQ(s.callback_port, port());
  EXPECT_EQ(s.callback_last_error, std::nullopt);
  ASSERT_EQ(auth_events().size(), 1u);
  EXPECT_EQ(auth_events()[0], s);
}

// Both parts must match exactly: a trailing slash misses the route, and a known path with the
// wrong method gives 404, not 405. A query string does not affect the match.
TEST_F(CallbackServerTest, RoutesByExactMethodAndPath) {
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string content_type;
    std::string body;  // a part of it
  };
  const std::vector<Case> cases = {
      {"GET", "/auth/callback", 200, "text/html; charset=utf-8", "<title>Brelna Didazur Login</title>"},
      {"GET", "/auth/callback?code=abc", 200, "text/html; charset=utf-8", "Finalizing magic-link login..."},
      {"GET", "/health", 200, "application/json; charset=utf-8", R"({"status":"ok"})"},
      {"POST", "/auth/callback", 404, "text/plain; charset=utf-8", "Not found"},
      {"GET", "/auth/capture", 404, "text/plain; charset=utf-8", "Not found"},
      {"GET", "/auth/callback/", 404, "text/plain; charset=utf-8", "Not found"},
      {"PUT", "/auth/capture", 404, "text/plain; charset=utf-8", "Not found"},
  };
  for (const auto& c : cases) {
    const auto r = send(c.method, c.target, c.method == "GET" ? std::nullopt : std::optional<std::string>("{}"));
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.header("Content-Type"), c.content_type) << c.method << " " << c.target;
    EXPECT_EQ(r.header("Cache-Control"), "no-store") << c.method << " " << c.target;
    EXPECT_NE(r.body.find(c.body), std::string::npos) << c.method << " " << c.target;
  }
  const std::string head = testing::raw_exchange(port(), "HEAD /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(head.rfind("HTTP/1.1 404", 0), 0u) << head;
  // What a browser never sends still meets the route table.
  for (const std::string line : {"PROPFIND /health", "get /health", "GET /auth/callback#access_token=t"}) {
    // Raw text is needed because an ordinary client would not send these lines as written. In the
    // last one the fragment stays part of the target, so it does not equal /auth/callback.
    const std::string answer = testing::raw_exchange(port(), line + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << line << ": " << answer;
    EXPECT_NE(answer.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << line;
    EXPECT_NE(answer.find("Cache-Control: no-store\r\n"), std::string::npos) << line;
    EXPECT_TRUE(answer.ends_with("\r\n\r\nNot found")) << line;
  }
  // The callback page never shows inside another page.
  const auto page = send("GET", "/auth/callback");
  EXPECT_EQ(page.header("Content-Security-Policy"), "frame-ancestors 'none'");
  EXPECT_EQ(page.header("X-Frame-Options"), "DENY");
}

// All cases must look the same from outside: one 403 with one message, and no change to status,
// events or store. What differs is how far the capture gets, which the asked flag records.
TEST_F(CallbackServerTest, OnlyASessionTheServiceConfirmsCompletesTheLink) {
  const std::string mallory = issued_token(signin, "user-m", "mallory@example.com");
  using testing::FakeResponse;
  using Script = std::function<void(testing::FakeSigninService&)>;
  // The returned function holds copies of status and body, since it runs after this call has
  // ended.
  auto user_reply = [](int status, std::string body) {
    return [=](testing::FakeSigninService& s) { s.on("GET", "/auth/v1/user", FakeResponse(status, body)); };
  };
  struct Case {
    std::string name;
    bool pending;
    bool signed_in;
    std::string hash;
    Script script = {};
    // Whether the sign-in service was asked.
    bool asked = true;
  };
  // With no link pending the service is not contacted, and even an error callback gets 403 instead
  // of the 400 it gets while a link waits. The last case decodes to a token containing CR and LF,
  // which cannot go into a request header, so it is refused before a request is made.
  const std::vector<Case> cases = {
      {"signed out, nothing sent", false, false, "#access_token=" + ada, {}, false},
      {"signed in, nothing sent", false, true, "#access_token=" + mallory, {}, false},
      {"an error while nothing was sent", false, false, "#error=access_denied", {}, false},
      {"a forged token for the pending e-mail", true, false,
       "#access_token=" + token_with_payload(R"({"sub":"user-ada","email":"ada@example.com","exp":9999999999})")},
      {"another account's session", true, false, "#access_token=" + mallory},
      {"the service names another e-mail", true, false, "#access_token=" + ada,
       user_reply(200, R"({"id":"user-ada","email":"eve@example.com"})")},
      {"the service names another user", true, false, "#access_token=" + ada,
       user_reply(200, R"({"id":"user-eve","email":"ada@example.com"})")},
      {"the service names no e-mail", true, false, "#access_token=" + ada, user_reply(200, R"({"id":"user-ada"})")},
      {"the service answers no JSON", true, false, "#access_token=" + ada, user_reply(200, "<html>")},
      {"the service refuses the key", true, false, "#access_token=" + ada,
       user_reply(401, R"({"message":"Invalid API key"})")},
      {"the service fails", true, false, "#access_token=" + ada, user_reply(500, "")},
      {"a token no header can carry", true, false, "#access_token=a%0D%0Ab", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case its own service, for its own script.
    testing::FakeSigninService service;
    // The same user ids as in signin are registered here, because ada and mallory were issued
    // through signin but are judged by this service.
    service.add_user("ada@example.com", "pw", "user-ada");
    service.add_user("mallory@example.com", "pw", "user-m");
    if (c.script) c.script(service);
    reset();
    state->with([&](app::DesktopState& s) {
      // reset has just set a link that points at signin. It is replaced so that the confirmation
      // goes to this case's service, whose requests are counted below.
      s.auth.pending_link.reset();
      if (c.pending) s.auth.pending_link = link_sent_by(service);
      if (c.signed_in) s.auth.session = build_auth_session({.access_token = "own", .email = "ada@example.com"}, 1);
    });
    const auto before = status();
    const auto events_before = app.events().size();
    // The hash is pasted into the JSON unescaped, so a case must not contain quotes or
    // backslashes.
    const auto r = capture(R"({"hash":")" + c.hash + R"("})");
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, R"({"message":"No sign-in is waiting for this link. Send a new magic link from Brelna Didazur.",)"
                      R"("ok":false})");
    // Exactly one request: a refused or failed confirmation is not tried again.
    EXPECT_EQ(service.requests_to("GET", "/auth/v1/user").size(), c.asked ? 1u : 0u);
    // The status includes the pending e-mail, so equality also shows that a refused capture does
    // not use up the link.
    EXPECT_EQ(status(), before);
    EXPECT_EQ(app.events().size(), events_before);
    EXPECT_EQ(stored_entry(), std::nullopt);
    // The server has to keep serving after each refusal.
    EXPECT_EQ(send("GET", "/health").status, 200);
  }
}

// Getting no complete answer is kept apart from getting a refusal. It gives 502 and the same link
// can be tried again, whereas a complete 500 answer in the previous test counts as not confirmed
// and gives 403.
TEST_F(CallbackServerTest, AnUnansweredConfirmationLeavesTheLinkPending) {
  using testing::FakeResponse;
  FakeResponse slow(200, R"({"id":"user-ada","email":"ada@example.com"})");
  // Far beyond the 300 ms allowed below, so this case can end only by time-out.
  slow.delay = std::chrono::seconds(60);
  FakeResponse cut(200, R"({"id":"user-ada","email":"ada@example.com"})");
  cut.cut_after = 10;
  struct Case {
    std::string name;
    std::optional<FakeResponse> reply;
    // A part of the client's own description, which follows the prefix.
    std::string description;
  };
  const std::vector<Case> cases = {
      {"no service listening", std::nullopt, "Couldn't connect to server"},
      {"no answer in time", slow, "Operation timed out"},
      {"an answer cut short", cut, ""},
  };
  // A copy of the settings with a shorter wait; the fixture's five seconds would slow the delayed
  // case down.
  auto quick = settings();
  quick.capture_confirm_timeout = std::chrono::milliseconds(300);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeSigninService service;
    service.add_user("ada@example.com", "pw", "user-ada");
    if (c.reply) service.on("GET", "/auth/v1/user", *c.reply);
    reset();
    auto link = link_sent_by(service);
    // The capture takes the service address from the pending link, so changing it there is enough
    // to make the connection fail.
    if (!c.reply) link.supabase_url = "http://127.0.0.1:" + std::to_string(closed_port());
    state->with([&](app::DesktopState& s) { s.auth.pending_link = link; });
    const auto before = status();
    const auto events_before = app.events().size();
    // Called directly because the running server was started with the fixture's settings and would
    // not see quick.
    const auto outcome = handle_auth_capture(app, state, quick, {.hash = "#access_token=" + ada, .search = {}, .href = {}});
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.status, 502);
    EXPECT_TRUE(outcome.message.starts_with(unconfirmed_prefix)) << outcome.message;
    // An empty description is found at once, so for the case of the cut answer the length check
    // below does the work: some text must follow the prefix.
    EXPECT_NE(outcome.message.find(c.description, unconfirmed_prefix.size()), std::string::npos) << outcome.message;
    EXPECT_GT(outcome.message.size(), unconfirmed_prefix.size());
    EXPECT_EQ(status(), before);
    EXPECT_EQ(status().pending_email, "ada@example.com");
    EXPECT_EQ(app.events().size(), events_before);
    EXPECT_EQ(stored_entry(), std::nullopt);
  }
}

// Checks that the pending link is compared again after the service has answered. A confirmation
// that was valid when it was asked for must not complete a link that has since been dropped or
// replaced.
TEST_F(CallbackServerTest, ASignOutOrANewLinkWhileTheServiceAnswersVoidsTheCapture) {
  using testing::FakeResponse;
  struct Case {
    std::string name;
    std::optional<std::string> new_email;
  };
  const std::vector<Case> cases = {{"signed out", std::nullopt}, {"a link to another address", "bob@example.com"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeSigninService service;
    service.add_user("ada@example.com", "pw", "user-ada");
    FakeResponse late(200, R"({"id":"user-ada","email":"ada@example.com"})");
    // Half a second leaves time to change the link between the arrival of the question and its
    // answer.
    late.delay = std::chrono::milliseconds(500);
    service.on("GET", "/auth/v1/user", late);
    reset();
    state->with([&](app::DesktopState& s) { s.auth.pending_link = link_sent_by(service); });
    // The task works on this iteration's service by reference, so outcome.get() has to be reached
    // before the loop body ends.
    auto outcome = std::async(std::launch::async, [&] {
      return handle_auth_capture(app, state, settings(), {.hash = "#access_token=" + ada, .search = {}, .href = {}});
    });
    // The link changes once the service holds the question.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Waiting for the request proves that the capture has passed its first look at the link.
    // Changing the link earlier would only test the case where nothing is pending. The deadline
    // keeps a capture that never asks from hanging the test.
    while (service.requests_to("GET", "/auth/v1/user").empty() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // This works only while the capture does not hold the state during its wait; otherwise the
    // change would come after the session was stored.
    state->with([&](app::DesktopState& s) {
      s.auth.pending_link.reset();
      if (c.new_email) s.auth.pending_link = app::PendingMagicLink{*c.new_email, service.base_url(), "anon"};
    });
    // Counted after the link has changed, so what is compared below is the late capture's own
    // doing.
    const auto events_before = app.events().size();
    const auto r = outcome.get();
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.message, "No sign-in is waiting for this link. Send a new magic link from Brelna Didazur.");
    EXPECT_EQ(status().pending_email, c.new_email);
    EXPECT_FALSE(status().has_session);
    EXPECT_EQ(app.events().size(), events_before);
    EXPECT_EQ(stored_entry(), std::nullopt);
  }
}

// Twenty slow connections are open while an ordinary request is given two seconds. A server that
// served one connection to its end before the next would miss that.
TEST_F(CallbackServerTest, SlowClientsNeverHoldIt) {
  testing::SlowClients crowd(port(), 20);
  auto client = platform::HttpClient::create({.timeout = std::chrono::seconds(2)});
  const auto r = client.value().send({"GET", origin() + "/health", {}, std::nullopt});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value().status, 200);
}

// Uses its own fixture and server because the deadline has to be in the settings when the server
// starts.
TEST(CallbackServerDeadline, AConnectionMustDeliverItsRequestInTime) {
  AccountFixture f;
  auto settings = f.settings();
  settings.callback_request_deadline = std::chrono::milliseconds(200);
  auto server = start_auth_callback_server(f.app, f.state, settings);
  const int fd = testing::connect_loopback(server->port().value_or(0));
  // The blank line that ends the headers is left out, so the request stays incomplete and the 200
  // ms deadline has to end it.
  testing::send_all(fd, "POST /auth/capture HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  // Returns once the server closes the connection, so the test also depends on the close that
  // follows the 408.
  const std::string answer = testing::read_to_end(fd);
  ::close(fd);
  EXPECT_EQ(answer.rfind("HTTP/1.1 408 Request Timeout\r\n", 0), 0u) << answer;
}

TEST_F(CallbackServerTest, ACaptureStoresTheSessionOfTheAddress) {
  reset();
  // The service's own spelling of the e-mail is the one kept.
  const std::string token = issued_token(signin, "user-ada", "ada@example.com", " Ada@Example.com ");
  // Taken before the request, as a lower bound for the time at which the session was received.
  const auto before = app::now_epoch_sec();
  const auto r = capture(R"({"hash":"#access_token=)" + token +
                         R"(&refresh_token=r-1&token_type=bearer&expires_in=3600&type=magiclink","search":"",)"
                         R"("href":"ignored"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.body, R"({"message":"Magic link session received","ok":true})");

  const auto session = state->with([](app::DesktopState& s) { return s.auth.session; });
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->access_token, token);
  EXPECT_EQ(session->refresh_token, "r-1");
  EXPECT_EQ(session->token_type, "bearer");
  EXPECT_EQ(session->user_id, "user-ada");
  EXPECT_EQ(session->email, "ada@example.com");
  const auto asked = signin.requests_to("GET", "/auth/v1/user");
  // One request, carrying both the link's anon key and the captured token as bearer.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].target, "/auth/v1/user");
  EXPECT_EQ(asked[0].header("apikey"), signin.anon_key());
  EXPECT_EQ(asked[0].header("authorization"), "Bearer " + token);
  EXPECT_GE(session->received_at_epoch_sec, before);
  // The lifetime is counted from the moment of receipt: expires_in=3600 gives received_at plus
  // 3600.
  EXPECT_EQ(session->expires_at_epoch_sec, session->received_at_epoch_sec + 3600);
  // The credential store holds the same session as the state, as compact JSON.
  EXPECT_EQ(stored_entry(), records::write_compact(*session));
  const auto s = status();
  EXPECT_EQ(s.last_event, "Magic link login completed");
  EXPECT_EQ(s.pending_email, std::nullopt);
  // The last announcement must show the finished state, with the session in place and the link
  // gone.
  EXPECT_EQ(auth_events().back(), s);
}

// With a link waiting, each of these captures ends either in a session or in a recorded auth
// error, and the link is used up both ways.
TEST_F(CallbackServerTest, EveryCaptureEndsInOneOutcome) {
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string message;
    std::optional<std::string> stored_token{};
    std::optional<std::int64_t> expires_in{};
  };
  // Makes a body of more than 300000 bytes. Past the limit the body is treated as if it held no
  // parameters, so the answer is the same as for an empty one.
  const std::string long_hash(300000, 'a');
  // The claim is spelled differently from ada's, so the two tokens differ and the first case can
  // tell whether the fragment or the query was used.
  const std::string from_hash = issued_token(signin, "user-ada", "ada@example.com", " ADA@example.com ");
  const std::string from_query = ada;
  // The order of precedence shown here is fragment before query, error before token and
  // error_description before error. An expires_at that is not a number is ignored in favour of
  // expires_in, so abc with 60 gives 60 seconds from receipt. A token of two encoded spaces counts
  // as missing.
  const std::vector<Case> cases = {
      {"fragment over query",
       R"({"hash":"#access_token=)" + from_hash + R"(","search":"?access_token=)" + from_query + R"("})", 200,
       "Magic link session received", from_hash},
      {"query only", R"({"search":"?access_token=)" + from_query + R"(&token_type="})", 200,
       "Magic link session received", from_query},
      {"error wins over a token", R"({"hash":"#error=access_denied&access_token=t"})", 400, "access_denied"},
      {"error_description over error",
       R"({"hash":"#error=access_denied&error_description=Email+link+is+invalid+or+has+expired"})", 400,
       "Email link is invalid or has expired"},
      {"blank token", R"({"hash":"#access_token=%20%20"})", 400, "Auth callback did not include access_token."},
      {"PKCE code", R"({"search":"?code=abc"})", 400,
       "Auth callback returned a code (PKCE exchange) but this beta build expects access_token in the callback URL. "
       "Supabase may be using a different magic-link flow."},
      {"bad expires_at", R"({"hash":"#access_token=)" + from_query + R"(&expires_at=abc&expires_in=60"})", 200,
       "Magic link session received", from_query, 60},
      {"href is not read", R"({"href":"http://127.0.0.1/auth/callback#access_token=t"})", 400,
       "Auth callback did not include access_token."},
      {"empty body", "", 400, "Auth callback did not include access_token."},
      {"not a request", R"([1,2,3,4])", 400, "Auth callback did not include access_token."},
      {"over the limit", R"({"hash":"#access_token=)" + long_hash + R"("})", 400,
       "Auth callback did not include access_token."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    const auto r = capture(c.body);
    EXPECT_EQ(r.status, c.status);
    const auto answer = records::parse_json_value(r.body, records::TextForm::Bytes);
    ASSERT_TRUE(answer.ok()) << r.body;
    EXPECT_EQ(answer.value().value("message", ""), c.message);
    // The ok flag in the body has to agree with the HTTP status.
    EXPECT_EQ(answer.value().value("ok", false), c.status == 200);

    const auto session = state->with([](app::DesktopState& s) { return s.auth.session; });
    const auto s = status();
    // Checked for successes and errors alike: an auth error also ends the wait, and a new link is
    // needed.
    EXPECT_EQ(s.pending_email, std::nullopt);
    if (c.stored_token) {
      ASSERT_TRUE(session.has_value());
      EXPECT_EQ(session->access_token, *c.stored_token);
      if (c.expires_in) {
        EXPECT_EQ(session->expires_at_epoch_sec, session->received_at_epoch_sec + *c.expires_in);
      }
      EXPECT_EQ(s.last_event, "Magic link login completed");
    } else {
      EXPECT_FALSE(session.has_value());
      // The text given to the page is also the one kept in the status.
      EXPECT_EQ(s.last_error, c.message);
      EXPECT_EQ(s.last_event, "Auth error");
      EXPECT_EQ(stored_entry(), std::nullopt);
    }
  }
}

// The byte \xff makes the body invalid UTF-8. That gives 400 like an auth error, but the state is
// untouched and the link still waits, unlike a readable body without a token.
TEST_F(CallbackServerTest, AnUnreadableBodyIsNotAnAuthError) {
  reset();
  const auto r = capture("{\"hash\":\"#access_token=\xff\"}");
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find(R"("message":"Failed to read callback body: )"), std::string::npos) << r.body;
  EXPECT_EQ(status().last_event, std::nullopt);
  EXPECT_EQ(status().pending_email, "ada@example.com");
}

// The session is already usable in memory when the write to the store fails, so the page is told
// of success and the failure appears only as last_error.
TEST_F(CallbackServerTest, AStoreFailureStillAnswersSuccess) {
  reset();
  store.set_write_failure("the collection is locked");
  const auto r = capture(R"({"hash":"#access_token=)" + ada + R"("})");
  store.set_write_failure(std::nullopt);
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(status().has_session);
  EXPECT_EQ(status().last_error, "Keyring save failed: the collection is locked");
}

// A capture needs a loopback Host with the server's own port, an Origin that is absent or names
// the page, and exactly one JSON content type.
TEST_F(CallbackServerTest, OnlyTheCallbackPageItselfMayCapture) {
  const std::string port_text = std::to_string(port());
  // The token is good and its link is pending, so a refusal can come only from the headers.
  const std::string body = R"({"hash":"#access_token=)" + ada + R"("})";
  struct Case {
    std::string name;
    std::string host;
    std::optional<std::string> origin;
    std::optional<std::string> content_type;
    bool accepted;
    std::string extra = {};
  };
  // An Origin that agrees with the Host is not enough: the rebound name and the other port send
  // matching pairs and are still refused. An empty Origin is not the same as none. The accepted
  // cases show that localhost works too, that the media type is compared without regard to case
  // and that it may carry a charset.
  const std::vector<Case> cases = {
      {"another site", "127.0.0.1:" + port_text, "http://evil.example", "application/json", false},
      {"an opaque origin", "127.0.0.1:" + port_text, "null", "application/json", false},
      {"a rebound name", "evil.example:" + port_text, std::nullopt, "application/json", false},
      {"a rebound name with its origin", "evil.example:" + port_text, "http://evil.example:" + port_text,
       "application/json", false},
      {"another port", "127.0.0.1:1", "http://127.0.0.1:1", "application/json", false},
      {"a no-cors post", "127.0.0.1:" + port_text, "http://127.0.0.1:" + port_text, "text/plain;charset=UTF-8", false},
      {"a form post", "127.0.0.1:" + port_text, "http://evil.example", "application/x-www-form-urlencoded", false},
      {"no content type", "127.0.0.1:" + port_text, std::nullopt, std::nullopt, false},
      {"an empty origin", "127.0.0.1:" + port_text, "", "application/json", false},
      {"two content types", "127.0.0.1:" + port_text, std::nullopt, "application/json", false,
       "Content-Type: text/plain\r\n"},
      {"the page on localhost", "localhost:" + port_text, "http://localhost:" + port_text,
       "application/json; charset=utf-8", true},
      {"a client without an origin", "127.0.0.1:" + port_text, std::nullopt, "Application/JSON", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    const auto events_before = app.events().size();
    // Written by hand so that Host, a missing header and a repeated one reach the server exactly
    // as the case gives them.
    std::string request = "POST /auth/capture HTTP/1.1\r\nHost: " + c.host + "\r\n";
    if (c.origin) request += "Origin: " + *c.origin + "\r\n";
    if (c.content_type) request += "Content-Type: " + *c.content_type + "\r\n";
    // The extra line comes after the case's own Content-Type, which makes it the second of the
    // two. Connection: close lets the exchange end with the answer.
    request += c.extra + "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    const std::string answer = testing::raw_exchange(port(), request);

    const bool stored = state->with([](app::DesktopState& s) { return s.auth.session.has_value(); });
    if (c.accepted) {
      EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
      EXPECT_TRUE(stored);
    } else {
      EXPECT_EQ(answer.rfind("HTTP/1.1 403", 0), 0u) << answer;
      EXPECT_FALSE(stored);
      // A refused sender must not be able to leave an auth error behind or use up the waiting
      // link.
      EXPECT_EQ(status().last_event, std::nullopt);
      EXPECT_EQ(status().pending_email, "ada@example.com");
      EXPECT_EQ(app.events().size(), events_before);
      EXPECT_EQ(stored_entry(), std::nullopt);
    }
  }
}

// The first server has to stay alive through the whole test, since it is what keeps the port
// occupied.
TEST(CallbackServerBind, ATakenPortShowsInTheStatus) {
  AccountFixture f;
  auto taken = platform::LoopbackServer::bind({}, [](const platform::LoopbackRequest&) {
    return platform::LoopbackResponse{};
  });
  ASSERT_TRUE(taken.ok());
  auto settings = f.settings();
  settings.callback_port = taken.value()->port();
  auto server = start_auth_callback_server(f.app, f.state, settings);
  EXPECT_EQ(server->port(), std::nullopt);
  const auto s = f.status();
  // The fixture starts with callback_ready set, so false here is the work of the failed bind.
  EXPECT_FALSE(s.callback_ready);
  // Without a bound port the status shows 38965 and the URL built from it, not the port that was
  // asked for; that one appears only in the error text.
  EXPECT_EQ(s.callback_port, 38965);
  EXPECT_EQ(s.callback_url, "http://127.0.0.1:38965/auth/callback");
  EXPECT_EQ(s.callback_last_error, "Failed to bind auth callback server: 127.0.0.1:" +
                                       std::to_string(settings.callback_port) + ": Address already in use");
  // A failed start is announced once too, so listeners learn of it without asking.
  ASSERT_EQ(f.auth_events().size(), 1u);
  EXPECT_EQ(f.auth_events()[0], s);
}

}  // namespace
}  // namespace didazur::account
