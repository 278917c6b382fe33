/*
 * Works out the connect records of a project from up to three sources: the record stored in the
 * manifest, a member of the hosted gameConfig, and a default built here. The tier is tested first:
 * outside the game tier the manifest's field is returned untouched, or nothing without a manifest.
 * For the game tier the first source that yields a record wins, then its status is limited and its
 * blank fields are filled, so a result is present. Snapshots take a separate path, filtered entry
 * by entry, and push_connect_snapshot alone changes data of the caller. Nothing is kept between
 * calls, and the time comes from the clock passed in.
 */
#include "project_hub/connect_state.hpp"

#include <span>
#include <utility>

#include "records/unicode_text.hpp"

namespace didazur::project_hub {
namespace {

using records::ConnectIterationSessionState;
using records::ConnectProjectBindingState;
using records::ConnectSnapshotState;
using records::ConnectValidationSummaryState;
using records::json::Value;

// Absent and whitespace-only text count alike, so fill_blank overwrites a field holding "  " just
// as it does a missing one.
bool is_blank(const std::optional<std::string>& text) {
  return !text || records::trim_unicode_whitespace(*text).empty();
}

// The text trimmed, none when absent or blank.
std::optional<std::string> trimmed_text(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  std::string_view trimmed = records::trim_unicode_whitespace(*text);
  if (trimmed.empty()) return std::nullopt;
  // The trimmed view still points into the caller's text; copying it here lets the result outlive
  // that text.
  return std::string(trimmed);
}

// A field that is absent or blank takes the value; one holding text stays.
void fill_blank(std::optional<std::string>& field, std::optional<std::string> value) {
  if (is_blank(field)) field = std::move(value);
}

// Null covers a missing config, a config that is not an object and an absent key, so callers need
// one test only. The pointer leads into game_config and is good only while that value lives
// unchanged.
const Value* game_config_member(const Value* game_config, std::string_view key) {
  if (game_config == nullptr || !game_config->is_object()) return nullptr;
  auto member = game_config->find(key);
  return member == game_config->end() ? nullptr : &*member;
}

// The stored record of the manifest, else the gameConfig member read as the
// record (unreadable: none), for the game tier's base.
template <class R, class Reader>
std::optional<R> stored_or_published(const std::optional<R>* stored, const Value* game_config, std::string_view key,
                                     Reader read) {
  // The first test is for the manifest, the second for the record inside it. A stored record is
  // taken whole and is not merged with the published one.
  if (stored && *stored) return **stored;
  if (const Value* member = game_config_member(game_config, key)) {
    auto published = read(*member);
    // A member that cannot be read is dropped together with its error, and the caller moves on to
    // its default.
    if (published) return std::move(published).value();
  }
  return std::nullopt;
}

// The session and the summary: for the game tier the stored, else the
// published, else the default record, its status limited and a blank
// updatedAt set to now; for other tiers the stored record as it is.
template <class R, class Reader, class Default>
std::optional<R> resolve_status_record(const std::optional<std::string>& generation_tier,
                                       const records::LocalProjectManifest* manifest,
                                       std::optional<R> records::LocalProjectManifest::*field,
                                       const Value* game_config, std::string_view key, Reader read,
                                       Default make_default, std::span<const std::string_view> allowed,
                                       std::string_view fallback, const EpochClock& clock) {
  // This return skips the steps below, so a status outside the allowed list and a blank updatedAt
  // come through as stored.
  if (!is_game_tier(generation_tier)) return manifest ? manifest->*field : std::nullopt;
  // Passing the field's address avoids copying the record before it is chosen; a null address
  // stands for no manifest.
  auto record = stored_or_published(manifest ? &(manifest->*field) : nullptr, game_config, key, read);
  // From here on the optional holds a record, which the dereferences below rely on.
  if (!record) record = make_default(clock);
  // This changes the local copy; the manifest is const and keeps its stored status.
  record->status = records::pick_allowed_value(record->status, allowed, fallback);
  // The clock is read even when updatedAt already holds text; fill_blank then discards that
  // reading.
  fill_blank(record->updated_at, now_epoch_text(clock));
  return record;
}

}  // namespace

// Used by resolve_project_binding when neither the manifest nor gameConfig yields a binding. The
// mode and the source are limited here as well, since a direct caller may pass any text or none.
ConnectProjectBindingState default_project_binding(std::optional<std::string_view> engine,
                                                   std::optional<std::string_view> local_root_path,
                                                   std::optional<std::string_view> connect_mode,
                                                   std::optional<std::string_view> project_source,
                                                   const EpochClock& clock) {
  ConnectProjectBindingState binding;
  binding.status = local_root_path ? "launch_ready" : "unbound";
  binding.engine = trimmed_text(engine);
  binding.local_root_path = trimmed_text(local_root_path);
  binding.connect_mode = records::pick_allowed_value(connect_mode, connect_mode_values, default_connect_mode);
  binding.project_source = records::pick_allowed_value(project_source, project_source_values, default_project_source);
  binding.last_updated_at = now_epoch_text(clock);
  return binding;
}

// "idle" is one of iteration_status_values and is also the fallback there, so limiting the status
// in resolve_status_record leaves this record as it is.
ConnectIterationSessionState default_iteration_session(const EpochClock& clock) {
  ConnectIterationSessionState session;
  session.status = "idle";
  session.updated_at = now_epoch_text(clock);
  session.last_action = "awaiting_launch";
  session.note = "Open the project in Rivedar Ererera to start the local iteration shell.";
  return session;
}

// Like the session default, its status is both an allowed value and the fallback used in
// resolve_validation_summary, so the two must be changed together.
ConnectValidationSummaryState default_validation_summary(const EpochClock& clock) {
  ConnectValidationSummaryState summary;
  summary.status = "unknown";
  summary.updated_at = now_epoch_text(clock);
  summary.summary = "Validation will appear after the first iteration review.";
  return summary;
}

// Follows the same order as resolve_status_record, but has more fields to fill and a status
// fallback that depends on the path. For example, a stored binding with status "linked" and no
// path, resolved with the path "/a", comes out as "launch_ready" with the path "/a".
std::optional<ConnectProjectBindingState> resolve_project_binding(const std::optional<std::string>& generation_tier,
                                                                  const records::LocalProjectManifest* manifest,
                                                                  const Value* game_config,
                                                                  const std::optional<std::string>& engine,
                                                                  const std::optional<std::string>& local_root_path,
                                                                  const EpochClock& clock) {
  if (!is_game_tier(generation_tier)) return manifest ? manifest->connect_project_binding : std::nullopt;
  // Both are worked out before the base record is chosen, because they feed the default binding as
  // well as the blank fields of a stored or published one.
  const auto connect_mode = normalize_connect_mode(generation_tier, manifest, game_config);
  const auto project_source = normalize_project_source(generation_tier, manifest, game_config);
  auto binding = stored_or_published(manifest ? &manifest->connect_project_binding : nullptr, game_config,
                                     "connectProjectBinding", records::binding_state_from_json_value);
  if (!binding) binding = default_project_binding(engine, local_root_path, connect_mode, project_source, clock);
  // The path matters only when the status is not an allowed value. A stored "unbound" is allowed,
  // so it stays even when a path is passed.
  binding->status = records::pick_allowed_value(binding->status, binding_status_values,
                                                local_root_path ? "launch_ready" : "unbound");
  // The arguments fill gaps only: an engine or path already in the record wins over the one passed
  // in.
  fill_blank(binding->engine, trimmed_text(engine));
  fill_blank(binding->local_root_path, trimmed_text(local_root_path));
  fill_blank(binding->connect_mode, connect_mode);
  fill_blank(binding->project_source, project_source);
  fill_blank(binding->last_updated_at, now_epoch_text(clock));
  return binding;
}

std::optional<ConnectIterationSessionState> resolve_iteration_session(
    const std::optional<std::string>& generation_tier, const records::LocalProjectManifest* manifest,
    const Value* game_config, const EpochClock& clock) {
  // The member pointer tells the shared template which manifest field to read, and the default
  // function is called only if no record was found. The key, reader, default, allowed values and
  // fallback must all belong to the same record type.
  return resolve_status_record(generation_tier, manifest, &records::LocalProjectManifest::connect_iteration_session,
                               game_config, "connectIterationSession", records::iteration_session_from_json_value,
                               default_iteration_session, iteration_status_values, "idle", clock);
}

std::optional<ConnectValidationSummaryState> resolve_validation_summary(
    const std::optional<std::string>& generation_tier, const records::LocalProjectManifest* manifest,
    const Value* game_config, const EpochClock& clock) {
  return resolve_status_record(generation_tier, manifest, &records::LocalProjectManifest::connect_validation_summary,
                               game_config, "connectValidationSummary", records::validation_summary_from_json_value,
                               default_validation_summary, validation_status_values, "unknown", clock);
}

// A missing or non-array member gives an empty list, not an error, and one unreadable element does
// not cost the others.
std::vector<ConnectSnapshotState> collect_connect_snapshots(const Value* game_config) {
  std::vector<ConnectSnapshotState> snapshots;
  const Value* list = game_config_member(game_config, "connectSnapshots");
  if (list == nullptr || !list->is_array()) return snapshots;
  for (const Value& element : *list) {
    auto snapshot = records::connect_snapshot_from_json_value(element);
    if (snapshot) snapshots.push_back(std::move(snapshot).value());
  }
  return snapshots;
}

// Blankness is tested on trimmed views, but the id and label are kept with their original
// whitespace: a label " a " passes and stays " a ".
std::optional<ConnectSnapshotState> normalize_snapshot_entry(ConnectSnapshotState entry) {
  if (records::trim_unicode_whitespace(entry.id).empty() || records::trim_unicode_whitespace(entry.label).empty()) {
    return std::nullopt;
  }
  entry.trigger = records::pick_allowed_value(entry.trigger, snapshot_trigger_values, "manual");
  entry.status = records::pick_allowed_value(entry.status, snapshot_status_values, "captured");
  return entry;
}

std::vector<ConnectSnapshotState> project_snapshots(const std::optional<std::string>& generation_tier,
                                                    const records::LocalProjectManifest* manifest,
                                                    const Value* game_config) {
  if (!is_game_tier(generation_tier)) {
    return manifest ? manifest->connect_snapshots : std::vector<ConnectSnapshotState>{};
  }
  // The manifest's presence decides here, not its content: a manifest with an empty list gives an
  // empty result, and gameConfig is read only when there is no manifest. This differs from
  // stored_or_published, which moves on to gameConfig when the manifest has no record.
  std::vector<ConnectSnapshotState> stored =
      manifest ? manifest->connect_snapshots : collect_connect_snapshots(game_config);
  std::vector<ConnectSnapshotState> snapshots;
  for (auto& entry : stored) {
    // Each entry is moved out of the local list, so the manifest's own entries are unaffected.
    // Rejected entries leave no gap, and the order of the rest holds.
    if (auto kept = normalize_snapshot_entry(std::move(entry))) snapshots.push_back(std::move(*kept));
  }
  return snapshots;
}

void push_connect_snapshot(std::vector<ConnectSnapshotState>& snapshots, std::optional<std::string_view> engine,
                           std::string_view trigger, std::string_view label, std::string_view status,
                           const EpochClock& clock) {
  // One reading serves the id and createdAt.
  const std::string seconds = now_epoch_text(clock);
  ConnectSnapshotState snapshot;
  snapshot.id = "snapshot-" + slugify(trigger, "manual") + "-" + seconds;
  snapshot.label = std::string(label);
  snapshot.created_at = seconds;
  // A trigger such as "nightly" is not in the list and is stored as "manual", while the id above
  // is still built from "nightly".
  snapshot.trigger = records::pick_allowed_value(trigger, snapshot_trigger_values, "manual");
  snapshot.engine = trimmed_text(engine);
  snapshot.status = records::pick_allowed_value(status, snapshot_status_values, "captured");
  // The list is kept newest first by inserting at the front, and the cut below depends on that
  // order.
  snapshots.insert(snapshots.begin(), std::move(snapshot));
  // Cuts from the tail, where the oldest entries are. With 12 held, the new one makes 13 and the
  // last is dropped; a longer list of 15 becomes 16 and then 12 at once.
  if (snapshots.size() > max_connect_snapshots) snapshots.resize(max_connect_snapshots);
}

// The engine counts only within the game tier. A game project with an engine not named below, such
// as "unity", gets the general "app-runtime" entry from the last branch.
std::vector<records::ProjectCapability> project_capabilities(std::optional<std::string_view> generation_tier,
                                                             std::optional<std::string_view> engine) {
  const std::string tier = trim_lower(generation_tier);
  const std::string kind = trim_lower(engine);
  // These two entries are common to all projects; the chain below has a final else, so exactly one
  // more is added.
  std::vector<records::ProjectCapability> capabilities = {
      {"project-scope", "Project-scoped changes",
       "Kipo works in this project by default and should ask before going outside it."},
      {"multi-step", "Multi-step local work",
       "Kipo can handle implementation, config, debugging, and iteration across multiple files."},
  };
  if (tier == "ios") {
    capabilities.push_back({"expo-runtime", "Expo continuation",
                            "Kipo can help with Expo config, package issues, local preview flow, and app iteration."});
  } else if (tier == "game" && kind == "ue5") {
    capabilities.push_back(
        {"ue5-systems", "UE5 systems",
         "Supports Unreal project extension work, systems wiring, gameplay features, and networking setup."});
  } else if (tier == "game" && kind == "sbox") {
    capabilities.push_back({"sbox-systems", "S&Box systems",
                            "Supports S&Box component work, Source 2 scene structure, C# gameplay systems, and local "
                            "project continuation."});
  } else if (tier == "game" && kind == "godot") {
    capabilities.push_back(
        {"godot-work", "Godot iteration",
         "Supports gameplay iteration, project setup, and export/debug follow-up inside the local source tree."});
  } else if (tier == "game" && kind == "threejs") {
    capabilities.push_back(
        {"threejs-scenes", "ThreeJS scenes",
         "Supports scene work, interaction logic, rendering issues, and asset iteration for web game projects."});
  } else if (tier == "fullstack") {
    capabilities.push_back({"docker-debug", "Docker and services",
                            "Good fit for local Docker fixes, backend config, env wiring, and runtime debugging."});
  } else {
    capabilities.push_back({"app-runtime", "Code and config",
                            "Supports feature work, local configuration, dependency fixes, and source iteration."});
  }
  return capabilities;
}

}  // namespace didazur::project_hub
