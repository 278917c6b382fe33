// Start-up, memory and command round trip of the real window under a private
// X server, the bare shell beside the program, each with WebKit's own web
// view settings and with the chosen ones:
//  - first paint: process start to the page's first contentful paint, the
//    median of --runs launches (default 20), the four kinds interleaved so
//    the machine's load falls on all alike;
//  - resident memory of the UI process and of every process it started
//    (WebKit's web and network processes) 5 s after first paint, and 30 s
//    after the window was hidden to the tray;
//  - with --each, also the program with one chosen setting at a time, to
//    weigh what each buys;
//  - the round trip of a trivial command from the page and back (Google
//    Benchmark, after the table).
//   bench-startup [--runs=N] [--each] [benchmark flags]   (reruns itself inside window-session)
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "shell_demo/shell_driver.hpp"
#include "shell_demo/tray_menu.hpp"

namespace {

using didazur::testing::ShellDriver;
using namespace std::chrono_literals;

double epoch_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

struct Kind {
  std::string label;
  const char* program;
  std::optional<std::string> web_view;  // the test programs' --web-view list; none: the chosen settings
};

// The first four rows are the comparison; the table's ratios refer to them.
std::vector<Kind> kinds(bool each) {
  std::vector<Kind> all{
      {"bare shell, WebKit's settings", DIDAZUR_SHELL_DEMO, ""},
      {"program, WebKit's settings", DIDAZUR_PROGRAM, ""},
      {"bare shell, chosen settings", DIDAZUR_SHELL_DEMO, std::nullopt},
      {"program, chosen settings", DIDAZUR_PROGRAM, std::nullopt},
  };
  if (each) {
    for (const char* one : {"hardware", "caches", "memory", "features"}) {
      all.push_back({std::string("program, only ") + one, DIDAZUR_PROGRAM, one});
    }
  }
  return all;
}

std::unique_ptr<ShellDriver> start(const Kind& kind) {
  ShellDriver::Options options;
  options.program = kind.program;
  if (kind.web_view) options.args.push_back("--web-view=" + *kind.web_view);
  options.quiet = true;
  return std::make_unique<ShellDriver>(options);
}

// The page's first contentful paint, as a time since the epoch in ms.
std::optional<double> painted_at(ShellDriver& shell) {
  if (!shell.wait_loaded()) return std::nullopt;
  auto painted = shell.eval(R"(
    for (;;) {
      const paint = performance.getEntriesByName('first-contentful-paint')[0];
      if (paint) return performance.timeOrigin + paint.startTime;
      await new Promise((r) => setTimeout(r, 5));
    })");
  if (!painted.ok || !painted.value.is_number()) return std::nullopt;
  return painted.value.get<double>();
}

// ---- resident memory ----

// Resident sets summed count a library's pages once in each process that
// maps them; the distinct resident pages of all of them together are what
// the processes hold (pages shared with processes outside are counted too).
struct Memory {
  double ui_mb = 0;
  double webkit_mb = 0;
  double distinct_mb = 0;
  int webkit_processes = 0;
  double total() const { return ui_mb + webkit_mb; }
};

// A "Name:   1234 kB" line of a /proc file, in MB.
double proc_mb(pid_t pid, const char* file, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  const size_t length = std::strlen(name);
  while (std::getline(in, line)) {
    if (line.compare(0, length, name) == 0) return std::strtod(line.c_str() + length, nullptr) / 1024.0;
  }
  return 0;
}

double rss_mb(pid_t pid) { return proc_mb(pid, "status", "VmRSS:"); }

// Adds the page frames of the process's resident pages (root may read them).
void add_resident_frames(pid_t pid, std::unordered_set<std::uint64_t>& frames) {
  const std::string dir = "/proc/" + std::to_string(pid);
  std::ifstream smaps(dir + "/smaps");
  int pagemap = open((dir + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC);
  if (pagemap < 0) return;
  const std::uint64_t page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  std::uint64_t start = 0, end = 0;
  std::vector<std::uint64_t> entries;
  for (std::string line; std::getline(smaps, line);) {
    if (std::sscanf(line.c_str(), "%" SCNx64 "-%" SCNx64 " ", &start, &end) == 2) {
      continue;
    }
    if (line.rfind("Rss:", 0) != 0 || std::strtoull(line.c_str() + 4, nullptr, 10) == 0) continue;
    for (std::uint64_t at = start; at < end;) {
      std::uint64_t count = std::min<std::uint64_t>((end - at) / page, 65536);
      entries.resize(count);
      ssize_t got = pread(pagemap, entries.data(), count * 8, static_cast<off_t>(at / page * 8));
      if (got <= 0) break;
      for (ssize_t i = 0; i < got / 8; ++i) {
        const std::uint64_t entry = entries[static_cast<size_t>(i)];
        const std::uint64_t frame = entry & ((1ULL << 55) - 1);
        if ((entry >> 63) & 1 && frame != 0) frames.insert(frame);
      }
      at += static_cast<std::uint64_t>(got / 8) * page;
    }
  }
  close(pagemap);
}

pid_t parent_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');  // the name may hold spaces and parentheses
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 1));
  std::string state;
  pid_t parent = 0;
  rest >> state >> parent;
  return parent;
}

