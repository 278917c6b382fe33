/*
 * Describes the pairing state as a flat record that can be compared and sent as a whole. The
 * struct holds the values, with defaults that stand for an unpaired device with nothing running,
 * and describe maps each member to its camelCase key for the generic record code.
 */
#pragma once
// The pairing status: reply of pair_status and of the pairing commands,
// payload of "brelna://pair-updated". It carries no secret, only presence flags.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "records/record.hpp"

namespace didazur::records {

struct PairStatus {
  bool paired = false;
  std::string device_id;
  std::string device_name;
  // Tells only that a secret exists; the secret itself must not be added to this record, since the
  // record is also an event payload.
  bool tunnel_secret_present = false;
  // Empty when no pairing time is known, which differs from a time of 0.
  std::optional<std::int64_t> last_paired_at_epoch_sec;
  std::optional<std::string> last_error;
  std::optional<std::string> server_tunnel_url;
  std::vector<std::string> models;
  std::optional<std::string> provider_base_url;
  bool provider_api_key_present = false;
  std::optional<std::string> relay_local_url;
  bool heartbeat_running = false;
  bool cloudflared_running = false;
  // Compares every member, so a change in a single flag or in the order of `models` makes two
  // statuses unequal.
  bool operator==(const PairStatus&) const = default;
};

// Pairs keys with members by hand; the several bool and string members would still compile if
// swapped, so check each pair when editing.
constexpr auto describe(std::type_identity<PairStatus>) {
  using R = PairStatus;
  return record<R>("PairStatus",
                   required("paired", &R::paired),
                   required("deviceId", &R::device_id),
                   required("deviceName", &R::device_name),
                   required("tunnelSecretPresent", &R::tunnel_secret_present),
                   optional("lastPairedAtEpochSec", &R::last_paired_at_epoch_sec),
                   optional("lastError", &R::last_error),
                   optional("serverTunnelUrl", &R::server_tunnel_url),
                   required("models", &R::models),
                   optional("providerBaseUrl", &R::provider_base_url),
                   required("providerApiKeyPresent", &R::provider_api_key_present),
                   optional("relayLocalUrl", &R::relay_local_url),
                   required("heartbeatRunning", &R::heartbeat_running),
                   required("cloudflaredRunning", &R::cloudflared_running));
}

}  // namespace didazur::records
