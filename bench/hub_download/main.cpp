// bench-hub-download: download_cloud_project of a 200 MB Deflate archive
// (7-Zip made, 24 files) served from a loopback server, against
// `curl -s -o FILE URL && unzip -q FILE` from the same server, best of three
// runs each. Goals: at most 1.2x their time; resident memory grows by at
// most 64 MiB while the download runs.

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "account/account_settings.hpp"
#include "account/stored_session.hpp"
#include "project_hub/cloud_download.hpp"
#include "support/fakes/fake_credential_store.hpp"
#include "support/fakes/fake_hosted_service.hpp"

namespace {

namespace fs = std::filesystem;
using namespace didazur;
using Clock = std::chrono::steady_clock;
using testing::FakeResponse;

// 24 files of 11 MiB are 264 MiB; at about three quarters kept, the archive comes to some 198 MiB.
constexpr int kFiles = 24;
constexpr std::size_t kFileBytes = 11 * 1024 * 1024;

// Bytes of 64 symbols: Deflate keeps about three quarters of them.
void write_sample(const fs::path& path, std::uint32_t seed) {
  // A fixed seed per file gives the same bytes on each run of the bench, so times can be compared
  // between runs.
  std::mt19937 random(seed);
  std::string data(kFileBytes, '\0');
  // The low six bits pick one of 64 characters from '0' to 'o'. Six bits of information in eight
  // is what limits the packing to about three quarters.
  for (char& c : data) c = static_cast<char>('0' + (random() & 63));
  std::ofstream(path, std::ios::binary) << data;
}

// The key includes its colon, and the number after it is in KiB: "VmHWM:  65536 kB" gives 65536. A
// missing line gives -1.
std::int64_t status_kib(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::strtoll(line.c_str() + std::string(key).size(), nullptr, 10);
  }
  return -1;
}

