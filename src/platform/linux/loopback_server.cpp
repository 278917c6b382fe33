#include "platform/loopback_server.hpp"

#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

namespace didazur::platform {

using records::fail;
using records::Result;

namespace {

// Beyond the body limit a request is still drained this far, so the client
// sees the answer instead of a reset connection.
constexpr std::uint64_t kDrainLimit = 64ull * 1024 * 1024;

// Runs each connection on the listening thread itself: one request at a time.
class InlineTaskQueue : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

// Only these reach httplib's body reading; a request without a length or a
// transfer coding has no body, which httplib would otherwise wait for.
bool carries_body(const httplib::Request& req) {
  const std::string& method = req.method;
  bool body_method = method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
  return body_method && (req.has_header("Content-Length") || req.has_header("Transfer-Encoding"));
}

struct BodyCollector {
  std::size_t limit;
  std::string body;
  std::uint64_t seen = 0;

  bool take(const char* data, std::size_t length) {
    seen += length;
    if (body.size() < limit) body.append(data, std::min(length, limit - body.size()));
    return seen <= limit + kDrainLimit;
  }
};

}  // namespace

// httplib's stop() does nothing before its loop has started; closing the
// socket directly also covers a server that is stopped before or without serving.
class StoppableServer : public httplib::Server {
 public:
  void close_listener() {
    socket_t sock = svr_sock_.exchange(INVALID_SOCKET);
    if (sock != INVALID_SOCKET) {
      ::shutdown(sock, SHUT_RDWR);
      ::close(sock);
    }
  }
};

struct LoopbackServer::Impl {
  StoppableServer server;
  LoopbackHandler handler;
  std::size_t body_limit = 0;
  std::uint16_t port = 0;
  std::thread thread;

  static LoopbackRequest capture(const httplib::Request& raw) {
    LoopbackRequest request;
    request.method = raw.method;
    request.target = raw.target;
    for (const auto& [name, value] : raw.headers) request.headers.push_back({name, value});
    return request;
  }

  void answer(const httplib::Request& raw, httplib::Response& res, const LoopbackRequest& request) {
    // The handler owns the whole response: httplib must not cut it to a Range.
    const_cast<httplib::Request&>(raw).ranges.clear();
    LoopbackResponse response;
    try {
      response = handler(request);
    } catch (...) {
      response = LoopbackResponse{500, {{"Content-Type", "text/plain; charset=utf-8"}}, "Internal Server Error"};
    }
    res.status = response.status;
    if (response.stream) {
      stream_body(res, std::move(response));
      return;
    }
    for (const auto& header : response.headers) res.set_header(header.name, header.value);
    res.body = std::move(response.body);
  }

  static void stream_body(httplib::Response& res, LoopbackResponse response) {
    std::string content_type = "application/octet-stream";
    for (const auto& header : response.headers) {
      if (header_name_equals(header.name, "Content-Type")) {
        content_type = header.value;
      } else {
        res.set_header(header.name, header.value);
      }
    }
    auto produce = std::move(response.stream->produce);
    res.set_content_provider(
        static_cast<std::size_t>(response.stream->length), content_type,
        [produce = std::move(produce), started = false](std::size_t, std::size_t, httplib::DataSink& sink) mutable {
          // One call makes the whole body; being called again means it fell short.
          if (started) return false;
          started = true;
          return produce([&](std::string_view piece) { return sink.write(piece.data(), piece.size()); });
        });
  }

  void answer_with_body(const httplib::Request& raw, httplib::Response& res, const httplib::ContentReader& reader) {
    LoopbackRequest request = capture(raw);
    // httplib would parse a multipart body itself; the handler gets the raw bytes.
    if (raw.is_multipart_form_data()) {
      auto& headers = const_cast<httplib::Request&>(raw).headers;
      headers.erase("Content-Type");
      headers.emplace("Content-Type", "application/octet-stream");
    }
    BodyCollector collector{body_limit, {}};
    bool complete = reader([&](const char* data, std::size_t length) { return collector.take(data, length); });
    request.body = std::move(collector.body);
    request.body_truncated = collector.seen > body_limit;
    if (!complete && !request.body_truncated) request.body_error = "the request body could not be read whole";
    answer(raw, res, request);
  }
};

std::string_view LoopbackRequest::path() const {
  std::string_view view(target);
  return view.substr(0, view.find('?'));
}

Result<std::unique_ptr<LoopbackServer>> LoopbackServer::bind(const LoopbackServerOptions& options,
                                                              LoopbackHandler handler) {
  auto impl = std::make_unique<Impl>();
  impl->handler = std::move(handler);
  impl->body_limit = options.body_limit;
  Impl* self = impl.get();
  auto& server = impl->server;

  server.new_task_queue = [] { return new InlineTaskQueue; };
  server.set_keep_alive_max_count(1);
  // SO_REUSEADDR only: httplib's default SO_REUSEPORT would let a second
  // server share a port that is already taken.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    res.status = 500;
    res.set_header("Content-Type", "text/plain; charset=utf-8");
    res.body = "Internal Server Error";
  });
  // Requests without a body are answered before httplib's own router sees them.
  server.set_pre_routing_handler([self](const httplib::Request& req, httplib::Response& res) {
    if (carries_body(req)) return httplib::Server::HandlerResponse::Unhandled;
    self->answer(req, res, Impl::capture(req));
    return httplib::Server::HandlerResponse::Handled;
  });
  auto with_body = [self](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    self->answer_with_body(req, res, reader);
  };
  const std::string any_path = "[\\s\\S]*";
  server.Post(any_path, with_body);
  server.Put(any_path, with_body);
  server.Patch(any_path, with_body);
  server.Delete(any_path, with_body);

  errno = 0;
  int bound = options.port == 0 ? server.bind_to_any_port(options.host)
                                : (server.bind_to_port(options.host, options.port) ? options.port : -1);
  if (bound < 0) {
    int cause = errno;
    std::string where = options.host + ":" + std::to_string(options.port);
    return fail(where + ": " + (cause != 0 ? std::strerror(cause) : "the address could not be bound"));
  }
  impl->port = static_cast<std::uint16_t>(bound);
  return std::unique_ptr<LoopbackServer>(new LoopbackServer(std::move(impl)));
}

LoopbackServer::LoopbackServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LoopbackServer::~LoopbackServer() { stop(); }

std::uint16_t LoopbackServer::port() const { return impl_->port; }

void LoopbackServer::serve() { impl_->server.listen_after_bind(); }

void LoopbackServer::start() {
  if (impl_->thread.joinable()) return;
  impl_->thread = std::thread([this] { serve(); });
}

void LoopbackServer::stop() {
  impl_->server.stop();
  impl_->server.close_listener();
  if (impl_->thread.joinable()) {
    if (impl_->thread.get_id() == std::this_thread::get_id()) {
      impl_->thread.detach();
    } else {
      impl_->thread.join();
    }
  }
}

LoopbackRouter& LoopbackRouter::on(std::string method, std::string target, LoopbackHandler handler) {
  routes_.push_back({std::move(method), std::move(target), std::move(handler)});
  return *this;
}

LoopbackResponse LoopbackRouter::operator()(const LoopbackRequest& request) const {
  std::string_view wanted = match_ == Match::whole_target ? std::string_view(request.target) : request.path();
  for (const auto& route : routes_) {
    if (route.method == request.method && route.target == wanted) return route.handler(request);
  }
  return fallback_(request);
}

}  // namespace didazur::platform
