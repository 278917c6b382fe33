#include "platform/loopback_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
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
// How long a streamed answer may go without a new piece, and a client may
// then take to close its side.
constexpr std::chrono::milliseconds kWriteLimit{30000};
constexpr std::chrono::milliseconds kLingerLimit{1000};
// What one connection's read takes at a wake-up before the others get theirs.
constexpr std::size_t kReadPerWake = 256 * 1024;
// Bytes of a streamed answer that wait for a client that is behind.
constexpr std::size_t kStreamBuffer = 256 * 1024;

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

// The head of a response. The server owns the framing: one request per
// connection, so every answer ends it. Without a length the body is chunked.
std::string response_head(const LoopbackResponse& response, std::optional<std::uint64_t> length, bool has_content) {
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
  if (has_body_status(status)) {
    if (!has_type && has_content) out += "Content-Type: text/plain\r\n";
    out += length ? "Content-Length: " + std::to_string(*length) + "\r\n" : "Transfer-Encoding: chunked\r\n";
  }
  out += "Connection: close\r\n\r\n";
  return out;
}

int sent_status(int status) { return status >= 100 && status <= 999 ? status : 500; }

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
  // waiting: the head is in and the body waits for room under the held bound.
  enum class Phase { head, waiting, body, queued, writing, closing };
  enum class Chunk { size_line, data, data_end, trailers };

  int fd = -1;
  Phase phase = Phase::head;
  Clock::time_point accepted;
  Clock::time_point deadline;
  std::string in;
  LoopbackRequest request;
  bool head_only = false;
  // The head's bytes, against whose limit trailer lines count too.
  std::size_t head_size = 0;
  std::size_t trailer_size = 0;

  // Body framing: a length, or chunks.
  bool chunked = false;
  Chunk chunk = Chunk::size_line;
  std::uint64_t left = 0;
  std::uint64_t seen = 0;
  // What the body may take of the held bound, and what it has been given.
  std::size_t wanted = 0;
  std::size_t charged = 0;

  // The answer's bytes not yet sent, all counted as held; written is the
  // part of the first already sent.
  std::deque<std::string> out;
  std::size_t written = 0;
  std::size_t owed = 0;
  bool more = false;  // more bytes of a streamed answer are coming
};

}  // namespace

struct LoopbackServer::Impl {
  LoopbackHandler handler;
  std::function<std::optional<LoopbackResponse>(const LoopbackRequest&)> head_check;
  std::size_t body_limit = 0;
  std::size_t held_limit = 0;
  std::chrono::milliseconds deadline{5000};
  std::chrono::milliseconds head_deadline{5000};
  std::uint16_t port = 0;
  int listener = -1;
  int wake = -1;
  std::thread thread;

  std::mutex mutex;
  std::condition_variable work;
  // Streamed answers wait here for room.
  std::condition_variable room;
  bool stopping = false;
  bool serving = false;
  bool handler_done = false;
  // Bytes of request bodies and answers the server holds, under the bound.
  std::size_t held = 0;
  struct Pending {
    std::uint64_t id = 0;
    LoopbackRequest request;
    std::size_t charged = 0;
  };
  std::deque<Pending> requests;
  struct Answer {
    std::uint64_t id = 0;
    std::string head;
    std::string body;
    bool more = false;  // a streamed body goes on in later answers
  };
  std::vector<Answer> answers;
  // Per streamed answer: its bytes not yet sent, and whether its client is gone.
  struct StreamSlot {
    std::size_t unsent = 0;
    bool gone = false;
  };
  std::map<std::uint64_t, StreamSlot> streams;

  // Owned by the handler thread.
  struct Producer {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Producer> producers;

  // Owned by the reading thread.
  std::map<std::uint64_t, Connection> connections;
  // Bodies waiting for room, first come first served.
  std::deque<std::uint64_t> waiting;
  // How long a client may take nothing of an answer with bytes to go, and a
  // streamed answer may make nothing; both shortened once the server stops.
  std::chrono::milliseconds stall_limit{5000};
  std::chrono::milliseconds silent_limit = kWriteLimit;
  std::uint64_t next_id = 1;

