/*
 * Accepts chat completions on a local HTTP port, checks that the caller holds the device's tunnel
 * secret, and forwards the payload to the configured model provider, passing the answer back. A
 * request first meets check_head, which judges the headers alone, then chat_completion, which
 * repeats the authorization with the body at hand before post_provider_json makes the outgoing
 * call. One Handler, shared by the routes and the head check, holds the record of used signatures.
 * start_relay_server binds, publishes the URL in the desktop state and only then starts serving;
 * stop() ends serving and bars later starts.
 */
#include "pairing/relay_server.hpp"

#include <algorithm>
#include <set>
#include <system_error>
#include <utility>

#include "app/status_events.hpp"
#include "pairing/bridge_state_file.hpp"
#include "pairing/request_signature.hpp"
#include "pairing/sandbox_gate.hpp"
#include "platform/crypto.hpp"
#include "platform/encoding.hpp"
#include "platform/loopback_responses.hpp"
#include "platform/locked.hpp"
#include "records/json/reader.hpp"
#include "records/json/writer.hpp"
#include "records/unicode_text.hpp"

namespace didazur::pairing {
namespace {

using platform::json_response;
using platform::LoopbackRequest;
using platform::LoopbackResponse;
using records::fail;

LoopbackResponse refusal(int status, std::string message) {
  return json_response(status, records::json::Value{{"message", std::move(message)}});
}

// Gives back the text without surrounding whitespace, or nothing when it is absent or only
// whitespace, so callers test both cases at once.
std::optional<std::string> non_blank(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view trimmed = records::trim_unicode_whitespace(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Visible ASCII, blanks and tabs only; anything else is not passed on.
bool usable_content_type(std::string_view value) {
  if (value.empty()) return false;
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

// What one chat completion needs of the desktop state.
struct RequestSnapshot {
  std::optional<std::string> tunnel_secret;
  std::string provider_base_url;
  std::optional<std::string> provider_api_key;
};

}  // namespace

// A system clock set before 1970 gives a negative count, which is raised to 0.
std::int64_t now_epoch_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

std::string relay_target_url(std::string_view provider_base_url) {
  std::string_view base = provider_base_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  // Without any slash the whole base is the last segment. For a base ending in "api/v2//" the
  // slashes go first, the segment is "v2" and only "/chat/completions" is added; "v" alone and
  // "v1beta" do not count as versions, so they get "/v1" as well.
  const auto slash = base.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? base : base.substr(slash + 1);
  bool versioned = last.size() >= 2 && last.front() == 'v';
  for (std::size_t i = 1; versioned && i < last.size(); ++i) versioned = last[i] >= '0' && last[i] <= '9';
  return std::string(base) + (versioned ? "/chat/completions" : "/v1/chat/completions");
}

records::Result<ProviderAnswer> post_provider_json(const std::string& target_url,
                                                   const std::optional<std::string>& api_key,
                                                   const records::json::Value& payload,
                                                   const ForwardOptions& options) {
  auto client = platform::HttpClient::create({.timeout = options.timeout, .env = options.env});
  if (!client) return fail(std::move(client).error());
  platform::HttpRequest request;
  request.method = "POST";
  request.url = target_url;
  request.headers.push_back({"content-type", "application/json"});
  if (auto key = non_blank(api_key)) request.headers.push_back({"authorization", "Bearer " + *key});
  request.body = records::write_compact(payload);

  std::string body;
  // Set by the callback before it stops the transfer, so that the partial body is refused after
  // the send.
  bool over = false;
  auto sent = client.value().send_streaming(request, [&](const platform::HttpResponseHead& head, std::string_view chunk) {
    // Reserves once, before the first bytes, and never more than the limit, whatever length the
    // provider announces.
    if (body.empty() && head.content_length) body.reserve(std::min<std::uint64_t>(*head.content_length, options.reply_limit));
    // The body never grows past the limit, so the subtraction cannot wrap. With a limit of 10 and
    // 7 bytes held, a chunk of 3 still fits and one of 4 ends the read.
    if (chunk.size() > options.reply_limit - body.size()) {
      over = true;
      return false;
    }
    body.append(chunk);
    return true;
  });
  if (!sent) return fail(std::move(sent).error());
  const platform::HttpResponse& response = sent.value();
  // A body that did not arrive whole is not passed on as the provider's answer.
  if (over) return fail("the provider's answer is larger than " + std::to_string(options.reply_limit) + " bytes");
  if (response.body_error) return fail("the provider's answer could not be read whole: " + *response.body_error);

  ProviderAnswer answer;
  answer.status = response.status;
  auto content_type = response.header("content-type");
  // The value becomes a header of the relay's own response, so one with control characters or
  // non-ASCII bytes is replaced by the JSON type, as is a missing one.
  answer.content_type = content_type && usable_content_type(*content_type) ? *content_type : "application/json";
  answer.body = platform::is_valid_utf8(body) ? std::move(body) : platform::utf8_lossy(body);
  return answer;
}

// The request handling of one bound relay; runs on the server's one thread.
struct RelayServer::Handler {
  SharedDesktopState state;
  // Refers to the RelayServer's own settings, so that object must outlive the serving of requests;
  // its destructor stops the server before the settings go.
  const RelaySettings& settings;
  std::string relay_url;
  // Signed requests already accepted, by timestamp, while their timestamp is fresh.
  std::mutex seen_lock;
  // Ordered by timestamp first, so the oldest entries stand at the front and can be dropped from
  // there.
  std::set<std::pair<std::int64_t, std::string>> seen;

  Handler(SharedDesktopState state, const RelaySettings& settings) : state(std::move(state)), settings(settings) {}

  LoopbackResponse health() const {
    return json_response(200, records::json::Value{{"relayUrl", relay_url}, {"status", "ok"}});
  }

  // Body faults are answered before authorization because the signature covers the parsed payload,
  // which must exist first.
  LoopbackResponse chat_completion(const LoopbackRequest& request) {
    if (request.body_truncated) {
      return refusal(413, "Relay request body exceeds " + std::to_string(settings.body_limit) + " bytes");
    }
    if (request.body_error) return refusal(400, "Failed to read relay request body: " + *request.body_error);
    if (!platform::is_valid_utf8(request.body)) {
      return refusal(400, "Failed to read relay request body: the body is not valid UTF-8");
    }
    auto parsed = records::parse_json_value(request.body, records::TextForm::Text);
    if (!parsed || !parsed.value().is_object()) return refusal(400, "Invalid JSON payload");
    const records::json::Value& payload = parsed.value();

    // Copies what is needed and releases the state lock, so that a slow provider does not keep the
    // rest of the program waiting for it.
    const RequestSnapshot snapshot = state->with([](app::DesktopState& s) {
      return RequestSnapshot{s.pairing.tunnel_secret,
                             s.pairing.provider_base_url.value_or(app::default_provider_base_url),
                             s.pairing.provider_api_key};
    });
    // A secret of only whitespace counts as unpaired. Passing this check also guarantees that the
    // optional dereferenced below holds a value.
    if (!non_blank(snapshot.tunnel_secret)) return refusal(401, "Device is not paired");
    // The bearer is tried first, so a request that carries a valid one does not use up its
    // signature. signature_holds records what it accepts and so must run once per request; after a
    // failed forward the same signature is refused.
    if (!bearer_holds(request, *snapshot.tunnel_secret) && !signature_holds(request, *snapshot.tunnel_secret, payload)) {
      return refusal(401, "Invalid relay authorization");
    }

    auto answer = post_provider_json(relay_target_url(snapshot.provider_base_url), snapshot.provider_api_key, payload,
                                     {.timeout = settings.forward_timeout,
                                      .reply_limit = settings.forward_reply_limit,
                                      .env = settings.env});
    // Only a missing or incomplete answer becomes a 502; an error status sent by the provider goes
    // back unchanged with its body.
    if (!answer) return refusal(502, "Relay forward failed: " + answer.error());
    return LoopbackResponse{answer.value().status,
                            {{"Content-Type", std::move(answer.value().content_type)}},
                            std::move(answer.value().body)};
  }

  // A chat completion whose head already shows it cannot be accepted is
  // refused before its body is read: no secret, or neither a bearer that
  // holds nor a signature that still may.
  std::optional<LoopbackResponse> check_head(const LoopbackRequest& head) {
    // An empty result lets the request go on, so other methods and targets are left to the router.
    if (head.method != "POST" || head.target != "/v1/chat/completions") return std::nullopt;
    // The secret can change while the body arrives, so this result is not final and
    // chat_completion reads it again.
    const auto secret = state->with([](app::DesktopState& s) { return s.pairing.tunnel_secret; });
    if (!non_blank(secret)) return refusal(401, "Device is not paired");
    if (bearer_holds(head, *secret) || signature_may_hold(head)) return std::nullopt;
    return refusal(401, "Invalid relay authorization");
  }

  // Everything of the signed form but the signature's check over the body.
  bool signature_may_hold(const LoopbackRequest& head) {
    auto timestamp = platform::request_header_value(head, "x-brelna-timestamp");
    auto signature = platform::request_header_value(head, "x-brelna-signature");
    if (!timestamp || !signature) return false;
    auto signed_at = parse_signed_timestamp(*timestamp);
    if (!signed_at || !fresh(*signed_at)) return false;
    // An HMAC-SHA256 has 32 bytes, hence 64 hex digits; capitals are refused because the computed
    // signature is lowercase.
    const bool hex = signature->size() == 64 && std::ranges::all_of(*signature, [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
    if (!hex) return false;
    // Only looks the signature up. Recording it before the body is checked would make
    // signature_holds refuse the same request later.
    std::lock_guard hold(seen_lock);
    return !seen.contains({*signed_at, *signature});
  }

  // Both ends are included: at clock 1000000 with a window of 300000, 700000 and 1300000 pass and
  // 699999 does not. The window is applied to the clock, not to the received number, so a huge
  // timestamp cannot overflow.
  bool fresh(std::int64_t signed_at) const {
    const std::int64_t now = settings.clock();
    const std::int64_t window = settings.freshness_window.count();
    return signed_at >= now - window && signed_at <= now + window;
  }

  static bool bearer_holds(const LoopbackRequest& request, const std::string& secret) {
    auto value = platform::request_header_value(request, "authorization");
    constexpr std::string_view scheme = "Bearer ";
    if (!value || !value->starts_with(scheme)) return false;
    // Blanks around the token are dropped, so "Bearer  abc " yields "abc"; the scheme itself must
    // match in case.
    std::string_view token = records::trim_unicode_whitespace(std::string_view(*value).substr(scheme.size()));
    return !token.empty() && platform::constant_time_equals(token, secret);
  }

  bool signature_holds(const LoopbackRequest& request, const std::string& secret,
                       const records::json::Value& payload) {
    auto timestamp = platform::request_header_value(request, "x-brelna-timestamp");
    auto signature = platform::request_header_value(request, "x-brelna-signature");
    if (!timestamp || !signature) return false;
    auto signed_at = parse_signed_timestamp(*timestamp);
    if (!signed_at || !fresh(*signed_at)) return false;
    // Signs the timestamp text as received, not the parsed number: "0100" and "100" parse alike
    // but sign differently. Checking before recording keeps unproven signatures out of the set.
    if (!platform::constant_time_equals(*signature, sign_request_payload(secret, *timestamp, payload))) return false;

    // Entries exactly one window old are kept, since fresh() still accepts them.
    const std::int64_t now = settings.clock();
    const std::int64_t window = settings.freshness_window.count();
    std::lock_guard hold(seen_lock);
    // Entries whose timestamp has left the window can no longer be replayed.
    while (!seen.empty() && seen.begin()->first < now - window) seen.erase(seen.begin());
    // Lookup and insertion are one step: a pair already present is not inserted, which refuses the
    // second use.
    return seen.emplace(*signed_at, *signature).second;
  }
};

RelayServer::RelayServer(RelaySettings settings) : settings_(std::move(settings)) {}

RelayServer::~RelayServer() { stop(); }

std::optional<std::uint16_t> RelayServer::port() const {
  std::lock_guard hold(lock_);
  if (!server_) return std::nullopt;
  return server_->port();
}

std::string RelayServer::local_url() const {
  const std::uint16_t bound = port().value_or(settings_.port);
  return "http://" + settings_.host + ":" + std::to_string(bound);
}

void RelayServer::stop() {
  std::unique_ptr<platform::LoopbackServer> server;
  {
    std::lock_guard hold(lock_);
    stopped_ = true;
    // Taken out under the lock but stopped after its release, so that port() and local_url() need
    // not wait for the serving thread to end. A second call finds nothing to stop.
    server = std::move(server_);
  }
  if (server) server->stop();
}

records::Status<> start_relay_server(const SharedDesktopState& state, platform::EventSink& app, RelayServer& relay) {
  // Held until the function returns. The mutex is not recursive, so nothing called from here may
  // use port(), local_url() or stop() on this thread.
  std::lock_guard one_start(relay.lock_);
  if (relay.stopped_) return records::Done{};
  // The flag lives in the desktop state, so it also holds back a start through another RelayServer
  // that shares this state.
  if (state->with([](app::DesktopState& s) { return s.bridge.relay_started; })) return records::Done{};

  const RelaySettings& settings = relay.settings_;
  auto handler = std::make_shared<RelayServer::Handler>(state, settings);
  platform::LoopbackRouter router(platform::LoopbackRouter::Match::whole_target,
                                  [](const LoopbackRequest&) { return platform::text_response(404, "Not found"); });
  router.on("GET", "/health", [handler](const LoopbackRequest&) { return handler->health(); });
  router.on("POST", "/v1/chat/completions",
            [handler](const LoopbackRequest& request) { return handler->chat_completion(request); });
  auto bound = platform::LoopbackServer::bind(
      {.host = settings.host,
       .port = settings.port,
       .body_limit = settings.body_limit,
       .request_deadline = settings.request_deadline,
       .head_deadline = settings.head_deadline,
       .head_check = [handler](const LoopbackRequest& head) { return handler->check_head(head); }},
      std::move(router));
  // The started flag is still unset here, so a later call can try to bind again.
  if (!bound) {
    std::string error = "Failed to bind local relay server: " + bound.error();
    record_runtime_reachability(state, app, false, error, settings.config_env);
    return fail(std::move(error));
  }
  std::unique_ptr<platform::LoopbackServer> server = std::move(bound).value();
  // Served requests see the URL only after start() below.
  handler->relay_url = "http://" + settings.host + ":" + std::to_string(server->port());

  // Flag and URL change under one lock, so no reader sees a started relay without its URL.
  state->with([&](app::DesktopState& s) {
    s.bridge.relay_started = true;
    s.pairing.relay_url = handler->relay_url;
  });
  (void)save_bridge_state(state, settings.config_env);
  app::emit_bridge_updated(state, app);
  app::emit_pair_updated(state, app);
  try {
    server->start();
  } catch (const std::system_error&) {
    platform::fatal_error("failed to spawn thread");
  }
  // A stop() that waited for the lock during the start finds the server here and ends it.
  relay.server_ = std::move(server);
  return records::Done{};
}

}  // namespace didazur::pairing
