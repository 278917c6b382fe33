/*
 * Joins the hosted apps and builds with the project manifests on disk into one snapshot of two
 * sorted lists. The loader fetches apps and then builds, reads the local side and hands it all to
 * the merge, which makes the cloud entries first because the local list copies from them. A
 * missing token or a failed list leads to the local entries alone, while a failed client or local
 * read is returned as an error.
 */
#include "project_hub/hub_snapshot.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>

#include "account/hosted_requests.hpp"
#include "platform/display_path.hpp"
#include "project_hub/hosted_lists.hpp"

namespace didazur::project_hub {
namespace {

using records::ApiAppRecord;
using records::ApiBuildRecord;
using records::HubProject;
using records::LocalProjectManifest;

// Stable, so entries that compare equal keep the order of the apps or manifests they came from.
void sort_entries(std::vector<HubProject>& entries) {
  std::stable_sort(entries.begin(), entries.end(), compare_project_entries);
}

}  // namespace

records::ProjectHubSnapshot merge_hub_snapshot(std::vector<ApiAppRecord> apps, std::vector<ApiBuildRecord> builds,
                                               LocalHubSide local, const EpochClock& clock) {
  std::unordered_map<std::string, std::vector<ApiBuildRecord>> builds_by_project;
  for (auto& build : builds) {
    // A build without a project id can join no app and is dropped.
    if (!build.project_id) continue;
    std::string id = *build.project_id;
    builds_by_project[std::move(id)].push_back(std::move(build));
  }
  for (auto& [id, group] : builds_by_project) {
    // The merge below takes front() as the newest build, which holds only after this sort.
    std::stable_sort(group.begin(), group.end(), compare_builds_newest_first);
  }
  // Keys and pointers borrow from local.manifests, so that vector must not change while the map is
  // in use. emplace keeps the first of two manifests with the same id.
  std::unordered_map<std::string_view, const LocalProjectManifest*> manifests_by_project;
  for (const auto& manifest : local.manifests) manifests_by_project.emplace(manifest.project_id, &manifest);

  std::optional<std::string_view> active_id;
  if (local.active_project) active_id = local.active_project->project_id;

  records::ProjectHubSnapshot snapshot;
  snapshot.cloud_projects.reserve(apps.size());
  // Gives app_builds something to refer to when an app has no group, so neither case copies a
  // vector.
  static const std::vector<ApiBuildRecord> no_builds;
  for (const auto& app : apps) {
    auto group = builds_by_project.find(app.id);
    const auto& app_builds = group == builds_by_project.end() ? no_builds : group->second;
    auto manifest = manifests_by_project.find(app.id);
    snapshot.cloud_projects.push_back(build_project_entry(
        &app, app_builds.empty() ? nullptr : &app_builds.front(), select_downloadable_build(app_builds),
        manifest == manifests_by_project.end() ? nullptr : manifest->second, active_id, clock));
  }
  // Has to come before the map below, which holds pointers into this vector: sorting later would
  // leave them on other entries.
  sort_entries(snapshot.cloud_projects);

  // The first sorted cloud entry of each hosted id stands in both lists.
  std::unordered_map<std::string_view, const HubProject*> cloud_by_project;
  for (const auto& entry : snapshot.cloud_projects) cloud_by_project.emplace(entry.project_id, &entry);
  snapshot.local_projects.reserve(local.manifests.size());
  for (const auto& manifest : local.manifests) {
    auto hosted = cloud_by_project.find(manifest.project_id);
    if (hosted != cloud_by_project.end()) {
      // Two manifests sharing a hosted id both get this same copy, built from the first of them.
      snapshot.local_projects.push_back(*hosted->second);
    } else {
      snapshot.local_projects.push_back(build_project_entry(nullptr, nullptr, nullptr, &manifest, active_id, clock));
    }
  }
  sort_entries(snapshot.local_projects);

  snapshot.projects_root = platform::display_path(local.root);
  // Moved last, since active_id views the project id inside it until the final entry is built.
  snapshot.active_project = std::move(local.active_project);
  return snapshot;
}

records::Result<records::ProjectHubSnapshot> load_project_hub_snapshot(const app::SharedDesktopState& state,
                                                                       std::string_view api_base_url,
                                                                       const ProjectHubSettings& settings) {
  auto token = require_access_token(state);
  if (!token) return load_local_project_entries(settings);
  const std::string prefix = account::normalize_api_base(api_base_url);
  auto client = account::http_client_init_error(
      platform::HttpClient::create({.timeout = settings.list_timeout, .env = settings.proxy_env}));
  if (!client) return records::fail(std::move(client).error());
  const std::string apps_url = prefix + "/apps?limit=200&offset=0";
  const std::string builds_url = prefix + "/builds?limit=200&offset=0";

  auto apps = fetch_api_list<ApiAppRecord>(client.value(), apps_url, token.value(), settings.list_reply_limit);
  if (!apps) return load_local_project_entries(settings);
  auto builds = fetch_api_list<ApiBuildRecord>(client.value(), builds_url, token.value(), settings.list_reply_limit);
  if (!builds) return load_local_project_entries(settings);

  // Read after the network calls, so changes made on disk while they waited are included.
  auto local = read_local_hub_side(settings);
  if (!local) return records::fail(std::move(local).error());
  return merge_hub_snapshot(std::move(apps).value(), std::move(builds).value(), std::move(local).value(),
                            settings.clock);
}

records::Result<records::ProjectHubSnapshot> fetch_cloud_projects(const app::SharedDesktopState& state,
                                                                  std::string_view api_base_url,
                                                                  const ProjectHubSettings& settings) {
  return load_project_hub_snapshot(state, api_base_url, settings);
}

}  // namespace didazur::project_hub
