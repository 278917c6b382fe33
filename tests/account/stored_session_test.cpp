/*
 * Checks the path of a session from service tokens to the secret store and back. Claims are cut
 * out of the access token, an expiry is worked out, both go into a RuntimeAuthSession, and that is
 * kept in the desktop state and written to the store as compact JSON. The pure helpers are tested
 * with fixed times, while the storing test uses the real clock and a fake store that can be made
 * to fail. The session in memory has to survive a store failure, and an unreadable entry counts as
 * no session.
 */
#include "account/stored_session.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "account_test_support.hpp"
#include "app/clock.hpp"
#include "platform/encoding.hpp"
#include "records/record.hpp"

namespace didazur::account {
namespace {

// A text with n full stops always gives n + 1 pieces, so the empty text gives one empty piece and
// not an empty list. The claim reader relies on positions, which dropped pieces would shift.
TEST(SplitDotParts, KeepsEmptyPieces) {
  using Parts = std::vector<std::string_view>;
  EXPECT_EQ(split_dot_parts("a.b.c"), (Parts{"a", "b", "c"}));
  EXPECT_EQ(split_dot_parts("nodot"), (Parts{"nodot"}));
  EXPECT_EQ(split_dot_parts(".x."), (Parts{"", "x", ""}));
  EXPECT_EQ(split_dot_parts(""), (Parts{""}));
}

// The claims sit in the second piece. A third piece is not required, and nothing here checks a
// signature: the tokens end in arbitrary text or have no ending at all.
TEST(AccessTokenClaim, ReadsOnlyUsableTextClaims) {
  const std::string payload = platform::base64url_encode(R"({"sub":"user-1","email":" ada@example.com "})");
  struct Case {
    std::string name;
    std::string token;
    std::optional<std::string> sub;
    std::optional<std::string> email;
  };
  // Padding and the plus sign belong to ordinary base64 but are refused in this unpadded URL form.
  // Text claims are trimmed, a blank one counts as absent, and a number such as 42 is not turned
  // into text.
  const std::vector<Case> cases = {
      {"claims", token_with_payload(R"({"sub":"user-1","email":" ada@example.com "})"), "user-1", "ada@example.com"},
      {"two pieces", "h." + payload, "user-1", "ada@example.com"},
      {"no full stop", payload, std::nullopt, std::nullopt},
      {"padded", "h." + payload + "==.s", std::nullopt, std::nullopt},
      {"outside the alphabet", "h." + payload + "+.s", std::nullopt, std::nullopt},
      {"not JSON", "h." + platform::base64url_encode("not json") + ".s", std::nullopt, std::nullopt},
      {"not an object", "h." + platform::base64url_encode(R"(["sub"])") + ".s", std::nullopt, std::nullopt},
      {"number and blank", token_with_payload(R"({"sub":42,"email":" \t"})"), std::nullopt, std::nullopt},
      {"empty payload piece", "h..s", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(access_token_claim(c.token, "sub"), c.sub) << c.name;
    EXPECT_EQ(access_token_claim(c.token, "email"), c.email) << c.name;
  }
}

// An absolute expiry wins even when it lies in the past, as 100 does here. A lifetime of -5 is
// treated as 0 and gives now. The largest lifetime would overflow when added to now, so the result
// stops at the maximum.
TEST(SessionExpiry, PrefersExpiresAtThenCountsFromNow) {
  constexpr std::int64_t now = 1700000000;
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::optional<std::int64_t> at;
    std::optional<std::int64_t> in;
    std::optional<std::int64_t> expiry;
  };
  const std::vector<Case> cases = {
      {100, 3600, 100}, {std::nullopt, 3600, now + 3600}, {std::nullopt, 0, now},
      {std::nullopt, -5, now}, {std::nullopt, std::nullopt, std::nullopt}, {std::nullopt, max, max},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(session_expiry_epoch_sec(c.at, c.in, now), c.expiry)
        << (c.at ? std::to_string(*c.at) : "-") << " " << (c.in ? std::to_string(*c.in) : "-");
  }
}

// Claims replace the reply's user id and e-mail, which serve only when the token is opaque. The
// bearer default is for an absent type; an empty string counts as given and is kept, as is an
// empty refresh token.
TEST(BuildAuthSession, TokenClaimsWinAndTheTypeDefaultsToBearer) {
  struct Case {
    std::string name;
    SignedInTokens tokens;
    records::RuntimeAuthSession session;
  };
  const std::string with_claims = token_with_payload(R"({"sub":"sub-1","email":"claim@example.com"})");
  const std::vector<Case> cases = {
      {"claims over the reply",
       {with_claims, "r", "bearer", 5, "reply-user", "reply@example.com"},
       {with_claims, "r", "bearer", 5, "sub-1", "claim@example.com", 99}},
      {"no claims: the reply's values",
       {"opaque", std::nullopt, std::nullopt, std::nullopt, "reply-user", "reply@example.com"},
       {"opaque", std::nullopt, "bearer", std::nullopt, "reply-user", "reply@example.com", 99}},
      {"an empty type stays empty", {"opaque", "", "", std::nullopt, std::nullopt, std::nullopt},
       {"opaque", "", "", std::nullopt, std::nullopt, std::nullopt, 99}},
  };
  // The 99 is passed in as the received time and must come back unchanged as the last field of the
  // session.
  for (const auto& c : cases) EXPECT_EQ(build_auth_session(c.tokens, 99), c.session) << c.name;
}

TEST(StoreAuthSession, KeepsTheSessionWhateverTheStoreAnswers) {
  struct Case {
    std::string name;
    std::optional<std::string> unavailable;
    std::optional<std::string> write_failure;
    std::optional<std::string> last_error;
  };
  const std::vector<Case> cases = {
      {"stored", std::nullopt, std::nullopt, std::nullopt},
      {"no store", "no secret service on the bus", std::nullopt, "Keyring init failed: no secret service on the bus"},
      {"refused", std::nullopt, "the collection is locked", "Keyring save failed: the collection is locked"},
  };
  const std::string token = token_with_payload(R"({"sub":"sub-1","email":"ada@example.com"})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccountFixture f;
    // An entry is already there, so a refused write can be told from a successful one: after a
    // refusal the old text must still be in place.
    f.store.put(std::string(auth_session_service), std::string(auth_session_account), "earlier");
    f.store.set_unavailable(c.unavailable);
    f.store.set_write_failure(c.write_failure);
    // With this error set beforehand, the stored case shows that success clears it, and the two
    // failing cases show that the store's message replaces it.
    f.state->with([](app::DesktopState& s) {
      s.auth.pending_link = app::PendingMagicLink{.email = "ada@example.com"};
      s.auth.last_error = "an earlier failure";
    });
    const auto before = app::now_epoch_sec();

    // No user is passed, so the id and e-mail checked below can come only from the token's claims.
    store_auth_session(f.app, f.state, f.store, {.access_token = token, .expires_at_epoch_sec = 2000000000},
                       "Password login completed");

    const auto s = f.status();
    EXPECT_TRUE(s.has_session);
    EXPECT_EQ(s.user_id, "sub-1");
    EXPECT_EQ(s.email, "ada@example.com");
    EXPECT_EQ(s.expires_at_epoch_sec, 2000000000);
    EXPECT_GE(s.received_at_epoch_sec.value_or(0), before);
    EXPECT_EQ(s.pending_email, std::nullopt);
    EXPECT_EQ(s.last_error, c.last_error);
    EXPECT_EQ(s.last_event, "Password login completed");
    // Storing emits a single event even when the store fails, so the keyring error has to be in
    // the status before the event goes out.
    ASSERT_EQ(f.auth_events().size(), 1u);
    EXPECT_EQ(f.auth_events()[0], s);

    // The store is made reachable again just for reading, otherwise the case without a store could
    // not show that the old entry is untouched.
    f.store.set_unavailable(std::nullopt);
    const auto entry = f.stored_entry();
    if (c.last_error) {
      EXPECT_EQ(entry, "earlier");
    } else {
      const auto session = f.state->with([](app::DesktopState& st) { return *st.auth.session; });
      EXPECT_EQ(entry, records::write_compact(session));
      // Reading the entry back must give an equal session, which ties the written format to the
      // reader.
      EXPECT_EQ(read_stored_session(f.store), session);
    }
  }
}

TEST(ReadStoredSession, GivesNothingForAMissingOrUnreadableEntry) {
  AccountFixture f;
  EXPECT_EQ(read_stored_session(f.store), std::nullopt);
  struct Case {
    std::string secret;
    bool readable;
  };
  // The reader takes the object form and also an array of the seven values in field order. An
  // object that lacks keys or names one twice is refused as a whole; no value is picked from it.
  const std::vector<Case> cases = {
      {R"({"access_token":"a","refresh_token":null,"token_type":"bearer","expires_at_epoch_sec":null,)"
       R"("user_id":null,"email":null,"received_at_epoch_sec":7})",
       true},
      {R"(["a",null,"bearer",null,null,null,7])", true},
      {R"({"access_token":"a","token_type":"bearer"})", false},
      {R"({"access_token":"a","access_token":"b","token_type":"bearer","received_at_epoch_sec":7})", false},
      {"not json", false},
  };
  for (const auto& c : cases) {
    f.store.put(std::string(auth_session_service), std::string(auth_session_account), c.secret);
    EXPECT_EQ(read_stored_session(f.store).has_value(), c.readable) << c.secret;
  }
  f.store.set_unavailable("no bus");
  EXPECT_EQ(read_stored_session(f.store), std::nullopt);
}

TEST(StoredSession, WritesEveryKeyAndAbsentOnesAsNull) {
  // Only the token is given, and it has no claims, so the optional fields stay empty and the type
  // falls back to bearer. The exact text also fixes the key order.
  const auto session = build_auth_session({.access_token = "opaque"}, 7);
  EXPECT_EQ(records::write_compact(session),
            R"({"access_token":"opaque","refresh_token":null,"token_type":"bearer","expires_at_epoch_sec":null,)"
            R"("user_id":null,"email":null,"received_at_epoch_sec":7})");
}

}  // namespace
}  // namespace didazur::account