  ~Impl() {
    close_fd(listener);
    close_fd(wake);
  }

  void wake_reader() {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake, &one, sizeof one);
  }

  // Lets go of bytes the connection id held.
  void release(std::uint64_t id, std::size_t bytes) {
    if (bytes == 0) return;
    {
      std::lock_guard lock(mutex);
      held -= std::min(bytes, held);
      if (auto slot = streams.find(id); slot != streams.end()) slot->second.unsent -= std::min(bytes, slot->second.unsent);
    }
    room.notify_all();
  }

  void push_answer(Answer answer) {
    {
      std::lock_guard lock(mutex);
      held += answer.head.size() + answer.body.size();
      answers.push_back(std::move(answer));
    }
    wake_reader();
  }

  // ---- the handler thread: one request at a time, in arrival order ----

  void handle_requests() {
    for (;;) {
      Pending next;
      {
        std::unique_lock lock(mutex);
        work.wait(lock, [&] { return stopping || !requests.empty(); });
        if (stopping) return;
        next = std::move(requests.front());
        requests.pop_front();
      }
      const bool head_only = next.request.method == "HEAD";
      LoopbackResponse response;
      try {
        response = handler(next.request);
      } catch (...) {
        response = LoopbackResponse{500, {{"Content-Type", "text/plain; charset=utf-8"}}, "Internal Server Error"};
      }
      if (response.stream) {
        start_stream(next.id, response, head_only);
      } else {
        const bool with_body = has_body_status(sent_status(response.status));
        Answer answer{next.id, response_head(response, response.body.size(), !response.body.empty()), {}};
        if (with_body && !head_only) answer.body = std::move(response.body);
        push_answer(std::move(answer));
      }
      // Let go of the request only now: the answer need not wait for it.
      next.request = {};
      release(next.id, next.charged);
    }
  }

