/*
 * Gives the connect records named functions for reading and writing, while the keys inside each
 * record stay in its describe. Each reader fixes the record type and returns the shared reader's
 * record or error text unchanged; the writers go through write_member.
 */
#include "records/connect_sub_records.hpp"

namespace didazur::records {

std::size_t binding_state_field_index(std::string_view key) noexcept {
  return field_index<ConnectProjectBindingState>(key);
}

Result<ConnectProjectBindingState, std::string> binding_state_from_json_value(json::Value value) {
  return read_record_value<ConnectProjectBindingState>(value);
}

Result<ConnectIterationSessionState, std::string> iteration_session_from_json_value(json::Value value) {
  return read_record_value<ConnectIterationSessionState>(value);
}

Result<ConnectValidationSummaryState, std::string> validation_summary_from_json_value(json::Value value) {
  return read_record_value<ConnectValidationSummaryState>(value);
}

// Reads one snapshot, while serialize_snapshots_field writes a whole list, so an array of
// snapshots is read item by item.
Result<ConnectSnapshotState, std::string> connect_snapshot_from_json_value(json::Value value) {
  return read_record_value<ConnectSnapshotState>(value);
}

namespace {

// The key must come before its value. It is written without looking at the value, so an absent
// binding still gives the member connectProjectBinding, with null.
template <class T>
void write_member(json::Writer& w, std::string_view key, const T& value) {
  w.key(key);
  write_value(w, value);
}

}  // namespace

// The keys in these writers repeat those in ActiveProjectContext's describe, so a rename has to be
// made in both.
void serialize_binding_field(json::Writer& w, const std::optional<ConnectProjectBindingState>& binding) {
  write_member(w, "connectProjectBinding", binding);
}

void serialize_iteration_session_field(json::Writer& w, const std::optional<ConnectIterationSessionState>& session) {
  write_member(w, "connectIterationSession", session);
}

void serialize_validation_summary_field(json::Writer& w,
                                        const std::optional<ConnectValidationSummaryState>& summary) {
  write_member(w, "connectValidationSummary", summary);
}

void serialize_snapshots_field(json::Writer& w, const std::vector<ConnectSnapshotState>& snapshots) {
  write_member(w, "connectSnapshots", snapshots);
}

void serialize_capabilities_field(json::Writer& w, const std::vector<ProjectCapability>& capabilities) {
  write_member(w, "capabilities", capabilities);
}

}  // namespace didazur::records
