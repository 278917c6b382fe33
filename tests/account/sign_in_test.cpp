/*
 * Runs password sign-in, magic-link requests and sign-out against an in-process fake HTTP service
 * and checks the traces each call leaves. A call takes the app, the shared desktop state and the
 * settings; its outcome is then read back from the returned result, the status snapshot, the
 * secret store and the emitted events, which have to agree. The fake either answers from its own
 * user list or gives a reply scripted with on(), and its request log proves what was sent or that
 * nothing was. Loops inside one test share the fixture's state, so a case that needs a certain
 * starting point sets it again.
 */
#include "account/sign_in.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "account/account_commands.hpp"
#include "account/auth_callback_server.hpp"
#include "account/stored_session.hpp"
#include "account_test_support.hpp"
#include "app/clock.hpp"
#include "app/status_snapshots.hpp"
#include "records/record.hpp"
#include "platform/loopback_server.hpp"
#include "support/fakes/fake_hosted_service.hpp"
#include "support/fakes/fake_signin_service.hpp"

namespace didazur::account {
namespace {

using testing::FakeResponse;
using testing::FakeSigninService;

// Requests are looked up by path alone: requests_to finds the sign-in call under this path
// although its target ends in ?grant_type=password.
constexpr const char* kTokenPath = "/auth/v1/token";
constexpr const char* kOtpPath = "/auth/v1/otp";

// With start position 0, rfind can match only at the very beginning, so a prefix that occurs later
// in the text does not count.
bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// GoogleTest builds a new fixture for each test, so users, scripted replies and desktop state do
// not carry over from one test to the next.
class SignInTest : public ::testing::Test, public AccountFixture {
 protected:
  // The password is three spaces on purpose. An implementation that trimmed it like the other
  // arguments would send an empty one and fail to sign in.
  SignInTest() { signin.add_user("ada@example.com", "   ", "user-ada"); }

  // Wraps good arguments in noise: slashes after the URL, spaces around the key and the e-mail.
  // Tests using it expect clean values on the wire, so they also check the trimming. The password
  // is the one value that must arrive unchanged.
  PasswordSignIn password(std::string email = " ada@example.com ", std::string pw = "   ") {
    return {signin.base_url() + "///", " " + signin.anon_key() + " ", std::move(email), std::move(pw)};
  }
  MagicLinkRequest magic(std::string email = " ada@example.com ") {
    return {signin.base_url(), signin.anon_key(), std::move(email)};
  }
  // Returns a copy taken inside with(). Without a session it gives a default one, so a failed
  // expectation shows up as a plain mismatch instead of reading an empty optional.
  records::RuntimeAuthSession session() const {
    return state->with([](app::DesktopState& s) { return s.auth.session.value_or(records::RuntimeAuthSession{}); });
  }

  FakeSigninService signin;
};

// Each case spoils one argument. A URL of only blanks and slashes and a key of only whitespace
// count as missing, and an address without an at sign is refused like a blank one.
TEST_F(SignInTest, ArgumentChecksComeBeforeAnyRequestOrStatusChange) {
  struct Case {
    PasswordSignIn args;
    std::string error;
  };
  const std::string url = signin.base_url();
  const std::string key = signin.anon_key();
  const std::vector<Case> cases = {
      {{" // ", key, "ada@example.com", "pw"}, "Supabase URL is required"},
      {{url, " \t", "ada@example.com", "pw"}, "Supabase anon key is required"},
      {{url, key, " ", "pw"}, "A valid email is required"},
      {{url, key, "ada.example.com", "pw"}, "A valid email is required"},
      {{url, key, "ada@example.com", ""}, "Password is required"},
  };
  // The whole snapshot is kept, so the comparison after the loop also catches a changed last_error
  // or last_event. A rejected argument is reported to the caller alone.
  const auto before = status();
  for (const auto& c : cases) {
    auto result = auth_sign_in_password(app, state, settings(), c.args);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.error);
    // A magic link takes no password, so that case has no counterpart. The other arguments must be
    // refused with the same texts by both calls.
    if (c.error != "Password is required") {
      auto link = auth_send_magic_link(app, state, settings(), {c.args.supabase_url, c.args.supabase_anon_key, c.args.email});
      ASSERT_FALSE(link.ok());
      EXPECT_EQ(link.error(), c.error);
    }
  }
  EXPECT_EQ(status(), before);
  EXPECT_TRUE(app.events().empty());
  EXPECT_TRUE(signin.requests().empty());
}

TEST_F(SignInTest, PasswordSignInStoresTheSessionOfTheService) {
  auto result = auth_sign_in_password(app, state, settings(), password());
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result.value(), (records::SignInResult{true, "ada@example.com", "Password login complete."}));

