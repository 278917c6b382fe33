#pragma once
// A minisign key pair made for one test with Debian's minisign, the files it
// signs, and a loopback package server in a child process (python3) that
// sends a file without Content-Length in slow chunks.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/child_process.hpp"

namespace didazur::testing {

class ReleaseSigner {
 public:
  enum class Form { prehashed, legacy };

  // Makes release.pub and release.sec in dir (which must exist).
  explicit ReleaseSigner(std::filesystem::path dir);

  const std::filesystem::path& public_key_path() const { return public_key_; }
  // The updater's key setting: the whole .pub file in base64.
  std::string pubkey_setting() const;

  // The text of the .minisig file of file, signed with the trusted comment.
  std::string sign(const std::filesystem::path& file, const std::string& trusted_comment,
                   Form form = Form::prehashed) const;

 private:
  std::filesystem::path dir_;
  std::filesystem::path public_key_;
  std::filesystem::path secret_key_;
};

// A temporary folder for one test, removed with it: a key pair and a
// package of random bytes in keys/, and the install target
// app/brelna-connect-desktop, holding "old build" with mode 0755.
class ReleaseWorkspace {
 public:
  explicit ReleaseWorkspace(std::size_t package_size = 256 * 1024);
  ~ReleaseWorkspace();
  ReleaseWorkspace(const ReleaseWorkspace&) = delete;
  ReleaseWorkspace& operator=(const ReleaseWorkspace&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  const ReleaseSigner& signer() const { return *signer_; }
  const std::string& package() const { return package_; }
  const std::filesystem::path& package_file() const { return package_file_; }
  const std::filesystem::path& target() const { return target_; }

  // The .minisig text of the package.
  std::string sign(const std::string& trusted_comment = "version:0.2.0",
                   ReleaseSigner::Form form = ReleaseSigner::Form::prehashed) const {
    return signer_->sign(package_file_, trusted_comment, form);
  }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<ReleaseSigner> signer_;
  std::string package_;
  std::filesystem::path package_file_;
  std::filesystem::path target_;
};

// A release manifest offering version with its notes and one platform's package.
std::string release_manifest(const std::string& version, const std::string& url, const std::string& signature,
                             const std::string& platform = "linux-x86_64", const std::string& notes = "Faster sync");

// Runs a program with its output discarded; true when it exits with 0.
bool run_quietly(const std::initializer_list<std::string>& argv);

std::string read_file_bytes(const std::filesystem::path& path);
void write_file_bytes(const std::filesystem::path& path, const std::string& bytes);
// Bytes that do not compress, from a fixed seed.
std::string random_package(std::size_t size, std::uint64_t seed = 7);

// Serves one file to every connection, as HTTP/1.1 200 without a length,
// chunk_bytes at a time with a pause between; after stall_after bytes (if
// given) it sends nothing more. Killed when destroyed.
class SlowPackageServer {
 public:
  SlowPackageServer(const std::filesystem::path& file, std::size_t chunk_bytes, int pause_ms,
                    std::optional<std::size_t> stall_after = std::nullopt);
  ~SlowPackageServer();
  SlowPackageServer(const SlowPackageServer&) = delete;
  SlowPackageServer& operator=(const SlowPackageServer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/package"; }

 private:
  std::unique_ptr<platform::ChildProcess> process_;
  int port_ = 0;
};

}  // namespace didazur::testing
