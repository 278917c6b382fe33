/*
 * Merges what the host and the disk know about a project into one hub entry, and orders the
 * entries for display. Each field has its own precedence among manifest, builds and app, expressed
 * as a list of pointers from which the first present value is taken. For the local snapshot, the
 * disk side is read first, each manifest is turned into an entry with no hosted records, and the
 * entries are then sorted. The entry builder accepts null for any record, which is what lets the
 * local path share it.
 */
#include "project_hub/hub_entries.hpp"

#include <algorithm>
#include <utility>

#include "platform/display_path.hpp"
#include "project_hub/active_project.hpp"
#include "project_hub/connect_state.hpp"
#include "project_hub/project_store.hpp"
#include "records/unicode_text.hpp"

namespace didazur::project_hub {
namespace {

using records::ApiAppRecord;
using records::ApiBuildRecord;
using records::HubProject;
using records::LocalProjectManifest;
using records::json::Value;

using Text = std::optional<std::string>;

// The first of the sources that is present.
Text first_of(std::initializer_list<const Text*> sources) {
  // A null pointer stands for a missing record and an empty optional for a missing field; both are
  // skipped. An empty string counts as present and ends the search.
  for (const Text* source : sources) {
    if (source != nullptr && *source) return *source;
  }
  return std::nullopt;
}

// Turns a record that may be null into a source for first_of without a check at each call. The
// result points into the record, so it is valid only as long as the record is.
template <class R>
const Text* field(const R* record, Text R::*member) {
  return record ? &(record->*member) : nullptr;
}

// The configs are not merged: once the latest build has one, keys found only in the app's config
// are not consulted.
const Value* game_config_of(const ApiBuildRecord* latest, const ApiAppRecord* app) {
  if (latest && latest->game_config) return &*latest->game_config;
  if (app && app->game_config) return &*app->game_config;
  return nullptr;
}

// Matches lower-case names exactly, so the caller normalizes the engine first.
std::string_view engine_label(std::string_view engine) {
  if (engine == "ue5") return "UE5";
  if (engine == "sbox") return "S&Box";
  if (engine == "godot") return "Godot";
  if (engine == "threejs") return "ThreeJS";
  return "Game";
}

std::string project_summary(const Text& delivery_mode, const Text& generation_tier, const Text& engine) {
  // Kept in a named string because engine_label takes a view. Engine " UE5 " becomes "ue5" here
  // and is shown as "UE5".
  const std::string kind = trim_lower(engine);
  if (delivery_mode && *delivery_mode == "connect") {
    return std::string(engine_label(kind)) +
           " Didazur iteration shell with local binding, snapshots, validation state, and resumable session controls.";
  }
  const std::string tier = trim_lower(generation_tier);
  if (tier == "ios") return "Expo project ready for local continuation.";
  if (tier == "fullstack") return "Full-stack app ready for local continuation.";
  if (tier != "game") return "Source project ready for local continuation.";
  if (kind == "ue5") return "UE5 project ready for local continuation.";
  if (kind == "sbox") return "S&Box Source 2 project ready for local continuation.";
  if (kind == "godot") return "Godot project ready for local continuation.";
  if (kind == "threejs") return "ThreeJS game ready for local continuation.";
  return "Game project ready for local continuation.";
}

// A lower rank sorts earlier; a state not listed here goes last instead of failing.
int local_state_rank(std::string_view state) {
  if (state == "ready") return 0;
  if (state == "update_available") return 1;
  if (state == "not_installed") return 2;
  return 3;
}

// The view points into the build, which must outlive it. A build with neither time gets an empty
// key, which sorts behind every non-empty one in newest-first order.
std::string_view build_time_key(const ApiBuildRecord& build) {
  if (build.updated_at) return *build.updated_at;
  if (build.created_at) return *build.created_at;
  return {};
}

}  // namespace

// The order of steps matters: the tier and engine feed the calls after them, and the project id
// has to be set before is_active, which in turn decides the primary action.
HubProject build_project_entry(const ApiAppRecord* app, const ApiBuildRecord* latest_build,
                               const ApiBuildRecord* deployable_build, const LocalProjectManifest* manifest,
                               std::optional<std::string_view> active_project_id, const EpochClock& clock) {
  HubProject entry;
  if (app) {
    entry.project_id = app->id;
  } else if (manifest) {
    entry.project_id = manifest->project_id;
  } else {
    entry.project_id = first_of({field(latest_build, &ApiBuildRecord::project_id)}).value_or("unknown");
  }
  // The manifest's name wins here, although the id above prefers the app's.
  if (manifest) {
    entry.name = manifest->name;
  } else {
    entry.name = first_of({field(app, &ApiAppRecord::name), field(latest_build, &ApiBuildRecord::app_name)})
                     .value_or("Untitled project");
  }
  entry.generation_tier = first_of({field(manifest, &LocalProjectManifest::generation_tier),
                                    field(latest_build, &ApiBuildRecord::generation_tier),
                                    field(app, &ApiAppRecord::generation_tier)});
  const Value* game_config = game_config_of(latest_build, app);
  // Refers to the entry's own field, so the calls below see the tier after the fallback, not one
  // record's raw value.
  const Text& tier = entry.generation_tier;
  entry.engine = resolve_project_engine(tier, manifest ? manifest->engine : Text(), game_config);
  entry.delivery_mode = normalize_delivery_mode(tier, manifest, game_config);
  entry.connect_mode = normalize_connect_mode(tier, manifest, game_config);
  entry.project_source = normalize_project_source(tier, manifest, game_config);
  entry.template_id = manifest && manifest->template_id ? manifest->template_id
                                                        : game_config_text(game_config, "templateId");

  // Takes the engine resolved above, and the folder path only when there is a manifest to supply
  // it.
  entry.connect_project_binding = resolve_project_binding(tier, manifest, game_config, entry.engine,
                                                          manifest ? Text(manifest->local_path) : Text(), clock);
  entry.connect_iteration_session = resolve_iteration_session(tier, manifest, game_config, clock);
  entry.connect_validation_summary = resolve_validation_summary(tier, manifest, game_config, clock);
  entry.connect_snapshots = project_snapshots(tier, manifest, game_config);
  entry.summary = project_summary(entry.delivery_mode, tier, entry.engine);

  entry.is_active = active_project_id && *active_project_id == entry.project_id;
  if (manifest) {
    // Compared with the newest downloadable build, not the latest one, so a newer failed build
    // does not announce an update. Manifest build "b1" against downloadable "b2" gives
    // "update_available", as does a manifest without a build id; with no downloadable build the
    // local copy counts as "ready".
    const bool current = deployable_build == nullptr || (manifest->build_id && *manifest->build_id == deployable_build->id);
    entry.local_state = current ? "ready" : "update_available";
    // An available update does not change the action: the installed copy can still be launched or
    // continued.
    entry.primary_action = entry.is_active ? "continue" : "launch";
  } else {
    entry.local_state = "not_installed";
    entry.primary_action = deployable_build ? "download" : "unavailable";
  }

  // The id prefers the downloadable build while the status below describes the latest. With latest
  // "b3" failed and "b2" deployed, the entry carries id "b2" and status "failed".
  if (deployable_build) {
    entry.build_id = deployable_build->id;
  } else if (latest_build) {
    entry.build_id = latest_build->id;
  } else if (manifest) {
    entry.build_id = manifest->build_id;
  }
  entry.build_status = first_of({field(latest_build, &ApiBuildRecord::status)});
  if (manifest) entry.local_path = manifest->local_path;
  // The manifest's links go before the hosted ones, and within each record a launch URL goes
  // before the plain one.
  entry.preview_url = first_of({field(manifest, &LocalProjectManifest::user_launch_url),
                                field(manifest, &LocalProjectManifest::deployed_url),
                                field(latest_build, &ApiBuildRecord::user_launch_url),
                                field(latest_build, &ApiBuildRecord::url), field(app, &ApiAppRecord::deployed_url)});
  entry.public_path = first_of({field(manifest, &LocalProjectManifest::public_path),
                                field(latest_build, &ApiBuildRecord::public_path),
                                field(app, &ApiAppRecord::public_path)});
  entry.last_updated_at = first_of({field(latest_build, &ApiBuildRecord::updated_at),
                                    field(latest_build, &ApiBuildRecord::created_at),
                                    field(app, &ApiAppRecord::updated_at)});
  return entry;
}

std::optional<std::string> resolve_project_engine(const Text& generation_tier, const Text& manifest_engine,
                                                  const Value* game_config) {
  if (manifest_engine) {
    // A blank engine counts as missing and falls through to the config; otherwise the trimmed text
    // is returned with its letter case kept.
    std::string_view engine = records::trim_unicode_whitespace(*manifest_engine);
    if (!engine.empty()) return std::string(engine);
  }
  if (auto engine = game_config_text(game_config, "engine")) return engine;
  if (!generation_tier) return std::nullopt;
  std::string_view tier = records::trim_unicode_whitespace(*generation_tier);
  // "game" names no particular engine, so it yields none, while a tier such as "ios" serves as the
  // engine itself. The comparison is case-sensitive.
  if (tier.empty() || tier == "game") return std::nullopt;
  return std::string(tier);
}

std::vector<HubProject> collect_local_project_records(const std::vector<LocalProjectManifest>& manifests,
                                                      std::optional<std::string_view> active_project_id,
                                                      const EpochClock& clock) {
  std::vector<HubProject> entries;
  entries.reserve(manifests.size());
  for (const auto& manifest : manifests) {
    // Without a downloadable build to compare with, each entry comes out as "ready", and its build
    // id is the manifest's.
    entries.push_back(build_project_entry(nullptr, nullptr, nullptr, &manifest, active_project_id, clock));
  }
  return entries;
}

// Entries equal in all three keys compare false both ways, as a sort requires.
bool compare_project_entries(const HubProject& a, const HubProject& b) {
  if (a.is_active != b.is_active) return a.is_active;
  const int rank_a = local_state_rank(a.local_state);
  const int rank_b = local_state_rank(b.local_state);
  if (rank_a != rank_b) return rank_a < rank_b;
  return compare_names_ci(a.name, b.name);
}

bool compare_names_ci(std::string_view a, std::string_view b) {
  // The unsigned cast places bytes from 0x80 up after ASCII whether or not char is signed.
  // Lower-casing puts "apple" before "Zed", where raw bytes would put 'Z' (90) before 'a' (97).
  // Letters outside ASCII are not folded.
  const auto lower = [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte >= 'A' && byte <= 'Z') ? static_cast<unsigned char>(byte - 'A' + 'a') : byte;
  };
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [&](char x, char y) { return lower(x) < lower(y); });
}

