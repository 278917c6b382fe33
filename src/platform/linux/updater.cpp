/*
 * Looks for a newer release in a JSON manifest and installs it by replacing one file on disk.
 * check() fetches the manifest, compares versions and hands back a release; the caller passes that
 * release to download_and_install(), which checks the signed comment, streams the package into a
 * temporary file while hashing it, verifies the digest and only then renames it over the target.
 * Errors travel as Result or Status values, and a staged file that was not put in place is removed
 * by its destructor. build_updater() checks the configuration first, so an updater exists only
 * with a usable endpoint, key and HTTP client.
 */
#include "platform/updater.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <system_error>

#include "platform/bridge_protocol.hpp"
#include "platform/minisign.hpp"
#include "records/record.hpp"

namespace didazur::platform {

using records::Done;
using records::fail;
using records::Result;
using records::Status;

namespace {

namespace fs = std::filesystem;

// A manifest is a few kilobytes; anything far beyond is not one.
constexpr std::size_t kManifestLimit = 1024 * 1024;

struct ManifestPlatform {
  std::string url;
  std::string signature;
};

constexpr auto describe(std::type_identity<ManifestPlatform>) {
  using R = ManifestPlatform;
  return records::record<R>("ManifestPlatform", records::required("url", &R::url),
                            records::required("signature", &R::signature));
}

// Platform entries stay raw JSON until the one for this machine is picked, so a malformed entry
// for another platform does not spoil the manifest.
struct UpdateManifest {
  std::string version;
  std::optional<std::string> notes;
  std::map<std::string, records::json::Value> platforms;
};

constexpr auto describe(std::type_identity<UpdateManifest>) {
  using R = UpdateManifest;
  return records::record<R>("UpdateManifest", records::required("version", &R::version),
                            records::optional_with_default("notes", &R::notes),
                            records::required("platforms", &R::platforms));
}

// The defaulted comparison goes through the fields in the order they are declared, so major
// decides before minor and minor before patch: 1.10.0 is greater than 1.9.9.
struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  auto operator<=>(const Version&) const = default;
};

// MAJOR.MINOR.PATCH in decimal, without leading zeros or anything after.
std::optional<Version> parse_version(std::string_view text) {
  std::uint64_t parts[3] = {};
  for (int i = 0; i < 3; ++i) {
    auto end = i < 2 ? text.find('.') : text.size();
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view digits = text.substr(0, end);
    if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), parts[i]);
    if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
    text = end == text.size() ? std::string_view() : text.substr(end + 1);
  }
  return Version{parts[0], parts[1], parts[2]};
}

// A URL that parses and speaks http or https.
Status<> check_http_url(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
  if (!handle) return fail("out of memory");
  // With no flags set libcurl does not fill in a scheme, so "example/path" already fails here.
  // Other schemes that libcurl knows get through and are refused by the comparison below.
  if (CURLUcode code = curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0); code != CURLUE_OK) {
    return fail("\"" + url + "\" is not a URL: " + curl_url_strerror(code));
  }
  char* scheme = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return fail("\"" + url + "\" has no scheme");
  // Copied so that libcurl's string can be freed before any of the returns below.
  const std::string name = scheme;
  curl_free(scheme);
  if (name != "http" && name != "https") return fail("\"" + url + "\" is not an http or https URL");
  return Done{};
}

bool is_success(int status) { return status >= 200 && status <= 299; }

// Looks for a whole word in a comment split at blanks and tabs. In "timestamp:5 version:1.2.3" the
// version 1.2.3 is found, but "version:1.2.30" does not count for it, as a plain substring search
// would allow.
bool names_version(std::string_view comment, std::string_view version) {
  const std::string wanted = "version:" + std::string(version);
  while (!comment.empty()) {
    auto start = comment.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    comment.remove_prefix(start);
    auto end = comment.find_first_of(" \t");
    if (comment.substr(0, end) == wanted) return true;
    comment = end == std::string_view::npos ? std::string_view() : comment.substr(end);
  }
  return false;
}

std::string errno_text(int error) { return std::strerror(error); }