  const auto requests = signin.requests_to("POST", kTokenPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/auth/v1/token?grant_type=password");
  EXPECT_EQ(requests[0].header("apikey"), signin.anon_key());
  EXPECT_EQ(requests[0].header("authorization"), "Bearer " + signin.anon_key());
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  // The e-mail has lost its surrounding spaces while the three-space password is intact.
  EXPECT_EQ(requests[0].body, R"({"email":"ada@example.com","password":"   "})");

  const auto issued = signin.issued_sessions();
  ASSERT_EQ(issued.size(), 1u);
  const auto s = status();
  EXPECT_TRUE(s.has_session);
  EXPECT_EQ(s.user_id, "user-ada");
  EXPECT_EQ(s.email, "ada@example.com");
  // The expected expiry and tokens come from the fake's own record of what it issued, so the test
  // needs no fixed values for them.
  EXPECT_EQ(s.expires_at_epoch_sec, issued[0].expires_at);
  EXPECT_EQ(s.last_error, std::nullopt);
  EXPECT_EQ(s.last_event, "Password login completed");
  EXPECT_EQ(session().access_token, issued[0].access_token);
  EXPECT_EQ(session().refresh_token, issued[0].refresh_token);
  // The store holds the compact JSON of the very session in memory. If the two differed, a session
  // read back later would not be the one in use now.
  EXPECT_EQ(stored_entry(), records::write_compact(session()));

  // One event announces the attempt and one the outcome. The last event must equal the final
  // status, or a listener would show something other than a fresh status query.
  const auto events = auth_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].last_event, "Signing in with password");
  EXPECT_EQ(events[1], s);
}

