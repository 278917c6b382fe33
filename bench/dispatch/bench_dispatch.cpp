// One round trip of a trivial command through the dispatcher: the invocation
// in, the reply text out, run in place and as a task. Beside it, the cost of
// one compact write of the same reply record, which every reply pays.
// The command's own work (building the record) is measured alone as well.
// Each reports the median and p99 of single round trips in microseconds.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <vector>

#include "app/app_info.hpp"
#include "records/bridge_persisted_state.hpp"
#include "app/dispatcher.hpp"
#include "app/state_registry.hpp"
#include "recording_app/recording_app.hpp"

namespace {

using namespace didazur;
using Clock = std::chrono::steady_clock;

void report(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["median_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

struct Fixture {
  Fixture() {
    app::DeviceIdentity device{"BENCH-PC", "bench", app::derive_device_id("BENCH-PC", "bench")};
    records::BridgePersistedState bridge = records::initial_bridge_state(0);
    desktop = app::share_desktop_state(app::initial_desktop_state(device, bridge, std::nullopt));
    states.add<app::SharedDesktopState>("SharedDesktopState", desktop);
    app::CommandTable table;
    table.sync("app_info_sync", app::app_info, app::app, app::state<app::SharedDesktopState>("state"));
    table.task("app_info", app::app_info, app::app, app::state<app::SharedDesktopState>("state"));
    dispatcher = std::make_unique<app::Dispatcher>(std::move(table), handle, states, runtime);
  }

  testing::RecordingApp handle;
  app::SharedDesktopState desktop;
  app::StateRegistry states;
  std::unique_ptr<app::Dispatcher> dispatcher;
  platform::TaskRuntime runtime{{.worker_threads = 2}};
};

void round_trip(benchmark::State& state, const char* command) {
  Fixture f;
  std::vector<double> micros;
  std::atomic<bool> answered{false};
  std::string reply_text;
  for (auto _ : state) {
    const auto start = Clock::now();
    answered.store(false, std::memory_order_relaxed);
    f.dispatcher->handle_invoke(platform::Invocation{
        command, std::string("{}"), [&](platform::Reply reply) {
          reply_text = std::move(reply.text);
          answered.store(true, std::memory_order_release);
          answered.notify_one();
        }});
    answered.wait(false, std::memory_order_acquire);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    benchmark::DoNotOptimize(reply_text);
  }
  report(state, micros);
}

void BM_DispatchSync(benchmark::State& state) { round_trip(state, "app_info_sync"); }
void BM_DispatchTask(benchmark::State& state) { round_trip(state, "app_info"); }

void BM_WriteAppInfoReply(benchmark::State& state) {
  Fixture f;
  const records::AppInfo info = app::app_info(f.handle, f.desktop);
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = Clock::now();
    std::string text = records::write_compact(info);
    benchmark::DoNotOptimize(text);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  report(state, micros);
}

// The command's own work without the dispatcher: build the record, write it.
void BM_CallAppInfoAndWrite(benchmark::State& state) {
  Fixture f;
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = Clock::now();
    std::string text = records::write_compact(app::app_info(f.handle, f.desktop));
    benchmark::DoNotOptimize(text);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  report(state, micros);
}

BENCHMARK(BM_WriteAppInfoReply);
BENCHMARK(BM_CallAppInfoAndWrite);
BENCHMARK(BM_DispatchSync);
BENCHMARK(BM_DispatchTask);

}  // namespace

BENCHMARK_MAIN();
