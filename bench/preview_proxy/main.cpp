// bench-preview-proxy [REQUESTS]: the preview proxy against the dev server
// itself. Runs the Vite fixture on a free port, puts the proxy in front of
// it and sends the same REQUESTS (500 by default) for the fixture's page and
// modules to Vite directly and through the proxy, best of three rounds each
// after a warm-up. Goal: through the proxy at most 2x the direct time.

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_process.hpp"
#include "platform/http_client.hpp"
#include "support/net/free_port.hpp"
#include "workspace/dev_server.hpp"
#include "workspace/preview_proxy.hpp"
#include "workspace/workspace_runtime.hpp"

namespace {

namespace fs = std::filesystem;
using namespace didazur;
using Clock = std::chrono::steady_clock;

using didazur::testing::free_port;

// The environment lookup answers nullopt whatever the name, so the shell running the bench gives
// the client no settings through it. Redirects are not followed, so a 3xx comes back as itself and
// fails the 200 check in run_round.
platform::HttpClient client() {
  return platform::HttpClient::create(
             {.timeout = std::chrono::seconds(20), .follow_redirects = false,
              .env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; }})
      .value();
}

// Seconds for all targets against base; negative when a request failed.
double run_round(const platform::HttpClient& http, const std::string& base, const std::vector<std::string>& targets) {
  // Requests go one after another, so the total is the sum of the round trips. A steady-clock
  // difference is not negative, which leaves -1 free to mean failure.
  const auto start = Clock::now();
  for (const auto& target : targets) {
    auto response = http.send({"GET", base + target, {}, std::nullopt});
    if (!response.ok() || response.value().status != 200) return -1;
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const long requests = argc > 1 ? std::atol(argv[1]) : 500;
  // A writable array, because mkdtemp replaces the X's in place.
  char pattern[] = "/tmp/bench-preview-XXXXXX";
  const fs::path folder = ::mkdtemp(pattern);
  const fs::path project = folder / "web";
  fs::copy(VITE_FIXTURE, project, fs::copy_options::recursive);
  // Linked, not copied; remove_all at the end deletes the link itself and leaves the modules it
  // points to.
  fs::create_directory_symlink(UI_NODE_MODULES, project / "node_modules");

  const std::uint16_t port = free_port();
  platform::ChildOptions options;
  options.program = "/bin/sh";
  // The bare -- makes npm hand the host and port on to the dev script instead of reading them
  // itself.
  options.args = {"-c", "npm run dev -- --host 127.0.0.1 --port " + std::to_string(port)};
  options.cwd = project;
  options.env = {{"npm_config_offline", "true"}, {"BROWSER", "none"}};
  auto vite = platform::ChildProcess::spawn(options);
  if (!vite.ok()) {
    std::fprintf(stderr, "cannot start vite: %s\n", vite.error().message.c_str());
    return 1;
  }
  const std::string direct = "http://127.0.0.1:" + std::to_string(port);
  const auto http = client();
  bool up = false;
  // Up to 300 tries with 100 ms between them: about 30 s when connections are refused at once,
  // longer when requests hang, since one may take up to 20 s.
  for (int i = 0; i < 300 && !up; ++i) {
    auto answer = http.send({"GET", direct + "/", {}, std::nullopt});
    up = answer.ok() && answer.value().status == 200;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!up) {
    std::fprintf(stderr, "vite did not answer\n");
    return 1;
  }

  auto runtime = workspace::new_shared_workspace_runtime();
  workspace::RuntimeSettings settings;
  settings.proxy_port = 0;
  auto listener = workspace::bind_preview_proxy(settings);
  if (!listener.ok()) {
    std::fprintf(stderr, "cannot bind the proxy: %s\n", listener.error().c_str());
    return 1;
  }
  // The port was left to the system (0), so it is read back here, before the listener is moved
  // away.
  const std::string proxied = "http://127.0.0.1:" + std::to_string(listener.value().port());
  workspace::run_preview_proxy(runtime, settings, std::move(listener).value());
  runtime->state.with([&](workspace::WorkspaceRuntime& state) { state.upstream_url = direct; });

  std::vector<std::string> modules = {"/", "/src/main.js"};
  for (int i = 0; i < 10; ++i) modules.push_back("/src/scene" + std::to_string(i) + ".js");
  std::vector<std::string> targets;
  // Round robin over 12 targets: 500 requests are 41 full cycles and 8 more, so the first eight
  // targets are fetched 42 times and the other four 41 times.
  for (long i = 0; i < requests; ++i) targets.push_back(modules[static_cast<std::size_t>(i) % modules.size()]);

  // Untimed pass over both routes, so that first-request work such as Vite's module transforms
  // stays out of the rounds.
  run_round(http, direct, modules);
  run_round(http, proxied, modules);
  double best_direct = 1e9, best_proxied = 1e9;
  // Direct and proxied alternate within a round, and the minimum of three drops rounds slowed by
  // other work on the machine.
  for (int round = 0; round < 3; ++round) {
    const double d = run_round(http, direct, targets);
    const double p = run_round(http, proxied, targets);
    if (d < 0 || p < 0) {
      std::fprintf(stderr, "a request failed\n");
      return 1;
    }
    best_direct = std::min(best_direct, d);
    best_proxied = std::min(best_proxied, p);
  }
  // The exit status carries the goal: 0.50 s direct and 0.80 s proxied give 1.60x and status 0;
  // 1.05 s proxied gives 2.10x and status 1.
  const double ratio = best_proxied / best_direct;
  std::printf("%ld requests: direct %.3f s, through the proxy %.3f s, %.2fx (goal <= 2x)\n", requests, best_direct,
              best_proxied, ratio);
  workspace::shutdown_workspace_runtime(runtime);
  vite.value().kill();
  fs::remove_all(folder);
  return ratio <= 2.0 ? 0 : 1;
}
