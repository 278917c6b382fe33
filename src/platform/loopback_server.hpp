#pragma once
// A small HTTP/1.1 server on a loopback address. One handler thread answers
// one request at a time; connections are read apart from it, without
// blocking, so a slow or idle client never holds the handler: each connection
// has a head deadline and a whole-request deadline and carries one request
// (no keep-alive). What the server holds for requests not yet handled and
// answers not yet sent is bounded: past the bound it stops reading request
// bodies until some of it is let go.
// The handler sees every well-formed request, whatever its method, and
// decides the whole response; only requests that cannot be read as HTTP
// (400), whose head is too long (431), that miss the deadline before their
// head is in (408) or that the head check refuses are answered without it.

#include <chrono>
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
  // In arrival order, names as received.
  HttpHeaders headers;
  // At most the server's body limit; what lies beyond it is discarded.
  std::string body;
  bool body_truncated = false;
  // Set when the body could not be read whole (the client stopped sending,
  // broke its framing or ran out of time); body holds what arrived.
  std::optional<std::string> body_error;

  // The target up to its first "?".
  std::string_view path() const;
  std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
};

struct LoopbackResponse {
  int status = 200;
  // Sent as given, except that a header with CR or LF is left out. The server
  // owns the framing (length, connection; such headers of the handler are
  // dropped) and adds "Content-Type: text/plain" to a body without a type.
  HttpHeaders headers;
  std::string body;

  // Instead of body: a body sent as it is made, on a thread of its own once
  // the handler has returned, so a slow reader holds only its connection.
  // produce hands each piece to write, which waits while the client is
  // behind (false once the client is gone or cut off), and returns false to
  // break the connection before the end; an empty piece only asks whether
  // the client is still there. Without a length the body goes out in chunks.
  struct Stream {
    std::optional<std::uint64_t> length = 0;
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
  // From a connection's accept until its whole request (head and body) is in;
  // also how long a client may take nothing of its answer before it is cut off.
  std::chrono::milliseconds request_deadline{5000};
  // From a connection's accept until its head is in (at most the above).
  std::chrono::milliseconds head_deadline{5000};
  // Bytes held at once for requests not yet handled and answers not yet sent.
  std::size_t held_limit = 48 * 1024 * 1024;
  // Runs on the reading thread once a head is in, before any of the body is
  // read: an answer it gives is sent instead, the body left unread and the
  // handler not called. It must not wait on anything slow.
  std::function<std::optional<LoopbackResponse>(const LoopbackRequest& head)> head_check{};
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

  // Answers requests on the calling thread until stop(); the connections are
  // read on a thread of the server's own meanwhile.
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