  // The head with the announced length, then each piece as it is made on a
  // thread of its own; a body that falls short ends with the connection, so
  // it reads as cut off.
  void start_stream(std::uint64_t id, LoopbackResponse& response, bool head_only) {
    auto stream = std::move(*response.stream);
    response.stream.reset();
    std::string head = response_head(response, stream.length, false);
    const bool with_body = !head_only && has_body_status(sent_status(response.status));
    if (!with_body) return push_answer({id, std::move(head), {}, false});
    {
      std::lock_guard lock(mutex);
      streams[id].unsent = head.size();
    }
    push_answer({id, std::move(head), {}, true});
    std::erase_if(producers, [](Producer& p) {
      if (!p.done->load()) return false;
      p.thread.join();
      return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto run = [this, id, done, stream = std::move(stream)]() mutable {
      produce_stream(id, stream);
      done->store(true);
    };
    try {
      producers.push_back({std::thread(std::move(run)), done});
    } catch (const std::system_error&) {
      run();
    }
  }

  void produce_stream(std::uint64_t id, LoopbackResponse::Stream& stream) {
    const bool chunked = !stream.length;
    std::uint64_t sent = 0;
    bool whole = false;
    try {
      whole = stream.produce([&](std::string_view piece) {
        if (!chunked) piece = piece.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), *stream.length - sent)));
        if (piece.empty()) return offer(id, {});
        std::string bytes;
        if (chunked) {
          char size[24];
          std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
          bytes.reserve(piece.size() + 32);
          bytes.append(size).append(piece).append("\r\n");
        } else {
          bytes.assign(piece);
        }
        if (!offer(id, std::move(bytes))) return false;
        sent += piece.size();
        return true;
      });
    } catch (...) {
      whole = false;
    }
    if (stream.length) whole = whole && sent == *stream.length;
    Answer last{id, {}, chunked && whole ? std::string("0\r\n\r\n") : std::string(), false};
    {
      std::lock_guard lock(mutex);
      streams.erase(id);
      held += last.body.size();
      answers.push_back(std::move(last));
    }
    wake_reader();
  }

  // Queues a piece of a streamed answer once its client has room for it: it
  // has taken what went before, or the piece fits its buffer and the bound.
  // False once the client is gone or the server stops.
  bool offer(std::uint64_t id, std::string bytes) {
    std::unique_lock lock(mutex);
    auto slot = streams.find(id);
    // An empty piece only asks whether the client is still there.
    if (bytes.empty()) return !stopping && !slot->second.gone;
    room.wait(lock, [&] {
      if (stopping || slot->second.gone) return true;
      const std::size_t unsent = slot->second.unsent;
      return unsent == 0 || (unsent + bytes.size() <= kStreamBuffer && held + bytes.size() <= held_limit);
    });
    if (stopping || slot->second.gone) return false;
    slot->second.unsent += bytes.size();
    held += bytes.size();
    answers.push_back({id, std::move(bytes), {}, true});
    lock.unlock();
    wake_reader();
    return true;
  }

  // ---- the reading thread: every connection, never blocking ----

  // Queues bytes for the client, counted as held until they are sent.
  void queue_out(Connection& c, std::string bytes) {
    if (bytes.empty()) return;
    c.owed += bytes.size();
    c.out.push_back(std::move(bytes));
  }

  void start_writing(Connection& c) {
    c.phase = Connection::Phase::writing;
    c.out.clear();
    c.written = 0;
    c.deadline = Clock::now() + stall_limit;
    c.in.clear();
  }

  void answer_with(Connection& c, const LoopbackResponse& response) {
    std::string head = response_head(response, response.body.size(), !response.body.empty());
    const bool with_body = !c.head_only && has_body_status(sent_status(response.status));
    {
      std::lock_guard lock(mutex);
      held += head.size() + (with_body ? response.body.size() : 0);
    }
    start_writing(c);
    queue_out(c, std::move(head));
    if (with_body) queue_out(c, response.body);
  }

  void answer_directly(Connection& c, int status) {
    c.head_only = c.request.method == "HEAD";
    answer_with(c, plain_answer(status));
  }

  void hand_over(std::uint64_t id, Connection& c, std::optional<std::string> body_error = std::nullopt) {
    c.request.body_truncated = c.seen > body_limit;
    if (body_error && !c.request.body_truncated) c.request.body_error = std::move(body_error);
    c.phase = Connection::Phase::queued;
    c.in.clear();
    // What the body did not use of its share goes back at once.
    const std::size_t keep = std::min(c.charged, c.request.body.size());
    release(id, c.charged - keep);
    c.charged = 0;
    {
      std::lock_guard lock(mutex);
      requests.push_back({id, std::move(c.request), keep});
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
    // The body's whole share is taken before any of it is read, so that
    // every body let in can arrive whole.
    const std::uint64_t share = c.chunked ? body_limit : std::min<std::uint64_t>(c.left, body_limit);
    c.wanted = static_cast<std::size_t>(std::min<std::uint64_t>(share, held_limit));
    c.phase = Connection::Phase::waiting;
    waiting.push_back(id);
    admit_waiting();
  }

  void admit_waiting() {
    while (!waiting.empty()) {
      auto it = connections.find(waiting.front());
      if (it == connections.end() || it->second.fd < 0 || it->second.phase != Connection::Phase::waiting) {
        waiting.pop_front();
        continue;
      }
      Connection& c = it->second;
      {
        std::lock_guard lock(mutex);
        if (held > 0 && held + c.wanted > held_limit) return;
        held += c.wanted;
      }
      c.charged = c.wanted;
      waiting.pop_front();
      begin_body(it->first, c);
    }
  }

  void begin_body(std::uint64_t id, Connection& c) {
    c.phase = Connection::Phase::body;
    if (!c.chunked) c.request.body.reserve(c.wanted);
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
      const bool trailers = c.chunk == Connection::Chunk::trailers;
      // Trailer lines are more of the head and share its limit.
      const std::size_t line_limit =
          trailers ? kHeadLimit - std::min(kHeadLimit, c.head_size + c.trailer_size) : kChunkLineLimit;
      auto end = in.find("\r\n");
      if (end == std::string_view::npos || (trailers && end + 2 > line_limit)) {
        if (in.size() > line_limit) {
          hand_over(id, c, trailers ? "the request's trailers are too long" : "the request's chunked body is malformed");
        }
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
      } else {
        c.trailer_size += end + 2;
        if (line.empty()) hand_over(id, c);  // the end of the trailers
      }
    }
    if (c.phase == Connection::Phase::body) c.in.erase(0, c.in.size() - in.size());
  }

  // Reads at most kReadPerWake, so that one fast sender cannot keep the
  // thread from the others and from the deadlines.
  void on_readable(std::uint64_t id, Connection& c) {
    char buffer[16384];
    for (std::size_t taken = 0; taken < kReadPerWake;) {
      if (c.phase == Connection::Phase::body && !c.chunked && c.in.empty() && c.request.body.size() < body_limit) {
        if (!read_into_body(id, c, kReadPerWake - taken, taken)) return;
        if (c.phase != Connection::Phase::body) return;
        continue;
      }
      ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return on_end_of_input(id, c);
      taken += static_cast<std::size_t>(n);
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
        c.head_size = end + 4;
        if (int status = read_head(c, head); status != 0) return answer_directly(c, status);
        if (int status = read_framing(c); status != 0) return answer_directly(c, status);
        c.deadline = c.accepted + deadline;
        if (head_check) {
          std::optional<LoopbackResponse> refusal;
          try {
            refusal = head_check(c.request);
          } catch (...) {
            refusal = plain_answer(500);
          }
          if (refusal) return answer_with(c, *refusal);
        }
        after_head(id, c);
      } else if (c.phase == Connection::Phase::body) {
        read_body(id, c);
      }
      if (c.phase != Connection::Phase::head && c.phase != Connection::Phase::body) return;
    }
  }

  // A body of known length straight into its place, without a copy; false
  // once nothing more can be read now.
  bool read_into_body(std::uint64_t id, Connection& c, std::size_t most, std::size_t& taken) {
    std::string& body = c.request.body;
    const std::size_t before = body.size();
    const auto room = static_cast<std::size_t>(std::min<std::uint64_t>({c.left, body_limit - before, most}));
    body.resize(before + room);
    ssize_t n = ::recv(c.fd, body.data() + before, room, 0);
    body.resize(before + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) {
      on_end_of_input(id, c);
      return false;
    }
    const auto got = static_cast<std::size_t>(n);
    taken += got;
    c.seen += got;
    c.left -= got;
    if (c.left == 0) hand_over(id, c);
    return true;
  }

  void on_end_of_input(std::uint64_t id, Connection& c) {
    if (c.phase == Connection::Phase::body || c.phase == Connection::Phase::waiting) {
      return hand_over(id, c, "the request body could not be read whole");
    }
    close_fd(c.fd);
  }

  void on_writable(std::uint64_t id, Connection& c) {
    std::size_t sent = 0;
    bool broken = false;
    while (!c.out.empty()) {
      iovec parts[2];
      std::size_t count = 0;
      for (auto it = c.out.begin(); it != c.out.end() && count < 2; ++it, ++count) {
        const std::size_t skip = count == 0 ? c.written : 0;
        parts[count] = {it->data() + skip, it->size() - skip};
      }
      msghdr message{};
      message.msg_iov = parts;
      message.msg_iovlen = count;
      ssize_t n = ::sendmsg(c.fd, &message, MSG_NOSIGNAL);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        broken = true;
        break;
      }
      sent += static_cast<std::size_t>(n);
      for (std::size_t left = static_cast<std::size_t>(n); left > 0;) {
        const std::size_t here = std::min(left, c.out.front().size() - c.written);
        c.written += here;
        left -= here;
        if (c.written == c.out.front().size()) {
          c.out.pop_front();
          c.written = 0;
        }
      }
    }
    c.owed -= std::min(sent, c.owed);
    release(id, sent);
    if (broken) return close_fd(c.fd);
    const auto now = Clock::now();
    if (!c.out.empty()) {
      if (sent > 0) c.deadline = now + stall_limit;
      return;
    }
    if (c.more) {
      c.deadline = now + silent_limit;
      return;
    }
    // The client reads the whole answer before the connection goes: closing
    // with its bytes unread would reset it.
    ::shutdown(c.fd, SHUT_WR);
    c.phase = Connection::Phase::closing;
    c.deadline = now + std::min(deadline, kLingerLimit);
  }

  void on_deadline(std::uint64_t id, Connection& c) {
    switch (c.phase) {
      case Connection::Phase::head:
        // Nothing of a request yet: no answer is owed.
        if (c.in.empty()) return close_fd(c.fd);
        return answer_directly(c, 408);
      case Connection::Phase::waiting:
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
      // Answers go out whole or in pieces as made: nothing gains by waiting to coalesce.
      int yes = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      Connection c;
      c.fd = fd;
      c.accepted = Clock::now();
      c.deadline = c.accepted + std::min(head_deadline, deadline);
      connections.emplace(next_id++, std::move(c));
    }
  }

  void take_answers() {
    std::vector<Answer> ready;
    {
      std::lock_guard lock(mutex);
      ready.swap(answers);
    }
    const auto now = Clock::now();
    for (auto& answer : ready) {
      auto it = connections.find(answer.id);
      if (it == connections.end() || it->second.fd < 0) {
        release(answer.id, answer.head.size() + answer.body.size());
        continue;
      }
      Connection& c = it->second;
      if (c.phase != Connection::Phase::writing || !c.more) start_writing(c);
      if (c.out.empty() && c.more) c.deadline = now + stall_limit;  // the client had taken everything so far
      queue_out(c, std::move(answer.head));
      queue_out(c, std::move(answer.body));
      c.more = answer.more;
      if (c.out.empty() && !c.more) on_writable(it->first, c);
    }
  }

  // What a closed connection held goes back; a streamed answer to it ends.
  void forget(std::uint64_t id, Connection& c) {
    release(id, c.owed + c.charged);
    c.owed = 0;
    c.charged = 0;
    {
      std::lock_guard lock(mutex);
      if (auto slot = streams.find(id); slot != streams.end()) slot->second.gone = true;
    }
    room.notify_all();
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
          stall_limit = kLingerLimit;
          silent_limit = kLingerLimit;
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
      for (auto it = connections.begin(); it != connections.end();) {
        if (it->second.fd >= 0) {
          ++it;
          continue;
        }
        forget(it->first, it->second);
        it = connections.erase(it);
      }
      if (!stopped) admit_waiting();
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
        short events = 0;
        switch (c.phase) {
          case Connection::Phase::head:
          case Connection::Phase::body:
          case Connection::Phase::closing:
            events = POLLIN;
            break;
          case Connection::Phase::writing:
            events = c.out.empty() ? 0 : POLLOUT;
            break;
          default:
            break;
        }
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
        if (it == connections.end() || it->second.fd < 0) continue;
        Connection& c = it->second;
        if (c.phase == Connection::Phase::writing) {
          on_writable(it->first, c);
        } else if (c.phase == Connection::Phase::head || c.phase == Connection::Phase::body ||
                   c.phase == Connection::Phase::closing) {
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
    room.notify_all();
    wake_reader();
    reader.join();
    for (auto& producer : producers) producer.thread.join();
    producers.clear();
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
  impl->head_deadline = options.head_deadline;
  impl->stall_limit = options.request_deadline;
  impl->held_limit = options.held_limit;
  impl->head_check = options.head_check;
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
  impl_->room.notify_all();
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
