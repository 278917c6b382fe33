#include "support/releases/release_signing.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <vector>

#include "platform/bridge_protocol.hpp"

extern char** environ;

namespace didazur::testing {
namespace {

namespace fs = std::filesystem;

// Starts argv with standard input from /dev/null and standard output to
// out_fd (or /dev/null), standard error kept.
pid_t spawn(const std::vector<std::string>& argv, int out_fd) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

}  // namespace

bool run_quietly(const std::initializer_list<std::string>& argv) {
  const pid_t pid = spawn(std::vector<std::string>(argv), -1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string read_file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string random_package(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

ReleaseSigner::ReleaseSigner(fs::path dir)
    : dir_(std::move(dir)), public_key_(dir_ / "release.pub"), secret_key_(dir_ / "release.sec") {
  if (!run_quietly({"minisign", "-G", "-W", "-p", public_key_.string(), "-s", secret_key_.string()})) {
    throw std::runtime_error("minisign cannot make a key pair in " + dir_.string());
  }
}

std::string ReleaseSigner::pubkey_setting() const { return platform::encode_base64(read_file_bytes(public_key_)); }

std::string ReleaseSigner::sign(const fs::path& file, const std::string& trusted_comment, Form form) const {
  const fs::path signature = dir_ / (file.filename().string() + ".minisig");
  std::vector<std::string> argv{"minisign", "-S", "-s", secret_key_.string(), "-m", file.string(),
                                "-x", signature.string(), "-t", trusted_comment};
  if (form == Form::legacy) argv.push_back("-l");
  const pid_t pid = spawn(argv, -1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("minisign cannot sign " + file.string());
  return read_file_bytes(signature);
}

ReleaseWorkspace::ReleaseWorkspace(std::size_t package_size) {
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
  fs::permissions(dir_ / "app", fs::perms::owner_all, ec);
  fs::remove_all(dir_, ec);
}

SlowPackageServer::SlowPackageServer(const fs::path& file, std::size_t chunk_bytes, int pause_ms,
                                     std::optional<std::size_t> stall_after) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> argv{"python3", DIDAZUR_SLOW_PACKAGE_SERVER, file.string(), std::to_string(chunk_bytes),
                                std::to_string(pause_ms)};
  if (stall_after) argv.push_back(std::to_string(*stall_after));
  pid_ = spawn(argv, out[1]);
  ::close(out[1]);
  std::string line;
  char c = 0;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  port_ = std::atoi(line.c_str());
  if (port_ <= 0) throw std::runtime_error("the package server printed no port");
}

SlowPackageServer::~SlowPackageServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

}  // namespace didazur::testing
