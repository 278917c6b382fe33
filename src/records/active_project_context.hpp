/*
 * Carries the facts of the active project as a plain struct and maps each member to its JSON key
 * through describe. The order of the list in describe gives each key its position, which
 * active_project_field_index reports, so inserting or moving an entry shifts the ones after it.
 * The nested connect records and capabilities bring their own describe from
 * connect_sub_records.hpp.
 */
#pragma once
// The project in use: active-project.json in the config folder, written by the
// project hub and read by the hub and the workspace.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "records/connect_sub_records.hpp"
#include "records/record.hpp"

namespace didazur::records {

struct ActiveProjectContext {
  std::string project_id;
  std::optional<std::string> build_id;
  std::string name;
  std::optional<std::string> generation_tier;
  std::optional<std::string> engine;
  std::optional<std::string> delivery_mode;
  std::optional<std::string> connect_mode;
  std::optional<std::string> project_source;
  std::optional<std::string> template_id;
  std::optional<std::string> starter_intent;
  std::string local_path;
  std::optional<std::string> public_path;
  std::optional<std::string> preview_url;
  std::optional<std::string> runtime_kind;
  std::optional<std::string> runtime_start;
  // No port and port 0 are different states; the type holds 0 to 65535.
  std::optional<std::uint16_t> runtime_port;
  // Unix seconds as a number, unlike the times inside the connect records, which are texts.
  std::int64_t activated_at_epoch_sec = 0;
  std::optional<ConnectProjectBindingState> connect_project_binding;
  std::optional<ConnectIterationSessionState> connect_iteration_session;
  std::optional<ConnectValidationSummaryState> connect_validation_summary;
  // The two lists are not optional: an empty list says there are none, where the three connect
  // members above use an absent value.
  std::vector<ConnectSnapshotState> connect_snapshots;
  std::vector<ProjectCapability> capabilities;
  // Compares member by member, nested records included, so each nested type needs its own ==. An
  // absent optional differs from one holding an empty string.
  bool operator==(const ActiveProjectContext&) const = default;
};

// The tag argument picks the overload by type, so no record object is needed.
constexpr auto describe(std::type_identity<ActiveProjectContext>) {
  using R = ActiveProjectContext;
  // Required and optional entries count alike, from 0: projectId 0, buildId 1, name 2, and so on
  // to runtimePort 15 and connectSnapshots 20.
  return record<R>("ActiveProjectContext",
                   required("projectId", &R::project_id),
                   optional("buildId", &R::build_id),
                   required("name", &R::name),
                   optional("generationTier", &R::generation_tier),
                   optional("engine", &R::engine),
                   optional("deliveryMode", &R::delivery_mode),
                   optional("connectMode", &R::connect_mode),
                   optional("projectSource", &R::project_source),
                   optional("templateId", &R::template_id),
                   optional("starterIntent", &R::starter_intent),
                   required("localPath", &R::local_path),
                   optional("publicPath", &R::public_path),
                   optional("previewUrl", &R::preview_url),
                   optional("runtimeKind", &R::runtime_kind),
                   optional("runtimeStart", &R::runtime_start),
                   optional("runtimePort", &R::runtime_port),
                   required("activatedAtEpochSec", &R::activated_at_epoch_sec),
                   optional("connectProjectBinding", &R::connect_project_binding),
                   optional("connectIterationSession", &R::connect_iteration_session),
                   optional("connectValidationSummary", &R::connect_validation_summary),
                   required("connectSnapshots", &R::connect_snapshots),
                   required("capabilities", &R::capabilities));
}

// `projectId` 0 to `capabilities` 21; 22 for any other key.
std::size_t active_project_field_index(std::string_view key) noexcept;

}  // namespace didazur::records
