// bench-search [FILES]: the workspace's file-name search against find(1).
// Generates a project tree of FILES files (100,000 by default; about a fifth
// under dot-folders, dist and node_modules, which both searches skip),
// attaches it in a temporary HOME and times workspace_search_files and find
// with the same pruning and -iname over the same tree, best of five runs
// each after a warm-up. Goal: at most 1.5x find's time.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "workspace/file_listing.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kNeedle = "Player";

// Folders of 50 files, three levels deep; one name in 100 holds the needle.
void generate(const fs::path& root, long files) {
  const char* skipped[] = {"node_modules", "dist", ".git", ".cache"};
  long made = 0;
  for (long folder = 0; made < files; ++folder) {
    const bool skip = folder % 5 == 4;
    fs::path dir = skip ? root / skipped[(folder / 5) % 4] / ("pkg" + std::to_string(folder))
                        : root / ("src" + std::to_string(folder % 17)) / ("mod" + std::to_string(folder % 89)) /
                              ("part" + std::to_string(folder));
    fs::create_directories(dir);
    for (int i = 0; i < 50 && made < files; ++i, ++made) {
      const std::string name = (made % 100 == 7 ? "player_" : "file_") + std::to_string(made) + (i % 3 ? ".ts" : ".png");
      std::ofstream(dir / name) << "x";
    }
  }
  std::ofstream(root / ".env") << "KEY=1";
  std::ofstream(root / ".gitignore") << "dist\n";
}

// Runs find over the tree with the search's own rules; gives the hit count.
long run_find(const fs::path& root) {
  int out[2];
  if (pipe(out) != 0) return -1;
  const std::string pattern = std::string("*") + kNeedle + "*";
  std::vector<std::string> argv = {"find", root.string(), "-mindepth", "1", "(", "(", "-name", ".*", "!", "-name",
                                   ".env", "!", "-name", ".gitignore", ")", "-o", "-name", "dist", "-o", "-name",
                                   "target", "-o", "-name", "node_modules", ")", "-prune", "-o", "!", "-type", "d",
                                   "-iname", pattern, "-print"};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "find", &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  long lines = 0;
  char buffer[65536];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) lines += std::count(buffer, buffer + n, '\n');
  close(out[0]);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? lines : -1;
}

// Best of `runs` after one warm-up, in milliseconds; `hits` from the last run.
double best_ms(const std::function<long()>& run, long& hits, int runs = 5) {
  hits = run();
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    hits = run();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const long files = argc > 1 ? std::atol(argv[1]) : 100000;
  char pattern[] = "/tmp/bench-search-XXXXXX";
  const fs::path home = mkdtemp(pattern);
  const fs::path root = home / "game";
  generate(root, files);
  fs::create_directories(home / ".brelna" / "connect");
  std::ofstream(home / ".brelna" / "connect" / "workspace-settings.json")
      << "{\"activeLocalRoot\":\"" << root.string() << "\",\"customRoots\":[],\"globalApproveAll\":false,"
      << "\"trayKeepsRunning\":true,\"askOnProjectScope\":false,\"askOnMachineScope\":true}";
  const didazur::app::EnvReader env = [&](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "HOME") return home.string();
    return std::nullopt;
  };

  long ours_hits = 0, find_hits = 0;
  const double ours = best_ms(
      [&] {
        auto found = didazur::workspace::workspace_search_files(env, kNeedle, didazur::workspace::max_search_results);
        return found.ok() ? static_cast<long>(found.value().size()) : -1L;
      },
      ours_hits);
  const double find = best_ms([&] { return run_find(root); }, find_hits);
  fs::remove_all(home);

  std::printf("tree: %ld files; hits: workspace_search_files %ld, find %ld\n", files, ours_hits, find_hits);
  std::printf("workspace_search_files %.1f ms, find %.1f ms, ratio %.2fx (goal <= 1.50x)\n", ours, find, ours / find);
  const bool ok = ours_hits == find_hits && ours_hits > 0 && ours <= 1.5 * find;
  std::printf("%s\n", ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
