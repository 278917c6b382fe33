#pragma once
// The five records that tie a local game project to its hosted counterpart.
// They travel only inside larger records: the project manifest, the active
// project, each hub entry, and (as parsed values) a hosted `gameConfig`.
// Their times are decimal texts of Unix seconds, carried unchecked.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "records/json/value.hpp"
#include "records/json/writer.hpp"
#include "records/record.hpp"
#include "records/result.hpp"

namespace didazur::records {

struct ConnectProjectBindingState {
  std::string status;
  std::optional<std::string> engine;
  std::optional<std::string> local_root_path;
  std::optional<std::string> connect_mode;
  std::optional<std::string> project_source;
  std::optional<std::string> last_updated_at;
  std::optional<std::string> last_error;
  bool operator==(const ConnectProjectBindingState&) const = default;
};

constexpr auto describe(std::type_identity<ConnectProjectBindingState>) {
  using R = ConnectProjectBindingState;
  return record<R>("ConnectProjectBindingState",
                   required("status", &R::status),
                   optional("engine", &R::engine),
                   optional("localRootPath", &R::local_root_path),
                   optional("connectMode", &R::connect_mode),
                   optional("projectSource", &R::project_source),
                   optional("lastUpdatedAt", &R::last_updated_at),
                   optional("lastError", &R::last_error));
}

// The session id comes first although `status` is the one required member.
struct ConnectIterationSessionState {
  std::optional<std::string> session_id;
  std::string status;
  std::optional<std::string> started_at;
  std::optional<std::string> updated_at;
  std::optional<std::string> last_action;
  std::optional<std::string> note;
  bool operator==(const ConnectIterationSessionState&) const = default;
};

constexpr auto describe(std::type_identity<ConnectIterationSessionState>) {
  using R = ConnectIterationSessionState;
  return record<R>("ConnectIterationSessionState",
                   optional("sessionId", &R::session_id),
                   required("status", &R::status),
                   optional("startedAt", &R::started_at),
                   optional("updatedAt", &R::updated_at),
                   optional("lastAction", &R::last_action),
                   optional("note", &R::note));
}

struct ConnectValidationSummaryState {
  std::string status;
  std::optional<std::string> updated_at;
  std::optional<std::string> summary;
  std::vector<std::string> details;
  bool operator==(const ConnectValidationSummaryState&) const = default;
};

constexpr auto describe(std::type_identity<ConnectValidationSummaryState>) {
  using R = ConnectValidationSummaryState;
  return record<R>("ConnectValidationSummaryState",
                   required("status", &R::status),
                   optional("updatedAt", &R::updated_at),
                   optional("summary", &R::summary),
                   required("details", &R::details));
}

struct ConnectSnapshotState {
  std::string id;
  std::string label;
  std::string created_at;
  std::string trigger;
  std::optional<std::string> engine;
  std::string status;
  bool operator==(const ConnectSnapshotState&) const = default;
};

constexpr auto describe(std::type_identity<ConnectSnapshotState>) {
  using R = ConnectSnapshotState;
  return record<R>("ConnectSnapshotState",
                   required("id", &R::id),
                   required("label", &R::label),
                   required("createdAt", &R::created_at),
                   required("trigger", &R::trigger),
                   optional("engine", &R::engine),
                   required("status", &R::status));
}

struct ProjectCapability {
  std::string id;
  std::string label;
  std::string summary;
  bool operator==(const ProjectCapability&) const = default;
};

constexpr auto describe(std::type_identity<ProjectCapability>) {
  using R = ProjectCapability;
  return record<R>("ProjectCapability",
                   required("id", &R::id),
                   required("label", &R::label),
                   required("summary", &R::summary));
}

// `status` 0 to `lastError` 6; 7 for any other key.
std::size_t binding_state_field_index(std::string_view key) noexcept;

// Readers of members of an already parsed value (a hosted `gameConfig`): an
// object by its keys, an array by position, anything else an invalid type.
Result<ConnectProjectBindingState, std::string> binding_state_from_json_value(json::Value value);
Result<ConnectIterationSessionState, std::string> iteration_session_from_json_value(json::Value value);
Result<ConnectValidationSummaryState, std::string> validation_summary_from_json_value(json::Value value);
Result<ConnectSnapshotState, std::string> connect_snapshot_from_json_value(json::Value value);

// Member writers for hand-assembled objects: each writes its key and value as
// the next member of the object open in `w` (an absent record as null, a list
// as an array, never null). The writer's layout makes them compact (replies)
// or pretty (files), so one writer per member serves both.
void serialize_binding_field(json::Writer& w, const std::optional<ConnectProjectBindingState>& binding);
void serialize_iteration_session_field(json::Writer& w, const std::optional<ConnectIterationSessionState>& session);
void serialize_validation_summary_field(json::Writer& w,
                                        const std::optional<ConnectValidationSummaryState>& summary);
void serialize_snapshots_field(json::Writer& w, const std::vector<ConnectSnapshotState>& snapshots);
void serialize_capabilities_field(json::Writer& w, const std::vector<ProjectCapability>& capabilities);

}  // namespace didazur::records
