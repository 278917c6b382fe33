// bench-relay [COUNT]: latency of sequential chat completions (1 KiB and
// 1 MiB request and answer bodies) sent to the model provider double
// directly, through the local relay (bearer form) and through Debian's nginx
// proxying to the same double with a new upstream connection per request.
// The three paths are taken in turn, request by request. Prints p50 and
// p99 of each and what each proxy adds. Goal: the relay adds
// at most 2x what nginx adds at p50 for 1 KiB, at most 4x for 1 MiB (the
// relay parses and re-renders the JSON; nginx only streams it).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/desktop_state.hpp"
#include "pairing/relay_server.hpp"
#include "platform/http_client.hpp"
#include "support/fakes/fake_model_provider.hpp"
#include "support/net/free_port.hpp"

// POSIX leaves this declaration to the program; Nginx hands it to posix_spawnp so the child
// inherits this environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Used twice: as the relay's tunnel secret and in the bearer header of the relay path. The two
// must agree.
constexpr const char* kSecret = "bench-secret";

// Drops what the relay emits and reports success, as there is no page to show it.
class NoEvents : public didazur::platform::EventSink {
 public:
  bool emit(std::string_view, std::string_view) override { return true; }
};

// Answers nullopt whatever the name, so the shell's variables reach neither the HTTP client nor
// the relay settings through it.
std::optional<std::string> no_env(std::string_view) { return std::nullopt; }

// A chat-completion body of about `size` bytes, request or answer.
std::string request_body(std::size_t size) {
  // size counts the message content alone, so the body is slightly longer. The filler letter needs
  // no JSON escaping, so its length stays exact.
  return R"({"model":"bench","messages":[{"role":"user","content":")" + std::string(size, 'q') + R"("}]})";
}
std::string answer_body(std::size_t size) {
  return R"({"id":"chatcmpl-bench","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":")" +
         std::string(size, 'a') + R"("},"finish_reason":"stop"}]})";
}

using didazur::testing::free_port;

