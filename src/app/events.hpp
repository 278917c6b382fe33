#pragma once
// The state-change events. Status events carry the whole status record of
// their part, collection events only {"updatedAtEpochSec": n}, tray-hidden
// {"message": text}. A failed emission is ignored everywhere; no lock is
// held while an event goes out.

#include <string_view>

#include "platform/shell.hpp"
#include "records/record.hpp"

namespace didazur::app {

namespace events {
inline constexpr std::string_view auth_updated = "brelna://auth-updated";
inline constexpr std::string_view pair_updated = "brelna://pair-updated";
inline constexpr std::string_view bridge_updated = "brelna://bridge-updated";
inline constexpr std::string_view qa_updated = "brelna://qa-updated";
inline constexpr std::string_view desktop_update = "brelna://desktop-update";
inline constexpr std::string_view workspace_updated = "brelna://workspace-updated";
inline constexpr std::string_view mcp_updated = "brelna://mcp-updated";
inline constexpr std::string_view skills_updated = "brelna://skills-updated";
inline constexpr std::string_view tray_hidden = "brelna://tray-hidden";
}  // namespace events

inline constexpr std::string_view tray_hidden_message =
    "Didazur will stay running in the tray. Close again within 5 seconds to hide it, or use "
    "Quit from the tray menu to close it completely.";

// Broadcasts one event; the outcome is dropped.
void emit_event(platform::EventSink& sink, std::string_view name, std::string_view payload_json);

// Broadcasts a record (a status, the update status) as its compact JSON.
template <records::Kind T>
void emit_record(platform::EventSink& sink, std::string_view name, const T& record) {
  emit_event(sink, name, records::write_compact(record));
}

// {"updatedAtEpochSec": now}: the page re-reads the snapshot it needs.
void emit_updated_at(platform::EventSink& sink, std::string_view name);
inline void emit_workspace_updated(platform::EventSink& sink) {
  emit_updated_at(sink, events::workspace_updated);
}
inline void emit_mcp_updated(platform::EventSink& sink) { emit_updated_at(sink, events::mcp_updated); }
inline void emit_skills_updated(platform::EventSink& sink) {
  emit_updated_at(sink, events::skills_updated);
}

void emit_tray_hidden(platform::EventSink& sink);

}  // namespace didazur::app
