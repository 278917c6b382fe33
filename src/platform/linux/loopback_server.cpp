#include "platform/loopback_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace didazur::platform {

using records::fail;
using records::Result;

namespace {

using Clock = std::chrono::steady_clock;

// Beyond the body limit a request is still drained this far, so the client
// sees the answer instead of a reset connection.
constexpr std::uint64_t kDrainLimit = 64ull * 1024 * 1024;
constexpr std::size_t kHeadLimit = 64 * 1024;
constexpr std::size_t kChunkLineLimit = 4096;
// More connections wait in the listen queue until one of these ends.
constexpr std::size_t kMaxConnections = 256;
// How long a client may take to read its answer, and then to close its side.
constexpr std::chrono::milliseconds kWriteLimit{30000};
constexpr std::chrono::milliseconds kLingerLimit{1000};

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) { return !text.empty() && std::ranges::all_of(text, is_token_char); }

bool is_header_value(std::string_view text) {
  return std::ranges::none_of(text, [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::uint64_t> parse_hex(std::string_view text) {
  if (text.empty() || text.size() > 15) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    int digit = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<std::uint64_t>(digit);
  }
  return value;
}

// False as soon as the first bytes cannot begin a request line (a TLS
// handshake, binary noise), so such a client is answered at once.
bool could_start_a_request(std::string_view received) {
  std::string_view line = received.substr(0, received.find("\r\n"));
  if (!line.empty() && !is_token_char(line.front())) return false;
  return std::ranges::none_of(line, [](unsigned char c) { return (c < 0x20 && c != '\t' && c != '\r') || c == 0x7F; });
}

bool has_body_status(int status) { return status >= 200 && status != 204 && status != 304; }

// The bytes of a response. The server owns the framing: one request per
// connection, so every answer ends it.
std::string serialize_response(const LoopbackResponse& response, bool head_only) {
  const int status = response.status >= 100 && response.status <= 999 ? response.status : 500;
  std::string_view reason = http_reason_phrase(status);
  if (reason.starts_with("<")) reason = "Unknown";
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  bool has_type = false;
  for (const auto& header : response.headers) {
    if (!is_token(header.name) || !is_header_value(header.value)) continue;
    if (header_name_equals(header.name, "Content-Length") || header_name_equals(header.name, "Transfer-Encoding") ||
        header_name_equals(header.name, "Connection")) {
      continue;
    }
    has_type = has_type || header_name_equals(header.name, "Content-Type");
    out += header.name + ": " + header.value + "\r\n";
  }
  const bool with_body = has_body_status(status);
  if (with_body && !has_type && !response.body.empty()) out += "Content-Type: text/plain\r\n";
  if (with_body) out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  if (with_body && !head_only) out += response.body;
  return out;
}

LoopbackResponse plain_answer(int status) {
  return {status,
          {{"Content-Type", "text/plain; charset=utf-8"}, {"Cache-Control", "no-store"}},
          std::string(http_reason_phrase(status))};
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// One client connection, from accept until it is closed.
struct Connection {
  enum class Phase { head, body, queued, writing, closing };
  enum class Chunk { size_line, data, data_end, trailers };

  int fd = -1;
  Phase phase = Phase::head;
  Clock::time_point deadline;
  std::string in;
  LoopbackRequest request;
  bool head_only = false;

  // Body framing: a length, or chunks.
  bool chunked = false;
  Chunk chunk = Chunk::size_line;
  std::uint64_t left = 0;
  std::uint64_t seen = 0;

  std::string out;
  std::size_t written = 0;
  bool more = false;  // more bytes of a streamed answer are coming
};

}  // namespace

struct LoopbackServer::Impl {
  LoopbackHandler handler;
  std::size_t body_limit = 0;
  std::chrono::milliseconds deadline{5000};
  std::uint16_t port = 0;
  int listener = -1;
  int wake = -1;
  std::thread thread;

  std::mutex mutex;
  std::condition_variable work;
  bool stopping = false;
  bool serving = false;
  bool handler_done = false;
  std::deque<std::pair<std::uint64_t, LoopbackRequest>> requests;
  struct Answer {
    std::uint64_t id;
    std::string bytes;
    bool more = false;  // a streamed body goes on in later answers
  };
  std::vector<Answer> answers;

  // Owned by the reading thread.
  std::map<std::uint64_t, Connection> connections;
  // Shortened once the server stops.
  std::chrono::milliseconds write_limit = kWriteLimit;
  std::uint64_t next_id = 1;

  ~Impl() {
    close_fd(listener);
    close_fd(wake);
  }

  void push_answer(Answer answer) {
    {
      std::lock_guard lock(mutex);
      answers.push_back(std::move(answer));
    }
    wake_reader();
  }

  // The head with the announced length, then each piece as it is made; a
  // body that falls short ends with the connection, so it reads as cut off.
  void stream_answer(std::uint64_t id, LoopbackResponse& response, bool head_only) {
    auto stream = std::move(*response.stream);
    response.stream.reset();
    std::string head = serialize_response(response, true);
    const auto at = head.find("Content-Length: ");
    if (at != std::string::npos) {
      head.replace(at, head.find("\r\n", at) - at, "Content-Length: " + std::to_string(stream.length));
    }
    push_answer({id, std::move(head), !head_only});
    if (head_only) return;
    stream.produce([&](std::string_view piece) {
      push_answer({id, std::string(piece), true});
      std::lock_guard lock(mutex);
      return !stopping;
    });
    push_answer({id, {}, false});
  }

  void wake_reader() {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake, &one, sizeof one);
  }

  // ---- the handler thread: one request at a time, in arrival order ----

  void handle_requests() {
    for (;;) {
      std::pair<std::uint64_t, LoopbackRequest> next;
      {
        std::unique_lock lock(mutex);
        work.wait(lock, [&] { return stopping || !requests.empty(); });
        if (stopping) return;
        next = std::move(requests.front());
        requests.pop_front();
      }
      const bool head_only = next.second.method == "HEAD";
      LoopbackResponse response;
      try {
        response = handler(next.second);
      } catch (...) {
        response = LoopbackResponse{500, {{"Content-Type", "text/plain; charset=utf-8"}}, "Internal Server Error"};
      }
      if (response.stream) {
        stream_answer(next.first, response, head_only);
      } else {
        push_answer({next.first, serialize_response(response, head_only)});
      }
    }
  }

  // ---- the reading thread: every connection, never blocking ----

  void answer_directly(Connection& c, int status) {
    start_writing(c, serialize_response(plain_answer(status), c.request.method == "HEAD"));
  }

  void start_writing(Connection& c, std::string bytes) {
    c.phase = Connection::Phase::writing;
    c.out = std::move(bytes);
    c.written = 0;
    c.deadline = Clock::now() + write_limit;
    c.in.clear();
  }

  void hand_over(std::uint64_t id, Connection& c, std::optional<std::string> body_error = std::nullopt) {
    c.request.body_truncated = c.seen > body_limit;
    if (body_error && !c.request.body_truncated) c.request.body_error = std::move(body_error);
    c.phase = Connection::Phase::queued;
    c.in.clear();
    {
      std::lock_guard lock(mutex);
      requests.emplace_back(id, std::move(c.request));
    }
    work.notify_one();
  }

  // Keeps what fits under the limit; false once even draining must end.
  bool take_body(Connection& c, std::string_view data) {
    c.seen += data.size();
    std::string& body = c.request.body;
    if (body.size() < body_limit) body.append(data.data(), std::min(data.size(), body_limit - body.size()));
    return c.seen <= body_limit + kDrainLimit;
  }

  // Parses the request line and headers; 0 when they are usable, else the
  // status to answer with.
  int read_head(Connection& c, std::string_view head) {
    auto line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    auto first = line.find(' ');
    auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second == std::string_view::npos) return 400;
    std::string_view method = line.substr(0, first);
    std::string_view target = line.substr(first + 1, second - first - 1);
    std::string_view version = line.substr(second + 1);
    if (!is_token(method) || target.empty() || (version != "HTTP/1.1" && version != "HTTP/1.0")) return 400;
    if (std::ranges::any_of(target, [](unsigned char ch) { return ch <= 0x20 || ch == 0x7F; })) return 400;
    c.request.method = std::string(method);
    c.request.target = std::string(target);
    c.head_only = method == "HEAD";

    std::string_view rest = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
    while (!rest.empty()) {
      auto end = rest.find("\r\n");
      std::string_view field = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
      auto colon = field.find(':');
      // A folded line or a name with white space is refused, as RFC 9112 asks.
      if (colon == std::string_view::npos || !is_token(field.substr(0, colon))) return 400;
      std::string_view value = trim_ows(field.substr(colon + 1));
      if (!is_header_value(value)) return 400;
      c.request.headers.push_back({std::string(field.substr(0, colon)), std::string(value)});
    }
    return 0;
  }

  // The body's framing from the head; 0 when it is clear, else 400.
  int read_framing(Connection& c) {
    std::optional<std::string> coding;
    std::optional<std::uint64_t> length;
    for (const auto& header : c.request.headers) {
      if (header_name_equals(header.name, "Transfer-Encoding")) {
        if (coding) return 400;
        coding = lowered(header.value);
      } else if (header_name_equals(header.name, "Content-Length")) {
        auto value = parse_decimal(header.value);
        if (!value || (length && *length != *value)) return 400;
        length = value;
      }
    }
    // Both at once is how requests are smuggled past a proxy.
    if (coding && (length || *coding != "chunked")) return 400;
    c.chunked = coding.has_value();
    c.left = length.value_or(0);
    return 0;
  }

  void after_head(std::uint64_t id, Connection& c) {
    const bool expects_body = c.chunked || c.left > 0;
    if (!expects_body) return hand_over(id, c);
    c.phase = Connection::Phase::body;
    auto expect = c.request.header("Expect");
    if (expect && lowered(*expect) == "100-continue" && c.in.empty()) {
      static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
      [[maybe_unused]] ssize_t n = ::send(c.fd, go_on.data(), go_on.size(), MSG_NOSIGNAL);
    }
    read_body(id, c);
  }

  // Takes what has arrived of the body; hands the request over once it is whole.
  void read_body(std::uint64_t id, Connection& c) {
    std::string_view in(c.in);
    auto consume = [&](std::size_t n) { in.remove_prefix(n); };
    bool drained = true;
    while (c.phase == Connection::Phase::body) {
      if (!c.chunked) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(c.left, in.size()));
        drained = take_body(c, in.substr(0, n));
        consume(n);
        c.left -= n;
        if (c.left == 0 || !drained) hand_over(id, c);
        break;
      }
      if (c.chunk == Connection::Chunk::data) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(c.left, in.size()));
        drained = take_body(c, in.substr(0, n));
        consume(n);
        c.left -= n;
        if (!drained) {
          hand_over(id, c);
          break;
        }
        if (c.left > 0) break;
        c.chunk = Connection::Chunk::data_end;
        continue;
      }
      auto end = in.find("\r\n");
      if (end == std::string_view::npos) {
        if (in.size() > kChunkLineLimit) hand_over(id, c, "the request's chunked body is malformed");
        break;
      }
      std::string_view line = in.substr(0, end);
      consume(end + 2);
      if (c.chunk == Connection::Chunk::data_end) {
        if (!line.empty()) {
          hand_over(id, c, "the request's chunked body is malformed");
          break;
        }
        c.chunk = Connection::Chunk::size_line;
      } else if (c.chunk == Connection::Chunk::size_line) {
        auto size = parse_hex(trim_ows(line.substr(0, line.find(';'))));
        if (!size) {
          hand_over(id, c, "the request's chunked body is malformed");
          break;
        }
        c.left = *size;
        c.chunk = *size == 0 ? Connection::Chunk::trailers : Connection::Chunk::data;
      } else if (line.empty()) {
        hand_over(id, c);  // the end of the trailers
      }
    }
    if (c.phase == Connection::Phase::body) c.in.erase(0, c.in.size() - in.size());
  }

  void on_readable(std::uint64_t id, Connection& c) {
    char buffer[16384];
    for (;;) {
      ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return on_end_of_input(id, c);
      if (c.phase == Connection::Phase::closing) continue;
      const std::size_t searched = c.in.size() < 3 ? 0 : c.in.size() - 3;
      c.in.append(buffer, static_cast<std::size_t>(n));
      if (c.phase == Connection::Phase::head) {
        auto end = c.in.find("\r\n\r\n", searched);
        if (end == std::string::npos) {
          if (c.in.size() > kHeadLimit) return answer_directly(c, 431);
          if (!could_start_a_request(c.in)) return answer_directly(c, 400);
          continue;
        }
        if (end > kHeadLimit) return answer_directly(c, 431);
        std::string head = c.in.substr(0, end);
        c.in.erase(0, end + 4);
        if (int status = read_head(c, head); status != 0) return answer_directly(c, status);
        if (int status = read_framing(c); status != 0) return answer_directly(c, status);
        after_head(id, c);
      } else if (c.phase == Connection::Phase::body) {
        read_body(id, c);
      }
      if (c.phase != Connection::Phase::head && c.phase != Connection::Phase::body) return;
    }
  }

  void on_end_of_input(std::uint64_t id, Connection& c) {
    if (c.phase == Connection::Phase::body) return hand_over(id, c, "the request body could not be read whole");
    close_fd(c.fd);
  }

  void on_writable(Connection& c) {
    while (c.written < c.out.size()) {
      ssize_t n = ::send(c.fd, c.out.data() + c.written, c.out.size() - c.written, MSG_NOSIGNAL);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return close_fd(c.fd);
      c.written += static_cast<std::size_t>(n);
    }
    if (c.more) return;
    // The client reads the whole answer before the connection goes: closing
    // with its bytes unread would reset it.
    ::shutdown(c.fd, SHUT_WR);
    c.phase = Connection::Phase::closing;
    c.deadline = Clock::now() + std::min(deadline, kLingerLimit);
  }

  void on_deadline(std::uint64_t id, Connection& c) {
    switch (c.phase) {
      case Connection::Phase::head:
        // Nothing of a request yet: no answer is owed.
        if (c.in.empty()) return close_fd(c.fd);
        return answer_directly(c, 408);
      case Connection::Phase::body:
        return hand_over(id, c, "the request did not arrive whole in time");
      default:
        return close_fd(c.fd);
    }
  }

  void accept_connections() {
    while (connections.size() < kMaxConnections) {
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      Connection c;
      c.fd = fd;
      c.deadline = Clock::now() + deadline;
      connections.emplace(next_id++, std::move(c));
    }
  }

  void take_answers() {
    std::vector<Answer> ready;
    {
      std::lock_guard lock(mutex);
      ready.swap(answers);
    }
    for (auto& answer : ready) {
      auto it = connections.find(answer.id);
      if (it == connections.end() || it->second.fd < 0) continue;
      Connection& c = it->second;
      if (c.phase == Connection::Phase::writing && c.more) {
        c.out.erase(0, c.written);
        c.written = 0;
        c.out += answer.bytes;
        c.deadline = Clock::now() + write_limit;
      } else {
        start_writing(c, std::move(answer.bytes));
      }
      c.more = answer.more;
      if (c.written == c.out.size() && !c.more) on_writable(c);
    }
  }

  bool waits_for_deadline(const Connection& c) const { return c.phase != Connection::Phase::queued; }

  void read_connections() {
    std::vector<pollfd> polled;
    std::vector<std::uint64_t> ids;
    bool stopped = false;
    for (;;) {
      bool done = false;
      {
        std::lock_guard lock(mutex);
        if (stopping && !stopped) {
          stopped = true;
          close_fd(listener);
          // A stop waits at most a moment for the answers already going out.
          write_limit = kLingerLimit;
          const auto last = Clock::now() + kLingerLimit;
          for (auto& [id, c] : connections) c.deadline = std::min(c.deadline, last);
        }
        done = handler_done;
      }
      take_answers();
      if (stopped) {
        // Only answers already on their way are finished.
        for (auto& [id, c] : connections) {
          bool keep = c.phase == Connection::Phase::writing || (!done && c.phase == Connection::Phase::queued);
          if (!keep) close_fd(c.fd);
        }
      }
      std::erase_if(connections, [](const auto& entry) { return entry.second.fd < 0; });
      if (stopped && done && connections.empty()) return;

      polled.clear();
      ids.clear();
      polled.push_back({wake, POLLIN, 0});
      if (listener >= 0 && connections.size() < kMaxConnections) polled.push_back({listener, POLLIN, 0});
      const std::size_t fixed = polled.size();
      auto now = Clock::now();
      std::optional<Clock::time_point> soonest;
      for (auto& [id, c] : connections) {
        if (waits_for_deadline(c)) soonest = soonest ? std::min(*soonest, c.deadline) : c.deadline;
        const bool drained = c.phase == Connection::Phase::writing && c.more && c.written == c.out.size();
        if (drained) continue;
        short events = c.phase == Connection::Phase::writing ? POLLOUT
                       : c.phase == Connection::Phase::queued ? 0
                                                              : POLLIN;
        if (events == 0) continue;
        polled.push_back({c.fd, events, 0});
        ids.push_back(id);
      }
      int timeout = -1;
      if (soonest) {
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(*soonest - now).count();
        timeout = static_cast<int>(std::clamp<long long>(wait, 0, 60000));
      }
      int ready = ::poll(polled.data(), polled.size(), timeout);
      if (ready < 0 && errno != EINTR) return;

      if (polled[0].revents & POLLIN) {
        std::uint64_t count = 0;
        [[maybe_unused]] ssize_t n = ::read(wake, &count, sizeof count);
      }
      if (fixed > 1 && (polled[1].revents & POLLIN)) accept_connections();
      for (std::size_t i = fixed; i < polled.size(); ++i) {
        if (polled[i].revents == 0) continue;
        auto it = connections.find(ids[i - fixed]);
        if (it == connections.end()) continue;
        Connection& c = it->second;
        if (c.phase == Connection::Phase::writing) {
          on_writable(c);
        } else {
          on_readable(it->first, c);
        }
      }
      now = Clock::now();
      for (auto& [id, c] : connections) {
        if (c.fd >= 0 && waits_for_deadline(c) && c.deadline <= now) on_deadline(id, c);
      }
    }
  }

  void serve() {
    {
      std::lock_guard lock(mutex);
      if (serving) return;
      serving = true;
      if (stopping) {
        close_fd(listener);
        return;
      }
    }
    std::thread reader([this] { read_connections(); });
    handle_requests();
    {
      std::lock_guard lock(mutex);
      handler_done = true;
    }
    wake_reader();
    reader.join();
    close_fd(listener);
  }
};

