/*
 * Keeps the paired device reported as online. start_heartbeat ends the loop before it, puts a
 * fresh stop flag into the shared cell and adds a thread to the runtime's list. Each pass copies
 * its inputs from the desktop state, signs a body and posts it with no state lock held, then
 * stores the outcome if its flag is still unset. The flag is the one link between the loop and
 * those who end it. Ending a loop only sets the flag and does not wait for the thread, so an old
 * loop may still be finishing a request while a new one runs.
 */
#include "pairing/device_heartbeat.hpp"

#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include "account/hosted_requests.hpp"
#include "app/clock.hpp"
#include "app/status_events.hpp"
#include "pairing/bridge_state_file.hpp"
#include "pairing/request_signature.hpp"
#include "pairing/sandbox_gate.hpp"
#include "records/json/writer.hpp"
#include "records/unicode_text.hpp"

namespace didazur::pairing {
namespace {

// Copied out under one hold of the state lock, so a slow request never blocks other users of the
// state and the fields belong to the same moment.
struct HeartbeatInputs {
  std::string user_id;
  std::string tunnel_secret;
  std::string device_id;
  std::string device_name;
  std::vector<std::string> models;
  std::optional<std::string> server_tunnel_url;
};

// An absent text and one of whitespace only count the same, so a stored secret of two spaces sends
// no report.
bool is_blank(const std::optional<std::string>& text) { return !text || records::trim_unicode_whitespace(*text).empty(); }

// Nothing while no signed-in user or tunnel secret is stored.
std::optional<HeartbeatInputs> read_inputs(const SharedDesktopState& state) {
  return state->with([](app::DesktopState& s) -> std::optional<HeartbeatInputs> {
    if (!s.auth.session || is_blank(s.auth.session->user_id) || is_blank(s.pairing.tunnel_secret)) {
      return std::nullopt;
    }
    return HeartbeatInputs{*s.auth.session->user_id, *s.pairing.tunnel_secret, s.pairing.device_id,
                           s.pairing.device_name,   s.pairing.models,          s.pairing.server_tunnel_url};
  });
}

records::json::Value online_body(const HeartbeatInputs& in) {
  records::json::Value body = records::json::Value::object();
  body["deviceId"] = in.device_id;
  body["deviceName"] = in.device_name;
  body["models"] = in.models;
  body["status"] = "online";
  // The key is present even without a tunnel URL; it then holds a default-constructed value.
  body["tunnelUrl"] = in.server_tunnel_url ? records::json::Value(*in.server_tunnel_url) : records::json::Value();
  body["userId"] = in.user_id;
  return body;
}

// The failure text of one pass, or nothing when the service took it.
std::optional<std::string> send_one(const HeartbeatInputs& in, const std::string& api_base,
                                    const HeartbeatSettings& settings) {
  const auto body = online_body(in);
  // One clock reading serves both the signature and the timestamp header. The body is likewise one
  // value for both, so it must not change between signing and sending.
  const std::string timestamp = heartbeat_timestamp(app::now_epoch_sec());
  const std::string signature = sign_request_payload(in.tunnel_secret, timestamp, body);
  auto sent = send_device_heartbeat(api_base, timestamp, signature, body, settings);
  if (!sent) return "Heartbeat failed: " + sent.error();
  // A status of 200 to 299 counts as taken, and the empty result later clears the pairing's last
  // error. A 300 or a 404 gives a failure text read from the reply, of which at most reply_limit
  // bytes were kept.
  if (sent.value().status >= 200 && sent.value().status <= 299) return std::nullopt;
  return "Heartbeat failed: " + account::read_api_error(sent.value());
}

// Runs on its own thread until its flag is set. The arguments are the thread's own copies except
// the event sink, which is a plain pointer and must outlive the thread. While the user or the
// secret is missing, a pass sends nothing but the loop goes on, so reports resume once both are
// stored.
void run_heartbeat_loop(platform::EventSink* app, std::string api_base, StopFlag flag, SharedDesktopState state,
                        HeartbeatSettings settings) {
  for (;;) {
    if (flag->is_set()) {
      app::emit_pair_updated(state, *app);
      return;
    }
    // The inputs are read anew on each pass, so a changed device name or model list goes out with
    // the next report.
    if (auto inputs = read_inputs(state)) {
      auto failure = send_one(*inputs, api_base, settings);
      // An outcome that arrives after a stop or a replacement would overwrite
      // what the disconnect or the new pairing has just set. Both set the flag
      // before they write, so looking at it under the state lock is enough.
      const bool current = state->with([&](app::DesktopState& s) {
        if (flag->is_set()) return false;
        s.pairing.last_error = failure;
        return true;
      });
      // A dropped outcome must not reach the reachability record or the listeners either, so both
      // depend on the same check.
      if (current) {
        record_runtime_reachability(state, *app, !failure.has_value(), failure, settings.config_env);
        app::emit_pair_updated(state, *app);
      }
    }
    // The wait starts after the request has ended: with the default 30 s period, a pass that took
    // 10 s puts 40 s between two starts.
    flag->wait_for(settings.period);
  }
}

}  // namespace

std::string heartbeat_timestamp(std::int64_t epoch_sec) {
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
  // The bounds are divided rather than the input multiplied, because signed overflow is undefined.
  // 1700000000 gives "1700000000000"; 9223372036854775 is the largest input still multiplied, and
  // one more gives the maximum itself.
  if (epoch_sec > max / 1000) return std::to_string(max);
  if (epoch_sec < min / 1000) return std::to_string(min);
  return std::to_string(epoch_sec * 1000);
}

records::Result<platform::HttpResponse> post_signed_heartbeat(const platform::HttpClient& client,
                                                              const std::string& api_base,
                                                              const std::string& timestamp,
                                                              const std::string& signature,
                                                              const records::json::Value& body,
                                                              std::size_t reply_limit) {
  platform::HttpRequest request{.method = "POST",
                                .url = api_base + heartbeat_path,
                                .headers = {{"content-type", "application/json"},
                                            {"x-brelna-timestamp", timestamp},
                                            {"x-brelna-signature", signature}},
                                .body = records::write_compact(body)};
  std::string kept;
  auto sent = client.send_streaming(request, [&](const platform::HttpResponseHead&, std::string_view chunk) {
    // Takes only what still fits: with a limit of 10 and 8 bytes kept, a chunk of 5 adds 2. The
    // inner minimum keeps the unsigned subtraction from wrapping. Once the limit is reached the
    // callback returns false.
    kept.append(chunk.substr(0, reply_limit - std::min(kept.size(), reply_limit)));
    return kept.size() < reply_limit;
  });
  if (!sent) return sent;
  sent.value().body = std::move(kept);
  return sent;
}

records::Result<platform::HttpResponse> send_device_heartbeat(const std::string& api_base,
                                                              const std::string& timestamp,
                                                              const std::string& signature,
                                                              const records::json::Value& body,
                                                              const HeartbeatSettings& settings) {
  auto client = account::http_client_init_error(
      platform::HttpClient::create({.timeout = settings.timeout, .env = settings.env}));
  if (!client) return records::fail(client.error());
  return post_signed_heartbeat(client.value(), api_base, timestamp, signature, body, settings.reply_limit);
}

void end_current_heartbeat(const SharedBridgeRuntime& runtime) {
  // The flag is copied under the cell's lock and set outside it. It stays in the cell, so a second
  // call merely sets it again.
  if (StopFlag old = runtime.heartbeat_flag->with([](StopFlag& cell) { return cell; })) old->set();
}

void start_heartbeat(const SharedBridgeRuntime& runtime, const SharedDesktopState& state, platform::EventSink& app,
                     const std::string& api_base, const HeartbeatSettings& settings) {
  // The old flag must be set before the new one takes its place in the cell; afterwards nothing
  // here could reach the old loop.
  end_current_heartbeat(runtime);
  auto flag = std::make_shared<HeartbeatStop>();
  runtime.heartbeat_flag->with([&](StopFlag& cell) { cell = flag; });
  state->with([](app::DesktopState& s) { s.pairing.heartbeat_running = true; });
  app::emit_pair_updated(state, app);
  // The stopping check and the addition to the list share one hold of the lock, so no thread is
  // added once stopping is seen.
  std::lock_guard threads(runtime.threads->lock);
  if (runtime.threads->stopping) {
    flag->set();
    return;
  }
  runtime.threads->threads.emplace_back(run_heartbeat_loop, &app, api_base, flag, state, settings);
}

void stop_heartbeat(const SharedBridgeRuntime& runtime, const SharedDesktopState& state, platform::EventSink& app,
                    const app::EnvReader& config_env) {
  // Emptying the cell while taking the flag means a second stop finds nothing to set, yet still
  // saves and announces.
  StopFlag flag = runtime.heartbeat_flag->with([](StopFlag& cell) { return std::exchange(cell, nullptr); });
  if (flag) flag->set();
  state->with([](app::DesktopState& s) { s.pairing.heartbeat_running = false; });
  (void)save_bridge_state(state, config_env);
  app::emit_bridge_updated(state, app);
  app::emit_pair_updated(state, app);
}

}  // namespace didazur::pairing