// Covers the reply shapes that are accepted: session fields at the top level, under session, or
// under data.session, with the user beside the session or inside it.
TEST_F(SignInTest, PasswordSignInReadsTheSessionWhereverTheReplyKeepsIt) {
  const std::string claims = token_with_payload(R"({"sub":"claim-user","email":"claim@example.com"})");
  struct Case {
    std::string name;
    std::string reply;
    std::string access_token;
    std::string token_type;
    std::optional<std::string> user_id;
    std::optional<std::string> email;
    // The exact second of arrival is not known beforehand, so a lifetime is checked against the
    // session's own received time. With 3600 the expiry must be exactly received time plus 3600.
    std::optional<std::int64_t> expires_in;  // counted from the received time
    std::optional<std::int64_t> expires_at;
  };
  // Tokens are trimmed, an expiry written as a string is read as a number, and a missing type
  // becomes bearer. For the user, token claims beat the reply, and the typed address fills in a
  // missing e-mail. An explicit null user ends the search, so the id under data is not picked up.
  const std::vector<Case> cases = {
      {"nested under data",
       R"({"data":{"session":{"access_token":" opaque-1 ","token_type":"Bearer","expires_at":"2000000000"},)"
       R"("user":{"id":"u-1","email":"data@example.com"}}})",
       "opaque-1", "Bearer", "u-1", "data@example.com", std::nullopt, 2000000000},
      {"no type, only a lifetime; user without e-mail", R"({"access_token":"opaque-2","expires_in":3600,"user":{"id":"u-2"}})",
       "opaque-2", "bearer", "u-2", "ada@example.com", 3600, std::nullopt},
      {"the session's own user when nested", R"({"session":{"access_token":"opaque-3","user":{"id":"u-3"}}})",
       "opaque-3", "bearer", "u-3", "ada@example.com", std::nullopt, std::nullopt},
      {"the token's claims win", R"({"access_token":")" + claims + R"(","user":{"id":"u-4","email":"u4@example.com"}})",
       claims, "bearer", "claim-user", "claim@example.com", std::nullopt, std::nullopt},
      {"a null user", R"({"access_token":"opaque-5","user":null,"data":{"user":{"id":"ignored"}}})", "opaque-5",
       "bearer", std::nullopt, "ada@example.com", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new service per case keeps scripted replies apart. The desktop state is shared, and each
    // successful sign-in replaces the session of the case before.
    FakeSigninService service;
    service.on("POST", kTokenPath, FakeResponse(200, c.reply));
    const auto before = app::now_epoch_sec();
    auto result = auth_sign_in_password(app, state, settings(), {service.base_url(), "k", "ada@example.com", "pw"});
    ASSERT_TRUE(result.ok()) << result.error();
    const auto s = session();
    EXPECT_EQ(s.access_token, c.access_token);
    EXPECT_EQ(s.token_type, c.token_type);
    EXPECT_EQ(s.user_id, c.user_id);
    EXPECT_EQ(s.email, c.email);
    if (c.expires_in) {
      EXPECT_EQ(s.expires_at_epoch_sec, s.received_at_epoch_sec + *c.expires_in);
      EXPECT_GE(s.received_at_epoch_sec, before);
    } else {
      // Also covers replies with neither value: both sides are then empty, meaning the session has
      // no known expiry.
      EXPECT_EQ(s.expires_at_epoch_sec, c.expires_at);
    }
  }
}

// A failed sign-in must change the error, the last event and the pending link, but neither the
// session in memory nor the store.
TEST_F(SignInTest, PasswordSignInFailuresAreRecordedAndKeepTheEarlierSession) {
  struct Case {
    std::string name;
    std::optional<FakeResponse> reply;  // none: the service is not reached
    std::string error;
    bool prefix_only = false;
  };
  // A long run of one letter makes an echoed body easy to spot: the error may not contain even
  // three of them in a row.
  const std::string not_json(300, 'x');
  // The error text is taken from message, then msg, then error_description. A JSON body without
  // these is described by its sorted key names, so values such as the password in the 400 case
  // stay out of the text. A body that is not JSON is appended trimmed, and an empty one adds
  // nothing. A null session is not replaced by the top-level token.
  const std::vector<Case> cases = {
      {"wrong password", std::nullopt, "Invalid login credentials"},
      {"error_description over error",
       FakeResponse(400, R"({"error":"invalid_grant","error_description":"Invalid login credentials"})"),
       "Invalid login credentials"},
      {"msg over error_description", FakeResponse(400, R"({"error":"e","error_description":"d","msg":"m"})"), "m"},
      {"message first", FakeResponse(400, R"({"msg":"m","message":"the message"})"), "the message"},
      {"empty 500", FakeResponse(500, ""), "Supabase password login returned HTTP 500 Internal Server Error"},
      {"HTML 500", FakeResponse(500, " <html>oops</html>\n", {{"Content-Type", "text/html"}}),
       "Supabase password login returned HTTP 500 Internal Server Error: <html>oops</html>"},
      {"JSON without a message", FakeResponse(400, R"({"code":400,"password":"wrong"})"),
       "Supabase password login returned HTTP 400 Bad Request: keys code, password"},
      {"200 not JSON", FakeResponse(200, not_json), "Invalid password login response: "},
      {"200 over the limit", FakeResponse(200, std::string(5000, ' ') + "{}"),
       "Failed to read password login response: the reply body is larger than 4096 bytes"},
      {"500 over the limit", FakeResponse(500, R"({"message":")" + std::string(5000, 'm') + R"("})"),
       "Supabase password login returned HTTP 500 Internal Server Error"},
      {"200 without access token",
       FakeResponse(200, R"({"refresh_token":"secret-refresh","user":{"id":"u"},"access_token":" "})"),
       "Password login response missing access token. Body: keys access_token, refresh_token, user"},
      {"session null", FakeResponse(200, R"({"access_token":"top-level-token","session":null})"),
       "Password login response missing access token. Body: keys access_token, session"},
  };
  const std::string earlier = token_with_payload(R"({"sub":"earlier"})");
  auto limited = settings();
  // The oversized replies hold 5000 filler characters plus some JSON, well above 4096. With status
  // 200 the limit itself is the error; with status 500 only the status line remains, because the
  // message in the body is not used.
  limited.signin_reply_limit = 4096;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSigninService service;
    service.add_user("ada@example.com", "right", "user-ada");
    // Without a scripted reply the fake judges the credentials itself: the user was added with the
    // password right and the call sends wrong.
    if (c.reply) service.on("POST", kTokenPath, *c.reply);
    // The earlier session and the pending link are set again for each case, because the failure
    // before has cleared the link.
    sign_in_as(earlier);
    state->with([](app::DesktopState& s) { s.auth.pending_link = app::PendingMagicLink{.email = "ada@example.com"}; });

    auto result =
        auth_sign_in_password(app, state, limited, {service.base_url(), service.anon_key(), "ada@example.com", "wrong"});
    ASSERT_FALSE(result.ok());
    // Only the beginning and the end of this message are fixed. The part between them is left
    // open, apart from not quoting the body.
    if (c.name == "200 not JSON") {
      EXPECT_TRUE(starts_with(result.error(), c.error)) << result.error();
      EXPECT_TRUE(result.error().ends_with(". Body: <not a JSON object>")) << result.error();
      EXPECT_EQ(result.error().find("xxx"), std::string::npos);
    } else {
      EXPECT_EQ(result.error(), c.error);
    }
    const auto s = status();
    EXPECT_EQ(s.last_error, result.error());
    EXPECT_EQ(s.last_event, "Auth error");
    EXPECT_EQ(s.pending_email, std::nullopt);
    EXPECT_EQ(session().access_token, earlier);
    // The earlier session was put in memory only, so an entry here would mean that the failed
    // attempt had written to the store.
    EXPECT_EQ(stored_entry(), std::nullopt);
    EXPECT_EQ(auth_events().back(), s);
  }
}