bool accepts(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

// nginx in the foreground, one process, everything under a folder of its own.
class Nginx {
 public:
  Nginx(const fs::path& dir, std::uint16_t upstream_port) : port_(free_port()) {
    fs::create_directories(dir);
    const std::string d = dir.string();
    // With the daemon off, the spawned pid is nginx itself, which the destructor relies on. The 8m
    // limit is needed because the default of 1m would refuse a 1 MiB message plus its JSON
    // wrapper. The 2m body buffer and 32 x 64k = 2 MiB of proxy buffers keep both bodies in
    // memory, so temporary files on disk do not enter the latencies. The temp paths move into the
    // folder so that an ordinary user can run it.
    std::ofstream(dir / "nginx.conf") << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
                                         "error_log " << d << "/error.log;\npid " << d << "/nginx.pid;\n"
                                         "events { worker_connections 64; }\n"
                                         "http {\n  access_log off;\n  client_max_body_size 8m;\n"
                                         "  client_body_buffer_size 2m;\n  client_body_temp_path " << d << "/body;\n"
                                         "  proxy_temp_path " << d << "/proxy;\n  fastcgi_temp_path " << d << "/fcgi;\n"
                                         "  uwsgi_temp_path " << d << "/uwsgi;\n  scgi_temp_path " << d << "/scgi;\n"
                                         "  proxy_buffer_size 64k;\n  proxy_buffers 32 64k;\n"
                                         "  server {\n    listen 127.0.0.1:" << port_ << ";\n"
                                         "    location / { proxy_pass http://127.0.0.1:" << upstream_port << "; }\n"
                                         "  }\n}\n";
    std::vector<std::string> argv = {"nginx", "-p", d, "-e", d + "/error.log", "-c", (dir / "nginx.conf").string()};
    std::vector<char*> args;
    // The pointers refer into the strings of argv, which must stay unchanged until the spawn; the
    // list ends with a null pointer, as exec requires.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    // /usr/sbin is often missing from an ordinary user's PATH, so the full path is tried first.
    const char* program = fs::exists("/usr/sbin/nginx") ? "/usr/sbin/nginx" : "nginx";
    // posix_spawnp returns an error number instead of setting errno. A pid of -1 makes the wait
    // below, running and the destructor skip the process.
    if (posix_spawnp(&pid_, program, nullptr, nullptr, args.data(), environ) != 0) pid_ = -1;
    // Waits up to about 5 s (500 x 10 ms) for the port to open; running then gives the verdict.
    for (int i = 0; pid_ > 0 && i < 500 && !accepts(port_); ++i) std::this_thread::sleep_for(10ms);
  }
  // Waits after the signal, so the process is reaped and gone when the destructor returns.
  ~Nginx() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  bool running() const { return pid_ > 0 && accepts(port_); }
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_;
  pid_t pid_ = -1;
};

struct Stats {
  double p50_ms = 0;
  double p99_ms = 0;
};

// One route to the provider double; latencies are in milliseconds and are refilled by measure.
struct Path {
  std::string url;
  didazur::platform::HttpHeaders headers;
  std::vector<double> latencies;
};

// One request along each path in turn, so that a change in the machine's
// load falls on all of them alike.
bool measure(std::vector<Path>& paths, const std::string& body, didazur::testing::FakeModelProvider& provider,
             int count) {
  auto client = didazur::platform::HttpClient::create({.timeout = 60s, .env = no_env});
  for (auto& path : paths) path.latencies.clear();
  // A twentieth more rounds than asked: a count of 1000 runs 1050 rounds, drops the first 50 and
  // keeps 1000 latencies per path.
  for (int i = 0; i < count + count / 20; ++i) {
    for (auto& path : paths) {
      didazur::platform::HttpRequest request;
      request.method = "POST";
      request.url = path.url;
      request.headers = path.headers;
      request.headers.push_back({"Content-Type", "application/json"});
      request.body = body;
      // Started once the request is built, so copying a 1 MiB body into it is not timed.
      const auto start = Clock::now();
      auto answer = client.value().send(request);
      const auto took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      // One bad answer ends the measurement, since a quick error would otherwise count as a good
      // latency.
      if (!answer || answer.value().status != 200) {
        std::fprintf(stderr, "request to %s failed: %s\n", path.url.c_str(),
                     answer ? std::to_string(answer.value().status).c_str() : answer.error().c_str());
        return false;
      }
      // Comes after took is fixed, so its cost stays out of the latencies.
      provider.clear_requests();
      if (i >= count / 20) path.latencies.push_back(took);  // the first few warm up
    }
  }
  return true;
}

// Takes a copy, as it sorts. Needs at least one value, because size() - 1 would wrap on an empty
// list; main's minimum count sees to that.
Stats stats_of(std::vector<double> latencies) {
  std::sort(latencies.begin(), latencies.end());
  // The index is q times the size, rounded down and capped at the last element: of 1000 values p50
  // is index 500 and p99 index 990; of 20 values p99 is index 19, the slowest.
  auto at = [&](double q) { return latencies[std::min(latencies.size() - 1, static_cast<std::size_t>(q * latencies.size()))]; };
  return {at(0.50), at(0.99)};
}

}  // namespace

