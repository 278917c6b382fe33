// One normal request to a loopback server, alone and while 20 connections
// sit idle or trickle bytes at it (the goal: answered within 2 s, with the
// sign-in callback server's 5 s request deadline). Reports the median and
// the slowest round trip in milliseconds.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "platform/loopback_server.hpp"
#include "platform/raw_socket.hpp"

namespace {

using namespace didazur;
using Clock = std::chrono::steady_clock;

void round_trips(benchmark::State& state) {
  auto bound = platform::LoopbackServer::bind({.request_deadline = std::chrono::seconds(5)},
                                              [](const platform::LoopbackRequest&) {
                                                return platform::LoopbackResponse{200, {}, R"({"status":"ok"})"};
                                              });
  auto server = std::move(bound.value());
  server->start();
  std::optional<testing::SlowClients> crowd;
  if (state.range(0) > 0) crowd.emplace(server->port(), static_cast<int>(state.range(0)));

  std::vector<double> millis;
  for (auto _ : state) {
    const auto started = Clock::now();
    std::string answer =
        testing::raw_exchange(server->port(), "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
    benchmark::DoNotOptimize(answer);
  }
  std::sort(millis.begin(), millis.end());
  state.counters["median_ms"] = millis[millis.size() / 2];
  state.counters["max_ms"] = millis.back();
}

}  // namespace

BENCHMARK(round_trips)->Arg(0)->Arg(20)->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
