#pragma once
// The error bodies of the hosted service and of the sign-in service, and the
// one error text that each failed call shows the user.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "records/record.hpp"

namespace didazur::records {

struct ApiErrorBody {
  std::optional<std::string> message;
  std::optional<std::string> error;
  std::optional<std::string> code;
  std::optional<std::string> details;
  std::optional<std::string> hint;
  bool operator==(const ApiErrorBody&) const = default;
};

constexpr auto describe(std::type_identity<ApiErrorBody>) {
  using R = ApiErrorBody;
  return record<R>("ApiErrorBody",
                   optional("message", &R::message),
                   optional("error", &R::error),
                   optional("code", &R::code),
                   optional("details", &R::details),
                   optional("hint", &R::hint));
}

// The sign-in service's keys are snake_case.
struct SupabaseOtpError {
  std::optional<std::string> msg;
  std::optional<std::string> message;
  std::optional<std::string> error_description;
  std::optional<std::string> error;
  bool operator==(const SupabaseOtpError&) const = default;
};

constexpr auto describe(std::type_identity<SupabaseOtpError>) {
  using R = SupabaseOtpError;
  return record<R>("SupabaseOtpError",
                   optional("msg", &R::msg),
                   optional("message", &R::message),
                   optional("error_description", &R::error_description),
                   optional("error", &R::error));
}

// The standard reason phrase of an HTTP status, if it has one.
std::optional<std::string_view> standard_reason_phrase(std::uint16_t status) noexcept;

// "404 Not Found"; a status without a standard phrase: "599 <unknown status code>".
std::string status_with_reason(std::uint16_t status);

// The error text of a hosted call that ended with `status` outside 200 to 299.
// `body` is the reply's body as received, or none when it could not be read.
std::string api_error_text(std::uint16_t status, std::optional<std::string_view> body);

enum class SignInCall { Password, MagicLink };

// The error text of a sign-in call that ended with `status` outside 200 to 299.
std::string sign_in_error_text(SignInCall call, std::uint16_t status, std::optional<std::string_view> body);

}  // namespace didazur::records
