/*
 * Plays the service side of device pairing: a bearer token buys a pair session, the session is
 * traded for a device with a fresh tunnel secret, and that secret then signs the device's
 * heartbeats. answer() picks the step by path and hands other requests to the base class.
 * Sessions, devices and received heartbeats live in memory under one mutex, since the handlers and
 * the test's own queries may run on different threads. The steps must come in that order, because
 * each one looks up what the one before it stored.
 */
#include "support/fakes/fake_pairing_service.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace didazur::testing {
namespace {

using nlohmann::json;

std::string hex(const unsigned char* bytes, std::size_t length) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < length; ++i) {
    // High four bits first, then the low four: the byte 0x3f (63) gives 63 >> 4 = 3 and 63 & 15 =
    // 15, so "3f".
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

// The text is twice as long as the count asked for: 16 bytes give 32 digits.
std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) throw std::runtime_error("RAND_bytes failed");
  return hex(raw.data(), raw.size());
}

// Invalid UTF-8 is replaced instead of making dump() throw, so text taken from a request cannot
// break the reply.
std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

LoopbackResponse message(int status, const std::string& text) { return json_reply(status, dump({{"message", text}})); }

// The bearer token of the request, if any.
std::optional<std::string> bearer(const LoopbackRequest& request) {
  auto header = request.header("authorization");
  // "Bearer " is seven characters long, so a header of exactly that size carries an empty token
  // and counts as none.
  if (!header || !header->starts_with("Bearer ") || header->size() == 7) return std::nullopt;
  return header->substr(7);
}

json parsed_body(const LoopbackRequest& request) { return json::parse(request.body, nullptr, false); }

// contains() is false for anything but an object, so a discarded or null body is simply reported
// as lacking the key. It must come first, as indexing a const value needs the key to exist.
bool is_text(const json& body, const char* key) { return body.contains(key) && body[key].is_string(); }

// An empty array passes, so a device may pair without models.
bool is_texts(const json& value) {
  if (!value.is_array()) return false;
  for (const auto& item : value) {
    if (!item.is_string()) return false;
  }
  return true;
}

// Whole seconds in milliseconds: decimal digits ending in "000".
bool is_heartbeat_timestamp(const std::string& text) {
  // The upper limit of 19 digits keeps the text within the length of a 64-bit integer.
  // "1700000000000" passes, "1700000000123" fails on its ending, and "000" is too short.
  if (text.size() < 4 || text.size() > 19 || !text.ends_with("000")) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

json device_json(const PairedDevice& device) {
  // A device without a tunnel URL shows an explicit null rather than a missing key. The tunnel
  // secret and the access token are left out of this listing.
  return {{"deviceId", device.device_id},
          {"deviceName", device.device_name},
          {"models", device.models},
          {"tunnelUrl", device.tunnel_url ? json(*device.tunnel_url) : json()},
          {"online", device.online}};
}

}  // namespace

// The Unstarted constructor keeps the base from serving early; otherwise a request could arrive
// before the maps and the overrides of this class are in place.
FakePairingService::FakePairingService(std::uint16_t port) : FakeHostedService(port, Unstarted{}) { start(); }

// Serving must end here, while the members used by the handlers still exist; the base destructor
// would stop it too late.
FakePairingService::~FakePairingService() { stop(); }

std::string FakePairingService::expected_signature(const std::string& secret, const std::string& timestamp,
                                                   const std::string& body) {
  const std::string message = timestamp + "." + body;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // SHA-256 yields 32 bytes, so the result is 64 hex digits; length carries the real size, as the
  // buffer is sized for the largest digest.
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &length);
  return hex(digest, length);
}

std::vector<ReceivedHeartbeat> FakePairingService::heartbeats() const {
  std::lock_guard lock(mutex_);
  return heartbeats_;
}

std::vector<ReceivedHeartbeat> FakePairingService::accepted_heartbeats(const std::string& status) const {
  std::vector<ReceivedHeartbeat> found;
  // heartbeats() returns a copy made under the lock, so its items can be moved out without
  // touching the record.
  for (auto& beat : heartbeats()) {
    if (beat.accepted && beat.status == status) found.push_back(std::move(beat));
  }
  return found;
}

std::optional<PairedDevice> FakePairingService::device(const std::string& device_id) const {
  std::lock_guard lock(mutex_);
  auto it = devices_.find(device_id);
  if (it == devices_.end()) return std::nullopt;
  return it->second;
}

LoopbackResponse FakePairingService::answer(const LoopbackRequest& request) {
  if (request.method == "POST") {
    const std::string_view path = request.path();
    if (path == "/api/v1/connect/pair-session") return pair_session(request);
    if (path == "/api/v1/connect/pair") return pair(request);
    if (path == "/api/v1/internal/ollama/heartbeat") return heartbeat(request);
  }
  return FakeHostedService::answer(request);
}

LoopbackResponse FakePairingService::pair_session(const LoopbackRequest& request) {
  auto token = bearer(request);
  if (!token) return message(401, "Unauthorized");
  const json body = parsed_body(request);
  if (!is_text(body, "deviceId")) return message(400, "deviceId is required");
  const std::string session = "ps_" + random_hex(16);
  std::lock_guard lock(mutex_);
  // The session remembers both the device and the token that asked for it, and pair() demands the
  // same two again.
  sessions_[session] = {body["deviceId"].get<std::string>(), *token, false};
  return json_reply(200, dump({{"pairSessionToken", session}}));
}