TEST_F(SignInTest, AnUnreachableOrStalledServiceEndsInTheFailureText) {
  // The scripted replies wait five seconds while the timeout below is 200 milliseconds, so the
  // stalled case can end only through the timeout.
  signin.on("POST", kTokenPath, FakeResponse(200, "{}", {}, std::chrono::seconds(5)));
  signin.on("POST", kOtpPath, FakeResponse(200, "{}", {}, std::chrono::seconds(5)));
  struct Case {
    std::string name;
    std::string url;
  };
  // Nothing listens on the closed port, so that connection fails at once, whereas the stalled
  // service accepts the request and stays silent. Both must end in the same kind of error.
  const std::vector<Case> cases = {
      {"refused", "http://127.0.0.1:" + std::to_string(closed_port())},
      {"stalled", signin.base_url()},
  };
  auto quick = settings();
  quick.signin_timeout = std::chrono::milliseconds(200);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = auth_sign_in_password(app, state, quick, {c.url, "k", "ada@example.com", "pw"});
    ASSERT_FALSE(result.ok());
    // The text after the prefix depends on how the connection failed, so it is not spelled out. It
    // still has to be the same in the result and in the status.
    EXPECT_TRUE(starts_with(result.error(), "Password login failed: ")) << result.error();
    EXPECT_EQ(status().last_error, result.error());

    auto link = auth_send_magic_link(app, state, quick, {c.url, "k", "ada@example.com"});
    ASSERT_FALSE(link.ok());
    EXPECT_TRUE(starts_with(link.error(), "Failed to send magic link: ")) << link.error();
    EXPECT_EQ(status().last_error, link.error());
    EXPECT_EQ(status().last_event, "Auth error");
  }
}

