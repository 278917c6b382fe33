// bench-zip [MEGABYTES]: extraction speed of project bundles. Generates a
// tree of mixed files (about 100 MB), archives it with 7-Zip as Deflate and
// as Deflate64, and extracts each archive with our reader, Info-ZIP unzip
// and 7-Zip, best of three runs. Goals: at least 0.9x unzip's throughput on
// Deflate and 0.7x 7-Zip's on Deflate64.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "project_hub/bundle_extraction.hpp"

// run() passes this on, so a spawned tool inherits the bench's own environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// Starts a program by name through the PATH and waits for it. True means it exited by itself with
// status 0; a death by signal counts as failure.
bool run(const std::vector<std::string>& argv) {
  // The pointers borrow from argv's strings, which outlive the call, and the list must end in a
  // null pointer.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard output is dropped so that terminal writes do not weigh on the timings; standard error
  // stays connected and shows a tool's complaints.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Without a child there is nothing to wait for. A missing program can also surface later, as a
  // child exiting with 127, which the last line turns into false.
  if (rc != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void write(const fs::path& path, const std::string& data) {
  fs::create_directories(path.parent_path());
  // The temporary stream ends with this statement, so the file is flushed and closed before the
  // next one is written.
  std::ofstream(path, std::ios::binary)
      .write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Source-like text from a small vocabulary: compresses about 4:1.
std::string text(std::mt19937_64& rng, std::size_t size) {
  static const char* words[] = {"const", "let",    "function", "return", "player", "enemy",
                                "spawn", "update", "render",   "vector", "speed",  "if",
                                "else",  "for",    "while",    "=",      "+",      "(",
                                ")",     "{",      "}",        "scene",  "mesh",   "texture",
                                "0.5",   "1",      "true",     "false"};
  std::string out;
  out.reserve(size + 32);
  while (out.size() < size) {
    // Each line gets 3 to 11 words after an indent of 0, 2, 4 or 6 spaces.
    const int n = 3 + static_cast<int>(rng() % 9);
    out.append(static_cast<std::size_t>(rng() % 4) * 2, ' ');
    for (int i = 0; i < n; ++i) {
      out += words[rng() % std::size(words)];
      out += ' ';
    }
    out += '\n';
  }
  // The loop adds whole lines and so overshoots; the cut makes the size exact, even in the middle
  // of a word.
  out.resize(size);
  return out;
}

// Records with numbers: compresses about 2:1.
std::string records(std::mt19937_64& rng, std::size_t size) {
  std::string out;
  out.reserve(size + 64);
  while (out.size() < size) {
    // The division yields varied fraction digits: 100 / 7.0 is written as 14.285714, since
    // to_string prints six decimals.
    out += "{\"id\":" + std::to_string(rng() % 1000000) +
           ",\"x\":" + std::to_string(static_cast<double>(rng() % 100000) / 7.0) + ",\"tag\":\"t" +
           std::to_string(rng() % 50) + "\"}\n";
  }
  out.resize(size);
  return out;
}

// Fills eight bytes per draw. A remainder below eight stays zero: size 20 gives 16 random bytes
// and 4 zeros.
std::string random_bytes(std::mt19937_64& rng, std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(&out[i], &v, 8);
  }
  return out;
}

// Four phases share one running total, and each adds files until the total reaches its cumulative
// limit. For 100 the target is 104857600 bytes and the first three limits are 31457280, 62914560
// and 83886080. A phase may overshoot by part of its last file, which shortens the next phase; the
// returned total is therefore the real size, not the target.
std::uint64_t make_tree(const fs::path& root, std::uint64_t megabytes) {
  // The fixed seed keeps the tree the same from run to run, so timings can be compared.
  std::mt19937_64 rng(42);
  const std::uint64_t target = megabytes << 20;
  std::uint64_t total = 0;
  const auto add = [&](const fs::path& p, std::string data) {
    total += data.size();
    write(root / p, data);
  };
  for (int i = 0; total < target * 30 / 100; ++i) {  // many small sources
    // The sources spread over 40 directories, and the running number keeps file names unique.
    add("game/src/mod" + std::to_string(i % 40) + "/file" + std::to_string(i) + ".js",
        text(rng, 1000 + rng() % 60000));
  }
  for (int i = 0; total < target * 60 / 100; ++i) {  // data files
    add("game/data/level" + std::to_string(i) + ".json", records(rng, 2000000 + rng() % 2000000));
  }
  for (int i = 0; total < target * 80 / 100; ++i) {  // already-compressed assets
    add("game/assets/tex" + std::to_string(i) + ".png",
        random_bytes(rng, 500000 + rng() % 1500000));
  }
  for (int i = 0; total < target; ++i) {  // large mixed blobs
    // Each blob is 7000000 bytes and changes character twice inside one file. At the default size
    // three of them fill the last fifth.
    std::string blob = text(rng, 3000000) + random_bytes(rng, 1000000) + records(rng, 3000000);
    add("game/build/pack" + std::to_string(i) + ".bin", std::move(blob));
  }
  return total;
}

// Returns the shortest of three timed runs, or -1 as soon as one fails, which main tells apart by
// testing for more than 0.
double best_seconds(const std::function<bool(const fs::path&)>& extract, const fs::path& out) {
  double best = 1e30;
  for (int round = 0; round < 3; ++round) {
    // Every round starts from an empty directory, and the clearing stays outside the timed span.
    fs::remove_all(out);
    fs::create_directories(out);
    const auto start = std::chrono::steady_clock::now();
    if (!extract(out)) return -1;
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  fs::remove_all(out);
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100;
  char pattern[] = "/tmp/bench-zip-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so pattern has to be a writable array.
  if (mkdtemp(pattern) == nullptr) return 1;
  const fs::path work = pattern;
  const std::uint64_t bytes = make_tree(work / "tree", megabytes);

  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(work / "tree"))
    files += e.is_regular_file();
  // The argument counts units of 2^20 bytes but the report divides by 1e6, so 100 prints as at
  // least 104.9 MB.
  std::printf("tree: %.1f MB in %zu files\n", static_cast<double>(bytes) / 1e6, files);
  struct Result {
    double ours, unzip, sevenzip;
  };
  std::vector<std::pair<std::string, Result>> results;
  bool ok = true;
  for (const std::string method : {"Deflate", "Deflate64"}) {
    const fs::path archive = work / (method + ".zip");
    const auto cwd = fs::current_path();
    // 7zz runs inside the tree so that it can be given the relative name "game". The archive path
    // is absolute and unaffected by the change.
    fs::current_path(work / "tree");
    const bool made = run({"7zz", "a", "-tzip", "-mm=" + method, "-bd", archive.string(), "game"});
    // The old directory comes back before the result is checked, so both outcomes leave it
    // restored.
    fs::current_path(cwd);
    if (!made) {
      std::fprintf(stderr, "7zz could not make %s\n", archive.c_str());
      return 1;
    }
    const fs::path out = work / "out";
    Result r{};
    r.ours = best_seconds(
        [&](const fs::path& o) {
          return didazur::project_hub::extract_project_bundle(archive, o).ok();
        },
        out);
    r.unzip = best_seconds(
        [&](const fs::path& o) {
          return run({"unzip", "-q", archive.string(), "-d", o.string()});
        },
        out);
    r.sevenzip = best_seconds(
        [&](const fs::path& o) {
          return run({"7zz", "x", "-y", "-bd", "-o" + o.string(), archive.string()});
        },
        out);
    // One failed extraction in either method keeps ok false to the end, and main then stops before
    // computing ratios from a -1.
    ok = ok && r.ours > 0 && r.unzip > 0 && r.sevenzip > 0;
    std::printf("%-9s archive %6.1f MB | ours %7.1f MB/s | unzip %7.1f MB/s | 7zz %7.1f MB/s\n",
                method.c_str(), static_cast<double>(fs::file_size(archive)) / 1e6,
                static_cast<double>(bytes) / 1e6 / r.ours,
                static_cast<double>(bytes) / 1e6 / r.unzip,
                static_cast<double>(bytes) / 1e6 / r.sevenzip);
    results.emplace_back(method, r);
  }
  fs::remove_all(work);
  if (!ok) {
    std::fprintf(stderr, "an extraction failed\n");
    return 1;
  }
  // Both tools unpack the same bytes, so the throughput ratio is the inverse ratio of times: unzip
  // at 1.0 s against ours at 0.8 s gives 1.25x. The indexes follow the order of the method list
  // above.
  const double deflate_ratio = results[0].second.unzip / results[0].second.ours;
  const double deflate64_ratio = results[1].second.sevenzip / results[1].second.ours;
  std::printf("Deflate:   ours / unzip = %.2fx (goal >= 0.90x) %s\n", deflate_ratio,
              deflate_ratio >= 0.9 ? "met" : "MISSED");
  std::printf("Deflate64: ours / 7zz   = %.2fx (goal >= 0.70x) %s\n", deflate64_ratio,
              deflate64_ratio >= 0.7 ? "met" : "MISSED");
  return 0;
}
