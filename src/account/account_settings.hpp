#pragma once
// What the sign-in commands and the callback server are configured with at
// start-up: the credential store, the loopback callback address, the sign-in
// service's time-outs and the hosted web site named in the magic-link hint.
// The defaults are the program's; tests shorten the time-out and take a free
// port.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/credential_store.hpp"

namespace didazur::account {

// The credential-store entry of the sign-in session.
inline constexpr std::string_view auth_session_service = "brelna-connect-desktop";
inline constexpr std::string_view auth_session_account = "auth-session";

inline constexpr std::uint16_t default_callback_port = 38965;

struct AccountSettings {
  // Must outlive every command and the callback server.
  platform::CredentialStore* credentials = nullptr;
  // 0 binds any free port (tests); the bound port then counts everywhere.
  std::uint16_t callback_port = default_callback_port;
  std::chrono::milliseconds signin_timeout{15000};
  // The sign-in service's answer about a captured session's token.
  std::chrono::milliseconds capture_confirm_timeout{10000};
  // A callback connection's time to deliver its whole request.
  std::chrono::milliseconds callback_request_deadline{5000};
  // A session reply is a few kilobytes; a longer one counts as unreadable.
  std::size_t signin_reply_limit = 1024 * 1024;
  std::string hosted_site_host = "brelna.app";
};

// "http://127.0.0.1:{port}/auth/callback"
std::string callback_url_for_port(std::uint16_t port);

}  // namespace didazur::account