// The UI process, and every process below it (WebKit's helpers).
Memory memory_of(pid_t ui) {
  std::map<pid_t, pid_t> parents;
  if (DIR* proc = opendir("/proc")) {
    while (dirent* entry = readdir(proc)) {
      pid_t pid = std::atoi(entry->d_name);
      if (pid > 0) parents[pid] = parent_of(pid);
    }
    closedir(proc);
  }
  Memory memory;
  std::unordered_set<std::uint64_t> frames;
  memory.ui_mb = rss_mb(ui);
  add_resident_frames(ui, frames);
  for (const auto& [pid, parent] : parents) {
    for (pid_t up = parent; up > 1; up = parents.count(up) ? parents[up] : 0) {
      if (up == ui) {
        memory.webkit_mb += rss_mb(pid);
        add_resident_frames(pid, frames);
        ++memory.webkit_processes;
        break;
      }
    }
  }
  memory.distinct_mb = static_cast<double>(frames.size() * static_cast<size_t>(sysconf(_SC_PAGESIZE))) / (1024.0 * 1024.0);
  return memory;
}

// ---- the table ----

struct Row {
  std::vector<double> paints_ms;
  Memory shown;
  Memory hidden;
  std::string error;

  double median() const {
    if (paints_ms.empty()) return 0;
    std::vector<double> sorted = paints_ms;
    std::sort(sorted.begin(), sorted.end());
    size_t n = sorted.size();
    return n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
  }
};

void measure_paints(const std::vector<Kind>& kinds, std::vector<Row>& rows, int runs) {
  for (int run = 0; run < runs; ++run) {
    for (size_t k = 0; k < kinds.size(); ++k) {
      double spawned = epoch_ms();
      auto shell = start(kinds[k]);
      if (auto painted = painted_at(*shell)) {
        rows[k].paints_ms.push_back(*painted - spawned);
      } else {
        rows[k].error = "the page did not paint";
      }
    }
  }
}

// All run side by side: memory is each one's own, and the waits are shared.
void measure_memory(const std::vector<Kind>& kinds, std::vector<Row>& rows) {
  const size_t count = kinds.size();
  std::vector<std::unique_ptr<ShellDriver>> shells(count);
  std::vector<double> painted(count);
  for (size_t k = 0; k < count; ++k) {
    shells[k] = start(kinds[k]);
    auto at = painted_at(*shells[k]);
    if (!at) {
      rows[k].error = "the page did not paint";
      shells[k].reset();
      continue;
    }
    painted[k] = *at;
  }
  for (size_t k = 0; k < count; ++k) {
    if (!shells[k]) continue;
    double wait = painted[k] + 5000 - epoch_ms();
    if (wait > 0) std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(wait));
    rows[k].shown = memory_of(shells[k]->pid());
  }
  for (size_t k = 0; k < count; ++k) {
    if (!shells[k]) continue;
    didazur::testing::TrayMenu tray(shells[k]->request({{"op", "bus"}}).value.get<std::string>());
    if (!tray.click("Hide to Tray") || !shells[k]->wait_visible(false)) {
      rows[k].error = "the window did not hide to the tray";
      shells[k].reset();
    }
  }
  std::this_thread::sleep_for(30s);
  for (size_t k = 0; k < count; ++k) {
    if (shells[k]) rows[k].hidden = memory_of(shells[k]->pid());
  }
}

// The machine's load: the numbers are only comparable within one run.
std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five;
  in >> one >> five;
  return one + " (1 min), " + five + " (5 min) on " + std::to_string(std::thread::hardware_concurrency()) + " cores";
}

