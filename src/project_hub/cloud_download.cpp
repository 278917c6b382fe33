/*
 * Creates or replaces the local copy of a hosted project from the source archive of one of its
 * builds. download_cloud_project drives it: it asks the API for the app record, the builds and a
 * download address, settles the target folder, fetches and unpacks the archive, and only then
 * takes the project file lock to swap the folders. Until that swap the installed copy is not
 * touched. Two guard objects clear away the archive and the staging folder on whichever path the
 * function leaves by, and a turn per project id keeps two downloads of one project apart.
 */
#include "project_hub/cloud_download.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "account/hosted_requests.hpp"
#include "platform/encoding.hpp"
#include "project_hub/active_project.hpp"
#include "project_hub/bundle_extraction.hpp"
#include "project_hub/downloaded_manifest.hpp"
#include "project_hub/hosted_lists.hpp"
#include "project_hub/hub_entries.hpp"
#include "project_hub/hub_snapshot.hpp"
#include "project_hub/project_store.hpp"
#include "records/file_store.hpp"
#include "records/hosted_project_lists.hpp"

namespace didazur::project_hub {
namespace {

using records::ApiAppRecord;
using records::ApiBuildRecord;
using records::fail;
using records::Result;
using records::Status;

// A failed archive answer is read for its error text only.
constexpr std::size_t kErrorBodyLimit = 64 * 1024;
// How many "-2", "-3", ... names are tried before giving up.
constexpr int kNameAttempts = 1000;

std::string os_error_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// Marks a project as being downloaded for as long as it lives; a second
// download of the same project waits for the first to end.
class ProjectDownloadTurn {
 public:
  explicit ProjectDownloadTurn(std::string project_id) : project_id_(std::move(project_id)) {
    // The test and the insert happen under one lock, so of several waiters for the same id just
    // one gets the turn.
    std::unique_lock lock(mutex());
    wake().wait(lock, [&] { return !busy().contains(project_id_); });
    busy().insert(project_id_);
  }
  ~ProjectDownloadTurn() {
    {
      std::lock_guard lock(mutex());
      busy().erase(project_id_);
    }
    // Waiters for different projects share one condition variable. notify_one could wake a waiter
    // for another id, which would go back to sleep while the right one is never told.
    wake().notify_all();
  }
  // A copy would take the id out of the set a second time, perhaps while another download holds
  // it.
  ProjectDownloadTurn(const ProjectDownloadTurn&) = delete;
  ProjectDownloadTurn& operator=(const ProjectDownloadTurn&) = delete;

