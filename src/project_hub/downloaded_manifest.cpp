/*
 * Merges the hosted app, the unpacked build and the folder's earlier manifest, if there was one,
 * into a new manifest value. Tier, game config and engine are settled first because the
 * normalizers and resolvers take them as input. The connect state comes last and is then adjusted
 * for a folder that has just received the project.
 */
#include "project_hub/downloaded_manifest.hpp"

#include "platform/display_path.hpp"
#include "project_hub/connect_state.hpp"
#include "project_hub/hub_entries.hpp"

namespace didazur::project_hub {
namespace {

// Presence decides, not content: an empty string in `a` still wins over `b`.
template <class T>
std::optional<T> first_of(const std::optional<T>& a, const std::optional<T>& b) {
  return a ? a : b;
}

}  // namespace

records::LocalProjectManifest build_downloaded_manifest(const std::filesystem::path& folder,
                                                        const records::LocalProjectManifest* previous,
                                                        const records::ApiAppRecord& app,
                                                        const records::ApiBuildRecord& build, const EpochClock& clock) {
  const std::optional<std::string> tier = first_of(build.generation_tier, app.generation_tier);
  // Borrowed from `build` or `app`, null when neither has a config. The build's config replaces
  // the app's as a whole, so a "templateId" that is in the app's config alone is not seen when the
  // build brings its own config.
  const records::json::Value* game_config =
      build.game_config ? &*build.game_config : (app.game_config ? &*app.game_config : nullptr);
  const std::optional<std::string> engine =
      resolve_project_engine(tier, previous ? previous->engine : std::nullopt, game_config);
  const std::string local_path = platform::display_path(folder);

  records::LocalProjectManifest m;
  m.manifest_version = 2;
  m.project_id = app.id;
  m.build_id = build.id;
  m.name = app.name.value_or(build.app_name.value_or("Untitled project"));
  m.generation_tier = tier;
  m.engine = engine;
  m.delivery_mode = normalize_delivery_mode(tier, previous, game_config);
  m.connect_mode = normalize_connect_mode(tier, previous, game_config);
  m.project_source = normalize_project_source(tier, previous, game_config);
  m.template_id = first_of(previous ? previous->template_id : std::nullopt, game_config_text(game_config, "templateId"));
  m.starter_intent =
      first_of(previous ? previous->starter_intent : std::nullopt, game_config_text(game_config, "starterIntent"));
  m.local_path = local_path;
  m.public_path = first_of(build.public_path, app.public_path);
  m.deployed_url = first_of(build.url, app.deployed_url);
  // Taken from the build alone: an earlier manifest's launch URL is not carried over.
  m.user_launch_url = build.user_launch_url;
  m.downloaded_at_epoch_sec = epoch_seconds(clock);
  m.last_launched_at_epoch_sec = previous ? previous->last_launched_at_epoch_sec : std::nullopt;

  m.connect_project_binding = resolve_project_binding(tier, previous, game_config, engine, local_path, clock);
  if (auto& binding = m.connect_project_binding) {
    // Any other status is kept, but the time below is renewed either way.
    if (binding->status == "unbound" || binding->status == "pending") binding->status = "launch_ready";
    binding->last_updated_at = now_epoch_text(clock);
  }
  m.connect_iteration_session = resolve_iteration_session(tier, previous, game_config, clock);
  m.connect_validation_summary = resolve_validation_summary(tier, previous, game_config, clock);
  m.connect_snapshots = project_snapshots(tier, previous, game_config);
  // Has to follow project_snapshots, since the baseline is added when that call returned nothing;
  // existing snapshots get no extra one.
  if (is_game_tier(tier) && m.connect_snapshots.empty()) {
    push_connect_snapshot(m.connect_snapshots, engine, "project_imported", "Downloaded project baseline", "captured",
                          clock);
  }
  m.capabilities = project_capabilities(tier, engine);
  return m;
}

}  // namespace didazur::project_hub
