/*
 * Pairs the device through two entry points that share their later steps. Each takes the pairing
 * lock, stores the provider and service addresses, starts the relay and probes the provider;
 * register_device then opens the tunnel and makes the two hosted calls, and store_pairing writes
 * the result and starts the heartbeat. The settings of one run travel in a Registration, so the
 * state is locked only for short copies and writes and not during a request. Failures come back as
 * error texts at the step where they occur. A reply outside the 2xx range goes further and ends
 * the pairing in force through reject_pairing.
 */
#include "pairing/device_pairing.hpp"

#include <algorithm>
#include <utility>

#include "account/hosted_requests.hpp"
#include "app/clock.hpp"
#include "app/status_events.hpp"
#include "app/status_snapshots.hpp"
#include "pairing/sandbox_gate.hpp"
#include "records/json/writer.hpp"
#include "records/pairing_replies.hpp"
#include "records/record.hpp"
#include "records/unicode_text.hpp"

namespace didazur::pairing {
namespace {

using records::fail;
using records::json::Value;

// What the shared steps, from the tunnel to the heartbeat, work with.
struct Registration {
  // Taken from the session at the start of the run. Both hosted calls use this copy, even if the
  // stored session changes meanwhile.
  std::string access_token;
  std::string device_id;
  std::string device_name;
  // normalize_api_base of the argument: the base of the calls and heartbeats.
  std::string api_base;
  // trim_base_url of the argument: what the disconnect and the next run see.
  std::string stored_api_base;
  // Goes into the pair request only. It stays empty when the hidden session's probe fails.
  std::vector<std::string> offered_models{};
  // The hidden runtime session also clears heartbeatRunning on a rejection.
  bool rejection_clears_heartbeat = false;
};

// What register_device hands to store_pairing. The local URL is kept apart from the reply's
// because it alone decides whether the tunnel counts as running.
struct Registered {
  records::PairDeviceApiResponse reply;
  std::optional<std::string> local_tunnel_url;
};

// The session and device fields one run needs, copied together so they cannot come from two
// different states.
struct SessionCopy {
  std::string access_token;
  std::string device_id;
  std::string device_name;
};

// Call it with the state lock held, as both callers do inside with; it takes no lock itself.
std::optional<SessionCopy> copy_session(const app::DesktopState& s) {
  if (!s.auth.session) return std::nullopt;
  return SessionCopy{s.auth.session->access_token, s.pairing.device_id, s.pairing.device_name};
}

// The provider's key goes with the pairing's probe, as with every relayed
// request: a key-protected provider would otherwise fail every pairing.
std::optional<std::string> remember_pairing_inputs(platform::EventSink& app, const SharedDesktopState& state,
                                                   const PairingSettings& settings, const std::string& provider_base,
                                                   const std::string& stored_api_base) {
  // Asked of the relay before the state lock is taken, so the relay is not called while that lock
  // is held.
  const std::string relay_url = settings.relay->local_url();
  // Stored before the relay starts and the provider is probed. A failure in either step returns
  // without putting the former values back, so the next run sees these. The key is read under the
  // same hold of the lock.
  auto key = state->with([&](app::DesktopState& s) {
    s.pairing.provider_base_url = provider_base;
    s.pairing.pairing_api_base = stored_api_base;
    s.pairing.relay_url = relay_url;
    return s.pairing.provider_api_key;
  });
  app::emit_pair_updated(state, app);
  return key;
}

// The rejection of either hosted call: the pairing in force ends. Gives the
// error text, which is the command's answer.
std::string reject_pairing(platform::EventSink& app, const SharedDesktopState& state,
                           const SharedBridgeRuntime& runtime, const PairingSettings& settings,
                           const platform::HttpResponse& answer, bool clear_heartbeat) {
  std::string error = account::read_api_error(answer);
  // The heartbeat goes first: once its flag is set, a pass still under way can no longer replace
  // the last error written below.
  stop_heartbeat(runtime, state, app, settings.heartbeat.config_env);
  stop_secure_tunnel(runtime, state, app, settings.tunnel.config_env);
  record_runtime_reachability(state, app, false, error, settings.flow.config_env);
  account::apply_unauthorized_rule(state, app, error);
  // Written after the stops and the unauthorized rule, so the rejection's text is what remains as
  // the last error. This write leaves the tunnel secret and the models alone, unlike the clearing
  // done by a local disconnect.
  state->with([&](app::DesktopState& s) {
    s.pairing.last_error = error;
    s.pairing.paired = false;
    if (clear_heartbeat) s.pairing.heartbeat_running = false;
  });
  app::emit_pair_updated(state, app);
  return error;
}

// Prefixes of the error texts. The first is for a request that got no answer, the second for a 2xx
// answer whose body broke off or does not decode as the expected record.
struct HostedCallTexts {
  const char* unanswered;
  const char* unreadable;
};

// One authorized JSON POST of the pairing and its reply record.
template <class Reply>
records::Result<Reply> hosted_pairing_call(platform::EventSink& app, const SharedDesktopState& state,
                                           const SharedBridgeRuntime& runtime, const PairingSettings& settings,
                                           const platform::HttpClient& client, const Registration& run,
                                           const char* path, const Value& body, HostedCallTexts texts) {
  platform::HttpRequest request{.method = "POST",
                                .url = run.api_base + path,
                                .headers = {{"authorization", "Bearer " + run.access_token},
                                            {"content-type", "application/json"}},
                                .body = records::write_compact(body)};
  auto sent = account::send_with_body_limit(client, request, settings.flow.reply_limit);
  // Without an answer the service has rejected nothing, so the pairing in force is not ended here.
  if (!sent) return fail(texts.unanswered + sent.error());
  const platform::HttpResponse& answer = sent.value();
  // The status is judged before the body error, so a 401 whose body could not be read in full
  // still ends the pairing.
  if (answer.status < 200 || answer.status > 299) {
    return fail(reject_pairing(app, state, runtime, settings, answer, run.rejection_clears_heartbeat));
  }
  // An incomplete body is reported as such before decoding; otherwise the user would see a
  // misleading parse error.
  if (answer.body_error) return fail(texts.unreadable + *answer.body_error);
  auto read = records::read_json_record<Reply>(answer.body, records::TextForm::Bytes);
  if (!read) return fail(texts.unreadable + read.error().display());
  return std::move(read).value();
}

// The tunnel, the client, the pair session and the pair request.
records::Result<Registered> register_device(platform::EventSink& app, const SharedDesktopState& state,
                                            const SharedBridgeRuntime& runtime, const PairingSettings& settings,
                                            const Registration& run) {
  // The tunnel comes first because its URL goes into the pair request. Having no URL does not end
  // the run: the request then carries a default-constructed value under tunnelUrl.
  std::optional<std::string> local_tunnel_url =
      start_secure_tunnel(runtime, settings.relay->local_url(), state, app, settings.tunnel);

  auto client = account::http_client_init_error(
      platform::HttpClient::create({.timeout = settings.flow.hosted_timeout, .env = settings.flow.env}));
  if (!client) return fail(std::move(client).error());

  // This call must come before the pair request, which has to present the token from its reply.
  // Both calls use the same client and so the same time-out.
  auto session = hosted_pairing_call<records::PairSessionApiResponse>(
      app, state, runtime, settings, client.value(), run, "/connect/pair-session", Value{{"deviceId", run.device_id}},
      {"Failed to request pair session: ", "Invalid pair-session response: "});
  if (!session) return fail(std::move(session).error());

  // The models are the offered list, with any preferred model in front, and not necessarily the
  // list that is stored later.
  const Value pair_body = {{"deviceId", run.device_id},
                           {"deviceName", run.device_name},
                           {"models", run.offered_models},
                           {"pairSessionToken", session.value().pair_session_token},
                           {"tunnelUrl", local_tunnel_url ? Value(*local_tunnel_url) : Value()}};
  auto paired = hosted_pairing_call<records::PairDeviceApiResponse>(
      app, state, runtime, settings, client.value(), run, "/connect/pair", pair_body,
      {"Failed to pair device: ", "Invalid pair response: "});
  if (!paired) return fail(std::move(paired).error());
  return Registered{std::move(paired).value(), std::move(local_tunnel_url)};
}

// Stores the accepted pairing, announces it and starts its heartbeat. Gives
// the stored tunnel URL.
std::optional<std::string> store_pairing(platform::EventSink& app, const SharedDesktopState& state,
                                         const SharedBridgeRuntime& runtime, const PairingSettings& settings,
                                         const Registration& run, const Registered& done,
                                         const std::vector<std::string>& stored_models) {
  // The service's URL wins over the local one. With neither, the stored URL is empty and so is the
  // result.
  const std::optional<std::string> tunnel_url = done.reply.tunnel_url ? done.reply.tunnel_url : done.local_tunnel_url;
  // The old pairing's loop ends first: an outcome of its last pass must not
  // land on the new pairing.
  end_current_heartbeat(runtime);
  // One hold of the lock covers all fields, so no reader sees the new secret beside the old models
  // or URL.
  state->with([&](app::DesktopState& s) {
    s.pairing.paired = true;
    // The service's name for the device replaces the one sent, and later heartbeats report it.
    s.pairing.device_name = done.reply.device_name;
    s.pairing.tunnel_secret = done.reply.tunnel_secret.value;
    s.pairing.last_error.reset();
    s.pairing.last_paired_at_epoch_sec = app::now_epoch_sec();
    s.pairing.server_tunnel_url = tunnel_url;
    s.pairing.models = stored_models;
    // Follows the local tunnel and not the stored URL: when only the reply names a URL, that URL
    // is stored and this is false.
    s.pairing.tunnel_running = done.local_tunnel_url.has_value();
    s.pairing.pairing_api_base = run.stored_api_base;
  });
  record_runtime_reachability(state, app, true, std::nullopt, settings.flow.config_env);
  app::emit_pair_updated(state, app);
  // Must follow the state write, since the loop's first pass reads the user, secret and models
  // from the state. With no secret stored yet, that pass would send nothing and wait a whole
  // period.
  start_heartbeat(runtime, state, app, run.api_base, settings.heartbeat);
  return tunnel_url;
}

records::PairStatus current_pair_status(const SharedDesktopState& state) {
  return state->with([](app::DesktopState& s) { return app::pair_status_snapshot(s); });
}

}  // namespace

std::vector<std::string> offer_preferred_model(std::vector<std::string> models,
                                               const std::optional<std::string>& preferred) {
  if (!preferred) return models;
  // An own copy of the trimmed text, so " b " is looked up as "b". The comparison below is exact,
  // including case.
  const std::string wanted(records::trim_unicode_whitespace(*preferred));
  if (wanted.empty()) return models;
  auto found = std::find(models.begin(), models.end(), wanted);
  if (found == models.end()) {
    // A model the provider did not list is offered all the same: {a, b} with c preferred becomes
    // {c, a, b}.
    models.insert(models.begin(), wanted);
  } else {
    // Moves the one model and keeps the order of the rest: {a, b, c, d} with c preferred becomes
    // {c, a, b, d}. A model already in front stays there.
    std::rotate(models.begin(), found, found + 1);
  }
  return models;
}

records::Result<records::PairDeviceResult> pair_device_secure(platform::EventSink& app,
                                                              const SharedDesktopState& state,
                                                              const SharedBridgeRuntime& runtime,
                                                              const PairingSettings& settings,
                                                              const PairDeviceArgs& args) {
  // Held for the whole run, network calls included. The hidden session and the local disconnect
  // take the same lock, so they wait rather than change the pairing halfway through.
  std::lock_guard one_run(*settings.pairing_lock);
  auto session = state->with([](app::DesktopState& s) { return copy_session(s); });
  if (!session) return fail(pair_login_required);

  std::string device_name(records::trim_unicode_whitespace(args.device_name));
  // A blank name falls back to the stored one, so it does not wipe the device's name.
  if (device_name.empty()) device_name = session->device_name;

  const std::string provider_base = account::trim_base_url(args.provider_base_url);
  // Checked before anything is stored, so a blank address cannot replace the provider address in
  // the state.
  if (provider_base.empty()) return fail("providerBaseUrl is required");

  if (auto blocked = ensure_sandbox_ready(state, app, *settings.sandbox_probe); !blocked) {
    return fail(std::move(blocked).error());
  }

  Registration run{.access_token = session->access_token,
                   .device_id = session->device_id,
                   .device_name = device_name,
                   .api_base = account::normalize_api_base(args.api_base_url),
                   .stored_api_base = account::trim_base_url(args.api_base_url)};
  const auto provider_key = remember_pairing_inputs(app, state, settings, provider_base, run.stored_api_base);

  if (auto relay = start_relay_server(state, app, *settings.relay); !relay) return fail(std::move(relay).error());

  // A provider that does not answer ends this run before the tunnel starts or the hosted service
  // is called. The hidden session goes on in that case.
  auto probed = probe_model_provider(provider_base, provider_key, settings.provider_probe);
  if (!probed) return fail(std::move(probed).error());
  const std::vector<std::string>& probe_list = probed.value().models;
  run.offered_models = offer_preferred_model(probe_list, args.preferred_model);

  auto registered = register_device(app, state, runtime, settings, run);
  if (!registered) return fail(std::move(registered).error());
  const Registered& done = registered.value();
  // The reply's list wins, even an empty one. The fallback is the probe's own list without the
  // preferred model's move: with {a, b} probed and b preferred, {b, a} is sent but {a, b} is
  // stored.
  const std::vector<std::string> stored_models = done.reply.models.value_or(probe_list);
  auto tunnel_url = store_pairing(app, state, runtime, settings, run, done, stored_models);

  return records::PairDeviceResult{.status = done.reply.status,
                                   .device_id = done.reply.device_id,
                                   .device_name = done.reply.device_name,
                                   .models = stored_models,
                                   .tunnel_url = std::move(tunnel_url),
                                   .auth_mode = done.reply.auth_mode,
                                   .tunnel_secret_present = true};
}

records::Result<records::PairStatus> ensure_runtime_session_hidden(platform::EventSink& app,
                                                                   const SharedDesktopState& state,
                                                                   const SharedBridgeRuntime& runtime,
                                                                   const PairingSettings& settings,
                                                                   const std::string& api_base_url) {
  // Taken before the check for a pairing in force, so a caller that waited for another run finds
  // that run's pairing and need not pair again.
  std::lock_guard one_run(*settings.pairing_lock);
  const std::string trimmed_base = account::trim_base_url(api_base_url);
  if (trimmed_base.empty()) return fail("apiBaseUrl is required");

  if (auto blocked = ensure_sandbox_ready(state, app, *settings.sandbox_probe); !blocked) {
    return fail(std::move(blocked).error());
  }

  // The answer of a single look at the state: the session copy, whether the present pairing will
  // do, and the provider address for a new run.
  struct Found {
    SessionCopy session;
    bool prepared = false;
    std::string provider_base;
  };
  auto found = state->with([&](app::DesktopState& s) -> std::optional<Found> {
    auto session = copy_session(s);
    if (!session) return std::nullopt;
    // The pairing in force is kept only if it is paired, its heartbeat runs, no error is recorded
    // and it belongs to the same service address. One failed heartbeat is enough to pair afresh on
    // the next call, and a comparison that gives no value counts as a different address.
    const bool prepared = s.pairing.paired && s.pairing.heartbeat_running && !s.pairing.last_error &&
                          account::stored_url_equals(s.pairing.pairing_api_base, trimmed_base).value_or(false);
    return Found{std::move(*session), prepared,
                 s.pairing.provider_base_url.value_or(app::default_provider_base_url)};
  });
  if (!found) return fail(runtime_login_required);

  // No relay start, probe or hosted call is made here; the runtime is recorded as reachable and
  // the present status is returned.
  if (found->prepared) {
    record_runtime_reachability(state, app, true, std::nullopt, settings.flow.config_env);
    return current_pair_status(state);
  }

  const std::string provider_base = account::trim_base_url(found->provider_base);
  Registration run{.access_token = found->session.access_token,
                   .device_id = found->session.device_id,
                   .device_name = found->session.device_name,
                   .api_base = account::normalize_api_base(trimmed_base),
                   .stored_api_base = trimmed_base,
                   .rejection_clears_heartbeat = true};
  // Stores the provider address even when it came from the default, so the default becomes the
  // stored setting.
  const auto provider_key = remember_pairing_inputs(app, state, settings, provider_base, trimmed_base);

  if (auto relay = start_relay_server(state, app, *settings.relay); !relay) return fail(std::move(relay).error());

  // The agent's runtime is prepared even while the provider is down.
  if (auto probed = probe_model_provider(provider_base, provider_key, settings.provider_probe)) {
    // A failed probe leaves the list empty, and the pair request then carries an empty models
    // array.
    run.offered_models = std::move(probed).value().models;
  }

  auto registered = register_device(app, state, runtime, settings, run);
  if (!registered) return fail(std::move(registered).error());
  const Registered& done = registered.value();
  // Without a list in the reply an empty one is stored; the probe's list is not the fallback here.
  store_pairing(app, state, runtime, settings, run, done, done.reply.models.value_or(std::vector<std::string>{}));
  return current_pair_status(state);
}

}  // namespace didazur::pairing