int main(int argc, char** argv) {
  // At least 20, so that count / 20 gives one warm-up round or more. Text that is not a number
  // reads as 0 and becomes 20.
  const int count = argc > 1 ? std::max(20, std::atoi(argv[1])) : 1000;
  char pattern[] = "/tmp/bench-relay-XXXXXX";
  const fs::path dir = ::mkdtemp(pattern);

  didazur::testing::FakeModelProvider provider;
  auto state = didazur::app::share_desktop_state(didazur::app::DesktopState{});
  // Secret and provider address are in place before the relay starts, and the address sends it to
  // the same double as the other two paths.
  state->with([&](didazur::app::DesktopState& s) {
    s.pairing.tunnel_secret = kSecret;
    s.pairing.provider_base_url = provider.base_url();
  });
  didazur::pairing::RelaySettings settings;
  // Port 0 lets the system choose; the real port is read from the relay once it has started.
  settings.port = 0;
  settings.env = no_env;
  // HOME points into the temporary folder and other names have no value, so lookups through this
  // function do not find the user's own configuration.
  settings.config_env = [home = dir.string()](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "HOME") return home;
    return std::nullopt;
  };
  didazur::pairing::RelayServer relay(settings);
  NoEvents events;
  if (auto started = start_relay_server(state, events, relay); !started) {
    std::fprintf(stderr, "relay: %s\n", started.error().c_str());
    return 1;
  }
  Nginx nginx(dir / "nginx", provider.port());
  if (!nginx.running()) {
    std::fprintf(stderr, "nginx did not start (see %s)\n", (dir / "nginx/error.log").c_str());
    return 1;
  }

  const std::string path = "/v1/chat/completions";
  const std::string direct = provider.base_url() + path;
  const std::string through_relay = "http://127.0.0.1:" + std::to_string(*relay.port()) + path;
  const std::string through_nginx = "http://127.0.0.1:" + std::to_string(nginx.port()) + path;
  const didazur::platform::HttpHeaders bearer = {{"Authorization", std::string("Bearer ") + kSecret}};

  bool goals_met = true;
  std::printf("%d sequential chat completions per row, the three paths taken in turn; latency in ms\n", count);
  std::printf("%-8s %-7s %9s %9s %12s\n", "body", "path", "p50", "p99", "adds at p50");
  for (const auto& [label, size, goal] : {std::tuple{"1 KiB", std::size_t{1024}, 2.0},
                                          std::tuple{"1 MiB", std::size_t{1024 * 1024}, 4.0}}) {
    provider.on("POST", path, didazur::testing::FakeResponse(200, answer_body(size)));
    // The order matters: the results below are read by index as direct, relay, nginx.
    std::vector<Path> paths = {{direct, {}, {}}, {through_relay, bearer, {}}, {through_nginx, {}, {}}};
    if (!measure(paths, request_body(size), provider, count)) return 1;
    const Stats base = stats_of(paths[0].latencies);
    const Stats via_relay = stats_of(paths[1].latencies);
    const Stats via_nginx = stats_of(paths[2].latencies);
    // Subtracting the direct median leaves what the proxy itself costs. With direct 0.200, relay
    // 0.440 and nginx 0.350 ms, the relay adds 0.240 and nginx 0.150, which is 1.60x and within
    // the 1 KiB goal.
    const double relay_adds = via_relay.p50_ms - base.p50_ms;
    const double nginx_adds = via_nginx.p50_ms - base.p50_ms;
    std::printf("%-8s %-7s %9.3f %9.3f\n", label, "direct", base.p50_ms, base.p99_ms);
    std::printf("%-8s %-7s %9.3f %9.3f %12.3f\n", label, "relay", via_relay.p50_ms, via_relay.p99_ms, relay_adds);
    std::printf("%-8s %-7s %9.3f %9.3f %12.3f\n", label, "nginx", via_nginx.p50_ms, via_nginx.p99_ms, nginx_adds);
    // The floor of 0.001 ms covers a run where noise puts nginx level with or below the direct
    // time; without it the ratio would divide by zero or turn negative.
    const bool met = relay_adds <= goal * std::max(nginx_adds, 0.001);
    goals_met = goals_met && met;
    std::printf("%-8s relay adds %.2fx what nginx adds (goal at most %.0fx): %s\n", label,
                relay_adds / std::max(nginx_adds, 0.001), goal, met ? "met" : "missed");
  }
  // Stopped before the folder that serves as its HOME is deleted.
  relay.stop();
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  // A missed goal shows only in the text: the status is still 0, and 1 means that setup or a
  // request failed.
  std::printf("%s\n", goals_met ? "all goals met" : "goal missed");
  return 0;
}
