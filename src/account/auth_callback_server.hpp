#pragma once
// The loopback sign-in callback server: the magic link leads the browser to
// its page, the page posts the address back, and the access token in it
// becomes the stored session once the sign-in service confirms it. One plain
// thread answers one request at a time.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "account/account_settings.hpp"
#include "app/desktop_state.hpp"
#include "platform/loopback_server.hpp"
#include "platform/shell.hpp"
#include "records/auth_capture_request.hpp"

namespace didazur::account {

inline constexpr std::size_t capture_body_limit = 262144;

struct CaptureOutcome {
  bool ok = false;
  std::string message;
  // The answer's status: 200 when ok; 400 for a failure recorded as the auth
  // last error; 403 (refused) and 502 (not confirmed) change nothing.
  int status = 400;
  bool operator==(const CaptureOutcome&) const = default;
};

// The start of the callback last error when binding failed; the bind error follows.
inline constexpr std::string_view bind_failure_prefix = "Failed to bind auth callback server: ";

// A capture is taken only while a magic link sent by this run waits, and only
// when the sign-in service confirms its token for the e-mail the link was
// sent to: any page can open the callback address.
inline constexpr std::string_view no_sign_in_waiting =
    "No sign-in is waiting for this link. Send a new magic link from Brelna Didazur.";
inline constexpr std::string_view unconfirmed_prefix = "Could not confirm the sign-in with the sign-in service: ";

// The query's pairs, then the fragment's over them; leading "#" and "?" dropped.
std::map<std::string, std::string> parse_callback_params(std::string_view text);

// Stores the session the callback carried, or records why there is none;
// refuses it, changing nothing, unless it completes the pending magic link.
// Blocks while the sign-in service confirms the session.
CaptureOutcome handle_auth_capture(platform::EventSink& app, const app::SharedDesktopState& state,
                                   const AccountSettings& settings, const records::AuthCaptureRequest& request);

// The callback page; it posts the address it was opened with to capture_path.
std::string auth_callback_page(std::string_view capture_path);

// Routes one request of the server bound to bound_port.
platform::LoopbackResponse answer_auth_callback_request(platform::EventSink& app, const app::SharedDesktopState& state,
                                                        const AccountSettings& settings, std::uint16_t bound_port,
                                                        const platform::LoopbackRequest& request);

// The running server; stops and joins its thread when destroyed.
class AuthCallbackServer {
 public:
  explicit AuthCallbackServer(std::unique_ptr<platform::LoopbackServer> server) : server_(std::move(server)) {}
  // Absent when binding failed.
  std::optional<std::uint16_t> port() const;

 private:
  std::unique_ptr<platform::LoopbackServer> server_;
};

// Binds 127.0.0.1 on the settings' port and serves on a thread of its own.
// Readiness (and a bind failure as the callback last error) goes into the
// sign-in status, with "brelna://auth-updated". The application handle must
// outlive the returned server.
std::unique_ptr<AuthCallbackServer> start_auth_callback_server(platform::EventSink& app,
                                                               const app::SharedDesktopState& state,
                                                               const AccountSettings& settings);

}  // namespace didazur::account