LoopbackResponse FakePairingService::pair(const LoopbackRequest& request) {
  auto token = bearer(request);
  if (!token) return message(401, "Unauthorized");
  const json body = parsed_body(request);
  // The presence checks come before the indexing they protect. tunnelUrl must be present even when
  // there is none, in which case it is null.
  if (!is_text(body, "deviceId") || !is_text(body, "deviceName") || !is_text(body, "pairSessionToken") ||
      !body.contains("models") || !is_texts(body["models"]) || !body.contains("tunnelUrl") ||
      !(body["tunnelUrl"].is_string() || body["tunnelUrl"].is_null())) {
    return message(400, "deviceId, deviceName, models, pairSessionToken and tunnelUrl are required");
  }
  PairedDevice device{.device_id = body["deviceId"].get<std::string>(),
                      .device_name = body["deviceName"].get<std::string>(),
                      .models = body["models"].get<std::vector<std::string>>(),
                      .tunnel_url = body["tunnelUrl"].is_string()
                                        ? std::optional<std::string>(body["tunnelUrl"].get<std::string>())
                                        : std::nullopt,
                      .tunnel_secret = "ts_" + random_hex(24),
                      .access_token = *token};
  std::lock_guard lock(mutex_);
  auto session = sessions_.find(body["pairSessionToken"].get<std::string>());
  // Unknown, used, wrong device and wrong token all get the same 403. A refused attempt returns
  // before the session is marked, so the rightful device can still use it.
  if (session == sessions_.end() || session->second.used || session->second.device_id != device.device_id ||
      session->second.access_token != *token) {
    return message(403, "Invalid or expired pair session");
  }
  session->second.used = true;
  // Pairing a known device again replaces its whole entry: it is offline until its next "online"
  // heartbeat, and signatures made with the earlier secret no longer match.
  devices_[device.device_id] = device;
  json reply = {{"status", "paired"},
                {"deviceId", device.device_id},
                {"deviceName", device.device_name},
                {"models", device.models},
                {"tunnelUrl", device.tunnel_url ? json(*device.tunnel_url) : json()},
                {"tunnelSecret", device.tunnel_secret},
                {"authMode", "signature"}};
  return json_reply(200, dump(reply));
}

LoopbackResponse FakePairingService::heartbeat(const LoopbackRequest& request) {
  ReceivedHeartbeat beat;
  beat.timestamp = request.header("x-brelna-timestamp").value_or("");
  beat.body = parsed_body(request);
  // Null can be listed as valid JSON by the control route, which a discarded value cannot.
  if (beat.body.is_discarded()) beat.body = nullptr;
  if (is_text(beat.body, "deviceId")) beat.device_id = beat.body["deviceId"].get<std::string>();
  if (is_text(beat.body, "status")) beat.status = beat.body["status"].get<std::string>();
  const std::string signature = request.header("x-brelna-signature").value_or("");

  // Held to the end, so the device found here cannot be replaced between the signature check and
  // the update of its online flag.
  std::lock_guard lock(mutex_);
  auto device = devices_.find(beat.device_id);
  std::optional<LoopbackResponse> refusal;
  if (!beat.body.is_object() || beat.status.empty()) {
    refusal = message(400, "deviceId and status are required");
  } else if (!is_heartbeat_timestamp(beat.timestamp)) {
    refusal = message(400, "Invalid heartbeat timestamp");
  } else if (device == devices_.end()) {
    refusal = message(404, "Unknown device");
  } else {
    // Signs the raw body, not the parsed one: writing the JSON out again could change spacing or
    // key order and so the signature.
    const std::string expected = expected_signature(device->second.tunnel_secret, beat.timestamp, request.body);
    // The sizes are compared first because CRYPTO_memcmp reads expected.size() bytes from both
    // sides.
    if (signature.size() != expected.size() || CRYPTO_memcmp(signature.data(), expected.data(), expected.size()) != 0) {
      refusal = message(401, "Invalid heartbeat signature");
    }
  }
  beat.accepted = !refusal;
  // Recorded before the refusal is returned, so tests can see rejected heartbeats too.
  heartbeats_.push_back(beat);
  if (refusal) return *refusal;
  // Without a refusal the device was found, so the iterator is valid. Any status other than
  // "online" marks it offline.
  device->second.online = beat.status == "online";
  return json_reply(200, dump({{"ok", true}}));
}

std::optional<LoopbackResponse> FakePairingService::control(const LoopbackRequest& request) {
  if (request.method == "GET" && request.path() == "/__fake/heartbeats") {
    json all = json::array();
    // heartbeats() takes the mutex itself, so it must not be held here: std::mutex cannot be
    // locked twice by one thread.
    for (const auto& beat : heartbeats()) {
      all.push_back({{"deviceId", beat.device_id},
                     {"status", beat.status},
                     {"timestamp", beat.timestamp},
                     {"body", beat.body},
                     {"accepted", beat.accepted}});
    }
    return json_reply(200, dump(all));
  }
  if (request.method == "GET" && request.path() == "/__fake/devices") {
    json all = json::array();
    std::lock_guard lock(mutex_);
    for (const auto& [id, device] : devices_) all.push_back(device_json(device));
    return json_reply(200, dump(all));
  }
  return FakeHostedService::control(request);
}

}  // namespace didazur::testing
