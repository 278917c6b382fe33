#pragma once
// The local relay server: a loopback HTTP server through which the hosted
// service, by way of the secure tunnel, posts chat completions to the user's
// model provider. Started on demand, it serves one request at a time until
// the program ends.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/desktop_state.hpp"
#include "app/device_identity.hpp"
#include "platform/http_client.hpp"
#include "platform/loopback_server.hpp"
#include "platform/shell.hpp"
#include "records/json/value.hpp"
#include "records/result.hpp"

namespace didazur::pairing {

using app::SharedDesktopState;

inline constexpr std::uint16_t default_relay_port = 8788;
inline constexpr std::size_t relay_body_limit = 4194304;

// Milliseconds since the Unix epoch.
using EpochMsClock = std::function<std::int64_t()>;
std::int64_t now_epoch_ms();

struct RelaySettings {
  std::string host = "127.0.0.1";
  // 0 binds any free port (tests); the relay URL names the bound one.
  std::uint16_t port = default_relay_port;
  std::size_t body_limit = relay_body_limit;
  // A client must have sent its whole request by then, so that it cannot
  // hold the one request the relay serves at a time.
  std::chrono::milliseconds request_deadline{30000};
  // Its head by then, so that clients that never finish one free their
  // connection slots long before the request deadline.
  std::chrono::milliseconds head_deadline{5000};
  // The whole exchange with the provider.
  std::chrono::milliseconds forward_timeout{60000};
  // A provider answer past this counts as one that could not be read.
  std::size_t forward_reply_limit = 64 * 1024 * 1024;
  // A signed request's timestamp may lie this far from the relay's clock,
  // either side; within it a signature is accepted once.
  std::chrono::milliseconds freshness_window{5 * 60 * 1000};
  EpochMsClock clock = now_epoch_ms;
  // Proxies of the forward.
  platform::EnvLookup env = platform::process_env;
  // Where the bridge file's folder comes from.
  app::EnvReader config_env = app::read_process_env;
};

// The provider's answer as passed back to the relay's client.
struct ProviderAnswer {
  int status = 0;
  std::string content_type;
  std::string body;
};

struct ForwardOptions {
  std::chrono::milliseconds timeout{60000};
  std::size_t reply_limit = 64 * 1024 * 1024;
  platform::EnvLookup env = platform::process_env;
};

// POSTs the payload as compact JSON; the key, when not blank, as a bearer
// token. Fails when no answer could be had whole.
records::Result<ProviderAnswer> post_provider_json(const std::string& target_url,
                                                   const std::optional<std::string>& api_key,
                                                   const records::json::Value& payload,
                                                   const ForwardOptions& options = {});

// "{base}/chat/completions" when the base's last segment is a version (v1,
// v2, v10), else "{base}/v1/chat/completions"; trailing "/" dropped first.
std::string relay_target_url(std::string_view provider_base_url);

class RelayServer {
 public:
  explicit RelayServer(RelaySettings settings = {});
  ~RelayServer();
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  const RelaySettings& settings() const { return settings_; }
  // The bound port while serving.
  std::optional<std::uint16_t> port() const;
  // "http://{host}:{port}": the bound port while serving, else the set one.
  std::string local_url() const;

  // For program end: stops serving and joins the relay's thread; later
  // starts do nothing.
  void stop();

 private:
  friend records::Status<> start_relay_server(const SharedDesktopState&, platform::EventSink&, RelayServer&);
  struct Handler;

  RelaySettings settings_;
  mutable std::mutex lock_;  // one start at a time; guards server_ and stopped_
  std::unique_ptr<platform::LoopbackServer> server_;
  bool stopped_ = false;
};

// Starts the relay unless it runs already; starts are serialised. A bind
// failure is recorded as an unreachable runtime and given back.
records::Status<> start_relay_server(const SharedDesktopState& state, platform::EventSink& app, RelayServer& relay);

}  // namespace didazur::pairing
