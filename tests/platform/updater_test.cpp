// The self-updater against the hosted double and a slow package server, with
// keys and signatures made by Debian's minisign.
#include "platform/updater.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/bridge_protocol.hpp"
#include "platform/minisign.hpp"
#include "support/fakes/fake_hosted_service.hpp"
#include "support/releases/release_signing.hpp"
#include "support/users/ordinary_user.hpp"

namespace didazur::platform {
namespace {

namespace fs = std::filesystem;
using testing::FakeHostedService;
using testing::FakeResponse;
using testing::ReleaseSigner;

// Default path for updater(). The table test below passes one path per case instead, so that each
// case gets its own reply.
constexpr const char* kManifestPath = "/api/v1/connect/desktop-updates/latest.json";
constexpr const char* kPackagePath = "/releases/0.2.0/brelna-connect-desktop";

using testing::release_manifest;

using didazur::testing::AsOrdinaryUser;

// The fixture pairs a workspace holding the signing key, the package and the installed target with
// an HTTP double. A test registers its replies on hosted_, builds an updater from environment(),
// and hands it a release either read by check() or made by release(). Failures are then judged by
// the target's bytes, still "old build", and by leftovers().
class UpdaterTest : public ::testing::Test {
 protected:
  std::string package_url() const { return hosted_.base_url() + kPackagePath; }
  // The default comment names 0.2.0 because release() offers that version and an install is
  // refused when the trusted comment does not name the version on offer. Change the two together.
  std::string signature(const std::string& comment = "version:0.2.0",
                        ReleaseSigner::Form form = ReleaseSigner::Form::prehashed) const {
    return release_.sign(comment, form);
  }

  // The running version, 0.1.0, is below the 0.2.0 that most replies offer. The struct is returned
  // by value, so a test can alter one field without touching the others.
  UpdaterEnvironment environment() const {
    UpdaterEnvironment env;
    env.current_version = "0.1.0";
    env.target_platform = "linux-x86_64";
    env.install_target = target_;
    return env;
  }

  // A failed build throws, because gtest's fatal assertions only work in functions returning void.
  // The exception fails the test with the build error's text, before anything dereferences a
  // missing updater.
  std::shared_ptr<const Updater> updater(UpdaterEnvironment env, std::string manifest_path = kManifestPath) const {
    auto built = build_updater({{hosted_.base_url() + manifest_path}, release_.signer().pubkey_setting()}, env);
    if (!built) throw std::runtime_error(built.error().text);
    return built.value();
  }
  std::shared_ptr<const Updater> updater() const { return updater(environment()); }

  // Skips the manifest, so install tests depend on the download alone. An empty url stands for the
  // package on hosted_.
  UpdateRelease release(std::string signature_text, std::string url = {}) const {
    return UpdateRelease{"0.2.0", std::nullopt, url.empty() ? package_url() : url, std::move(signature_text)};
  }

  void serve_package(std::string body) {
    hosted_.on("GET", kPackagePath, FakeResponse(200, std::move(body), {{"Content-Type", "application/octet-stream"}}));
  }

  // The staging files beside the target.
  std::vector<std::string> leftovers() const {
    // Whatever is in the target's folder besides the target counts, hidden files included. The
    // iterator builds its paths from the same parent_path(), so comparing them with target_ as
    // text is enough.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(target_.parent_path())) {
      if (entry.path() != target_) names.push_back(entry.path().filename().string());
    }
    return names;
  }

