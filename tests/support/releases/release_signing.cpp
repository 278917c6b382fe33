/*
 * Makes signed releases on disk and serves them slowly, so that tests can play both publisher and
 * download host. A ReleaseWorkspace lays out its folders first, has a ReleaseSigner generate a key
 * pair there through the minisign program, and then writes a random package and the old install
 * target. Signing starts minisign again and reads back the signature file it wrote, and
 * release_manifest can carry that text in its JSON. SlowPackageServer stands apart from the
 * signing: it starts a python3 child and learns the port from the child's first line of output.
 */
#include "support/releases/release_signing.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/bridge_protocol.hpp"
#include "platform/child_process.hpp"

namespace didazur::testing {

namespace fs = std::filesystem;

// The first element is the program and the rest are its arguments, so the list must not be empty.
bool run_quietly(const std::initializer_list<std::string>& argv) {
  const std::vector<std::string> all(argv);
  auto ran = platform::run_to_end({.program = all.front(), .args = std::vector<std::string>(all.begin() + 1, all.end())});
  // A program that could not be run and one that ended with a failure both give false; value() is
  // read only after ok().
  return ran.ok() && ran.value().status.success();
}

std::string release_manifest(const std::string& version, const std::string& url, const std::string& signature,
                             const std::string& platform, const std::string& notes) {
  const nlohmann::json entry = {{"url", url}, {"signature", signature}};
  // The doubled braces around platform and entry make an object with one key, not an array:
  // {"platforms":{"linux-x86_64":{"signature":...,"url":...}}}.
  return nlohmann::json{{"version", version}, {"notes", notes}, {"platforms", {{platform, entry}}}}.dump();
}

// A file that cannot be opened reads as an empty string, not as an error.
std::string read_file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file_bytes(const fs::path& path, const std::string& bytes) {
  // The temporary stream closes at the end of this statement, so the bytes are flushed before a
  // following command reads the file.
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string random_package(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string out(size, '\0');
  // The cast keeps the low byte of each 64-bit number. The generator's sequence is fixed by the
  // C++ standard, so the same size and seed give the same bytes on every run.
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

ReleaseSigner::ReleaseSigner(fs::path dir)
    : dir_(std::move(dir)), public_key_(dir_ / "release.pub"), secret_key_(dir_ / "release.sec") {
  // -W makes a key without a password; otherwise minisign would prompt for one.
  if (!run_quietly({"minisign", "-G", "-W", "-p", public_key_.string(), "-s", secret_key_.string()})) {
    throw std::runtime_error("minisign cannot make a key pair in " + dir_.string());
  }
}

std::string ReleaseSigner::pubkey_setting() const { return platform::encode_base64(read_file_bytes(public_key_)); }

std::string ReleaseSigner::sign(const fs::path& file, const std::string& trusted_comment, Form form) const {
  // The signature lands in the key folder, named after the file alone: package gives
  // package.minisig. Files of the same name in different folders therefore share one signature
  // path.
  const fs::path signature = dir_ / (file.filename().string() + ".minisig");
  std::vector<std::string> args{"-S", "-s", secret_key_.string(), "-m", file.string(),
                                "-x", signature.string(), "-t", trusted_comment};
  // -l selects the older format, which signs the file's content directly instead of its hash.
  if (form == Form::legacy) args.push_back("-l");
  auto ran = platform::run_to_end({.program = "minisign", .args = args});
  if (!ran || !ran.value().status.success()) throw std::runtime_error("minisign cannot sign " + file.string());
  return read_file_bytes(signature);
}

ReleaseWorkspace::ReleaseWorkspace(std::size_t package_size) {
  // mkdtemp overwrites the X's in place, so this must be a writable array.
  char pattern[] = "/tmp/didazur-release-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  fs::create_directories(dir_ / "keys");
  fs::create_directories(dir_ / "app");
  signer_ = std::make_unique<ReleaseSigner>(dir_ / "keys");
  package_ = random_package(package_size);
  package_file_ = dir_ / "keys" / "package";
  write_file_bytes(package_file_, package_);
  target_ = dir_ / "app" / "brelna-connect-desktop";
  write_file_bytes(target_, "old build");
  fs::permissions(target_, fs::perms(0755));
}

ReleaseWorkspace::~ReleaseWorkspace() {
  std::error_code ec;
  // If a test took write permission from app/, its entries could not be deleted; giving it back
  // first lets remove_all finish. The error codes keep the destructor from throwing.
  fs::permissions(dir_ / "app", fs::perms::owner_all, ec);
  fs::remove_all(dir_, ec);
}

SlowPackageServer::SlowPackageServer(const fs::path& file, std::size_t chunk_bytes, int pause_ms,
                                     std::optional<std::size_t> stall_after) {
  std::vector<std::string> args{DIDAZUR_SLOW_PACKAGE_SERVER, file.string(), std::to_string(chunk_bytes),
                                std::to_string(pause_ms)};
  if (stall_after) args.push_back(std::to_string(*stall_after));
  auto started = platform::ChildProcess::spawn({.program = "python3", .args = args});
  if (!started) throw std::runtime_error("cannot start the package server: " + started.error().message);
  process_ = std::make_unique<platform::ChildProcess>(std::move(started.value()));
  platform::LineReader lines(process_->take_stdout());
  // This waits for the child's first line. Text that does not start with a number gives 0, which
  // is refused below.
  port_ = std::atoi(lines.next().value_or("").c_str());
  if (port_ <= 0) throw std::runtime_error("the package server printed no port");
}

SlowPackageServer::~SlowPackageServer() = default;

}  // namespace didazur::testing