// Best of three in seconds. The first run that fails ends the series with -1, which no real time
// can be, and main checks for it before dividing.
double seconds_of(const std::function<bool()>& run) {
  double best = 1e9;
  for (int i = 0; i < 3; ++i) {
    const auto start = Clock::now();
    if (!run()) return -1;
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main() {
  char pattern[] = "/tmp/bench-hub-download-XXXXXX";
  const fs::path work = ::mkdtemp(pattern);
  const fs::path source = work / "source" / "game";
  fs::create_directories(source);
  for (int i = 0; i < kFiles; ++i) write_sample(source / ("part-" + std::to_string(i) + ".bin"), 1000 + i);
  const fs::path archive = work / "bundle.zip";
  // Packs from inside the source folder, so the entries start with "game/" and not with the
  // temporary path. The method is named so that the archive is Deflate whatever the tool would
  // pick.
  const std::string pack = "cd '" + (work / "source").string() + "' && 7zz a -bd -tzip -mm=Deflate -mx=1 '" +
                           archive.string() + "' game >/dev/null";
  if (std::system(pack.c_str()) != 0) {
    std::fprintf(stderr, "bench-hub-download: 7zz could not pack the archive\n");
    return 1;
  }
  // The archive is all that is needed from here on; the unpacked files would take another 264 MiB
  // of disk.
  fs::remove_all(work / "source");

  testing::FakeHostedService hosted;
  FakeResponse file(200, "", {{"Content-Type", "application/zip"}});
  // The answer's body comes from the file on disk, and the same path serves both our download and
  // curl.
  file.body_file = archive;
  hosted.on("GET", "/files/bundle.zip", file);
  hosted.on("GET", "/api/v1/apps/app-bench", FakeResponse(200, R"({"id":"app-bench","name":"Bench"})"));
  hosted.on("GET", "/api/v1/builds?projectId=app-bench&limit=40&offset=0",
            FakeResponse(200, R"({"items":[{"id":"b-1","status":"deployed"}]})"));
  // The source request for build b-1 answers with an address on this same fake service, which
  // leads the download to the archive registered above.
  hosted.on("POST", "/api/v1/builds/b-1/source-code/request?delivery=direct",
            FakeResponse(200, R"({"downloadUrl":")" + hosted.base_url() + R"(/files/bundle.zip"})"));
  hosted.on("GET", "/api/v1/apps", FakeResponse(200, R"({"items":[]})"));
  hosted.on("GET", "/api/v1/builds", FakeResponse(200, R"({"items":[]})"));

  testing::FakeCredentialStore store;
  // The session has to be in the store before read_stored_session runs below, as the state is
  // built from what that call returns.
  store.put(std::string(account::auth_session_service), std::string(account::auth_session_account),
            R"({"access_token":"t","token_type":"bearer","received_at_epoch_sec":1})");
  const auto state = app::share_desktop_state(
      app::initial_desktop_state({"Bench", "user", "id"}, {}, account::read_stored_session(store)));
  project_hub::ProjectHubSettings settings;
  const std::string home = (work / "home").string();
  // HOME points into the work folder, so the installed project lands there and is removed with it.
  settings.env = [home](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "HOME") return home;
    return std::nullopt;
  };
  settings.proxy_env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };

  // Writing 5 here makes the kernel set the peak figure VmHWM back to the present resident size.
  // Without it the peak could date from making the samples. The temporary stream closes at the end
  // of the statement, so the write is done before the next line reads.
  std::ofstream("/proc/self/clear_refs") << "5";
  const std::int64_t rss_before = status_kib("VmRSS:");
  // A first run outside the timing installs the project; every timed run
  // then replaces it, the slower road.
  if (auto first = project_hub::download_cloud_project(state, hosted.api_base(), "app-bench", settings); !first) {
    std::fprintf(stderr, "bench-hub-download: %s\n", first.error().c_str());
    return 1;
  }
  // Prints the error of a failed run here, since seconds_of passes on no more than -1.
  const double ours = seconds_of([&] {
    auto reply = project_hub::download_cloud_project(state, hosted.api_base(), "app-bench", settings);
    if (!reply) std::fprintf(stderr, "bench-hub-download: %s\n", reply.error().c_str());
    return reply.ok();
  });
  // Read after the untimed run and the three timed ones, so the peak covers all four.
  const std::int64_t rss_peak = status_kib("VmHWM:");

  const fs::path theirs_dir = work / "theirs";
  const std::string url = hosted.base_url() + "/files/bundle.zip";
  // Clearing the earlier files is inside the timed part, just as our timed runs have to replace an
  // installed project. On the first run there is nothing to remove.
  const double theirs = seconds_of([&] {
    fs::remove_all(theirs_dir);
    fs::create_directories(theirs_dir);
    const std::string command = "cd '" + theirs_dir.string() + "' && curl -s -o bundle.zip '" + url +
                                "' && unzip -q bundle.zip";
    return std::system(command.c_str()) == 0;
  });

  // Taken before the work folder is removed, as the archive goes with it.
  const auto archive_mib = static_cast<double>(fs::file_size(archive)) / (1024 * 1024);
  fs::remove_all(work);
  // Checked after the clean-up, so a failed series leaves no files behind, and before the ratio,
  // which would mean nothing with -1 in it.
  if (ours < 0 || theirs < 0) return 1;
  const double ratio = ours / theirs;
  // The growth is the peak less the size just after the reset. 90112 KiB against 40960 KiB gives
  // 48 MiB, within the goal.
  const double grown_mib = static_cast<double>(rss_peak - rss_before) / 1024;
  std::printf("archive: %.0f MiB Deflate, %d files\n", archive_mib, kFiles);
  std::printf("download_cloud_project: %.3f s, curl + unzip: %.3f s, ratio %.2fx (goal <= 1.20x)\n", ours, theirs,
              ratio);
  std::printf("resident memory grew by %.1f MiB (goal <= 64 MiB)\n", grown_mib);
  // Both goals must hold: 3.0 s against 2.6 s is a ratio of 1.15 and passes if memory also stayed
  // within 64 MiB.
  return ratio <= 1.2 && grown_mib <= 64 ? 0 : 1;
}
