/*
 * Applies one iteration control to a local game project and answers with a fresh hub snapshot. The
 * public update holds the project files lock while it finds the project, checks its tier, changes
 * the manifest in memory, saves it and, for the active project, rewrites the active record too.
 * The lock is released before the snapshot is loaded, because that load may wait on the network.
 */
#include "project_hub/iteration_session.hpp"

#include <utility>

#include "project_hub/active_project.hpp"
#include "project_hub/connect_state.hpp"
#include "project_hub/hub_snapshot.hpp"
#include "project_hub/local_projects.hpp"
#include "project_hub/project_store.hpp"
#include "records/unicode_text.hpp"

namespace didazur::project_hub {
namespace {

using records::ConnectIterationSessionState;
using records::ConnectValidationSummaryState;

// Leaves session_id and started_at alone; updated_at is stamped once at the end of
// apply_iteration_action.
void set_session(ConnectIterationSessionState& session, std::string status, std::string action, std::string note) {
  session.status = std::move(status);
  session.last_action = std::move(action);
  session.note = std::move(note);
}

// Replaces the earlier details instead of adding to them.
void set_warning(ConnectValidationSummaryState& summary, const std::string& now, std::string text,
                 std::vector<std::string> details) {
  summary.status = "warning";
  summary.updated_at = now;
  summary.summary = std::move(text);
  summary.details = std::move(details);
}

}  // namespace

// An unsupported action is found only after the records and binding are filled in, so on failure
// the manifest is already changed and the caller must drop it, as update_game_iteration_session
// does by returning before its write.
records::Status<> apply_iteration_action(records::LocalProjectManifest& m, const std::string& action_text,
                                         const EpochClock& clock) {
  // The fallback reaches the binding and the snapshots, but m.engine itself stays empty.
  const std::string engine = m.engine.value_or("godot");
  if (!m.connect_project_binding) {
    m.connect_project_binding =
        default_project_binding(engine, m.local_path, m.connect_mode, m.project_source, clock);
  }
  if (!m.connect_iteration_session) m.connect_iteration_session = default_iteration_session(clock);
  if (!m.connect_validation_summary) m.connect_validation_summary = default_validation_summary(clock);
  auto& binding = *m.connect_project_binding;
  auto& session = *m.connect_iteration_session;
  auto& summary = *m.connect_validation_summary;

  // One reading for every time this call writes; pushed snapshots take their own.
  const std::string now = now_epoch_text(clock);
  const std::string action = trim_lower(action_text);

  // The manifest is the source for these fields: each action copies them over whatever the binding
  // held, while an existing binding's status changes only on resume.
  binding.engine = engine;
  binding.local_root_path = m.local_path;
  binding.connect_mode = records::pick_allowed_value(m.connect_mode, connect_mode_values, default_connect_mode);
  binding.project_source =
      records::pick_allowed_value(m.project_source, project_source_values, default_project_source);
  binding.last_updated_at = now;

  auto push = [&](std::string_view trigger, std::string_view label) {
    push_connect_snapshot(m.connect_snapshots, engine, trigger, label, "captured", clock);
  };
  if (action == "pause") {
    set_session(session, "paused", "pause",
                "Session paused in Rivedar Ererera. Review the project, then resume or request a patch.");
  } else if (action == "resume") {
    // An id or start time already there is kept, so pause followed by resume continues the same
    // session. With none and now reading 1700000000, the id becomes connect-session-1700000000.
    if (!session.session_id) session.session_id = "connect-session-" + now;
    if (!session.started_at) session.started_at = now;
    set_session(session, "running", "resume",
                "Didazur iteration session is active. Runtime launch automation is still a follow-up for this "
                "first slice.");
    binding.status = "launch_ready";
  } else if (action == "patch") {
    push("before_patch", "Before patch request");
    set_session(session, "patching", "patch",
                "Patch request recorded. Engine-specific file mutation is intentionally staged for a later pass.");
    set_warning(summary, now, "Patch request captured, but automated engine patch execution is not wired yet.",
                {"Project binding is recorded locally.", "A rollback snapshot was captured before the patch request.",
                 "Continue with manual edits or a future engine adapter pass."});
  } else if (action == "validate") {
    set_session(session, "validating", "validate",
                "Validation summary refreshed. Manual runtime verification is still required for this first slice.");
    set_warning(summary, now, "Didazur shell validation completed with follow-up notes.",
                {"Local project root is bound to Rivedar Ererera.",
                 "Iteration session state and snapshot history are present.",
                 "Automatic play/runtime validation remains a follow-up implementation."});
    // Ensures the history named in the details exists even when the manifest had no snapshot
    // before.
    push("validation", "Validation checkpoint");
  } else if (action == "snapshot") {
    // Set by hand rather than through set_session so the status stays: a paused session is still
    // paused afterwards.
    session.last_action = "snapshot";
    session.note = "Manual snapshot captured for rollback and comparison.";
    push("manual", "Manual checkpoint");
  } else {
    return records::fail(unsupported_action_message);
  }
  session.updated_at = now;
  return records::Done{};
}

records::Result<records::ProjectHubSnapshot> update_game_iteration_session(const app::SharedDesktopState& state,
                                                                           const std::string& api_base_url,
                                                                           const std::string& project_id,
                                                                           const std::string& action,
                                                                           const ProjectHubSettings& settings) {
  {
    // Held from the read to the last write, so an overlapping launch or
    // action on the project cannot lose this one's change.
    auto files = lock_project_files();
    auto found = find_present_project(project_id, settings);
    if (!found) return records::fail(std::move(found).error());
    auto& [folder, manifest] = found.value();
    // Checked before the action is applied, so a project of another tier gains no connect records.
    if (!is_game_tier(manifest.generation_tier)) return records::fail(not_game_project_message);
    if (auto applied = apply_iteration_action(manifest, action, settings.clock); !applied) {
      return records::fail(std::move(applied).error());
    }
    // The manifest goes first; if the active record then fails to read or write, the error is
    // returned but the action stays saved here.
    auto saved = write_project_manifest(project_manifest_path(folder), manifest);
    if (!saved) return records::fail(std::move(saved).error());

    auto active = read_active_project(settings);
    if (!active) return records::fail(std::move(active).error());
    // Refreshes the active record only when it already names this project; unlike a launch, an
    // action does not make a project active.
    if (active.value() && active.value()->project_id == project_id) {
      auto written = write_active_project(build_active_project_context(manifest, settings), settings);
      if (!written) return records::fail(std::move(written).error());
    }
  }
  return load_project_hub_snapshot(state, api_base_url, settings);
}

}  // namespace didazur::project_hub
