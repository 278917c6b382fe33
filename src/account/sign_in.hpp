#pragma once
// The two sign-in commands against the Supabase sign-in service: the password
// grant, which ends in a stored session, and the magic link, which leaves a
// pending e-mail until the callback server receives the session.

#include <string>
#include <string_view>

#include "account/account_settings.hpp"
#include "app/desktop_state.hpp"
#include "platform/shell.hpp"
#include "records/command_results.hpp"
#include "records/result.hpp"

namespace didazur::account {

struct PasswordSignIn {
  std::string supabase_url;
  std::string supabase_anon_key;
  std::string email;
  std::string password;
};

struct MagicLinkRequest {
  std::string supabase_url;
  std::string supabase_anon_key;
  std::string email;
};

records::Result<records::SignInResult> auth_sign_in_password(platform::EventSink& app,
                                                             const app::SharedDesktopState& state,
                                                             const AccountSettings& settings,
                                                             const PasswordSignIn& request);

records::Result<records::MagicLinkResult> auth_send_magic_link(platform::EventSink& app,
                                                               const app::SharedDesktopState& state,
                                                               const AccountSettings& settings,
                                                               const MagicLinkRequest& request);

}  // namespace didazur::account
