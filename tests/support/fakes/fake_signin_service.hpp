#pragma once
// The sign-in service (Supabase Auth) as the program speaks to it:
//   POST /auth/v1/token?grant_type=password  {"email","password"} -> session
//   POST /auth/v1/otp?redirect_to=...        {"email",...}        -> {}
//   GET  /auth/v1/verify?token=...&type=magiclink -> 303 to the redirect with
//        the session in the fragment
//   GET  /auth/v1/user  "authorization: Bearer {access token}" -> the user
//        the token belongs to, once its signature and expiry check out
// All but verify need the "apikey" header; minted access tokens are
// JWT-shaped with sub, email and exp, signed with the fake's own key. Scripted routes (FakeService::on) take precedence,
// which is how a test makes the service fail or stall. Control routes besides
// the common ones:
//   POST /__fake/users       {"email","password","userId"}
//   GET  /__fake/magic-link?email=...  -> {"url": verify link} or 404

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/fakes/fake_service.hpp"

namespace didazur::testing {

struct IssuedSession {
  std::string access_token;
  std::string refresh_token;
  std::string user_id;
  std::string email;
  std::int64_t expires_at = 0;
};

class FakeSigninService : public FakeService {
 public:
  static constexpr std::int64_t kExpiresIn = 3600;

  explicit FakeSigninService(std::string anon_key = "fake-anon-key", std::uint16_t port = 0);

  // Called with the address and verify link of every magic link sent, as a
  // mailbox would receive it.
  using MailHook = std::function<void(const std::string& email, const std::string& link)>;
  void on_magic_link(MailHook hook);
  ~FakeSigninService() override;

  const std::string& anon_key() const { return anon_key_; }
  void add_user(std::string email, std::string password, std::string user_id);

  // The verify link of the latest magic link sent to that address.
  std::optional<std::string> magic_link(const std::string& email) const;
  // The redirect the latest magic link to that address was asked to use.
  std::optional<std::string> magic_link_redirect(const std::string& email) const;
  std::vector<IssuedSession> issued_sessions() const;

  // A JWT-shaped token as the service mints them.
  static std::string mint_access_token(const std::string& user_id, const std::string& email, std::int64_t expires_at);

 protected:
  LoopbackResponse answer(const LoopbackRequest& request) override;
  std::optional<LoopbackResponse> control(const LoopbackRequest& request) override;

 private:
  struct User {
    std::string password;
    std::string user_id;
  };
  struct MagicLink {
    std::string token;
    std::string email;
    std::string redirect;
  };

  LoopbackResponse password_grant(const LoopbackRequest& request);
  LoopbackResponse send_otp(const LoopbackRequest& request);
  LoopbackResponse verify(const LoopbackRequest& request);
  LoopbackResponse user_of_token(const LoopbackRequest& request);
  IssuedSession issue(const std::string& user_id, const std::string& email);

  std::string anon_key_;
  mutable std::mutex mutex_;
  std::map<std::string, User> users_;
  std::vector<MagicLink> links_;
  std::vector<IssuedSession> sessions_;
  MailHook mail_hook_;
};

}  // namespace didazur::testing
