// bench-floods: the three loopback servers (relay, preview proxy, sign-in
// callback) under hostile clients on raw sockets, each flood for a few
// seconds: bodies piling up while the one handler is held, answers a client
// never reads, fast senders and endless trailer lines. Prints, per flood,
// how far resident memory rose above its size when the flood began, and the
// slowest "/health" round trip while it ran (where the handler is free).
// Goals: at most 64 MiB above idle, "/health" within 2 s.

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "account/auth_callback_server.hpp"
#include "app/desktop_state.hpp"
#include "pairing/relay_server.hpp"
#include "platform/http_client.hpp"
#include "platform/raw_socket.hpp"
#include "support/fakes/fake_credential_store.hpp"
#include "support/fakes/fake_model_provider.hpp"
#include "workspace/dev_server.hpp"
#include "workspace/preview_proxy.hpp"
#include "workspace/workspace_runtime.hpp"

namespace {

namespace fs = std::filesystem;
using namespace didazur;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Written into the relay's state and repeated as the bearer of the held request and of the
// credentialed floods, so both sides agree on it.
constexpr const char* kSecret = "bench-secret";
// The slow upstream answers are delayed by this plus 1 s, which keeps the handler held past the
// end of the flood. The holding clients give up after 30 s, so a longer flood time has to leave
// that delay below 30 s.
constexpr auto kFloodTime = 4s;

// Answers each lookup with nothing, so variables set on the machine running the bench do not reach
// the clients or the relay settings.
std::optional<std::string> no_env(std::string_view) { return std::nullopt; }

// Reads this process's own figure, so whatever the bench itself holds in memory counts along with
// the servers it runs.
double resident_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The figure follows the six characters of "VmRSS:" and is in KiB; strtod skips the blanks
    // before it and stops at the unit. "VmRSS:  131072 kB" gives 128.
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024;
  }
  return 0;
}

// Takes the events the servers emit and reports success, so no window is needed to run them.
class NoEvents : public platform::EventSink {
 public:
  bool emit(std::string_view, std::string_view) override { return true; }
};

// Connections that each send a head and then what `more` gives, as fast as
// the server takes it, and read nothing. A connection the server ends is
// opened again, so the flood lasts until it is stopped.
class Flood {
 public:
  // All connections are opened here, before the thread starts; from then on that thread alone
  // touches the clients until the destructor has joined it. `more` is called on that thread with
  // the count of bytes already sent after the head.
  Flood(std::uint16_t port, int count, std::string head, std::function<std::string_view(std::size_t sent)> more)
      : port_(port), head_(std::move(head)), more_(std::move(more)) {
    for (int i = 0; i < count; ++i) clients_.push_back(open());
    thread_ = std::thread([this] { run(); });
  }
  // Joins before closing, as the thread could otherwise send on a descriptor that is already
  // closed or reopen one after the loop below has passed it.
  ~Flood() {
    stop_ = true;
    thread_.join();
    for (auto& c : clients_) ::close(c.fd);
  }

 private:
  struct Client {
    int fd = -1;
    std::size_t head_sent = 0;
    std::size_t sent = 0;  // of what follows the head
  };

  // Starts with both counters at zero, so a reopened connection sends its head again from the
  // first byte. The socket is non-blocking so that one full connection cannot hold up the others
  // served by the same thread.
  Client open() {
    Client c;
    c.fd = testing::connect_loopback(port_);
    ::fcntl(c.fd, F_SETFL, O_NONBLOCK);
    return c;
  }

  // Goes round the connections, offering each one piece per pass. A connection whose buffers are
  // full is simply tried again on the next pass.
  void run() {
    while (!stop_) {
      bool moved = false;
      for (auto& c : clients_) {
        // Kept from before the send, because the bytes sent must be added to the counter of the
        // part they came from, even when this send completes the head.
        const bool in_head = c.head_sent < head_.size();
        std::string_view next = in_head ? std::string_view(head_).substr(c.head_sent) : more_(c.sent);
        // An empty piece means this client has nothing left to say; its connection stays open and
        // idle, which is how the unread page flood works.
        if (next.empty()) continue;
        // Without MSG_NOSIGNAL, sending to a connection the server has closed would raise SIGPIPE
        // and end the whole bench instead of returning an error.
        ssize_t n = ::send(c.fd, next.data(), next.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          moved = true;
          (in_head ? c.head_sent : c.sent) += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
          ::close(c.fd);
          // Replaces the client in place, so the number of connections stays the same while the
          // server keeps ending them.
          c = open();
        }
      }
      // Pauses when no connection took a byte, so that a stalled flood does not spin on a core and
      // slow the servers being timed.
      if (!moved) std::this_thread::sleep_for(1ms);
    }
  }