// The temporary file of one installation, removed unless it was renamed
// into place.
class StagedFile {
 public:
  static Result<StagedFile> create(const fs::path& target) {
    // The file is made in the target's own folder because rename cannot cross file systems.
    // mkostemp replaces the six X in place, so pattern then holds the real name.
    std::string pattern = (target.parent_path() / staging_prefix(target)).string() + "XXXXXX";
    const int fd = mkostemp(pattern.data(), O_CLOEXEC);  // mode 0600
    if (fd < 0) {
      return fail("cannot create the update file in " + target.parent_path().string() + ": " + errno_text(errno));
    }
    return StagedFile(fd, pattern);
  }

  // Files left behind by an installation that was cut off.
  static void remove_stale(const fs::path& target) {
    std::error_code ec;
    const std::string prefix = staging_prefix(target);
    for (const auto& entry : fs::directory_iterator(target.parent_path(), ec)) {
      if (entry.path().filename().string().starts_with(prefix)) fs::remove(entry.path(), ec);
    }
  }

  StagedFile(StagedFile&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), placed_(other.placed_) {
    // Marks the source as placed, so that its destructor does not unlink the file the new object
    // now owns; its descriptor is already -1.
    other.placed_ = true;
  }
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  StagedFile& operator=(StagedFile&&) = delete;
  ~StagedFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!placed_) ::unlink(path_.c_str());
  }

  // write may take only part of the bytes, so the loop goes on with the rest, and a call
  // interrupted by a signal is repeated. After a failed write errno still holds the reason, and
  // the caller must read it at once.
  bool write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Mode, flush, then the rename over the target and the folder's flush:
  // after a crash the target is either the old file or the whole new one.
  Status<> place(const fs::path& target, mode_t mode) {
    // mkostemp made the file readable by its owner only, so the wanted mode has to be set before
    // the file appears under the target's name.
    if (::fchmod(fd_, mode) != 0) return fail("cannot set the update file's mode: " + errno_text(errno));
    if (::fsync(fd_) != 0) return fail("cannot flush the update file: " + errno_text(errno));
    // The descriptor is set to -1 before the result is known, because the destructor must not
    // close it a second time even if close fails.
    if (::close(std::exchange(fd_, -1)) != 0) return fail("cannot close the update file: " + errno_text(errno));
    if (::rename(path_.c_str(), target.c_str()) != 0) {
      return fail("cannot replace " + target.string() + ": " + errno_text(errno));
    }
    // Only from here on does the file belong to the target; an earlier return leaves the flag
    // false, and the destructor deletes the staged copy.
    placed_ = true;
    const int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The new file is already in place, so a folder that cannot be opened or flushed is not
    // reported as a failed installation.
    if (dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
    return Done{};
  }

 private:
  StagedFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  static std::string staging_prefix(const fs::path& target) { return "." + target.filename().string() + ".update-"; }

  int fd_ = -1;
  std::string path_;
  bool placed_ = false;
};

// Both operations are const and keep nothing between calls. The release given to
// download_and_install() carries all that check() learned.
class LinuxUpdater final : public Updater {
 public:
  LinuxUpdater(std::string endpoint, MinisignPublicKey key, HttpClient manifest_client, UpdaterEnvironment environment)
      : endpoint_(std::move(endpoint)),
        key_(key),
        manifest_client_(std::move(manifest_client)),
        environment_(std::move(environment)) {}

  // An empty optional means there is nothing to install, while an error means the question could
  // not be answered. Broken manifest data is an error even when the offered version is not newer,
  // since the comparison comes last.
  Result<std::optional<UpdateRelease>> check() const override {
    auto body = fetch_manifest();
    if (!body) return fail(body.error());
    auto manifest = records::read_json_record<UpdateManifest>(body.value(), records::TextForm::Bytes);
    if (!manifest) return fail("invalid update manifest: " + manifest.error().display());
    const auto offered = parse_version(manifest.value().version);
    if (!offered) return fail("invalid update manifest: version \"" + manifest.value().version + "\" is not MAJOR.MINOR.PATCH");
    const auto current = parse_version(environment_.current_version);
    if (!current) return fail("the program's own version \"" + environment_.current_version + "\" is not MAJOR.MINOR.PATCH");

    auto entry = manifest.value().platforms.find(environment_.target_platform);
    // Releases of other platforms are nothing to tell a user of this one.
    if (entry == manifest.value().platforms.end()) return std::optional<UpdateRelease>();
    auto package = records::read_record_value<ManifestPlatform>(entry->second);
    if (!package) return fail("invalid update manifest: platform " + environment_.target_platform + ": " + package.error());
    if (auto url = check_http_url(package.value().url); !url) return fail("invalid update manifest: " + url.error());
    // Strictly greater: the same version or an older one is no update. With 1.4.0 running, 1.4.0
    // and 1.3.9 give nothing, and 1.4.1 gives a release.
    if (!(*offered > *current)) return std::optional<UpdateRelease>();
    return std::optional<UpdateRelease>(UpdateRelease{manifest.value().version, manifest.value().notes,
                                                      std::move(package.value().url),
                                                      std::move(package.value().signature)});
  }

