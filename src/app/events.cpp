/*
 * Builds the small JSON payloads and passes them to emit_event, where the sink's result is
 * dropped.
 */
#include "app/events.hpp"

#include "app/clock.hpp"
#include "records/json/writer.hpp"

namespace didazur::app {

void emit_event(platform::EventSink& sink, std::string_view name, std::string_view payload_json) {
  (void)sink.emit(name, payload_json);
}

void emit_updated_at(platform::EventSink& sink, std::string_view name) {
  records::json::Writer w;
  w.begin_object();
  w.key("updatedAtEpochSec");
  // Whole seconds, so two events sent close together can carry the same value.
  w.integer(now_epoch_sec());
  w.end_object();
  emit_event(sink, name, w.text());
}

void emit_tray_hidden(platform::EventSink& sink) {
  records::json::Writer w;
  w.begin_object();
  w.key("message");
  w.string(tray_hidden_message);
  w.end_object();
  emit_event(sink, events::tray_hidden, w.text());
}

}  // namespace didazur::app
