// bench-long-waits: 30 project_hub_snapshot calls in flight against a
// stand-in hosted service that holds every list request for 3 s, then
// app_info and auth_status (20 of each, alternating) through the program's
// dispatcher while all 30 are still held. Goal: every one answers within
// 50 ms, with all cores and under `taskset -c 0-3` (the same program run
// again in a child). Beside them, a task pool that does not grow (its
// workers kept at one per core, as before): there the first app_info waits
// for hosted calls to end.

#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "program/startup.hpp"
#include "support/fakes/fake_credential_store.hpp"
#include "support/fakes/held_list_service.hpp"

namespace {

namespace fs = std::filesystem;
using namespace didazur;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t in_flight = 30;
// All the quick calls have to be answered within this time of the first held request, or some of
// the 30 will have been released.
constexpr auto stall = 3000ms;
constexpr double goal_ms = 50;

// Stands in for the desktop window: events are accepted and window calls do nothing, so the
// dispatcher can run without a display.
class NoWindow : public platform::AppHandle {
 public:
  bool emit(std::string_view, std::string_view) override { return true; }
  void show_window() override {}
  void hide_window() override {}
  void unminimize_window() override {}
  void focus_window() override {}
  std::string open_with_default_handler(std::string_view) override { return "no desktop"; }
  void exit(int) override {}
};

// One call on its way: when it was sent, and a future for the moment its reply came.
struct Sent {
  std::future<Clock::time_point> answered;
  Clock::time_point at;
};

// Returns without waiting for the reply, so many calls can be in flight at once.
Sent send(app::Dispatcher& dispatcher, std::string command, std::string payload) {
  // Shared with the reply callback, which may run after this function has returned and so must
  // keep the promise alive itself.
  auto answered = std::make_shared<std::promise<Clock::time_point>>();
  // The start is taken before the call is handed over, so the dispatcher's own work is part of the
  // measured time. The reply's time is taken inside the callback, so the wake-up of the waiting
  // thread is not.
  Sent sent{answered->get_future(), Clock::now()};
  dispatcher.invoke_handler()(platform::Invocation{std::move(command), std::move(payload),
                                                   [answered](platform::Reply) { answered->set_value(Clock::now()); }});
  return sent;
}

// Blocks until the reply is there. A future gives its value once, so this may be called a single
// time for each Sent.
double ms_until_answered(Sent& sent) {
  return std::chrono::duration<double, std::milli>(sent.answered.get() - sent.at).count();
}

// What one run yields. line_of and parse carry these fields between processes, so a new field has
// to be added to both, in the same order.
struct Figures {
  double app_info_median = 0, app_info_max = 0, auth_status_median = 0, auth_status_max = 0;
  std::size_t held = 0;      // list requests held when the last quick reply came
  std::size_t threads = 0;   // the task pool's threads then
  unsigned cores = 0;
};

// One run; growing: the program's runtime as it is, otherwise a task pool
// that keeps one worker per core and never grows.
Figures measure(bool growing) {
  std::string pattern = (fs::temp_directory_path() / "bench-long-waits-XXXXXX").string();
  const fs::path home = ::mkdtemp(pattern.data());
  testing::FakeCredentialStore credentials;
  credentials.put(std::string(account::auth_session_service), std::string(account::auth_session_account),
                  R"({"access_token":"bench","token_type":"bearer","received_at_epoch_sec":1})");
  Figures figures;
  cpu_set_t allowed;
  // Counts the cores this process may use, not those of the machine, so the child under taskset
  // shows at most 4. A failed call gives 0.
  figures.cores = ::sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? static_cast<unsigned>(CPU_COUNT(&allowed)) : 0;
  NoWindow window;
  {
    program::StartupInputs inputs{
        .env = [home = home.string()](const char* name) -> std::optional<std::string> {
          if (std::string_view(name) == "HOME") return home;
          return std::nullopt;
        },
        .credentials = credentials,
        .auth_callback_port = 0,
        .now_epoch_sec = 1766000000};
    if (!growing) inputs.runtime.max_worker_threads = 0;
    // Lives in this inner block so that it has shut down before its home folder is removed below.
    program::Application application(inputs);
    testing::HeldListService hosted(stall);
    app::Dispatcher& dispatcher = application.start_dispatcher(window);
    std::vector<Sent> hub;
    const std::string args = R"({"apiBaseUrl":")" + hosted.api_base() + R"("})";
    for (std::size_t i = 0; i < in_flight; ++i) hub.push_back(send(dispatcher, "project_hub_snapshot", args));
    // A fixed pool can hold no more calls than it has workers: with 8 workers the wait is for 8
    // held requests, with 64 for all 30. Waiting for 30 in the first case would run into the 10 s
    // limit.
    const std::size_t expect_held = growing ? in_flight : std::min<std::size_t>(in_flight, application.runtime().worker_count());
    // The quick calls must not start before the hosted calls are held, or they would be measured
    // on a pool that still has free workers.
    if (!hosted.wait_until_held(expect_held, 10s)) std::fprintf(stderr, "only %zu calls held\n", hosted.held());

    std::vector<double> app_info, auth_status;
    // One sample is enough for the fixed pool, where a quick call may have to wait for a held one
    // to end.
    const int samples = growing ? 20 : 1;
    for (int i = 0; i < samples; ++i) {
      for (const char* command : {"app_info", "auth_status"}) {
        // Each call is answered before the next is sent, so the quick calls do not queue behind
        // one another and each time stands for the held calls alone.
        Sent sent = send(dispatcher, command, "{}");
        (std::string_view(command) == "app_info" ? app_info : auth_status).push_back(ms_until_answered(sent));
      }
    }
    // Read straight after the last quick reply. If it still shows 30, all the samples were taken
    // while the hosted calls were held.
    figures.held = hosted.held();
    figures.threads = application.runtime().worker_threads_now();
    // Waits for the held calls to end, so none is still under way when the service and the
    // application are destroyed.
    for (auto& call : hub) (void)call.answered.get();
    // The median is the upper of the two middle values: index 10 of 20. With a single sample,
    // median and maximum are the same. The list must not be empty.
    auto summary = [](std::vector<double>& v, double& median, double& max) {
      std::sort(v.begin(), v.end());
      median = v[v.size() / 2];
      max = v.back();
    };
    summary(app_info, figures.app_info_median, figures.app_info_max);
    summary(auth_status, figures.auth_status_median, figures.auth_status_max);
  }
  std::error_code ignored;
  fs::remove_all(home, ignored);
  return figures;
}

std::string line_of(const Figures& f) {
  char text[256];
  // Seven plain numbers parted by blanks; three decimals keep the times to a microsecond.
  std::snprintf(text, sizeof text, "%u %.3f %.3f %.3f %.3f %zu %zu", f.cores, f.app_info_median, f.app_info_max,
                f.auth_status_median, f.auth_status_max, f.held, f.threads);
  return text;
}

std::optional<Figures> parse(const std::string& line) {
  Figures f;
  // Fewer than seven numbers read, as from empty or cut output, gives nothing rather than figures
  // that are partly zero.
  if (std::sscanf(line.c_str(), "%u %lf %lf %lf %lf %zu %zu", &f.cores, &f.app_info_median, &f.app_info_max,
                  &f.auth_status_median, &f.auth_status_max, &f.held, &f.threads) != 7) {
    return std::nullopt;
  }
  return f;
}

// The same measurement in a child limited to cores 0-3.
std::optional<Figures> measure_on_four_cores(const char* self) {
  // The quotes let the program's path contain blanks. The flag makes the child measure once and
  // print just the line that parse reads.
  const std::string command = std::string("taskset -c 0-3 '") + self + "' --one-run";
  FILE* child = ::popen(command.c_str(), "r");
  if (child == nullptr) return std::nullopt;
  std::array<char, 512> buffer{};
  std::string output;
  while (std::fgets(buffer.data(), buffer.size(), child) != nullptr) output += buffer.data();
  // A non-zero status also covers a shell that cannot find taskset, so that case is reported as
  // not run.
  if (::pclose(child) != 0) return std::nullopt;
  return parse(output);
}

// Prints one row and returns whether the run met the goal. A maximum of 12 ms with 29 calls held
// is still a miss, because the last replies then no longer came under full load.
bool report(const char* label, const Figures& f) {
  std::printf("%-34s %2u cores: app_info median %.3f ms, max %.3f ms; auth_status median %.3f ms, max %.3f ms"
              " (%zu of %zu calls still held, %zu task threads)\n",
              label, f.cores, f.app_info_median, f.app_info_max, f.auth_status_median, f.auth_status_max, f.held,
              in_flight, f.threads);
  return f.app_info_max <= goal_ms && f.auth_status_max <= goal_ms && f.held == in_flight;
}

}  // namespace

int main(int argc, char** argv) {
  // The child's way in. It prints nothing else to standard output, since the parent parses all of
  // it.
  if (argc == 2 && std::strcmp(argv[1], "--one-run") == 0) {
    std::printf("%s\n", line_of(measure(true)).c_str());
    return 0;
  }
  std::printf("%zu project_hub_snapshot calls held %lld ms each by the stand-in service; goal: every quick reply "
              "within %.0f ms\n",
              in_flight, static_cast<long long>(stall.count()), goal_ms);
  bool met = report("growing task pool, all cores", measure(true));
  if (const auto four = measure_on_four_cores(argv[0])) {
    // The report stands before `met` so that its row is printed even when the first run has
    // already missed; the other order would skip the call.
    met = report("growing task pool, taskset -c 0-3", *four) && met;
  } else {
    std::printf("growing task pool, taskset -c 0-3: could not run under taskset\n");
    met = false;
  }
  (void)report("fixed pool of one worker per core", measure(false));
  // Rests on the two runs with the growing pool; the row for the fixed pool is there to compare
  // and has no say.
  std::printf("goal %s\n", met ? "met" : "missed");
  return met ? 0 : 1;
}
