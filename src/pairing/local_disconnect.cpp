/*
 * Ends the pairing on this machine and tells the hosted service that the device is offline. The
 * heartbeat and tunnel stop first, then a signed report goes out if a user and a secret are
 * stored, and last the pairing's fields are cleared. The order matters because the report is
 * signed with the tunnel secret that the clearing removes.
 */
#include "pairing/local_disconnect.hpp"

#include <optional>
#include <string>

#include "account/hosted_requests.hpp"
#include "app/clock.hpp"
#include "app/status_events.hpp"
#include "app/status_snapshots.hpp"
#include "pairing/request_signature.hpp"
#include "pairing/sandbox_gate.hpp"
#include "records/unicode_text.hpp"

namespace didazur::pairing {
namespace {

using records::json::Value;

// Own copies, so the report is built and sent without holding the state lock.
struct OfflineInputs {
  std::string user_id;
  std::string tunnel_secret;
  std::string device_id;
  std::string device_name;
};

bool is_blank(const std::optional<std::string>& text) { return !text || records::trim_unicode_whitespace(*text).empty(); }

// Nothing to tell the service without a signed-in user or a tunnel secret.
std::optional<OfflineInputs> read_offline_inputs(const app::DesktopState& s) {
  if (!s.auth.session || is_blank(s.auth.session->user_id) || is_blank(s.pairing.tunnel_secret)) return std::nullopt;
  return OfflineInputs{*s.auth.session->user_id, *s.pairing.tunnel_secret, s.pairing.device_id, s.pairing.device_name};
}

// Has the keys of the online report plus lastError, with an empty model list and no tunnel URL.
Value offline_body(const OfflineInputs& in) {
  return Value{{"deviceId", in.device_id},     {"deviceName", in.device_name}, {"lastError", nullptr},
               {"models", Value::array()},     {"status", "offline"},          {"tunnelUrl", nullptr},
               {"userId", in.user_id}};
}

// Runs under the state lock. The device's id and name and the provider and service addresses are
// kept, so a later pairing can start from them.
void forget_pairing(app::DesktopState& s) {
  s.pairing.paired = false;
  s.pairing.tunnel_secret.reset();
  s.pairing.last_error.reset();
  s.pairing.server_tunnel_url.reset();
  s.pairing.models.clear();
  s.pairing.heartbeat_running = false;
  s.pairing.tunnel_running = false;
}

}  // namespace

records::Result<records::PairStatus> disconnect_device_local(platform::EventSink& app,
                                                             const app::SharedDesktopState& state,
                                                             const SharedBridgeRuntime& runtime,
                                                             const PairingSettings& settings) {
  // Waits for a pairing run in progress to finish, so that run cannot store its result after the
  // clearing below.
  std::lock_guard one_run(*settings.pairing_lock);
  stop_heartbeat(runtime, state, app, settings.heartbeat.config_env);
  stop_secure_tunnel(runtime, state, app, settings.tunnel.config_env);
  record_runtime_reachability(state, app, false, std::string(runtime_disconnected_error), settings.flow.config_env);

  // The stored address is only trimmed, so it is normalised again for the call. The default serves
  // when no pairing has stored one.
  const std::string api_base = account::normalize_api_base(state->with(
      [&](app::DesktopState& s) { return s.pairing.pairing_api_base.value_or(settings.flow.default_api_base); }));
  const auto inputs = state->with([](app::DesktopState& s) { return read_offline_inputs(s); });

  if (inputs) {
    const Value body = offline_body(*inputs);
    // The same reading is signed and sent, as in the online report.
    const std::string timestamp = heartbeat_timestamp(app::now_epoch_sec());
    const std::string signature = sign_request_payload(inputs->tunnel_secret, timestamp, body);
    // This report has a time-out of its own; the pairing lock is held while it waits.
    auto client = account::http_client_init_error(platform::HttpClient::create(
        {.timeout = settings.flow.offline_heartbeat_timeout, .env = settings.flow.env}));
    if (!client) return records::fail(std::move(client).error());
    // Whatever the service answers, or none, the pairing ends here.
    (void)post_signed_heartbeat(client.value(), api_base, timestamp, signature, body, settings.heartbeat.reply_limit);
  }

  state->with(forget_pairing);
  app::emit_pair_updated(state, app);
  // Taken after the clearing, so the caller sees the device as unpaired.
  return state->with([](app::DesktopState& s) { return app::pair_status_snapshot(s); });
}

}  // namespace didazur::pairing