  Status<> download_and_install(const UpdateRelease& release, const UpdateChunkFn& on_chunk,
                                const UpdateDownloadedFn& on_downloaded) const override {
    if (!environment_.install_target) return fail("no install target");
    std::error_code ec;
    // Symbolic links are resolved first, because the rename would otherwise replace the link and
    // leave the file it points to as it was.
    const fs::path target = fs::canonical(*environment_.install_target, ec);
    if (ec) return fail("cannot find the install target " + environment_.install_target->string() + ": " + ec.message());
    struct stat target_stat {};
    if (::stat(target.c_str(), &target_stat) != 0 || !S_ISREG(target_stat.st_mode)) {
      return fail("the install target " + target.string() + " is not a file");
    }

    auto signature = read_minisign_signature(release.signature);
    if (!signature) return fail(signature.error());
    // The trusted comment is verified before its text is used below, and all of this happens
    // before anything is downloaded or written.
    if (auto comment = verify_minisign_comment(key_, signature.value()); !comment) return fail(comment.error());
    // Without this a validly signed older build could be offered as newer.
    if (!names_version(signature.value().trusted_comment, release.version)) {
      return fail("the signature's trusted comment does not name version " + release.version);
    }

    StagedFile::remove_stale(target);
    auto staged = StagedFile::create(target);
    if (!staged) return fail(staged.error());
    MinisignHasher hasher;
    if (auto downloaded = download(release.package_url, staged.value(), hasher, on_chunk); !downloaded) {
      return fail(downloaded.error());
    }
    // Reports the end of the transfer, not of the installation: the digest check and the rename
    // are still to come and can fail.
    if (on_downloaded) on_downloaded();
    // Until this succeeds the bytes sit only in the staged file. On failure the return destroys
    // staged, which deletes them, and the target stays untouched.
    if (auto verified = verify_minisign_digest(key_, signature.value(), hasher.finish()); !verified) {
      return fail(verified.error());
    }
    // The new file takes over the permission bits of the old one, including set-user-ID,
    // set-group-ID and sticky, so an executable stays executable.
    return staged.value().place(target, target_stat.st_mode & 07777);
  }

 private:
  Result<std::string> fetch_manifest() const {
    std::string body;
    bool too_long = false;
    auto sink = [&](const HttpResponseHead&, std::string_view chunk) {
      // Checked before appending, so body never grows past the limit: exactly 1048576 bytes are
      // accepted, and one more ends the reading.
      if (body.size() + chunk.size() > kManifestLimit) {
        too_long = true;
        return false;
      }
      body.append(chunk);
      return true;
    };
    HttpRequest request;
    request.url = endpoint_;
    auto response = manifest_client_.send_streaming(request, sink);
    if (!response) return fail(response.error());
    if (!is_success(response.value().status)) {
      return fail("Update manifest request failed with status: " + http_status_text(response.value().status));
    }
    // Comes before the body error so that an oversized manifest is reported by its size if both
    // are set.
    if (too_long) return fail("the update manifest is larger than " + std::to_string(kManifestLimit) + " bytes");
    if (response.value().body_error) return fail("the update manifest could not be read: " + *response.value().body_error);
    return body;
  }