 private:
  // The three statics below are shared by the whole process, so turns do not reach across
  // processes. busy() may be touched only with mutex() held.
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::condition_variable& wake() {
    static std::condition_variable cv;
    return cv;
  }
  static std::set<std::string>& busy() {
    static std::set<std::string> ids;
    return ids;
  }
  std::string project_id_;
};

// A file or folder a download made on its way: removed with everything in
// it when the download ends, unless it was kept. A link goes as a link.
class MadeOnTheWay {
 public:
  explicit MadeOnTheWay(fs::path path) : path_(std::move(path)) {}
  ~MadeOnTheWay() {
    // A removal that fails is let go, since a destructor has no way to report it.
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  MadeOnTheWay(const MadeOnTheWay&) = delete;
  MadeOnTheWay& operator=(const MadeOnTheWay&) = delete;
  // An empty path is the mark for "kept"; the destructor then removes nothing.
  void keep() { path_.clear(); }

 private:
  fs::path path_;
};

bool entry_exists(const fs::path& path) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a link whose target is gone still counts as taking
  // the name.
  return fs::exists(fs::symlink_status(path, ec));
}

// "{stem}{suffix}", else "{stem}-2{suffix}", "{stem}-3{suffix}", ...
fs::path numbered_name(const fs::path& dir, const std::string& stem, std::string_view suffix, int attempt) {
  std::string name = stem;
  if (attempt > 1) name += "-" + std::to_string(attempt);
  name += suffix;
  return dir / name;
}

bool is_http_url(std::string_view url) {
  // Eight characters cover the longer of the two prefixes; a shorter address is taken whole.
  const std::string lowered = ascii_lower(url.substr(0, 8));
  return lowered.starts_with("http://") || lowered.starts_with("https://");
}

platform::HttpRequest authorized_request(std::string method, std::string url, std::string_view token) {
  platform::HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers.push_back({"authorization", "Bearer " + std::string(token)});
  return request;
}

Result<ApiAppRecord> fetch_app(const platform::HttpClient& client, const std::string& base,
                               std::string_view project_id, std::string_view token,
                               const ProjectHubSettings& settings) {
  // The id is encoded as one path segment, so a slash in it stays part of the id.
  auto body = fetch_api_list_body(client, base + "/apps/" + platform::percent_encode_path_segment(project_id), token,
                                  settings.list_reply_limit);
  if (!body) return fail(std::move(body).error());
  auto app = records::read_json_record<ApiAppRecord>(body.value(), records::TextForm::Bytes);
  if (!app) return fail(invalid_list_reply(app.error().display()));
  return std::move(app).value();
}

Result<std::string> request_source_package(const platform::HttpClient& client, const std::string& base,
                                           const ApiBuildRecord& build, std::string_view token,
                                           const ProjectHubSettings& settings) {
  auto request = authorized_request(
      "POST", base + "/builds/" + platform::percent_encode_path_segment(build.id) + "/source-code/request?delivery=direct",
      token);
  request.headers.push_back({"content-type", "application/json"});
  request.body = R"({"delivery":"direct"})";
  auto response = account::send_with_body_limit(client, request, settings.list_reply_limit);
  if (!response) return fail("Failed to request source package: " + response.error());
  const platform::HttpResponse& answer = response.value();
  // The status is judged before the body is: a refusal is reported with the API's own error and
  // not as an unreadable reply.
  if (answer.status < 200 || answer.status > 299) return fail(account::read_api_error(answer));
  if (answer.body_error) return fail("Invalid source package response: " + *answer.body_error);
  auto reply = records::read_json_record<records::DirectSourceDownloadResponse>(answer.body, records::TextForm::Bytes);
  if (!reply) return fail("Invalid source package response: " + reply.error().display());
  return std::move(reply).value().download_url;
}

// The archive's file, written under a temporary name that no other
// download uses and renamed once complete.
struct ArchiveFile {
  fs::path path;
  fs::path partial;
  int fd = -1;
};

Result<ArchiveFile> create_archive_file(const fs::path& downloads, const std::string& stem) {
  for (int attempt = 1; attempt <= kNameAttempts; ++attempt) {
    // The number moves on for both names together. If shop-100.zip exists, attempt 2 tries
    // shop-100-2.zip with shop-100-2.zip.part.
    ArchiveFile file{numbered_name(downloads, stem, ".zip", attempt), numbered_name(downloads, stem, ".zip.part", attempt)};
    if (entry_exists(file.path)) continue;
    // With O_EXCL, creating the file is the claim on the name: of two downloads with the same stem
    // just one succeeds, and the other gets EEXIST and goes on to the next number.
    file.fd = ::open(file.partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    // The caller owns the open descriptor from here on and has to close it.
    if (file.fd >= 0) return file;
    if (errno != EEXIST) return fail("Failed to write " + file.path.string() + ": " + os_error_text(errno));
  }
  return fail("Failed to write " + (downloads / (stem + ".zip")).string() + ": " + os_error_text(EEXIST));
}

// GET of the archive straight into the file, never whole in memory.
Status<> fetch_archive(const std::string& url, ArchiveFile& file, const ProjectHubSettings& settings) {
  if (!is_http_url(url)) return fail("Failed to download project bundle: the address is not an http or https URL");
  // Sent without the bearer token, so a storage or CDN redirect is followed.
  auto client = account::http_client_init_error(platform::HttpClient::create(
      {.stall_timeout = settings.archive_stall_timeout, .cross_origin_redirects = true, .env = settings.proxy_env,
       .connect_timeout = settings.archive_connect_timeout}));
  if (!client) return fail(std::move(client).error());

  std::string error_body;
  std::uint64_t written = 0;
  // Returning false from the callback says only that it stopped. This flag and write_error hold
  // the reason for the checks after the transfer.
  bool too_large = false;
  std::optional<int> write_error;
  platform::HttpRequest request;
  request.url = url;
  auto sent = client.value().send_streaming(request, [&](const platform::HttpResponseHead& head, std::string_view chunk) {
    if (head.status < 200 || head.status > 299) {
      // error_body never grows past the limit, so the subtraction cannot wrap.
      if (chunk.size() > kErrorBodyLimit - error_body.size()) return false;
      error_body.append(chunk);
      return true;
    }
    // A declared length over the cap stops the transfer before anything is written; the running
    // count covers answers that declare none. written never passes the cap, so the subtraction
    // cannot wrap: with a cap of 100 and 90 written, a chunk of 10 passes and one of 11 stops.
    if ((head.content_length && *head.content_length > settings.max_archive_bytes) ||
        chunk.size() > settings.max_archive_bytes - written) {
      too_large = true;
      return false;
    }
    if (!records::write_all_bytes(file.fd, chunk)) {
      // errno is saved at once, because later calls may overwrite it before the message is built.
      write_error = errno;
      return false;
    }
    written += chunk.size();
    return true;
  });
  if (!sent) return fail("Failed to download project bundle: " + sent.error());
  platform::HttpResponse& answer = sent.value();
  if (answer.status < 200 || answer.status > 299) {
    answer.body = std::move(error_body);
    return fail(account::read_api_error(answer));
  }
  // The callback's own reasons are checked before body_error, so a full disk or the size cap is
  // not reported as a broken transfer.
  if (write_error) return fail("Failed to write " + file.path.string() + ": " + os_error_text(*write_error));
  if (too_large) {
    return fail("Failed to read downloaded bundle: the bundle is larger than " +
                std::to_string(settings.max_archive_bytes) + " bytes");
  }
  if (answer.body_error) return fail("Failed to read downloaded bundle: " + *answer.body_error);
  return records::Done{};
}

// Fetches the archive into the downloads folder; gives its path.
Result<fs::path> download_archive(const std::string& url, const fs::path& downloads, const std::string& stem,
                                  const ProjectHubSettings& settings) {
  auto file = create_archive_file(downloads, stem);
  if (!file) return fail(std::move(file).error());
  ArchiveFile& archive = file.value();
  // From here a step adds its error only while none is recorded, so the first cause is kept.
  // close() runs either way, or the descriptor would leak.
  Status<> fetched = fetch_archive(url, archive, settings);
  // The data is flushed before the rename, so that the final name appears only on a complete file.
  if (fetched && ::fsync(archive.fd) != 0) {
    fetched = fail("Failed to write " + archive.path.string() + ": " + os_error_text(errno));
  }
  if (::close(archive.fd) != 0 && fetched) {
    fetched = fail("Failed to write " + archive.path.string() + ": " + os_error_text(errno));
  }
  if (fetched) {
    // The final name was free when the partial file was made but may have been taken since. This
    // rename then fails instead of overwriting the other file.
    if (auto ec = rename_no_replace(archive.partial, archive.path)) {
      fetched = fail("Failed to write " + archive.path.string() + ": " + ec.message());
    }
  }
  if (!fetched) {
    std::error_code ignored;
    fs::remove(archive.partial, ignored);
    return fail(std::move(fetched).error());
  }
  return std::move(archive.path);
}

Result<fs::path> create_staging_folder(const fs::path& root, const std::string& stem) {
  for (int attempt = 1; attempt <= kNameAttempts; ++attempt) {
    const fs::path folder = numbered_name(root, stem, "", attempt);
    // mkdir is both the test and the claim, with no gap between them. A folder that already exists
    // is never reused, so staging starts out empty.
    if (::mkdir(folder.c_str(), 0755) == 0) return folder;
    if (errno != EEXIST) return fail("Failed to create " + folder.string() + ": " + os_error_text(errno));
  }
  return fail("Failed to create " + (root / stem).string() + ": " + os_error_text(EEXIST));
}

// Moves the installed folder to a free name beside it.
Result<fs::path> move_aside(const fs::path& folder, const std::string& stem, const ProjectHubSettings& settings) {
  std::error_code ec;
  for (int attempt = 1; attempt <= kNameAttempts; ++attempt) {
    const fs::path aside = numbered_name(folder.parent_path(), stem, "", attempt);
    if (entry_exists(aside)) continue;
    ec = settings.rename_folder(folder, aside);
    if (!ec) return aside;
    // A name taken between the check and the rename leads to the next number. Any other error
    // would most likely come back with each name, so it ends the loop.
    if (ec != std::errc::file_exists) break;
  }
  // ec is still unset when the check alone found each candidate taken, hence the EEXIST text.
  return fail("Failed to replace " + folder.string() + ": " + (ec ? ec.message() : os_error_text(EEXIST)));
}

// The old copy goes last; its manifest first, so a copy that cannot be
// removed whole is no longer listed as the project. A link goes as a link.
void remove_replaced(const fs::path& aside) {
  std::error_code ignored;
  if (fs::is_symlink(aside, ignored)) {
    fs::remove(aside, ignored);
    return;
  }
  fs::remove(project_manifest_path(aside), ignored);
  fs::remove_all(aside, ignored);
}

// Manifest into the unpacked folder, the installed copy aside, the new one
// into place, the old one removed. Holds the project file lock throughout.
Status<> install_unpacked(const fs::path& staging, const fs::path& unpacked, const fs::path& final_folder,
                          const records::LocalProjectManifest& manifest, const ProjectHubSettings& settings) {
  // The manifest goes in before the swap, so the folder is complete at the moment it appears under
  // its final name.
  const fs::path new_manifest = project_manifest_path(unpacked);
  if (auto written = write_project_manifest(new_manifest, manifest); !written) return fail(std::move(written).error());
  // Staging lies under the projects root. Should its removal fail after a failed swap, what stays
  // there carries no manifest that could make it look like a project.
  auto drop_new_manifest = [&] {
    std::error_code ignored;
    fs::remove(new_manifest, ignored);
  };

  std::optional<fs::path> aside;
  if (entry_exists(final_folder)) {
    // The old copy stays in the same parent folder under a hidden name: "shop" at time 100 becomes
    // ".shop.replaced-100", or ".shop.replaced-100-2" if that is taken.
    auto moved = move_aside(final_folder, "." + final_folder.filename().string() + ".replaced-" +
                                              std::to_string(epoch_seconds(settings.clock)),
                            settings);
    if (!moved) {
      drop_new_manifest();
      return fail(std::move(moved).error());
    }
    aside = std::move(moved).value();
  }
  // Between the two renames nothing lies at final_folder. When this one fails, the old copy is
  // moved back from its name aside.
  if (auto ec = settings.rename_folder(unpacked, final_folder)) {
    drop_new_manifest();
    if (aside) settings.rename_folder(*aside, final_folder);
    return fail("Failed to move " + final_folder.string() + " into place: " + ec.message());
  }
  // If the project was found deeper, say in staging/app-main, only that folder was moved and the
  // shell around it is left to remove. If unpacked is staging itself, the rename has already taken
  // it away.
  if (unpacked != staging) {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
  }
  if (aside) remove_replaced(*aside);
  return records::Done{};
}

// active-project.json again from the new manifest when it names this project.
Status<> refresh_active_project(const records::LocalProjectManifest& manifest, const ProjectHubSettings& settings) {
  auto active = read_active_project(settings);
  if (!active) return fail(std::move(active).error());
  if (!active.value() || active.value()->project_id != manifest.project_id) return records::Done{};
  if (auto written = write_active_project(build_active_project_context(manifest, settings), settings); !written) {
    return fail(std::move(written).error());
  }
  return records::Done{};
}

}  // namespace

std::error_code rename_no_replace(const fs::path& from, const fs::path& to) {
  // The kernel checks and moves in one step: if the target exists, nothing moves and the error is
  // EEXIST. A separate check before a plain rename would leave a gap in which another file could
  // appear and be overwritten.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  return std::error_code(errno, std::generic_category());
}

bool lies_inside_projects_root(const fs::path& folder, const fs::path& root) {
  // Dots are resolved in the text first. "root/app/" keeps an empty last name after that, so the
  // trailing slash is taken off to make "app" the name.
  fs::path target = folder.lexically_normal();
  if (!target.has_filename()) target = target.parent_path();
  const fs::path name = target.filename();
  if (name.empty() || name == "." || name == "..") return false;
  std::error_code ec;
  const fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return false;
  // Only the parent is resolved: a project folder that is itself a link is judged by where the
  // link lies, not by its target. weakly_canonical accepts a parent that does not exist yet.
  const fs::path parent = fs::weakly_canonical(target.parent_path(), ec);
  if (ec) return false;
  // Whole components are compared, not characters. For the root /p/hub, the parent /p/hub/x
  // matches up to the root's end, while /p/hub2 differs at its last name. The root itself as the
  // folder has the parent /p, which ends too early and gives false.
  auto [root_end, parent_at] = std::mismatch(canonical_root.begin(), canonical_root.end(), parent.begin(), parent.end());
  return root_end == canonical_root.end();
}

records::Result<records::ProjectHubSnapshot> download_cloud_project(const app::SharedDesktopState& state,
                                                                    std::string_view api_base_url,
                                                                    std::string_view project_id,
                                                                    const ProjectHubSettings& settings) {
  auto token = require_access_token(state);
  if (!token) return fail(std::move(token).error());
  const std::string base = account::normalize_api_base(api_base_url);
  auto client = account::http_client_init_error(
      platform::HttpClient::create({.timeout = settings.download_request_timeout, .env = settings.proxy_env}));
  if (!client) return fail(std::move(client).error());

  // Taken before the first request, so a download that waited sees the builds and the installed
  // copy as they are after the earlier one. It is declared before the two guards below and so
  // destroyed after them: the next download starts once their cleanup is done.
  ProjectDownloadTurn turn{std::string(project_id)};

  auto app = fetch_app(client.value(), base, project_id, token.value(), settings);
  if (!app) return fail(std::move(app).error());
  // At most 40 builds are asked for, and the choice is made among these alone.
  auto builds = fetch_api_list<ApiBuildRecord>(
      client.value(), base + "/builds?projectId=" + platform::percent_encode_query_value(project_id) + "&limit=40&offset=0",
      token.value(), settings.list_reply_limit);
  if (!builds) return fail(std::move(builds).error());
  // Builds that compare equal keep the order of the reply. build points into this list, which must
  // stay unchanged until the manifest has been made from it.
  std::stable_sort(builds.value().begin(), builds.value().end(), compare_builds_newest_first);
  const ApiBuildRecord* build = select_downloadable_build(builds.value());
  if (build == nullptr) return fail(no_downloadable_build_message);
  auto download_url = request_source_package(client.value(), base, *build, token.value(), settings);
  if (!download_url) return fail(std::move(download_url).error());

  auto root = projects_root(settings);
  if (!root) return fail(std::move(root).error());
  // The root has to exist before lies_inside_projects_root is asked, which answers false for a
  // root it cannot resolve.
  if (auto made = records::ensure_dir(root.value()); !made) return fail(std::move(made).error());
  std::optional<records::LocalProjectManifest> previous;
  {
    auto manifests = list_local_manifests(root.value(), settings);
    // The record is copied, because the list it was found in ends with this block.
    if (const auto* found = find_project_record(manifests, project_id)) previous = *found;
  }
  const std::string app_name = app.value().name.value_or("project");
  const fs::path final_folder =
      project_folder_path(root.value(), previous ? &*previous : nullptr, app_name, project_id, settings.clock);
  // Refused before the archive is fetched: install_unpacked moves whatever lies at this path aside
  // and then deletes it.
  if (!lies_inside_projects_root(final_folder, root.value())) {
    return fail("Failed to replace " + final_folder.string() + ": the folder is outside the projects root");
  }

  auto config_dir = connect_app_dir(settings);
  if (!config_dir) return fail(std::move(config_dir).error());
  const fs::path downloads = config_dir.value() / "downloads";
  if (auto made = records::ensure_dir(downloads); !made) return fail(std::move(made).error());
  const std::string slug = slugify(app_name, "project");
  auto archive = download_archive(download_url.value(), downloads,
                                  slug + "-" + std::to_string(epoch_seconds(settings.clock)), settings);
  if (!archive) return fail(std::move(archive).error());
  // Gone once the download ends, whether it failed or not.
  const MadeOnTheWay archive_file(archive.value());

  // Staging sits in the projects root and not in a temporary folder, because a plain rename into
  // place works only within one filesystem.
  auto staging = create_staging_folder(root.value(), ".download-" + slug + "-" + std::to_string(epoch_seconds(settings.clock)));
  if (!staging) return fail(std::move(staging).error());
  // Moved into place or removed by then; after a failure, removed with what was unpacked.
  MadeOnTheWay staging_folder(staging.value());
  if (auto extracted = extract_project_bundle(archive.value(), staging.value(), settings.bundle_limits); !extracted) {
    return fail(std::move(extracted).error());
  }
  auto unpacked = inspect_bundle_dir(staging.value());
  if (!unpacked) return fail(std::move(unpacked).error());

  {
    // The lock is taken only after the slow download and unpacking, and released before the
    // snapshot below is fetched, so it is not held during this function's network requests.
    auto files = lock_project_files();
    // The installed manifest as it is now: a command may have changed it
    // while the archive was on its way.
    if (previous) {
      auto current = read_project_manifest_if_present(final_folder, settings);
      // If the manifest is gone by now or names another project, the one read earlier stays in
      // use.
      if (current && current->project_id == previous->project_id) previous = std::move(current);
    }
    const records::LocalProjectManifest manifest = build_downloaded_manifest(
        final_folder, previous ? &*previous : nullptr, app.value(), *build, settings.clock);
    if (auto installed = install_unpacked(staging.value(), unpacked.value(), final_folder, manifest, settings);
        !installed) {
      return fail(std::move(installed).error());
    }
    // Staging has been moved or removed, so its name is free again; without this the guard could
    // delete a folder that another download has since made under it.
    staging_folder.keep();
    if (auto refreshed = refresh_active_project(manifest, settings); !refreshed) {
      return fail(std::move(refreshed).error());
    }
  }
  return fetch_cloud_projects(state, api_base_url, settings);
}

}  // namespace didazur::project_hub