  std::uint16_t port_;
  std::string head_;
  std::function<std::string_view(std::size_t)> more_;
  std::vector<Client> clients_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A body of `size` bytes, then nothing more.
std::function<std::string_view(std::size_t)> body_of(std::size_t size) {
  // One shared block serves each connection and each size, so the flood's own bodies add 1 MiB to
  // this process rather than their full length. All its bytes are alike, so a piece may start at
  // the front whatever has been sent.
  static const std::string block(1024 * 1024, 'x');
  return [size](std::size_t sent) {
    // The last piece is cut to what is missing: for a 4194304 byte body with 4000000 sent, 194304
    // bytes are offered, then an empty view.
    return sent >= size ? std::string_view() : std::string_view(block).substr(0, std::min(block.size(), size - sent));
  };
}

// Chunks without end.
std::function<std::string_view(std::size_t)> endless_chunks() {
  // The size line is hexadecimal: 10000 is 65536, the same number as the 0x10000 bytes that follow
  // it.
  static const std::string chunk = "10000\r\n" + std::string(0x10000, 'f') + "\r\n";
  return [](std::size_t) { return std::string_view(chunk); };
}

// After one chunk, trailer lines without end.
std::function<std::string_view(std::size_t)> endless_trailers() {
  // A chunk of one byte, then the zero chunk that ends the body. What comes after it is read as
  // trailer lines until a blank line, and none is ever sent.
  static const std::string first = "1\r\na\r\n0\r\n";
  static std::string lines;
  if (lines.empty()) {
    // 256 lines are joined so that one send carries many of them; each is 11 + 50 + 2 = 63 bytes,
    // about 16 KB together.
    for (int i = 0; i < 256; ++i) lines += "X-Trailer: " + std::string(50, 't') + "\r\n";
  }
  return [](std::size_t sent) { return sent == 0 ? std::string_view(first) : std::string_view(lines); };
}

// Samples resident memory and, when given a URL, "/health" round trips
// while a flood runs.
class Watch {
 public:
  // Takes the idle size at construction, so a Watch has to be made before the flood it measures.
  // The threads start in the body, when the members they use are initialised.
  explicit Watch(std::optional<std::string> health_url)
      : start_mib_(resident_mib()), peak_mib_(start_mib_), probing_(health_url.has_value()) {
    sampler_ = std::thread([this] {
      while (!stop_) {
        const double now = resident_mib();
        // The sampler is the one writer of the peak, so the separate compare and store lose
        // nothing. Sampling each 20 ms can miss a shorter spike.
        if (now > peak_mib_) peak_mib_ = now;
        std::this_thread::sleep_for(20ms);
      }
    });
    if (health_url) {
      prober_ = std::thread([this, url = *health_url] {
        // The timeout lies well above the 2 s goal, so a slow answer is measured at its real
        // length instead of being cut off near the limit.
        auto client = platform::HttpClient::create({.timeout = 10s, .env = no_env}).value();
        while (!stop_) {
          const auto started = Clock::now();
          auto answer = client.send({"GET", url, {}, {}});
          const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
          // A refused, timed out or non-200 answer is counted as a failure and its time is still
          // considered below.
          if (!answer || answer.value().status != 200) failures_++;
          if (ms > slowest_ms_) slowest_ms_ = ms;
          std::this_thread::sleep_for(100ms);
        }
      });
    }
  }
  // Ends both threads and fixes the figures. A probe in flight is waited for and counts, since the
  // flag is read between probes. A second call finds nothing to join, so report and the destructor
  // can both call it.
  void finish() {
    stop_ = true;
    if (sampler_.joinable()) sampler_.join();
    if (prober_.joinable()) prober_.join();
  }
  ~Watch() { finish(); }

  double grown_mib() const { return peak_mib_ - start_mib_; }
  double start_mib() const { return start_mib_; }
  // Empty when no URL was given, which is different from a slowest time of 0.
  std::optional<double> slowest_ms() const { return probing_ ? std::optional<double>(slowest_ms_) : std::nullopt; }
  int failures() const { return failures_; }

