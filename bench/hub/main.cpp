// bench-hub: the local-only hub snapshot over a generated projects root (300
// projects at depths 1 to 4 with 200 files each, 2,000 other folders),
// against `find ROOT -maxdepth 6 -path '*/.brelna-connect/project.json'
// -exec cat {} +` on the same tree, best of five runs each. Goal: at most
// 1.0x find's time (the walk stops at project folders). Also reports the
// merge of 200 apps, 200 builds and 200 manifests.

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "project_hub/hub_entries.hpp"
#include "project_hub/hub_snapshot.hpp"
#include "records/record.hpp"

namespace {

namespace fs = std::filesystem;
using namespace didazur;
using Clock = std::chrono::steady_clock;

// Creates the folders above the file first, as an ofstream does not make them.
void write(const fs::path& path, const std::string& data) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// Builds the same manifest for the same i, for the generated tree and for the merge. The
// remainders mix the kinds: 3 gives a "game" with "threejs", 4 a "web" with "godot".
records::LocalProjectManifest manifest(const fs::path& folder, int i) {
  records::LocalProjectManifest m;
  m.manifest_version = 2;
  m.project_id = "app-" + std::to_string(i);
  m.build_id = "build-" + std::to_string(i);
  m.name = "Project " + std::to_string(i);
  m.generation_tier = i % 2 ? "game" : "web";
  m.engine = i % 3 ? "godot" : "threejs";
  m.local_path = folder.string();
  m.downloaded_at_epoch_sec = 1700000000 + i;
  for (int s = 0; s < 3; ++s) {
    m.connect_snapshots.push_back({"snapshot-manual-" + std::to_string(s), "Manual " + std::to_string(s),
                                   std::to_string(1700000000 + s), "manual", "godot", "captured"});
  }
  m.capabilities = {{"project-scope", "Project-scoped changes", "Works in the project."},
                    {"multi-step", "Multi-step local work", "Handles several files."},
                    {"godot-work", "Godot iteration", "Supports gameplay iteration."}};
  return m;
}

// 300 projects at depths 1 to 4, each with 200 files, and 2,000 folders
// that hold no project.
void generate(const fs::path& root) {
  // For i = 7 the depth is 4 and the path is area-2-1/area-3-2/area-4-3/project-7. Its
  // project.json then lies 6 levels below the root, just within find's -maxdepth 6, so a deeper
  // tree would need a larger limit there.
  for (int i = 0; i < 300; ++i) {
    const int depth = 1 + i % 4;
    fs::path folder = root;
    for (int d = 1; d < depth; ++d) folder /= "area-" + std::to_string((i / 4 + d) % 12) + "-" + std::to_string(d);
    folder /= "project-" + std::to_string(i);
    write(folder / ".brelna-connect" / "project.json", records::write_pretty(manifest(folder, i)));
    // Files 0 to 99 lie in the project folder itself, 100 to 199 under src in five folders of 20.
    // They are what a walk saves by stopping at a project.
    for (int f = 0; f < 200; ++f) {
      const fs::path file = (f < 100 ? folder : folder / "src" / ("mod-" + std::to_string(f % 5))) /
                            ("file-" + std::to_string(f) + ".txt");
      write(file, "content " + std::to_string(f) + "\n");
    }
  }
  // i % 40 and i / 40 together differ for each i, giving 40 x 50 folders, each with one empty
  // child. For i = 85 that is other-5/folder-2/a.
  for (int i = 0; i < 2000; ++i) {
    fs::create_directories(root / ("other-" + std::to_string(i % 40)) / ("folder-" + std::to_string(i / 40)) /
                           (i % 3 ? "a" : "b"));
  }
}

// Keeps the shortest run, the one least disturbed by other work on the machine.
double best_of(int runs, const std::function<void()>& work) {
  double best = 1e300;
  for (int r = 0; r < runs; ++r) {
    const auto start = Clock::now();
    work();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return best;
}

// Times the merge alone on records made in memory; no disk or service takes part.
void bench_merge(const project_hub::ProjectHubSettings& settings) {
  std::vector<records::ApiAppRecord> apps;
  std::vector<records::ApiBuildRecord> builds;
  project_hub::LocalHubSide local{"/projects", {}, std::nullopt};
  for (int i = 0; i < 200; ++i) {
    records::ApiAppRecord app;
    // Hosted ids are the even numbers 0 to 398 and the manifests use 0 to 199, so 100 ids occur on
    // both sides and 100 on each side alone.
    app.id = "app-" + std::to_string(i * 2);
    app.name = "Hosted " + std::to_string(i);
    app.generation_tier = "game";
    app.game_config = records::json::Value::object();
    (*app.game_config)["engine"] = "godot";
    apps.push_back(std::move(app));
    records::ApiBuildRecord build;
    build.id = "build-" + std::to_string(i);
    // 7 shares no factor with 400, so the 200 builds name 200 different projects. i = 60 gives
    // app-20, which is hosted; i = 3 gives app-21, which is not.
    build.project_id = "app-" + std::to_string((i * 7) % 400);
    build.status = i % 3 ? "deployed" : "failed";
    // Days run from 10 to 28, so each date has two digits and exists in May.
    build.updated_at = "2024-05-" + std::to_string(10 + i % 19) + "T10:00:00Z";
    builds.push_back(std::move(build));
    local.manifests.push_back(manifest("/projects/p-" + std::to_string(i), i));
  }
  // Each merge takes fresh copies, made outside the timed part; the median counts.
  std::vector<double> times;
  std::size_t entries = 0;
  for (int m = 0; m < 101; ++m) {
    // The merge takes its inputs by move, so the originals must be kept for the next round.
    auto app_copy = apps;
    auto build_copy = builds;
    auto local_copy = local;
    const auto start = Clock::now();
    auto snapshot = project_hub::merge_hub_snapshot(std::move(app_copy), std::move(build_copy),
                                                    std::move(local_copy), settings.clock);
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    entries = snapshot.cloud_projects.size() + snapshot.local_projects.size();
  }
  // Of 101 times, index 50 has 50 on either side. nth_element puts the median there and leaves the
  // rest unsorted, so no other position can be read as a rank.
  std::nth_element(times.begin(), times.begin() + 50, times.end());
  const double us = times[50];
  std::printf("merge of 200 apps, 200 builds, 200 manifests: %.0f us per merge (%zu entries)\n", us, entries);
}

}  // namespace

int main() {
  std::string pattern = (fs::temp_directory_path() / "bench-hub-XXXXXX").string();
  const fs::path home = ::mkdtemp(pattern.data());
  // The tree lies under the temporary folder that the settings below name as HOME, so the user's
  // own projects are not read.
  const fs::path root = home / "Brelna" / "Projects";
  generate(root);

  project_hub::ProjectHubSettings settings;
  settings.env = [&](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "HOME") return home.string();
    return std::nullopt;
  };

