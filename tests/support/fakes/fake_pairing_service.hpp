#pragma once
// The hosted service's device pairing API as the program speaks to it, on
// top of the scripted hosted double:
//   POST /api/v1/connect/pair-session  {"deviceId"}            -> {"pairSessionToken"}
//   POST /api/v1/connect/pair          {"deviceId","deviceName","models",
//                                       "pairSessionToken","tunnelUrl"}
//        -> {"status":"paired","deviceId","deviceName","models","tunnelUrl",
//            "tunnelSecret","authMode":"signature"}
//   POST /api/v1/internal/ollama/heartbeat  {"deviceId",...,"status"}
// Both connect calls need a bearer token; a pair-session token pairs once,
// the same device for the same token. A heartbeat is accepted only with a
// timestamp of whole seconds in milliseconds ("x-brelna-timestamp") and a
// signature ("x-brelna-signature") that OpenSSL's HMAC-SHA256 over
// timestamp "." body, keyed with the device's tunnel secret, reproduces.
// Scripted routes (FakeService::on) take precedence. Control routes besides
// the common ones:
//   GET /__fake/heartbeats  [{"deviceId","status","timestamp","body","accepted"}..]
//   GET /__fake/devices     [{"deviceId","deviceName","models","tunnelUrl","online"}..]

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fakes/fake_hosted_service.hpp"

namespace didazur::testing {

struct ReceivedHeartbeat {
  std::string device_id;
  std::string status;
  std::string timestamp;
  // As received; null when the body was not JSON.
  nlohmann::json body;
  // Known device, well-formed timestamp and a matching signature.
  bool accepted = false;
};

struct PairedDevice {
  std::string device_id;
  std::string device_name;
  std::vector<std::string> models;
  std::optional<std::string> tunnel_url;
  std::string tunnel_secret;
  // The bearer token that paired it.
  std::string access_token;
  // Set by an accepted "online" heartbeat, cleared by an "offline" one.
  bool online = false;
};

class FakePairingService : public FakeHostedService {
 public:
  explicit FakePairingService(std::uint16_t port = 0);
  ~FakePairingService() override;

  // Every heartbeat received, accepted or not, in order.
  std::vector<ReceivedHeartbeat> heartbeats() const;
  std::vector<ReceivedHeartbeat> accepted_heartbeats(const std::string& status) const;
  std::optional<PairedDevice> device(const std::string& device_id) const;

  // Lowercase hex HMAC-SHA256 of timestamp "." body, as a verifier computes it.
  static std::string expected_signature(const std::string& secret, const std::string& timestamp,
                                        const std::string& body);

 protected:
  LoopbackResponse answer(const LoopbackRequest& request) override;
  std::optional<LoopbackResponse> control(const LoopbackRequest& request) override;

 private:
  struct PairSession {
    std::string device_id;
    std::string access_token;
    bool used = false;
  };

  LoopbackResponse pair_session(const LoopbackRequest& request);
  LoopbackResponse pair(const LoopbackRequest& request);
  LoopbackResponse heartbeat(const LoopbackRequest& request);

  mutable std::mutex mutex_;
  std::map<std::string, PairSession> sessions_;
  std::map<std::string, PairedDevice> devices_;
  std::vector<ReceivedHeartbeat> heartbeats_;
};

}  // namespace didazur::testing
