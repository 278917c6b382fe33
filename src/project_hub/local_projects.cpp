/*
 * Creates, imports and launches local game projects by writing their manifests, then answers with
 * a fresh hub snapshot. Creation makes a new folder with starter files, import adopts a folder
 * that is already there, and both build their manifest through the same function; launch updates
 * an existing manifest and makes the project active. Each of the three holds the project files
 * lock from its first look at the stored projects to its last write, and lets go before the
 * snapshot load, which may wait on the network.
 */
#include "project_hub/local_projects.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/display_path.hpp"
#include "project_hub/active_project.hpp"
#include "project_hub/connect_state.hpp"
#include "project_hub/hub_snapshot.hpp"
#include "project_hub/project_store.hpp"
#include "project_hub/starter_templates.hpp"
#include "records/json/text_reader.hpp"
#include "records/unicode_text.hpp"

namespace didazur::project_hub {
namespace {

using records::LocalProjectManifest;

inline constexpr const char* launch_note =
    "Project opened in Rivedar Ererera. Runtime automation is still a follow-up for some engines, but the "
    "iteration shell is active.";

std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view trimmed = records::trim_unicode_whitespace(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

bool is_blank(const std::optional<std::string>& text) { return !trimmed_or_none(text); }

// The id itself, or with "-2", "-3", ... when a listed project carries it.
std::string unused_project_id(const std::string& id, const std::vector<LocalProjectManifest>& listed) {
  if (find_project_record(listed, id) == nullptr) return id;
  // With demo and demo-2 listed, demo gives demo-3. The result is unused only among the listed
  // projects and only while the lock is held, so the manifest must be written before the lock
  // goes.
  for (int n = 2;; ++n) {
    std::string candidate = id + "-" + std::to_string(n);
    if (find_project_record(listed, candidate) == nullptr) return candidate;
  }
}

// Makes the folder itself, so a creation never fills a folder that is
// already there: a taken name, of any kind of entry, gets "-2", "-3", ...
records::Result<fs::path> create_fresh_folder(const fs::path& chosen) {
  for (int n = 1;; ++n) {
    // += extends the last path part, so Demo becomes Demo-2 beside it and not a folder inside it.
    fs::path candidate = chosen;
    if (n > 1) candidate += "-" + std::to_string(n);
    // mkdir is both the test and the claim: it fails on a taken name, so no other process can slip
    // in between a check and the creation.
    if (::mkdir(candidate.c_str(), 0777) == 0) return candidate;
    // Only a taken name is worth another suffix; an error such as a missing parent would repeat
    // without end.
    if (errno != EEXIST) {
      return records::fail("Failed to create " + candidate.string() + ": " + std::system_category().message(errno));
    }
  }
}

bool folder_exists(const fs::path& folder) {
  std::error_code ec;
  const auto status = fs::status(folder, ec);
  return !ec && fs::is_directory(status);
}

// The folder's own name when it has one in valid UTF-8.
std::optional<std::string> folder_name(const fs::path& folder) {
  std::string name = folder.filename().string();
  // The root folder has no filename, and a name that is not UTF-8 cannot be stored as JSON text;
  // the caller then uses its fallback.
  if (name.empty() || !records::json::is_valid_utf8(name)) return std::nullopt;
  return name;
}

void report_kept(const records::SavedRecordFile& saved, const fs::path& manifest_path) {
  if (!saved.kept_unreadable) return;
  std::fprintf(stderr, "import_local_game_project: %s did not read as a project manifest; kept it as %s\n",
               manifest_path.c_str(), saved.kept_unreadable->c_str());
}

}  // namespace

// Fills what a first manifest needs and leaves the build id, the URLs and the last launch time
// unset, so a repeated import must copy those over itself. The imported flag only chooses the
// trigger and label of the first snapshot.
LocalProjectManifest build_new_local_manifest(const NewLocalManifest& input, const EpochClock& clock) {
  LocalProjectManifest m;
  m.manifest_version = 2;
  m.project_id = input.project_id;
  m.name = input.name;
  m.generation_tier = "game";
  m.engine = input.engine;
  m.delivery_mode = "connect";
  m.connect_mode = input.connect_mode;
  m.project_source = input.project_source;
  m.template_id = trimmed_or_none(input.template_id);
  m.starter_intent = trimmed_or_none(input.starter_intent);
  m.local_path = platform::display_path(input.folder);
  m.downloaded_at_epoch_sec = epoch_seconds(clock);

  records::ConnectProjectBindingState binding;
  binding.status = "bound";
  binding.engine = input.engine;
  binding.local_root_path = m.local_path;
  binding.connect_mode = input.connect_mode;
  binding.project_source = input.project_source;
  binding.last_updated_at = now_epoch_text(clock);
  m.connect_project_binding = std::move(binding);
  m.connect_iteration_session = default_iteration_session(clock);
  m.connect_validation_summary = default_validation_summary(clock);
  if (input.imported) {
    push_connect_snapshot(m.connect_snapshots, input.engine, "project_imported", "Imported project baseline",
                          "captured", clock);
  } else {
    push_connect_snapshot(m.connect_snapshots, input.engine, "project_created", "Created starter baseline",
                          "captured", clock);
  }
  m.capabilities = project_capabilities("game", input.engine);
  return m;
}

records::Result<records::ProjectHubSnapshot> create_local_game_project(const app::SharedDesktopState& state,
                                                                       const CreateProjectArgs& args,
                                                                       const ProjectHubSettings& settings) {
  const std::string name(records::trim_unicode_whitespace(args.project_name));
  if (name.empty()) return records::fail(blank_project_name_message);
  auto engine = normalize_engine(args.engine);
  if (!engine) return records::fail(std::move(engine).error());
  const std::string connect_mode =
      records::pick_allowed_value(args.connect_mode, connect_mode_values, default_connect_mode);
  // Applies only when no accepted source was given: a template id of spaces counts as blank and
  // gives brelna_starter, any other id gives template.
  const std::string source_fallback = is_blank(args.template_id) ? "brelna_starter" : "template";
  const std::string project_source =
      records::pick_allowed_value(args.project_source, project_source_values, source_fallback);

  auto root = projects_root(settings);
  if (!root) return records::fail(std::move(root).error());
  // create_fresh_folder makes a single level, so the root has to be there first.
  if (auto made = records::ensure_dir(root.value()); !made) return records::fail(std::move(made).error());
  {
    // Held until the manifest is written, so that two creations at once
    // cannot both take one id.
    auto files = lock_project_files();
    const auto listed = list_local_manifests(root.value(), settings);
    const std::string project_id = unused_project_id(new_local_project_id(engine.value(), name, settings.clock), listed);
    // The folder gets its own suffix if its name is taken, so its number can differ from the one
    // in the project id.
    auto folder = create_fresh_folder(project_folder_path(root.value(), nullptr, name, project_id, settings.clock));
    if (!folder) return records::fail(std::move(folder).error());

    StarterRequest starter{folder.value(), name,           engine.value(),    connect_mode,
                           project_source, args.template_id, args.starter_intent};
    // The manifest follows the starter files, so a failed template ends the call before a manifest
    // is saved. The folder itself stays, and a retry that picks the same folder name takes the
    // next free suffix.
    if (auto written = write_starter_template(starter); !written) return records::fail(std::move(written).error());

    const auto manifest = build_new_local_manifest({project_id, name, engine.value(), folder.value(), connect_mode,
                                                    project_source, args.template_id, args.starter_intent, false},
                                                   settings.clock);
    auto saved = write_project_manifest(project_manifest_path(folder.value()), manifest);
    if (!saved) return records::fail(std::move(saved).error());
  }
  return fetch_cloud_projects(state, args.api_base_url, settings);
}

fs::path import_folder_path(std::string_view local_path) {
  const fs::path given{std::string(records::trim_unicode_whitespace(local_path))};
  std::error_code ec;
  fs::path folder = fs::absolute(given, ec);
  if (ec) folder = given;
  // Works on the text alone, so links are not followed. The path /games/demo/../old/ becomes
  // /games/old/, and the next line drops the last slash, whose empty filename would hide the
  // folder name. The root path is left as it is.
  folder = folder.lexically_normal();
  if (folder.has_relative_path() && folder.filename().empty()) folder = folder.parent_path();
  return folder;
}

records::Result<records::ProjectHubSnapshot> import_local_game_project(const app::SharedDesktopState& state,
                                                                       const ImportProjectArgs& args,
                                                                       const ProjectHubSettings& settings) {
  if (records::trim_unicode_whitespace(args.local_path).empty()) return records::fail(blank_import_path_message);
  const fs::path folder = import_folder_path(args.local_path);
  if (!folder_exists(folder)) return records::fail(import_folder_missing_message);
  auto engine = normalize_engine(args.engine);
  if (!engine) return records::fail(std::move(engine).error());
  const std::string connect_mode =
      records::pick_allowed_value(args.connect_mode, connect_mode_values, "import_existing");
  const std::string project_source =
      records::pick_allowed_value(args.project_source, project_source_values, "local_existing");
  {
    auto files = lock_project_files();
    const auto existing = read_project_manifest_if_present(folder, settings);

    std::string name;
    // The first name found wins: the one given, then the existing manifest's, then the folder's,
    // then the fixed fallback. A given name of spaces counts as not given.
    if (auto given = trimmed_or_none(args.project_name)) {
      name = std::move(*given);
    } else if (existing) {
      name = existing->name;
    } else {
      name = folder_name(folder).value_or(imported_project_fallback_name);
    }

    std::string project_id;
    if (existing) {
      // Importing a folder again keeps its id, so the hub still matches it to the hosted app and
      // builds of that id.
      project_id = existing->project_id;
    } else {
      project_id = new_local_project_id(engine.value(), name, settings.clock);
      // A home that does not resolve lists nothing here; the reply reports it.
      if (auto root = projects_root(settings)) project_id = unused_project_id(project_id, list_local_manifests(root.value(), settings));
    }

    // Built anew even for a known project, so the binding, session, validation summary, template
    // and intent are replaced; the build, launch and snapshot history survives only through the
    // copies below.
    auto manifest = build_new_local_manifest({project_id, name, engine.value(), folder, connect_mode, project_source,
                                              args.template_id, args.starter_intent, true},
                                             settings.clock);
    if (existing) {
      manifest.build_id = existing->build_id;
      manifest.public_path = existing->public_path;
      manifest.deployed_url = existing->deployed_url;
      manifest.user_launch_url = existing->user_launch_url;
      manifest.downloaded_at_epoch_sec = existing->downloaded_at_epoch_sec;
      manifest.last_launched_at_epoch_sec = existing->last_launched_at_epoch_sec;
      // Overwrites the baseline snapshot just built with the old history, so the push below has to
      // record this import again.
      manifest.connect_snapshots = existing->connect_snapshots;
      push_connect_snapshot(manifest.connect_snapshots, engine.value(), "project_imported",
                            "Imported project baseline", "captured", settings.clock);
    }
    const fs::path manifest_path = project_manifest_path(folder);
    auto saved = write_project_manifest(manifest_path, manifest);
    if (!saved) return records::fail(std::move(saved).error());
    report_kept(saved.value(), manifest_path);
  }
  return fetch_cloud_projects(state, args.api_base_url, settings);
}

records::Result<LocalProject> find_present_project(std::string_view project_id, const ProjectHubSettings& settings) {
  auto found = find_local_project(project_id, settings);
  if (!found) return found;
  std::error_code ec;
  (void)fs::status(found.value().folder, ec);
  // status reports a missing path through ec. Its result is not looked at, so this tells only that
  // the path can be reached, not that it is a folder.
  if (ec) return records::fail(project_path_gone_message);
  return found;
}

records::Result<records::ProjectHubSnapshot> launch_project(const app::SharedDesktopState& state,
                                                            const std::string& api_base_url,
                                                            const std::string& project_id,
                                                            const ProjectHubSettings& settings) {
  {
    auto files = lock_project_files();
    auto found = find_present_project(project_id, settings);
    if (!found) return records::fail(std::move(found).error());
    auto& [folder, manifest] = found.value();

    // Recorded for a project of any tier; the connect records below are for game projects only.
    manifest.last_launched_at_epoch_sec = epoch_seconds(settings.clock);
    if (is_game_tier(manifest.generation_tier)) {
      const std::string engine = manifest.engine.value_or("godot");
      auto& binding = manifest.connect_project_binding;
      if (!binding) {
        binding = default_project_binding(engine, manifest.local_path, manifest.connect_mode,
                                          manifest.project_source, settings.clock);
      }
      // Written for new and old bindings alike. The mode and source of an existing binding stay as
      // they are here, while apply_iteration_action rewrites them.
      binding->status = "launch_ready";
      binding->engine = engine;
      binding->local_root_path = manifest.local_path;
      binding->last_updated_at = now_epoch_text(settings.clock);
      // Drops any earlier error, so launch_ready does not stand beside it.
      binding->last_error.reset();

      auto& session = manifest.connect_iteration_session;
      if (!session) session = default_iteration_session(settings.clock);
      const std::string now = now_epoch_text(settings.clock);
      // An existing id and start time are kept, so launching again continues the same session.
      if (!session->session_id) session->session_id = "connect-session-" + now;
      if (!session->started_at) session->started_at = now;
      session->status = "running";
      session->updated_at = now;
      session->last_action = "launch";
      session->note = launch_note;
    }

    auto saved = write_project_manifest(project_manifest_path(folder), manifest);
    if (!saved) return records::fail(std::move(saved).error());
    // Done for any launch, whichever project was active before. It follows the manifest write, so
    // if it fails the launch time is already saved while the active record's error is returned.
    auto active = write_active_project(build_active_project_context(manifest, settings), settings);
    if (!active) return records::fail(std::move(active).error());
  }
  return fetch_cloud_projects(state, api_base_url, settings);
}

}  // namespace didazur::project_hub