 private:
  double start_mib_;
  std::atomic<double> peak_mib_;
  std::atomic<double> slowest_ms_{0};
  std::atomic<int> failures_{0};
  bool probing_;
  std::atomic<bool> stop_{false};
  std::thread sampler_;
  std::thread prober_;
};

// Waits until the server has answered everything queued before: a request
// of its own is answered only after them.
void wait_until_quiet(std::uint16_t port) {
  // The long timeout leaves the server time to work through the requests a flood left behind. The
  // answer itself is not looked at; its arrival is the signal.
  auto client = platform::HttpClient::create({.timeout = 120s, .env = no_env}).value();
  (void)client.send({"GET", "http://127.0.0.1:" + std::to_string(port) + "/health", {}, {}});
}

// Set to false by the first flood that misses a goal and not set back; main turns it into the exit
// code.
bool all_met = true;

// Called while the flood still runs, so its first step stops the measuring before the flood's end
// can change the figures.
void report(const char* server, const char* flood, Watch& watch) {
  watch.finish();
  const bool memory_met = watch.grown_mib() <= 64;
  std::string health = "-";
  bool health_met = true;
  if (auto slowest = watch.slowest_ms()) {
    char text[64];
    std::snprintf(text, sizeof text, "%.0f ms%s", *slowest, watch.failures() > 0 ? " (failed)" : "");
    health = text;
    // One failed probe misses the goal, however quick the others were. Without probes health
    // counts as met and the column shows a dash.
    health_met = *slowest <= 2000 && watch.failures() == 0;
  }
  all_met = all_met && memory_met && health_met;
  std::printf("%-14s %-46s %9.1f %10.1f %14s  %s\n", server, flood, watch.start_mib(), watch.grown_mib(), health.c_str(),
              memory_met && health_met ? "met" : "missed");
  // Shows each row as its flood ends, also when the output goes to a pipe and would be buffered.
  std::fflush(stdout);
}

std::optional<std::string> health(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/health"; }

// Holds the one handler for a while with a request that takes long upstream.
std::thread hold_handler(const std::string& url, platform::HttpHeaders headers, std::optional<std::string> body) {
  // Captures copies, so the thread does not depend on the caller's strings. The caller has to join
  // it.
  return std::thread([=] {
    auto client = platform::HttpClient::create({.timeout = 30s, .env = no_env}).value();
    (void)client.send({body ? "POST" : "GET", url, headers, body});
  });
}

// Runs the relay on a port of the system's choosing in front of a fake provider. First the handler
// is held while large bodies arrive, once without and once with the credential; then the handler
// is free, health is probed and two endless floods run together.
void relay_floods(const fs::path& home) {
  testing::FakeModelProvider provider;
  auto state = app::share_desktop_state(app::DesktopState{});
  state->with([&](app::DesktopState& s) {
    s.pairing.tunnel_secret = kSecret;
    s.pairing.provider_base_url = provider.base_url();
  });
  pairing::RelaySettings settings;
  settings.port = 0;
  settings.env = no_env;
  settings.config_env = [home = home.string()](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "HOME") return home;
    return std::nullopt;
  };
  pairing::RelayServer relay(settings);
  NoEvents events;
  if (!start_relay_server(state, events, relay)) return;
  // Port 0 was asked for, so the real number can be read only once the server has started.
  const std::uint16_t port = *relay.port();
  const std::string chat = "http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions";
  const std::string bearer = std::string("Authorization: Bearer ") + kSecret + "\r\n";
  // Has no closing blank line yet, so that the bearer line can still be added before it.
  const std::string head = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4194304\r\n";

  for (bool with_credential : {false, true}) {
    // The upstream answer takes 5 s. The flood starts about 0.2 s after the held request and lasts
    // 4 s, so the handler is still waiting when the report is made.
    provider.on("POST", "/v1/chat/completions", testing::FakeResponse(200, "{}", {}, kFloodTime + 1s));
    auto held = hold_handler(chat, {{"Authorization", std::string("Bearer ") + kSecret}}, std::string("{}"));
    // Gives the held request time to reach the handler before the flood's connections do.
    std::this_thread::sleep_for(200ms);
    Watch watch(std::nullopt);
    {
      // The 200 bodies offer 800 MiB in all, far above the 64 MiB goal, so piling them up in
      // memory would show.
      Flood flood(port, 200, head + (with_credential ? bearer : "") + "\r\n", body_of(4194304));
      std::this_thread::sleep_for(kFloodTime);
      report("relay", with_credential ? "held handler, 200 x 4 MiB bodies with bearer"
                                      : "held handler, 200 x 4 MiB bodies, no credential",
             watch);
    }
    held.join();
    // Lets leftovers of this round finish, so they do not count in the idle size of the next.
    wait_until_quiet(port);
    provider.clear_requests();
  }
  {
    // Declared before the floods, so the idle size is taken without them and they are stopped
    // before it goes away.
    Watch watch(health(port));
    // The head is cut before Content-Length, as this body is sent in chunks and its length is not
    // declared.
    Flood fast(port, 16, head.substr(0, head.find("Content-Length")) + bearer + "Transfer-Encoding: chunked\r\n\r\n",
               endless_chunks());
    Flood trailers(port, 16, head.substr(0, head.find("Content-Length")) + bearer + "Transfer-Encoding: chunked\r\n\r\n",
                   endless_trailers());
    std::this_thread::sleep_for(kFloodTime);
    report("relay", "16 fast senders, 16 endless trailers", watch);
  }
  relay.stop();
}

class Upstream : public testing::FakeService {
 public:
  Upstream() { start(); }
  ~Upstream() override { stop(); }
};

// Runs the preview proxy in front of a fake upstream, first with uploads while the handler is
// held, then with a large page that no client reads.
void proxy_floods(const fs::path& work) {
  Upstream upstream;
  const fs::path page = work / "page.html";
  {
    std::ofstream out(page, std::ios::binary);
    const std::string block(1024 * 1024, 'p');
    out << "<html><body>";
    // Written to a file block by block, so the 100 MiB page need not stand in this process's
    // memory.
    for (int i = 0; i < 100; ++i) out << block;
  }
  testing::FakeResponse big(200, "", {{"Content-Type", "text/html"}});
  big.body_file = page;
  upstream.on("GET", "/page", big);
  upstream.on("GET", "/health", testing::FakeResponse(200, R"({"status":"ok"})"));

  auto runtime = workspace::new_shared_workspace_runtime();
  workspace::RuntimeSettings settings;
  settings.proxy_port = 0;
  auto listener = workspace::bind_preview_proxy(settings);
  if (!listener.ok()) return;
  const std::uint16_t port = listener.value().port();
  workspace::run_preview_proxy(runtime, settings, std::move(listener).value());
  // Set after the proxy is running, through the state it shares; the floods below start after it.
  runtime->state.with([&](workspace::WorkspaceRuntime& state) { state.upstream_url = upstream.base_url(); });
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";

  {
    upstream.on("GET", "/slow", testing::FakeResponse(200, "late", {{"Content-Type", "text/plain"}}, kFloodTime + 1s));
    auto held = std::thread([&] {
      auto client = platform::HttpClient::create({.timeout = 30s, .env = no_env}).value();
      (void)client.send({"GET", "http://127.0.0.1:" + std::to_string(port) + "/slow", {}, {}});
    });
    std::this_thread::sleep_for(200ms);
    Watch watch(std::nullopt);
    {
      // 48 bodies of 33554432 bytes offer 1.5 GiB while /slow keeps the handler waiting for 5 s.
      Flood flood(port, 48, "POST /upload HTTP/1.1\r\n" + host + "Content-Length: 33554432\r\n\r\n", body_of(33554432));
      std::this_thread::sleep_for(kFloodTime);
      report("preview proxy", "held handler, 48 x 32 MiB bodies", watch);
    }
    held.join();
    wait_until_quiet(port);
    upstream.clear_requests();
  }
  {
    Watch watch(health(port));
    // Sends the request and then nothing, and reads nothing, so the answer backs up in the proxy:
    // 12 pages would come to 1200 MiB if they were held whole.
    Flood flood(port, 12, "GET /page HTTP/1.1\r\n" + host + "\r\n", [](std::size_t) { return std::string_view(); });
    std::this_thread::sleep_for(kFloodTime);
    report("preview proxy", "12 x 100 MiB page, never read", watch);
  }
  workspace::shutdown_workspace_runtime(runtime);
}

// Both floods send chunked bodies to the capture path while health is probed. They stop at the end
// of the inner block, before the watch and the server go.
void callback_floods() {
  testing::FakeCredentialStore store;
  auto state = app::share_desktop_state(app::DesktopState{});
  NoEvents events;
  account::AccountSettings settings;
  settings.credentials = &store;
  settings.callback_port = 0;
  auto server = account::start_auth_callback_server(events, state, settings);
  if (!server->port()) return;
  const std::uint16_t port = *server->port();
  const std::string head = "POST /auth/capture HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                           "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  Watch watch(health(port));
  {
    Flood fast(port, 16, head, endless_chunks());
    Flood trailers(port, 16, head, endless_trailers());
    std::this_thread::sleep_for(kFloodTime);
    report("callback", "16 fast senders, 16 endless trailers", watch);
  }
}

}  // namespace

int main() {
  // mkdtemp writes the chosen name into this buffer, so it has to be an array and not a pointer to
  // a literal.
  char pattern[] = "/tmp/bench-floods-XXXXXX";
  const fs::path work = ::mkdtemp(pattern);
  std::printf("%-14s %-46s %9s %10s %14s\n", "server", "flood", "idle MiB", "grew MiB", "/health worst");
  relay_floods(work);
  proxy_floods(work);
  callback_floods();
  std::error_code ignored;
  fs::remove_all(work, ignored);
  std::printf("%s\n", all_met ? "all goals met" : "goal missed");
  return all_met ? 0 : 1;
}
