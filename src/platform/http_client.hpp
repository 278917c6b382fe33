#pragma once
// Blocking HTTP/1.1 client with TLS. Asynchronous callers run it on the task
// runtime's blocking pool. Only http and https are spoken; a redirect is
// followed only on the request's own origin (scheme, host and port), so
// credentials and bodies never travel to another one, unless the client is
// made for requests that carry none. Server certificates are checked against
// the system's store.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http_message.hpp"
#include "records/result.hpp"

namespace didazur::platform {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  // Sent as the request body when present; no content type is added for it.
  std::optional<std::string> body;
};

struct HttpResponse {
  int status = 0;
  // The final response's headers, in arrival order, names as received.
  HttpHeaders headers;
  std::string body;
  // Set when the head arrived but the body could not be read whole (the
  // connection broke or the time-out ran out); body holds what arrived.
  std::optional<std::string> body_error;

  std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
};

// Reads one environment variable; empty values count as unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment.
std::optional<std::string> process_env(std::string_view name);

struct HttpClientOptions {
  // Time-out of the whole request, from sending until the body is read.
  std::optional<std::chrono::milliseconds> timeout{};
  // Fails a request when nothing moves for this long, connecting included
  // (checked about once a second): for long transfers without a whole limit.
  std::optional<std::chrono::milliseconds> stall_timeout = std::nullopt;
  // Same-origin redirects only; a redirect elsewhere is the response itself.
  bool follow_redirects = true;
  // With follow_redirects, a request that carries no credential (no
  // Authorization, Proxy-Authorization, apikey or Cookie header, and no body,
  // which may hold one) also follows redirects to another origin, never from
  // https to http. A request that carries one keeps to its origin, also
  // after a see-other has dropped its body.
  bool cross_origin_redirects = false;
  // Where HTTP_PROXY, HTTPS_PROXY, ALL_PROXY and NO_PROXY (either case) come from.
  EnvLookup env = process_env;
  // Time allowed to set up each connection; none leaves libcurl's own.
  std::optional<std::chrono::milliseconds> connect_timeout{};
  // PEM certificates trusted in place of the system's store (a test's own
  // authority); none keeps the system's.
  std::optional<std::string> trusted_ca_pem{};
};

// The head of a streamed response, handed with every chunk.
struct HttpResponseHead {
  int status = 0;
  HttpHeaders headers;
  // The length the server announced, if it did.
  std::optional<std::uint64_t> content_length;
};

// Receives each chunk of a streamed body; returning false aborts the transfer.
using HttpChunkSink = std::function<bool(const HttpResponseHead& head, std::string_view chunk)>;

class HttpClient {
 public:
  // Fails with the reason the client cannot be built; callers turn it into
  // "HTTP client init failed: {}".
  static records::Result<HttpClient> create(HttpClientOptions options = {});

  // Fails only when no response head arrived: connection refused, DNS, TLS,
  // time-out, refused protocol or malformed URL. Any status is a response.
  records::Result<HttpResponse> send(const HttpRequest& request) const;

  // Like send, but the body goes to the sink chunk by chunk instead of into
  // the response. A sink that returns false ends the transfer with body_error set.
  records::Result<HttpResponse> send_streaming(const HttpRequest& request, const HttpChunkSink& sink) const;

  // Like send, but the transfer ends as soon as the final response's head has
  // arrived (after any redirects followed): the body is never read, so the
  // time-out covers only the wait for the head.
  records::Result<HttpResponse> send_for_head(const HttpRequest& request) const;

  const HttpClientOptions& options() const { return *options_; }

 private:
  explicit HttpClient(std::shared_ptr<const HttpClientOptions> options) : options_(std::move(options)) {}

  std::shared_ptr<const HttpClientOptions> options_;
};

}  // namespace didazur::platform
