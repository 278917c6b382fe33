#pragma once
// A small blocking HTTP/1.1 server on a loopback address: one plain thread
// answers one request at a time, each connection carries one request. The
// handler sees the raw request and decides the whole response. Requests the
// HTTP layer itself rejects (a method outside GET, HEAD, POST, PUT, DELETE,
// PATCH, OPTIONS, TRACE, CONNECT; a malformed Range) get 400 or 416 without
// reaching the handler.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http_message.hpp"
#include "records/result.hpp"

namespace didazur::platform {

struct LoopbackRequest {
  std::string method;
  // The request target exactly as received: path and query, not decoded.
  std::string target;
  // Grouped by name (letter case ignored); headers of one name keep their order.
  HttpHeaders headers;
  // At most the server's body limit; what lies beyond it is discarded.
  std::string body;
  bool body_truncated = false;
  // Set when the body could not be read whole; body holds what arrived.
  std::optional<std::string> body_error;

  // The target up to its first "?".
  std::string_view path() const;
  std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
};

struct LoopbackResponse {
  int status = 200;
  // Sent as given, except that a header with CR or LF is left out. The server
  // adds its framing (length, connection) and "Content-Type: text/plain" to
  // a body that has no content type.
  HttpHeaders headers;
  std::string body;

  // Instead of body: a body of the announced length, sent as it is made.
  // produce hands each piece to write (false once the peer is gone) and
  // returns false to break the connection before the end.
  struct Stream {
    std::uint64_t length = 0;
    std::function<bool(const std::function<bool(std::string_view)>& write)> produce;
  };
  std::optional<Stream> stream{};
};

using LoopbackHandler = std::function<LoopbackResponse(const LoopbackRequest&)>;

struct LoopbackServerOptions {
  std::string host = "127.0.0.1";
  // 0 binds any free port; port() reports the one bound.
  std::uint16_t port = 0;
  std::size_t body_limit = 4 * 1024 * 1024;
};

class LoopbackServer {
 public:
  // Binds and listens; connections queue until serve() or start() runs.
  // Fails with the cause ("127.0.0.1:8788: Address already in use").
  static records::Result<std::unique_ptr<LoopbackServer>> bind(const LoopbackServerOptions& options, LoopbackHandler handler);

  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const;

  // Answers requests on the calling thread until stop() or a failure of the
  // listening socket.
  void serve();
  // Runs serve() on a thread of its own.
  void start();
  // Ends serving after the request in hand and joins the thread, if any.
  void stop();

  struct Impl;

 private:
  explicit LoopbackServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Exact routing on the method and either the whole target or its path;
// everything else, HEAD and unknown methods included, goes to the fallback.
class LoopbackRouter {
 public:
  enum class Match { whole_target, path_only };

  LoopbackRouter(Match match, LoopbackHandler fallback) : match_(match), fallback_(std::move(fallback)) {}

  LoopbackRouter& on(std::string method, std::string target, LoopbackHandler handler);
  LoopbackResponse operator()(const LoopbackRequest& request) const;

 private:
  struct Route {
    std::string method;
    std::string target;
    LoopbackHandler handler;
  };
  Match match_;
  LoopbackHandler fallback_;
  std::vector<Route> routes_;
};

}  // namespace didazur::platform
