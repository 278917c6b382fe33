#pragma once
// Before a captured magic-link session is kept, the sign-in service that
// sent the pending link is asked whom the access token belongs to: the
// program never verifies a token's signature, so only that answer counts.

#include <optional>
#include <string>
#include <string_view>

#include "account/account_settings.hpp"
#include "app/desktop_state.hpp"

namespace didazur::account {

struct SessionConfirmation {
  enum class Outcome {
    // The service named the pending e-mail (and the token's "sub", if any).
    confirmed,
    // It refused the token, or named another user.
    refused,
    // No answer in time, or the transfer failed.
    unanswered,
  };
  Outcome outcome = Outcome::refused;
  // When confirmed: the service's own user id and e-mail.
  std::optional<std::string> user_id{};
  std::string email{};
  // When unanswered: why.
  std::string failure{};
};

// GET {supabase URL}/auth/v1/user with the link's anon key and the token as
// bearer, within the settings' confirmation time-out; no redirect is followed.
SessionConfirmation confirm_captured_session(const app::PendingMagicLink& link, std::string_view access_token,
                                             const AccountSettings& settings);

// Trimmed, ASCII letter case ignored.
bool same_email(std::string_view a, std::string_view b);

}  // namespace didazur::account