TEST_F(SignInTest, MagicLinkLeavesAPendingEmail) {
  auto result = auth_send_magic_link(app, state, settings(), magic());
  ASSERT_TRUE(result.ok()) << result.error();
  const std::string callback = "http://127.0.0.1:38965/auth/callback";
  EXPECT_EQ(result.value().ok, true);
  EXPECT_EQ(result.value().email, "ada@example.com");
  EXPECT_EQ(result.value().callback_url, callback);
  EXPECT_TRUE(starts_with(result.value().message, "Magic link sent. Click it on this same machine. If it opens "));

  const auto requests = signin.requests_to("POST", kOtpPath);
  ASSERT_EQ(requests.size(), 1u);
  // The callback is percent-encoded, with %3A for the colon and %2F for the slash, so that it
  // travels as a single query value.
  EXPECT_EQ(requests[0].target, "/auth/v1/otp?redirect_to=http%3A%2F%2F127.0.0.1%3A38965%2Fauth%2Fcallback");
  EXPECT_EQ(requests[0].header("apikey"), signin.anon_key());
  EXPECT_EQ(requests[0].header("authorization"), "Bearer " + signin.anon_key());
  // The body repeats the callback under two keys, unencoded this time because it is JSON text and
  // not part of a URL.
  EXPECT_EQ(requests[0].body, R"({"create_user":true,"email":"ada@example.com","email_redirect_to":")" + callback +
                                  R"(","redirect_to":")" + callback + R"("})");
  EXPECT_EQ(signin.magic_link_redirect("ada@example.com"), callback);

  const auto s = status();
  EXPECT_FALSE(s.has_session);
  EXPECT_EQ(s.login_status, "pending_magic_link");
  EXPECT_EQ(s.pending_email, "ada@example.com");
  // The address stays in pending_email until a session exists. Filling email already would make
  // the user look signed in.
  EXPECT_EQ(s.email, std::nullopt);
  EXPECT_EQ(s.last_event, "Magic link email sent");
  // The service that sent the link is the one that later confirms its session.
  const auto pending = state->with([](app::DesktopState& st) { return st.auth.pending_link; });
  EXPECT_EQ(pending, (app::PendingMagicLink{"ada@example.com", signin.base_url(), signin.anon_key()}));
  const auto events = auth_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].last_event, "Sending magic link");
  EXPECT_EQ(events[1], s);
}

// A link requested earlier must not stay pending after a newer request has failed. The earlier
// address differs from the new one, so neither may be left over.
TEST_F(SignInTest, MagicLinkFailuresClearThePendingEmail) {
  struct Case {
    FakeResponse reply;
    std::string error;
  };
  const std::vector<Case> cases = {
      {FakeResponse(429, R"({"code":429,"msg":"For security purposes, you can only request this after 60 seconds."})"),
       "For security purposes, you can only request this after 60 seconds."},
      {FakeResponse(500, ""), "Supabase OTP endpoint returned HTTP 500 Internal Server Error"},
      {FakeResponse(502, "gateway down"), "Supabase OTP endpoint returned HTTP 502 Bad Gateway: gateway down"},
  };
  for (const auto& c : cases) {
    FakeSigninService service;
    service.on("POST", kOtpPath, c.reply);
    state->with([](app::DesktopState& s) { s.auth.pending_link = app::PendingMagicLink{.email = "earlier@example.com"}; });
    auto result = auth_send_magic_link(app, state, settings(), {service.base_url(), "k", "ada@example.com"});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.error);
    const auto s = status();
    EXPECT_EQ(s.pending_email, std::nullopt);
    EXPECT_EQ(s.login_status, "login_required");
    EXPECT_EQ(s.last_error, c.error);
    EXPECT_EQ(s.last_event, "Auth error");
  }
}

TEST_F(SignInTest, NoLinkIsSentWhileAnotherProcessHoldsTheCallbackPort) {
  // The port is read back from the bound server and put into the settings, so the clash is certain
  // whichever port it is. The server has to stay alive to the end of the test, or the port would
  // become free.
  auto taken = platform::LoopbackServer::bind({}, [](const platform::LoopbackRequest&) {
    return platform::LoopbackResponse{};
  });
  ASSERT_TRUE(taken.ok());
  auto on_taken_port = settings();
  on_taken_port.callback_port = taken.value()->port();
  // This has to run before the link is requested: its failed bind supplies the reason that the
  // request then reports.
  auto server = start_auth_callback_server(app, state, on_taken_port);
  state->with([](app::DesktopState& s) { s.auth.pending_link = app::PendingMagicLink{.email = "earlier@example.com"}; });

  auto result = auth_send_magic_link(app, state, on_taken_port, magic());
  ASSERT_FALSE(result.ok());
  const std::string error = "The sign-in callback server is not running: 127.0.0.1:" +
                            std::to_string(on_taken_port.callback_port) + ": Address already in use";
  EXPECT_EQ(result.error(), error);
  // The refusal comes before any traffic. A link mailed now would lead to a port where this app is
  // not listening.
  EXPECT_TRUE(signin.requests().empty());
  const auto s = status();
  EXPECT_EQ(s.last_error, error);
  EXPECT_EQ(s.last_event, "Auth error");
  EXPECT_EQ(s.pending_email, std::nullopt);
  EXPECT_EQ(auth_events().back(), s);
}

