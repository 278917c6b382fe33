/*
 * Asks the sign-in service who owns a captured access token and compares the answer with the
 * pending link. The token's characters are checked first, then come the request, the status, the
 * e-mail and the user id. A missing client, a failed transfer or a 2xx body cut short gives
 * unanswered, an answer that does not match gives refused, and only passing all the checks gives
 * confirmed.
 */
#include "account/session_confirmation.hpp"

#include <algorithm>

#include "account/hosted_requests.hpp"
#include "account/stored_session.hpp"
#include "records/json/reader.hpp"
#include "records/unicode_text.hpp"

namespace didazur::account {
namespace {

using Outcome = SessionConfirmation::Outcome;

SessionConfirmation refused() { return {.outcome = Outcome::refused}; }

SessionConfirmation unanswered(std::string failure) {
  return {.outcome = Outcome::unanswered, .failure = std::move(failure)};
}

// A token that no header can carry is no token the service issued.
bool fits_a_header(std::string_view token) {
  // The length is given because the set contains a NUL, at which a view built from the bare
  // literal would stop.
  return token.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace

bool same_email(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::ranges::equal(records::trim_unicode_whitespace(a), records::trim_unicode_whitespace(b),
                            [&](char x, char y) { return lower(x) == lower(y); });
}

SessionConfirmation confirm_captured_session(const app::PendingMagicLink& link, std::string_view access_token,
                                             const AccountSettings& settings) {
  if (!fits_a_header(access_token)) return refused();
  // The bearer token must reach the service the link came from and nowhere else.
  auto client = http_client_init_error(
      platform::HttpClient::create({.timeout = settings.capture_confirm_timeout, .follow_redirects = false}));
  if (!client) return unanswered(std::move(client).error());
  platform::HttpRequest request;
  request.url = link.supabase_url + "/auth/v1/user";
  request.headers = {{"apikey", link.anon_key}, {"authorization", "Bearer " + std::string(access_token)}};
  auto response = send_with_body_limit(client.value(), request, settings.signin_reply_limit);
  if (!response) return unanswered(std::move(response).error());
  const platform::HttpResponse& answer = response.value();
  // The status is judged before the body, so a non-2xx answer is a refusal even when its body was
  // cut short. A redirect, not being followed, also lands here.
  if (answer.status < 200 || answer.status > 299) return refused();
  if (answer.body_error) return unanswered(*answer.body_error);

  auto user = records::parse_json_value(answer.body, records::TextForm::Bytes);
  if (!user) return refused();
  auto email = json_text_field(user.value(), "email");
  if (!email || !same_email(*email, link.email)) return refused();
  auto id = json_text_field(user.value(), "id");
  // A token without a "sub" is confirmed on the e-mail alone, and user_id may then be absent. With
  // a "sub", a reply lacking an id compares unequal and is refused.
  if (auto sub = access_token_claim(access_token, "sub"); sub && id != sub) return refused();
  return {.outcome = Outcome::confirmed, .user_id = std::move(id), .email = std::move(*email)};
}

}  // namespace didazur::account
