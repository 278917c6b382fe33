// bench-update [MEGABYTES]: the self-update's download of a signed package
// (about 100 MB) from a loopback server: our download, hash, verification
// and installation, one status event per chunk, against `curl -s -o` of the
// same URL followed by `minisign -V` of the file, best of three runs each.
// Goal: at least 0.8x their combined throughput.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "desktop_updates/desktop_updates_commands.hpp"
#include "platform/loopback_server.hpp"
#include "support/releases/release_signing.hpp"

namespace {

namespace fs = std::filesystem;
using namespace didazur;

// Times three jobs over one random package held in memory and served on a loopback port: the whole
// in-process update, a curl fetch, and a minisign check of the fetched file. The server has to run
// until the curl rounds end, and curl has to come before minisign, which reads the file curl left
// behind. The sink counts status events across all of the update's rounds. Only a failed setup or
// run gives exit code 1; a missed goal is just printed.
class CountingSink : public platform::EventSink {
 public:
  bool emit(std::string_view, std::string_view) override {
    ++events;
    return true;
  }
  std::size_t events = 0;
};

// Gives the shortest of three rounds with no warm-up, or -1 as soon as one round fails, so callers
// must test for a negative value before dividing by it.
double best_seconds(const std::function<bool()>& run) {
  double best = 1e30;
  for (int round = 0; round < 3; ++round) {
    const auto start = std::chrono::steady_clock::now();
    if (!run()) return -1;
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100;
  char pattern[] = "/tmp/bench-update-XXXXXX";
  // mkdtemp replaces the XXXXXX in place, so the path can be read from pattern only after this
  // call.
  if (::mkdtemp(pattern) == nullptr) return 1;
  const fs::path work = pattern;
  fs::create_directories(work / "app");

  const std::string package = testing::random_package(megabytes * 1000000);
  testing::write_file_bytes(work / "package", package);
  testing::ReleaseSigner signer(work);
  const std::string signature = signer.sign(work / "package", "version:0.2.0");
  const fs::path signature_file = work / "package.minisig";

  // The handler captures by reference, so package must outlive the server.
  auto server = platform::LoopbackServer::bind({}, [&](const platform::LoopbackRequest&) {
    return platform::LoopbackResponse{200, {{"Content-Type", "application/octet-stream"}}, package};
  });
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().c_str());
    return 1;
  }
  server.value()->start();
  const std::string url = "http://127.0.0.1:" + std::to_string(server.value()->port()) + "/package";

  const fs::path target = work / "app" / "brelna-connect-desktop";
  platform::UpdaterEnvironment environment{.current_version = "0.1.0",
                                           .target_platform = "linux-x86_64",
                                           .install_target = target};
  auto updater = platform::build_updater({{"http://127.0.0.1/latest.json"}, signer.pubkey_setting()}, environment);
  if (!updater) {
    std::fprintf(stderr, "%s\n", updater.error().text.c_str());
    return 1;
  }
  // The update is filled in by hand, with the same 0.2.0 that went into the signature.
  const desktop_updates::PendingUpdate update{{"0.2.0", std::nullopt, url, signature}, updater.value()};

  CountingSink sink;
  const double ours = best_seconds([&] {
    // Each round starts from a 9-byte old file and a fresh state, so the size check below can't
    // pass on what an earlier round installed.
    testing::write_file_bytes(target, "old build");
    auto state = desktop_updates::share_desktop_update_state(desktop_updates::initial_desktop_update_state(url));
    desktop_updates::run_desktop_update_download(sink, state, update);
    return desktop_updates::snapshot_desktop_update_status(state).last_error == std::nullopt &&
           fs::file_size(target) == package.size();
  });
  const fs::path fetched = work / "fetched";
  const double curl = best_seconds([&] { return testing::run_quietly({"curl", "-s", "-o", fetched.string(), url}); });
  // The signature is named with -x because minisign would otherwise look for fetched.minisig.
  const double minisign = best_seconds([&] {
    return testing::run_quietly({"minisign", "-V", "-q", "-p", signer.public_key_path().string(), "-m",
                                 fetched.string(), "-x", signature_file.string()});
  });
  server.value()->stop();
  fs::remove_all(work);
  if (ours < 0 || curl < 0 || minisign < 0) {
    std::fprintf(stderr, "a run failed\n");
    return 1;
  }

  const double mb = static_cast<double>(package.size()) / 1e6;
  // The sink saw three rounds, hence events / 3.
  std::printf("package %.1f MB | ours %7.1f MB/s (%zu events) | curl %7.1f MB/s + minisign %7.1f MB/s = %7.1f MB/s\n",
              mb, mb / ours, sink.events / 3, mb / curl, mb / minisign, mb / (curl + minisign));
  // Both sides handle the same bytes, so the throughput ratio is the inverse ratio of times: 0.2 s
  // + 0.2 s against our 0.5 s gives 0.80x.
  const double ratio = (curl + minisign) / ours;
  std::printf("update: ours / (curl + minisign) = %.2fx (goal >= 0.80x) %s\n", ratio, ratio >= 0.8 ? "met" : "MISSED");
  return 0;
}
