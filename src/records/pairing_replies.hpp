#pragma once
// The hosted service's two pairing replies, read from the bodies' bytes.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "records/non_blank_text.hpp"
#include "records/record.hpp"

namespace didazur::records {

// Sent back unchanged in the pair request.
struct PairSessionApiResponse {
  std::string pair_session_token;
  bool operator==(const PairSessionApiResponse&) const = default;
};

constexpr auto describe(std::type_identity<PairSessionApiResponse>) {
  using R = PairSessionApiResponse;
  return record<R>("PairSessionApiResponse", required("pairSessionToken", &R::pair_session_token));
}

struct PairDeviceApiResponse {
  std::string status;
  std::string device_id;
  std::string device_name;
  std::optional<std::vector<std::string>> models;
  std::optional<std::string> tunnel_url;
  // The device's signing secret; a blank one could never sign a heartbeat or
  // authorize a relayed request, so such a reply does not read.
  NonBlankText tunnel_secret;
  std::optional<std::string> auth_mode;
  bool operator==(const PairDeviceApiResponse&) const = default;
};

constexpr auto describe(std::type_identity<PairDeviceApiResponse>) {
  using R = PairDeviceApiResponse;
  return record<R>("PairDeviceApiResponse",
                   required("status", &R::status),
                   required("deviceId", &R::device_id),
                   required("deviceName", &R::device_name),
                   optional("models", &R::models),
                   optional("tunnelUrl", &R::tunnel_url),
                   required("tunnelSecret", &R::tunnel_secret),
                   optional("authMode", &R::auth_mode));
}

// `status` 0 to `authMode` 6; 7 for any other key.
std::size_t pair_response_field_index(std::string_view key) noexcept;

}  // namespace didazur::records