// The operands are swapped to get descending order: with key "b" for the first build and "a" for
// the second, "a" < "b" holds and the first build goes ahead.
bool compare_builds_newest_first(const ApiBuildRecord& a, const ApiBuildRecord& b) {
  // std::string_view compares bytes as unsigned, a prefix first.
  return build_time_key(b) < build_time_key(a);
}

// Takes the first match, so the result is the newest only if the list was sorted beforehand. The
// pointer refers to an element of the caller's vector and must not be used after that vector is
// changed or destroyed.
const ApiBuildRecord* select_downloadable_build(const std::vector<ApiBuildRecord>& newest_first) {
  for (const auto& build : newest_first) {
    if (!build.status) continue;
    const std::string status = trim_lower(*build.status);
    if (status == "deployed" || status == "succeeded") return &build;
  }
  return nullptr;
}

records::Result<LocalHubSide> read_local_hub_side(const ProjectHubSettings& settings) {
  auto root = projects_root(settings);
  if (!root) return records::fail(std::move(root).error());
  // Creating the root before listing lets a first run, with no folder yet, go on to the listing.
  if (auto made = records::ensure_dir(root.value()); !made) return records::fail(std::move(made).error());
  auto file = active_project_path(settings);
  if (!file) return records::fail(std::move(file).error());

  LocalHubSide side{root.value(), list_local_manifests(root.value(), settings), std::nullopt};
  // Held until return, because the read below may delete a stale file; the manifests above are
  // listed before the lock is taken.
  const auto lock = lock_project_files();
  auto active = read_active_project_at(file.value(), settings);
  if (active) side.active_project = std::move(active).value();
  return side;
}

records::Result<records::ProjectHubSnapshot> load_local_project_entries(const ProjectHubSettings& settings) {
  auto side = read_local_hub_side(settings);
  if (!side) return records::fail(std::move(side).error());
  LocalHubSide& local = side.value();
  std::optional<std::string_view> active_id;
  // A view into local.active_project, which therefore has to stay in place until the entries are
  // built.
  if (local.active_project) active_id = local.active_project->project_id;
  records::ProjectHubSnapshot snapshot;
  snapshot.projects_root = platform::display_path(local.root);
  snapshot.local_projects = collect_local_project_records(local.manifests, active_id, settings.clock);
  std::stable_sort(snapshot.local_projects.begin(), snapshot.local_projects.end(), compare_project_entries);
  // Moved only now: the sort relies on the is_active flags already stored in the entries and no
  // longer needs the view of the id.
  snapshot.active_project = std::move(local.active_project);
  return snapshot;
}

}  // namespace didazur::project_hub