  std::size_t listed = 0;
  const auto snapshot = [&] {
    auto result = project_hub::load_local_project_entries(settings);
    // A failed load counts as 0 projects, which makes the exit code below a failure.
    listed = result.ok() ? result.value().local_projects.size() : 0;
  };
  // The shell drops the output, but cat still reads each manifest, as the snapshot has to. The
  // quotes around the pattern keep the shell from expanding it.
  const std::string find = "find '" + root.string() +
                           "' -maxdepth 6 -path '*/.brelna-connect/project.json' -exec cat {} + > /dev/null";
  const auto run_find = [&] {
    if (std::system(find.c_str()) != 0) std::fprintf(stderr, "find failed\n");
  };
  snapshot();  // warm the caches for both
  run_find();
  // Both sides run on the same tree after one untimed run each, so neither pays for a cold cache.
  const double ours = best_of(5, snapshot);
  const double theirs = best_of(5, run_find);
  std::printf("local-only snapshot: %.1f ms (%zu projects); find -exec cat: %.1f ms; ratio %.2fx (goal <= 1.0x)\n",
              ours, listed, theirs, ours / theirs);

  bench_merge(settings);
  std::error_code ignored;
  fs::remove_all(home, ignored);
  // Success means that the last snapshot listed all 300 projects; the ratio and the merge time are
  // printed and do not affect it.
  return listed == 300 ? 0 : 1;
}