  // The references below bind to what release_ hands out. Members are initialised in declaration
  // order, so release_ has to stay above them.
  testing::ReleaseWorkspace release_;
  const fs::path& dir_ = release_.dir();
  const std::string& package_ = release_.package();
  const fs::path& package_file_ = release_.package_file();
  const fs::path& target_ = release_.target();
  FakeHostedService hosted_;
};

TEST_F(UpdaterTest, CheckReadsTheManifestOfThisPlatform) {
  // With version and error both empty, the case expects a successful check that offers nothing.
  struct Case {
    std::string name;
    FakeResponse reply;
    std::optional<std::string> version;  // the release offered
    std::string error;                   // or the failure
  };
  const std::string url = package_url();
  // Against the running 0.1.0, "0.0.9" is older although its patch number is higher: the minor
  // number, 0 against 1, decides first. Being up to date or having no entry for this platform is
  // no failure, while a malformed manifest is one even when its version would be newer.
  const std::vector<Case> cases = {
      {"newer", {200, release_manifest("0.2.0", url, "sig")}, "0.2.0", ""},
      {"much newer", {200, release_manifest("1.0.10", url, "sig")}, "1.0.10", ""},
      {"same version", {200, release_manifest("0.1.0", url, "sig")}, std::nullopt, ""},
      {"older", {200, release_manifest("0.0.9", url, "sig")}, std::nullopt, ""},
      {"other platforms only", {200, release_manifest("0.2.0", url, "sig", "windows-x86_64")}, std::nullopt, ""},
      {"not JSON", {200, "<html>"}, std::nullopt, "invalid update manifest: expected value at line 1 column 1"},
      {"short version", {200, release_manifest("0.2", url, "sig")}, std::nullopt,
       "invalid update manifest: version \"0.2\" is not MAJOR.MINOR.PATCH"},
      {"leading zero", {200, release_manifest("0.02.0", url, "sig")}, std::nullopt,
       "invalid update manifest: version \"0.02.0\" is not MAJOR.MINOR.PATCH"},
      {"ftp url", {200, release_manifest("0.2.0", "ftp://example.com/pkg", "sig")}, std::nullopt,
       "invalid update manifest: \"ftp://example.com/pkg\" is not an http or https URL"},
      {"no signature", {200, R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":")" + url + R"("}}})"},
       std::nullopt, "invalid update manifest: platform linux-x86_64: missing field `signature`"},
      {"not found", {404, R"({"message":"none"})"}, std::nullopt,
       "Update manifest request failed with status: 404 Not Found"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string path = "/manifests/" + std::to_string(i);
    hosted_.on("GET", path, c.reply);
    auto checked = updater(environment(), path)->check();
    if (!c.error.empty()) {
      ASSERT_FALSE(checked.ok());
      // Only the start is compared, so a message may go on with details the table leaves out. If
      // the real message is shorter, substr returns all of it and the comparison fails without
      // throwing.
      EXPECT_EQ(checked.error().substr(0, c.error.size()), c.error) << checked.error();
    } else {
      ASSERT_TRUE(checked.ok()) << checked.error();
      // Fatal on purpose: the checks below dereference the release whenever the case names a
      // version.
      ASSERT_EQ(checked.value().has_value(), c.version.has_value());
      if (c.version) {
        EXPECT_EQ(checked.value()->version, *c.version);
        EXPECT_EQ(checked.value()->notes, "Faster sync");
        EXPECT_EQ(checked.value()->package_url, url);
      }
    }
  }
  // A plain GET: no token and no header of ours.
  for (const auto& request : hosted_.requests()) {
    EXPECT_FALSE(request.header("authorization"));
    EXPECT_FALSE(request.header("user-agent"));
  }
}

TEST_F(UpdaterTest, AManifestAndAPackageBehindAnotherOriginsRedirectInstall) {
  // A second double has its own base URL, which makes each redirect cross to another origin.
  FakeHostedService cdn;
  hosted_.on("GET", kManifestPath, FakeResponse(302, "", {{"Location", cdn.base_url() + "/latest.json"}}));
  // The manifest still names the package on hosted_, so the download starts there and is
  // redirected a second time. The signature is checked against the bytes that finally arrive,
  // wherever they came from.
  cdn.on("GET", "/latest.json", FakeResponse(200, release_manifest("0.2.0", package_url(), signature())));
  hosted_.on("GET", kPackagePath, FakeResponse(307, "", {{"Location", cdn.base_url() + "/package"}}));
  cdn.on("GET", "/package", FakeResponse(200, package_));

  auto checked = updater()->check();
  ASSERT_TRUE(checked.ok()) << checked.error();
  ASSERT_TRUE(checked.value().has_value());
  // This is a fresh updater: the UpdateRelease is all that passes from check to install. Empty
  // callbacks are accepted.
  auto installed = updater()->download_and_install(*checked.value(), {}, {});
  ASSERT_TRUE(installed.ok()) << installed.error();
  EXPECT_EQ(testing::read_file_bytes(target_), package_);
  EXPECT_EQ(cdn.requests_to("GET", "/latest.json").size(), 1u);
  EXPECT_EQ(cdn.requests_to("GET", "/package").size(), 1u);
}

TEST_F(UpdaterTest, BuildRefusesEndpointsAndKeysItCannotUse) {
  using Kind = UpdaterBuildError::Kind;
  struct Case {
    std::vector<std::string> endpoints;
    std::string pubkey;
    Kind kind;
    std::string error;
  };
  const std::string key = release_.signer().pubkey_setting();
  // Each row spoils one thing only: the endpoint rows carry a good key and the key rows a good
  // URL. The last key is proper base64, so decoding succeeds and it is the key line inside that
  // gets refused.
  const std::vector<Case> cases = {
      {{}, key, Kind::endpoint, "exactly one update endpoint is needed, got 0"},
      {{"not a url/api/v1/connect/desktop-updates/latest.json"}, key, Kind::endpoint,
       "\"not a url/api/v1/connect/desktop-updates/latest.json\" is not a URL: "},
      {{"file:///etc/passwd"}, key, Kind::endpoint, "\"file:///etc/passwd\" is not an http or https URL"},
      {{"https://example.com/latest.json"}, "not base64!", Kind::initialization, "the public key is not base64"},
      {{"https://example.com/latest.json"}, encode_base64("untrusted comment: x\nAAAA\n"), Kind::initialization,
       "the public key line is not a minisign key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto built = build_updater({c.endpoints, c.pubkey}, environment());
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.error().kind, c.kind);
    EXPECT_EQ(built.error().text.substr(0, c.error.size()), c.error) << built.error().text;
  }
}

TEST_F(UpdaterTest, InstallsAVerifiedPackageOverTheTargetThroughItsLink) {
  // The program may be started through a link: the file behind it is replaced.
  const fs::path link = dir_ / "brelna";
  fs::create_symlink(target_, link);
  auto env = environment();
  env.install_target = link;
  serve_package(package_);
  // Stands for the staging file of an interrupted run. The leftovers() check below expects it gone
  // too, so an install also clears old files named after the target, not just its own.
  testing::write_file_bytes(target_.parent_path() / ".brelna-connect-desktop.update-stale1", "half");

  std::uint64_t received = 0;
  std::vector<std::optional<std::uint64_t>> announced;
  int downloaded = 0;
  // The trusted comment holds several words split by a tab and a space. The version has to be
  // found as one whole word among them, wherever it stands.
  auto installed = updater(env)->download_and_install(
      release(signature("timestamp:1766100000\tversion:0.2.0 file:brelna-connect-desktop")),
      [&](std::uint64_t length, std::optional<std::uint64_t> content_length) {
        EXPECT_EQ(downloaded, 0) << "a chunk after the download was complete";
        received += length;
        announced.push_back(content_length);
      },
      [&] { ++downloaded; });

  ASSERT_TRUE(installed.ok()) << installed.error();
  EXPECT_EQ(testing::read_file_bytes(target_), package_);
  // Renaming the new file onto the link's own path would have turned the link into a regular file
  // and left the real target old.
  EXPECT_TRUE(fs::is_symlink(link));
  // A download carries no file mode, so the install has to set the execute bits; without them the
  // updated program could not be started.
  EXPECT_EQ(fs::status(target_).permissions(), fs::perms(0755));
  EXPECT_EQ(received, package_.size());
  EXPECT_EQ(downloaded, 1);
  ASSERT_FALSE(announced.empty());
  // The callback gets the size of its chunk and, each time, the length of the whole package, so
  // the received total ends up equal to this figure.
  for (const auto& length : announced) EXPECT_EQ(length, package_.size());
  // front() on an empty list would be undefined, but gtest evaluates the streamed message only
  // when the check fails, and then there is at least one name.
  EXPECT_TRUE(leftovers().empty()) << leftovers().front();
  const auto requests = hosted_.requests_to("GET", kPackagePath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Accept"), "application/octet-stream");
}

TEST_F(UpdaterTest, APackageThatDoesNotVerifyLeavesTheTargetAlone) {
  // The second signer gets its own folder, away from the first one's keys and from the target's
  // folder, where leftovers() would count it.
  fs::create_directories(dir_ / "other");
  ReleaseSigner other_key(dir_ / "other");
  std::string changed = package_;
  // Flipping one bit keeps the length the same, so only the signature over the content can tell
  // the difference.
  changed[changed.size() / 2] ^= 0x01;
  std::string no_global = signature();
  no_global.back() = no_global.back() == 'A' ? 'B' : 'A';
  struct Case {
    std::string name;
    std::string served;
    int status;
    std::string signature;
    std::string error;
  };
  // Just the first and last rows reach the server, which gives the two requests counted at the
  // end; the five between fail on the signature text alone. "build version:0.2.0x" contains
  // "version:0.2.0", so a plain substring search would wrongly accept it.
  const std::vector<Case> cases = {
      {"one byte changed", changed, 200, signature(), "the package's signature does not verify"},
      {"another key", package_, 200, other_key.sign(package_file_, "version:0.2.0"),
       "the package is signed with another key"},
      {"legacy signature", package_, 200, signature("version:0.2.0", ReleaseSigner::Form::legacy),
       "the signature is a legacy one, which is not accepted"},
      {"another version", package_, 200, signature("version:0.1.5"),
       "the signature's trusted comment does not name version 0.2.0"},
      {"version only as part of a word", package_, 200, signature("build version:0.2.0x"),
       "the signature's trusted comment does not name version 0.2.0"},
      {"not a signature", package_, 200, "untrusted comment: x\n", "the signature is not a minisign signature file"},
      {"not found", package_, 404, signature(), "Download request failed with status: 404 Not Found"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string path = "/packages/" + std::to_string(i);
    hosted_.on("GET", path, FakeResponse(c.status, c.served, {{"Content-Type", "application/octet-stream"}}));
    std::uint64_t received = 0;
    auto installed = updater()->download_and_install(
        release(c.signature, hosted_.base_url() + path), [&](std::uint64_t length, auto) { received += length; },
        [] {});
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error(), c.error);
    EXPECT_EQ(testing::read_file_bytes(target_), "old build");
    EXPECT_TRUE(leftovers().empty()) << leftovers().front();
    // The 404 reply carries the whole package as its body, so a download that reported bytes
    // before looking at the status would show up here.
    if (c.status != 200) {
      EXPECT_EQ(received, 0u) << "an error body counted as package";
    }
  }
  // A signature that fails before the download fetches nothing.
  EXPECT_EQ(hosted_.requests().size(), 2u);
}

TEST_F(UpdaterTest, AFolderTheUserCannotWriteFailsBeforeAnyByteIsFetched) {
  serve_package(package_);
  // The ordinary user must be able to pass through dir_ to reach app. Otherwise the failure would
  // come from the wrong folder.
  fs::permissions(dir_, fs::perms(0755));
  fs::permissions(dir_ / "app", fs::perms(0555));
  // The updater and the signature are made before switching users, so only the install runs with
  // fewer rights.
  auto updating = updater();
  const UpdateRelease offered = release(signature());
  // Starts as a success, so the failure asserted below can only come from the install.
  records::Status<> installed = records::Done{};
  {
    // Root is not held back by mode bits, so 0555 has an effect only for an ordinary user. The
    // switch is confined to this block, and the checks come after it.
    AsOrdinaryUser user;
    installed = updating->download_and_install(offered, {}, {});
  }
  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(installed.error(), "cannot create the update file in " + (dir_ / "app").string() + ": Permission denied");
  EXPECT_EQ(testing::read_file_bytes(target_), "old build");
  // The staging file is created before the request is sent, so a folder that cannot be written
  // costs no download.
  EXPECT_TRUE(hosted_.requests_to("GET", kPackagePath).empty());
}

TEST_F(UpdaterTest, LimitsAndAMissingTarget) {
  serve_package(package_);
  auto env = environment();
  env.install_target.reset();
  auto installed = updater(env)->download_and_install(release(signature()), {}, {});
  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(installed.error(), "no install target");

  env = environment();
  // One byte under the package's size is the tightest limit that must still refuse it: a package
  // of 1000 bytes would get a limit of 999.
  env.package_limit = package_.size() - 1;
  installed = updater(env)->download_and_install(release(signature()), {}, {});
  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(installed.error(),
            "the update package is larger than the limit of " + std::to_string(package_.size() - 1) + " bytes");
  EXPECT_EQ(testing::read_file_bytes(target_), "old build");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(UpdaterTest, APackageWithoutLengthArrivesInSlowChunks) {
  testing::SlowPackageServer server(package_file_, 64 * 1024, 20);
  std::uint64_t received = 0;
  int chunks = 0;
  auto installed = updater()->download_and_install(
      UpdateRelease{"0.2.0", std::nullopt, server.url(), signature()},
      [&](std::uint64_t length, std::optional<std::uint64_t> content_length) {
        // The server announces no length, so the callback gets an empty optional instead of a
        // zero.
        EXPECT_FALSE(content_length);
        received += length;
        ++chunks;
      },
      [] {});
  ASSERT_TRUE(installed.ok()) << installed.error();
  EXPECT_EQ(received, package_.size());
  // A lower bound, since how the bytes are split between calls depends on the network. It still
  // shows that progress was reported along the way and not once at the end.
  EXPECT_GE(chunks, 5);
  EXPECT_EQ(testing::read_file_bytes(target_), package_);
}

TEST_F(UpdaterTest, AStalledDownloadFails) {
  testing::SlowPackageServer server(package_file_, 16 * 1024, 0, 64 * 1024);
  auto env = environment();
  // The error text below repeats this value, so the two have to change together.
  env.stall_timeout = std::chrono::milliseconds(1000);
  auto installed = updater(env)->download_and_install(UpdateRelease{"0.2.0", std::nullopt, server.url(), signature()},
                                                      {}, {});
  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(installed.error(), "the download broke off: nothing was received for 1000 ms");
  // Part of the package had a chance to arrive before the stall. The target keeps its old bytes
  // because they are only replaced once a package is complete and verified.
  EXPECT_EQ(testing::read_file_bytes(target_), "old build");
  EXPECT_TRUE(leftovers().empty());
}

}  // namespace
}  // namespace didazur::platform
