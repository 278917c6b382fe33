#pragma once
// What the loopback sign-in page posts back: parts of its own address.

#include <optional>
#include <string>
#include <type_traits>

#include "records/record.hpp"

namespace didazur::records {

// `href` is read and then not used.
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

}  // namespace didazur::records
