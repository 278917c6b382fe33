/*
 * Answers the page's commands for pairing, provider settings and bridge readiness.
 * register_pairing_commands binds each command name to a lambda that takes its arguments from the
 * command table and calls either a function here or one of the pairing area's flows. The two
 * status reads and the provider save reach the desktop state through its with() call, so each
 * works on one consistent view of it. Commands that change something hand back a result whose
 * failure text the caller can show.
 */
#include "pairing/pairing_commands.hpp"

#include <algorithm>
#include <exception>
#include <string>

#include "account/hosted_requests.hpp"
#include "app/status_events.hpp"
#include "app/status_snapshots.hpp"
#include "pairing/device_pairing.hpp"
#include "pairing/local_disconnect.hpp"
#include "records/unicode_text.hpp"

namespace didazur::pairing {

// The snapshot is built inside with(), so its fields come from the same moment even while a check
// is storing a new record.
records::BridgeStatus bridge_status(const SharedDesktopState& state) {
  return state->with([](app::DesktopState& s) { return app::bridge_status_snapshot(s); });
}

records::Result<records::BridgeStatus> bridge_refresh_readiness(platform::EventSink& app,
                                                                const SharedDesktopState& state,
                                                                SandboxProbe& probe) {
  // The probe puts its own failures into the bridge record; this catch covers an exception thrown
  // on the way, such as from a failed allocation, and turns it into a failed result.
  try {
    probe.probe_sandbox_readiness(state, app);
  } catch (const std::exception& e) {
    return records::fail("Bridge readiness check failed: " + std::string(e.what()));
  }
  // Read again after the probe, since the probe returns nothing and leaves its outcome in the
  // shared record.
  return bridge_status(state);
}

records::PairStatus pair_status(const SharedDesktopState& state) {
  return state->with([](app::DesktopState& s) { return app::pair_status_snapshot(s); });
}

records::Result<records::json::Value> save_provider_config(platform::EventSink& app, const SharedDesktopState& state,
                                                           RelayServer& relay, const std::string& base_url,
                                                           const std::optional<std::string>& api_key,
                                                           const std::optional<std::string>& model) {
  const std::string base = account::trim_base_url(base_url);
  // Checked before any state changes, so a refused save leaves the stored provider as it was.
  if (base.empty()) return records::fail("Provider base URL is required");
  // Folds absent, empty and whitespace-only texts into one absent value; "  abc " becomes "abc".
  auto trimmed = [](const std::optional<std::string>& text) -> std::optional<std::string> {
    if (!text) return std::nullopt;
    std::string_view value = records::trim_unicode_whitespace(*text);
    if (value.empty()) return std::nullopt;
    return std::string(value);
  };
  // URL, key and model list change within one with() call, so no reader sees the new URL beside
  // the old key.
  state->with([&](app::DesktopState& s) {
    s.pairing.provider_base_url = base;
    // Assigned even when absent: saving without a key clears the one stored before.
    s.pairing.provider_api_key = trimmed(api_key);
    if (auto preferred = trimmed(model)) {
      auto& models = s.pairing.models;
      // A new model goes to the front, and one already listed keeps its place. With {"a", "b"},
      // saving "c" gives {"c", "a", "b"}, while saving "b" changes nothing.
      if (std::find(models.begin(), models.end(), *preferred) == models.end()) models.insert(models.begin(), *preferred);
    }
  });
  // A relay that cannot start has recorded why in the bridge record.
  (void)start_relay_server(state, app, relay);
  // Sent after the write and the relay start, whether or not the relay came up, so listeners hear
  // of the new settings in both cases.
  app::emit_pair_updated(state, app);
  return records::json::Value{{"baseUrl", base}, {"ok", true}};
}

void register_pairing_commands(app::CommandTable& commands, const PairingSettings& settings) {
  using app::opt_text;
  using app::state;
  using app::text;
  const auto desktop = state<SharedDesktopState>("state");

  commands.task("pair_status", [](SharedDesktopState s) { return pair_status(s); }, desktop);
  // The probe settings are copied at registration; changing the settings object afterwards does
  // not reach this command.
  commands.task(
      "probe_provider",
      [probe = settings.provider_probe](const std::string& base_url, const std::optional<std::string>& api_key) {
        return probe_model_provider(base_url, api_key, probe);
      },
      text("baseUrl"), opt_text("apiKey"));
  // The captured shared pointer keeps the relay alive for as long as the command is registered.
  commands.task(
      "save_provider_config",
      [relay = settings.relay](platform::AppHandle& app, SharedDesktopState s, const std::string& base_url,
                               const std::optional<std::string>& api_key, const std::optional<std::string>& model) {
        return save_provider_config(app, s, *relay, base_url, api_key, model);
      },
      app::app, desktop, text("baseUrl"), opt_text("apiKey"), opt_text("model"));

  const auto bridge = state<SharedBridgeRuntime>("runtime");
  // This command and the two after it each hold their own copy of the settings. The copies still
  // share one pairing_lock, because it is a shared pointer, and that is what lets the flows
  // exclude each other.
  commands.task(
      "pair_device_secure",
      [settings](platform::AppHandle& app, SharedDesktopState s, SharedBridgeRuntime runtime, std::string api_base,
                 std::string provider_base, std::string device_name, std::optional<std::string> preferred_model) {
        return pair_device_secure(app, s, runtime, settings,
                                  {std::move(api_base), std::move(provider_base), std::move(device_name),
                                   std::move(preferred_model)});
      },
      app::app, desktop, bridge, text("apiBaseUrl"), text("providerBaseUrl"), text("deviceName"),
      opt_text("preferredModel"));
  commands.task(
      "ensure_runtime_session_hidden",
      [settings](platform::AppHandle& app, SharedDesktopState s, SharedBridgeRuntime runtime,
                 const std::string& api_base) {
        return ensure_runtime_session_hidden(app, s, runtime, settings, api_base);
      },
      app::app, desktop, bridge, text("apiBaseUrl"));
  commands.task(
      "disconnect_device_local",
      [settings](platform::AppHandle& app, SharedDesktopState s, SharedBridgeRuntime runtime) {
        return disconnect_device_local(app, s, runtime, settings);
      },
      app::app, desktop, bridge);

  commands.task("bridge_status", [](SharedDesktopState s) { return bridge_status(s); }, desktop);

  // The check waits on a child process: the blocking pool keeps the workers free.
  commands.blocking(
      "bridge_refresh_readiness",
      [probe = settings.sandbox_probe](platform::AppHandle& app, SharedDesktopState s) {
        return bridge_refresh_readiness(app, s, *probe);
      },
      app::app, desktop);
}

}  // namespace didazur::pairing