void print_table(const std::vector<Kind>& kinds, const std::vector<Row>& rows, int runs) {
  std::printf("\nStart-up and memory; load average %s\n", load_average().c_str());
  std::printf("first paint: median of %d launches; memory in MB: resident sets (UI, WebKit, their sum) and the\n"
              "distinct resident pages of all of them together (a shared library's pages counted once)\n\n", runs);
  std::printf("%-30s %11s | %-33s | %-33s\n", "", "", "5 s after first paint", "30 s hidden to the tray");
  std::printf("%-30s %11s |%6s %7s %7s %10s |%6s %7s %7s %10s\n", "", "first paint", "UI", "WebKit", "sum",
              "together", "UI", "WebKit", "sum", "together");
  for (size_t k = 0; k < kinds.size(); ++k) {
    const Row& r = rows[k];
    std::printf("%-30s %8.0f ms |%6.0f %7.0f %7.0f %10.0f |%6.0f %7.0f %7.0f %10.0f%s%s\n", kinds[k].label.c_str(),
                r.median(), r.shown.ui_mb, r.shown.webkit_mb, r.shown.total(), r.shown.distinct_mb, r.hidden.ui_mb,
                r.hidden.webkit_mb, r.hidden.total(), r.hidden.distinct_mb, r.error.empty() ? "" : "  ",
                r.error.c_str());
  }
  std::printf("(WebKit: the %d processes below the UI process of the chosen program)\n",
              rows[3].shown.webkit_processes);

  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  std::printf("\nThe program against the bare shell with the same settings:\n");
  for (size_t k = 0; k < 4; k += 2) {
    const Row& shell = rows[k];
    const Row& program = rows[k + 1];
    std::printf("  %-18s first paint %.2fx, memory %.2fx shown, %.2fx hidden\n",
                k == 0 ? "WebKit's settings:" : "chosen settings:", ratio(program.median(), shell.median()),
                ratio(program.shown.total(), shell.shown.total()), ratio(program.hidden.total(), shell.hidden.total()));
  }
  const Row& before = rows[1];
  const Row& chosen = rows[3];
  std::printf("The chosen settings against WebKit's, the program: first paint %.2fx, memory %.2fx shown, %.2fx hidden\n",
              ratio(chosen.median(), before.median()), ratio(chosen.shown.total(), before.shown.total()),
              ratio(chosen.hidden.total(), before.hidden.total()));

  auto mark = [](bool met) { return met ? "met" : "missed"; };
  auto memory_goal = [&](const char* when, const Memory& m, double goal) {
    std::printf("  memory %s: sum %.0f MB = %.2fx the goal of %.0f MB (%s); together %.0f MB = %.2fx (%s)\n",
                when, m.total(), m.total() / goal, goal, mark(m.total() <= goal), m.distinct_mb,
                m.distinct_mb / goal, mark(m.distinct_mb <= goal));
  };
  double vs_shell = ratio(chosen.median(), rows[2].median());
  std::printf("\nGoals, the program with the chosen settings:\n");
  std::printf("  first paint %.0f ms = %.2fx the goal of 450 ms (%s)\n", chosen.median(), chosen.median() / 450,
              mark(chosen.median() <= 450));
  std::printf("  first paint %.2fx the bare shell = %.2fx the goal of 1.05x (%s)\n", vs_shell, vs_shell / 1.05,
              mark(vs_shell <= 1.05));
  memory_goal("5 s after first paint", chosen.shown, 350);
  memory_goal("30 s hidden", chosen.hidden, 300);
  std::printf("\n");
  std::fflush(stdout);
}

// ---- the page's command round trip ----

// One sample: the mean of 50 sequential round trips, as the page's clock is
// coarse (1 ms) for a single one.
void round_trip(benchmark::State& state, const char* program, const char* call) {
  auto shell = start(Kind{"", program, std::nullopt});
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
  int runs = 20;
  bool each = false;
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--runs=", 7) == 0) {
      runs = std::atoi(argv[i] + 7);
    } else if (std::strcmp(argv[i], "--each") == 0) {
      each = true;
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (runs > 0) {
    const std::vector<Kind> all = kinds(each);
    std::vector<Row> rows(all.size());
    measure_paints(all, rows, runs);
    measure_memory(all, rows);
    print_table(all, rows, runs);
  }
  int rest_count = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_count, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