std::string_view LoopbackRequest::path() const {
  std::string_view view(target);
  return view.substr(0, view.find('?'));
}

Result<std::unique_ptr<LoopbackServer>> LoopbackServer::bind(const LoopbackServerOptions& options,
                                                              LoopbackHandler handler) {
  const std::string where = options.host + ":" + std::to_string(options.port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int code = ::getaddrinfo(options.host.c_str(), std::to_string(options.port).c_str(), &hints, &found); code != 0) {
    return fail(where + ": " + ::gai_strerror(code));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, ::freeaddrinfo);

  int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(where + ": " + std::strerror(errno));
  // SO_REUSEADDR only: SO_REUSEPORT would let a second server share a port
  // that is already taken.
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  if (::bind(fd, found->ai_addr, found->ai_addrlen) != 0 || ::listen(fd, 128) != 0) {
    int cause = errno;
    ::close(fd);
    return fail(where + ": " + std::strerror(cause));
  }
  sockaddr_storage bound{};
  socklen_t length = sizeof(bound);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
  std::uint16_t port = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                                   : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);

  auto impl = std::make_unique<Impl>();
  impl->listener = fd;
  impl->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (impl->wake < 0) return fail(where + ": " + std::strerror(errno));
  impl->handler = std::move(handler);
  impl->body_limit = options.body_limit;
  impl->deadline = options.request_deadline;
  impl->port = port;
  return std::unique_ptr<LoopbackServer>(new LoopbackServer(std::move(impl)));
}

LoopbackServer::LoopbackServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LoopbackServer::~LoopbackServer() { stop(); }

std::uint16_t LoopbackServer::port() const { return impl_->port; }

void LoopbackServer::serve() { impl_->serve(); }

void LoopbackServer::start() {
  if (impl_->thread.joinable()) return;
  impl_->thread = std::thread([this] { serve(); });
}

void LoopbackServer::stop() {
  bool serving = false;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    serving = impl_->serving;
  }
  impl_->work.notify_all();
  impl_->wake_reader();
  if (impl_->thread.joinable()) {
    if (impl_->thread.get_id() == std::this_thread::get_id()) {
      impl_->thread.detach();
    } else {
      impl_->thread.join();
    }
  } else if (!serving) {
    // Never served: the port is given back at once.
    close_fd(impl_->listener);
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
