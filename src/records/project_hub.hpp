#pragma once
// The project hub's reply: the projects root, the local and hosted entries and
// the active project. Written compact only, as the reply of the six hub
// commands; the entries are written in the order they are given.

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "records/active_project_context.hpp"
#include "records/connect_sub_records.hpp"
#include "records/json/writer.hpp"
#include "records/record.hpp"

namespace didazur::records {

// One project as the hub shows it. It has no capabilities, and its summary
// comes last, after the connect records.
struct HubProject {
  std::string project_id;
  std::optional<std::string> build_id;
  std::string name;
  std::optional<std::string> generation_tier;
  std::optional<std::string> engine;
  std::optional<std::string> delivery_mode;
  std::optional<std::string> connect_mode;
  std::optional<std::string> project_source;
  std::optional<std::string> template_id;
  std::optional<std::string> build_status;
  std::string local_state;
  std::string primary_action;
  std::optional<std::string> local_path;
  std::optional<std::string> preview_url;
  std::optional<std::string> public_path;
  bool is_active = false;
  std::optional<std::string> last_updated_at;
  std::optional<ConnectProjectBindingState> connect_project_binding;
  std::optional<ConnectIterationSessionState> connect_iteration_session;
  std::optional<ConnectValidationSummaryState> connect_validation_summary;
  std::vector<ConnectSnapshotState> connect_snapshots;
  std::string summary;
  bool operator==(const HubProject&) const = default;
};

constexpr auto describe(std::type_identity<HubProject>) {
  using R = HubProject;
  return record<R>("HubProject",
                   required("projectId", &R::project_id),
                   optional("buildId", &R::build_id),
                   required("name", &R::name),
                   optional("generationTier", &R::generation_tier),
                   optional("engine", &R::engine),
                   optional("deliveryMode", &R::delivery_mode),
                   optional("connectMode", &R::connect_mode),
                   optional("projectSource", &R::project_source),
                   optional("templateId", &R::template_id),
                   optional("buildStatus", &R::build_status),
                   required("localState", &R::local_state),
                   required("primaryAction", &R::primary_action),
                   optional("localPath", &R::local_path),
                   optional("previewUrl", &R::preview_url),
                   optional("publicPath", &R::public_path),
                   required("isActive", &R::is_active),
                   optional("lastUpdatedAt", &R::last_updated_at),
                   optional("connectProjectBinding", &R::connect_project_binding),
                   optional("connectIterationSession", &R::connect_iteration_session),
                   optional("connectValidationSummary", &R::connect_validation_summary),
                   required("connectSnapshots", &R::connect_snapshots),
                   required("summary", &R::summary));
}

struct ProjectHubSnapshot {
  std::string projects_root;
  std::vector<HubProject> local_projects;
  std::vector<HubProject> cloud_projects;
  std::optional<ActiveProjectContext> active_project;
  bool operator==(const ProjectHubSnapshot&) const = default;
};

constexpr auto describe(std::type_identity<ProjectHubSnapshot>) {
  using R = ProjectHubSnapshot;
  return record<R>("ProjectHubSnapshot",
                   required("projectsRoot", &R::projects_root),
                   required("localProjects", &R::local_projects),
                   required("cloudProjects", &R::cloud_projects),
                   optional("activeProject", &R::active_project));
}

// Writes `key` and the active project, compact by the writer's layout, or null
// without one, as the next member of the object open in `w`: the hub snapshot
// and the workspace snapshot carry it the same way.
void serialize_active_project_field(json::Writer& w, std::string_view key,
                                    const std::optional<ActiveProjectContext>& active);

}  // namespace didazur::records