// Statuses 307 and 308 tell a client to repeat the same method and body at the new place.
// Following them would hand the password and the key to another origin, so the redirect itself is
// reported as the failure.
TEST_F(SignInTest, ARedirectIsAFailureAndTheOtherOriginGetsNothing) {
  testing::FakeHostedService elsewhere;
  signin.on("POST", kTokenPath, FakeResponse(307, "", {{"Location", elsewhere.base_url() + "/auth/v1/token"}}));
  signin.on("POST", kOtpPath, FakeResponse(308, "", {{"Location", elsewhere.base_url() + "/auth/v1/otp"}}));

  auto password_result = auth_sign_in_password(app, state, settings(), password());
  ASSERT_FALSE(password_result.ok());
  EXPECT_EQ(password_result.error(), "Supabase password login returned HTTP 307 Temporary Redirect");
  auto link = auth_send_magic_link(app, state, settings(), magic());
  ASSERT_FALSE(link.ok());
  EXPECT_EQ(link.error(), "Supabase OTP endpoint returned HTTP 308 Permanent Redirect");
  EXPECT_EQ(status().last_error, link.error());
  EXPECT_TRUE(elsewhere.requests().empty());
  // One request for each call: a redirect is not tried again at the first service either.
  EXPECT_EQ(signin.requests().size(), 2u);
}

TEST(SignOut, DropsTheSessionAndThePairingCredentials) {
  AccountFixture f;
  f.sign_in_as("tok", "ada@example.com");
  // Sign-out deletes the entry without needing to understand it, so a text that is not a session
  // will do.
  f.store.put(std::string(auth_session_service), std::string(auth_session_account), "entry");
  f.state->with([](app::DesktopState& s) {
    s.auth.pending_link = app::PendingMagicLink{.email = "ada@example.com"};
    s.auth.last_error = "an earlier failure";
    s.pairing.paired = true;
    s.pairing.tunnel_secret = "tunnel-secret";
  });

  const auto reply = auth_sign_out(f.app, f.state, f.store);
  EXPECT_FALSE(reply.has_session);
  EXPECT_EQ(reply.login_status, "login_required");
  EXPECT_EQ(reply.pending_email, std::nullopt);
  EXPECT_EQ(reply.last_event, "Signed out");
  // The earlier auth error survives sign-out, while the pairing status gets Signed out as its own
  // last_error.
  EXPECT_EQ(reply.last_error, "an earlier failure");
  EXPECT_EQ(reply, f.status());
  EXPECT_EQ(f.stored_entry(), std::nullopt);
  const auto pair = f.state->with([](app::DesktopState& s) { return app::pair_status_snapshot(s); });
  EXPECT_FALSE(pair.paired);
  EXPECT_FALSE(pair.tunnel_secret_present);
  EXPECT_EQ(pair.last_error, "Signed out");
  // The order is part of the check: the auth change is announced before the pairing change.
  EXPECT_EQ(f.event_names(), (std::vector<std::string>{"brelna://auth-updated", "brelna://pair-updated"}));

  // Again, with the store gone as well: the same answer.
  f.store.set_unavailable("no bus");
  // The reply is compared whole, so the unavailable store may not show up as a new last_error, and
  // signing out twice is harmless.
  EXPECT_EQ(auth_sign_out(f.app, f.state, f.store), reply);
}

}  // namespace
}  // namespace didazur::account
