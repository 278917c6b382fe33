#pragma once
// The self-updater: checks a release manifest, downloads the signed package
// and installs it over the program's own executable. An updater is built
// for one configuration; a check gives the release it offers, which the
// same updater later downloads and installs.
//
// The manifest:
//   {"version": "0.2.0", "notes": "...",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<.minisig text>"}}}
// The package is the new executable itself, signed with minisign (prehashed)
// and a trusted comment that names "version:<version>".

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/http_client.hpp"
#include "records/result.hpp"

namespace didazur::platform {

// What one updater is built from.
struct UpdaterConfig {
  std::vector<std::string> endpoints;
  // The text of a minisign public key file, base64-encoded whole.
  std::string pubkey;
  // Whole-request time-out of the manifest request.
  std::chrono::milliseconds timeout{20000};
};

// What the running program gives every updater it builds.
struct UpdaterEnvironment {
  std::string current_version;
  // The manifest's platform key, "linux-x86_64".
  std::string target_platform;
  // The executable an update replaces; without one an install fails.
  std::optional<std::filesystem::path> install_target;
  std::uint64_t package_limit = 512ull * 1024 * 1024;
  // A download that receives nothing for this long fails.
  std::chrono::milliseconds stall_timeout{20000};
  EnvLookup env = process_env;
};

// A release newer than the running program, as the manifest offers it.
struct UpdateRelease {
  std::string version;
  std::optional<std::string> notes;
  std::string package_url;
  std::string signature;
};

// Called for every received chunk with its length and the length the server
// announced, if any.
using UpdateChunkFn = std::function<void(std::uint64_t chunk_length, std::optional<std::uint64_t> content_length)>;
// Called once, when the whole package has arrived.
using UpdateDownloadedFn = std::function<void()>;

class Updater {
 public:
  virtual ~Updater() = default;

  // None when the manifest offers nothing newer for this platform.
  virtual records::Result<std::optional<UpdateRelease>> check() const = 0;

  // Downloads the package, verifies its signature and only then puts it in
  // place of the install target. On failure the target is left as it was.
  virtual records::Status<> download_and_install(const UpdateRelease& release, const UpdateChunkFn& on_chunk,
                                                 const UpdateDownloadedFn& on_downloaded) const = 0;
};

struct UpdaterBuildError {
  enum class Kind { endpoint, initialization };
  Kind kind;
  std::string text;
};

using UpdaterBuildResult = records::Result<std::shared_ptr<const Updater>, UpdaterBuildError>;
using UpdaterBuilder = std::function<UpdaterBuildResult(const UpdaterConfig&, const UpdaterEnvironment&)>;

// Exactly one http or https endpoint, or an endpoint error; a public key that
// does not decode, or a client that cannot be built, is an initialization error.
UpdaterBuildResult build_updater(const UpdaterConfig& config, const UpdaterEnvironment& environment);

// The running executable, its links resolved; none when it cannot be found.
std::optional<std::filesystem::path> running_executable();

}  // namespace didazur::platform
