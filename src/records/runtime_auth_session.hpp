#pragma once
// The signed-in session, kept in the desktop state and, as compact JSON, in
// the credential store. The one record with snake_case keys.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "records/record.hpp"

namespace didazur::records {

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
