#pragma once
// The two records of the sign-in: what the loopback callback page posts back,
// and the signed-in session kept (compact) in the credential store.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "records/record.hpp"

namespace didazur::records {

// Parts of the callback page's own address; `href` is read and not used.
struct AuthCaptureRequest {
  std::optional<std::string> hash;
  std::optional<std::string> search;
  std::optional<std::string> href;
  bool operator==(const AuthCaptureRequest&) const = default;
};

constexpr auto describe(std::type_identity<AuthCaptureRequest>) {
  using R = AuthCaptureRequest;
  return record<R>("AuthCaptureRequest",
                   optional("hash", &R::hash),
                   optional("search", &R::search),
                   optional("href", &R::href));
}

// The one record of the program with snake_case keys.
struct RuntimeAuthSession {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::string token_type;
  std::optional<std::int64_t> expires_at_epoch_sec;
  std::optional<std::string> user_id;
  std::optional<std::string> email;
  std::int64_t received_at_epoch_sec = 0;
  bool operator==(const RuntimeAuthSession&) const = default;
};

constexpr auto describe(std::type_identity<RuntimeAuthSession>) {
  using R = RuntimeAuthSession;
  return record<R>("RuntimeAuthSession",
                   required("access_token", &R::access_token),
                   optional("refresh_token", &R::refresh_token),
                   required("token_type", &R::token_type),
                   optional("expires_at_epoch_sec", &R::expires_at_epoch_sec),
                   optional("user_id", &R::user_id),
                   optional("email", &R::email),
                   required("received_at_epoch_sec", &R::received_at_epoch_sec));
}

// `access_token` 0 to `received_at_epoch_sec` 6; 7 for any other key.
std::size_t auth_session_field_index(std::string_view key) noexcept;

}  // namespace didazur::records