  Status<> download(const std::string& url, StagedFile& file, MinisignHasher& hasher, const UpdateChunkFn& on_chunk) const {
    // The package carries no credential: a storage or CDN redirect is followed.
    auto client = HttpClient::create({.timeout = std::nullopt,
                                      .stall_timeout = environment_.stall_timeout,
                                      .cross_origin_redirects = true,
                                      .env = environment_.env});
    if (!client) return fail("HTTP client init failed: " + client.error());
    const std::uint64_t limit = environment_.package_limit;
    // The sink can only answer true or false, so these variables keep the reason for a false until
    // send_streaming has returned.
    std::optional<int> failed_status;
    bool too_large = false;
    std::optional<int> write_error;
    std::uint64_t received = 0;
    auto sink = [&](const HttpResponseHead& head, std::string_view chunk) {
      // Keeps the body of an error response out of the staged file and out of the hash.
      if (!is_success(head.status)) {
        failed_status = head.status;
        return false;
      }
      received += chunk.size();
      // A declared length above the limit ends the download at the first chunk, before anything is
      // written. The running count covers responses that declare no length or send more than they
      // declared.
      if (received > limit || (head.content_length && *head.content_length > limit)) {
        too_large = true;
        return false;
      }
      if (!file.write_all(chunk)) {
        // Read straight after the failed write, before another call can change errno.
        write_error = errno;
        return false;
      }
      // Hashes the same bytes, in the same order, as were written, so the digest speaks for the
      // staged file without reading it back.
      hasher.update(chunk);
      if (on_chunk) on_chunk(chunk.size(), head.content_length);
      return true;
    };
    HttpRequest request;
    request.url = url;
    request.headers = {{"Accept", "application/octet-stream"}};
    auto response = client.value().send_streaming(request, sink);
    if (!response) return fail(response.error());
    // The second test is for responses without a body, where the sink was never called and
    // failed_status is still empty.
    if (failed_status || !is_success(response.value().status)) {
      return fail("Download request failed with status: " + http_status_text(failed_status.value_or(response.value().status)));
    }
    if (too_large) return fail("the update package is larger than the limit of " + std::to_string(limit) + " bytes");
    if (write_error) return fail("cannot write the update file: " + errno_text(*write_error));
    if (response.value().body_error) return fail("the download broke off: " + *response.value().body_error);
    return Done{};
  }

  std::string endpoint_;
  MinisignPublicKey key_;
  HttpClient manifest_client_;
  UpdaterEnvironment environment_;
};

}  // namespace

// Checks run from the endpoint to the key to the HTTP client, and the first failure is returned.
// Endpoint trouble has its own kind; a bad key or client counts as initialization.
UpdaterBuildResult build_updater(const UpdaterConfig& config, const UpdaterEnvironment& environment) {
  using Kind = UpdaterBuildError::Kind;
  if (config.endpoints.size() != 1) {
    return fail(UpdaterBuildError{Kind::endpoint, "exactly one update endpoint is needed, got " +
                                                      std::to_string(config.endpoints.size())});
  }
  if (auto url = check_http_url(config.endpoints.front()); !url) return fail(UpdaterBuildError{Kind::endpoint, url.error()});
  // The configured key is a whole minisign key file wrapped in base64, so it is decoded here
  // before its text is parsed.
  auto key_file = decode_base64(config.pubkey);
  if (!key_file) return fail(UpdaterBuildError{Kind::initialization, "the public key is not base64"});
  auto key = read_minisign_public_key(*key_file);
  if (!key) return fail(UpdaterBuildError{Kind::initialization, key.error()});
  // The manifest request carries no credential either.
  auto client = HttpClient::create({.timeout = config.timeout, .cross_origin_redirects = true, .env = environment.env});
  if (!client) return fail(UpdaterBuildError{Kind::initialization, "HTTP client init failed: " + client.error()});
  return std::shared_ptr<const Updater>(std::make_shared<LinuxUpdater>(config.endpoints.front(), key.value(),
                                                                      std::move(client.value()), environment));
}

std::optional<std::filesystem::path> running_executable() {
  std::error_code ec;
  // Linux makes /proc/self/exe a link to the running program. Once that file has been replaced or
  // deleted, the link's text ends in " (deleted)" and normally no longer resolves, which gives
  // nullopt; a caller that needs the path after an update has to ask beforehand.
  auto path = fs::canonical("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return path;
}

}  // namespace didazur::platform
