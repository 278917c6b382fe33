// bench-snapshot: workspace_snapshot on an attached root of 200 entries
// against the same work done by outside programs: `ls -la` of the root,
// `ps -e`, and two runs of `true` in the agent sandbox (bwrap with the same
// layout: the trial and the installed check). Best of five runs each after
// a warm-up. Goal: at most 1.5x the programs' time.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "platform/child_process.hpp"
#include "workspace/workspace_snapshot.hpp"
#include "workspace/wsl_runner.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Best of `runs` after one warm-up, in milliseconds; false when a run failed.
double best_ms(const std::function<bool()>& run, bool& ok, int runs = 5) {
  ok = run();
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    ok = run() && ok;
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return best;
}

bool run_quietly(const didazur::platform::ChildOptions& options) {
  auto run = didazur::platform::run_to_end(options);
  return run.ok() && run.value().status.success();
}

}  // namespace

int main() {
  char pattern[] = "/tmp/bench-snapshot-XXXXXX";
  const fs::path home = mkdtemp(pattern);
  const fs::path root = home / "game";
  for (int i = 0; i < 200; ++i) {
    if (i % 4 == 0) {
      fs::create_directories(root / ("folder" + std::to_string(i)));
    } else {
      std::ofstream(root / ("file" + std::to_string(i) + ".ts")) << "export {};\n";
    }
  }
  std::ofstream(root / "package.json") << R"({"scripts":{"dev":"vite"}})";
  fs::create_directories(home / ".brelna" / "connect");
  std::ofstream(home / ".brelna" / "connect" / "workspace-settings.json")
      << "{\"activeLocalRoot\":\"" << root.string() << "\",\"customRoots\":[\"" << root.string()
      << "\"],\"globalApproveAll\":false,\"trayKeepsRunning\":true,\"askOnProjectScope\":false,"
      << "\"askOnMachineScope\":true}";
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  didazur::workspace::WorkspaceOptions options;
  options.env = [&](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "HOME") return home.string();
    if (std::string_view(name) == "PATH") return path;
    return std::nullopt;
  };
  // Nothing listens there: the provider question fails at once, as on most machines.
  options.runtime.ollama_tags_url = "http://127.0.0.1:9/api/tags";
  auto runtime = didazur::workspace::new_shared_workspace_runtime();

  bool ours_ok = false, programs_ok = false;
  const double ours = best_ms(
      [&] {
        auto snapshot = didazur::workspace::workspace_snapshot(options, runtime, std::string("https://api.example"));
        return snapshot.ok() && snapshot.value().file_entries.size() == 201 &&
               snapshot.value().agent_runtime.wsl_available;
      },
      ours_ok);
  const auto layout = didazur::workspace::agent_sandbox_layout(options.env);
  const double programs = best_ms(
      [&] {
        bool ok = run_quietly({.program = "ls", .args = {"-la", root.string()}});
        ok = run_quietly({.program = "ps", .args = {"-e"}}) && ok;
        for (int i = 0; i < 2 && layout.ok(); ++i) {
          ok = run_quietly(didazur::platform::sandbox_command(layout.value(), {"true"})) && ok;
        }
        return ok && layout.ok();
      },
      programs_ok);
  didazur::workspace::shutdown_workspace_runtime(runtime);
  fs::remove_all(home);

  std::printf("root: 201 entries; workspace_snapshot %.1f ms, ls -la + ps -e + 2 x bwrap true %.1f ms, "
              "ratio %.2fx (goal <= 1.50x)\n",
              ours, programs, ours / programs);
  const bool ok = ours_ok && programs_ok && ours <= 1.5 * programs;
  std::printf("%s\n", ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
