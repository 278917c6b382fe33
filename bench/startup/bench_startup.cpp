// Start-up and command round trip of the real window under a private X
// server: time from process start to the page's first paint, and the round
// trip of a trivial command from the page through the web view and back.
//   bench-startup [benchmark flags]   (reruns itself inside window-session)
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "shell_demo/shell_driver.hpp"

namespace {

using didazur::testing::ShellDriver;

double epoch_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::unique_ptr<ShellDriver> start(const char* program) {
  ShellDriver::Options options;
  options.program = program;
  options.quiet = true;
  return std::make_unique<ShellDriver>(options);
}

// Milliseconds from the process's start to the page's first contentful paint.
void first_paint(benchmark::State& state, const char* program) {
  for (auto _ : state) {
    double spawned = epoch_ms();
    auto shell = start(program);
    if (!shell->wait_loaded()) {
      state.SkipWithError("the page did not load");
      return;
    }
    auto painted = shell->eval(R"(
      for (;;) {
        const paint = performance.getEntriesByName('first-contentful-paint')[0];
        if (paint) return performance.timeOrigin + paint.startTime;
        await new Promise((r) => setTimeout(r, 5));
      })");
    if (!painted.ok) {
      state.SkipWithError(painted.error.c_str());
      return;
    }
    state.SetIterationTime((painted.value.get<double>() - spawned) / 1000.0);
  }
}

// One sample: the mean of 50 sequential round trips, as the page's clock is
// coarse (1 ms) for a single one.
void round_trip(benchmark::State& state, const char* program, const char* call) {
  auto shell = start(program);
  if (!shell->wait_loaded()) {
    state.SkipWithError("the page did not load");
    return;
  }
  std::string script = std::string("for (let i = 0; i < 10; i++) await ") + call + ";" +
                       "const t0 = performance.now();" + "for (let i = 0; i < 50; i++) await " + call + ";" +
                       "return (performance.now() - t0) / 50;";
  for (auto _ : state) {
    auto mean = shell->eval(script);
    if (!mean.ok) {
      state.SkipWithError(mean.error.c_str());
      return;
    }
    state.SetIterationTime(mean.value.get<double>() / 1000.0);
  }
}

}  // namespace

BENCHMARK_CAPTURE(first_paint, program, DIDAZUR_PROGRAM)
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(10)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(first_paint, shell_demo, DIDAZUR_SHELL_DEMO)
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(10)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(round_trip, shell_echo, DIDAZUR_SHELL_DEMO, "__BRELNA__.invoke('echo', {})")
    ->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(1)->Repetitions(20)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(round_trip, program_app_info, DIDAZUR_PROGRAM, "__BRELNA__.invoke('app_info', {})")
    ->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(1)->Repetitions(20)->ReportAggregatesOnly(true);

int main(int argc, char** argv) {
  // The window needs an X server and a session bus of its own.
  if (std::getenv("DIDAZUR_WINDOW_SESSION") == nullptr) {
    setenv("DIDAZUR_WINDOW_SESSION", "1", 1);
    std::vector<char*> args{const_cast<char*>(DIDAZUR_WINDOW_SESSION_SCRIPT), argv[0]};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execv(DIDAZUR_WINDOW_SESSION_SCRIPT, args.data());
    perror("cannot start window-session");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
