/*
 * Sends a status event in two steps: a snapshot function copies the status under the lock, then
 * the copy is written as JSON and emitted with the lock released. The public functions differ only
 * in the event name and the snapshot they pair, except set_qa_error, which changes the state
 * first.
 */
#include "app/status_events.hpp"

#include "app/clock.hpp"
#include "app/events.hpp"
#include "app/status_snapshots.hpp"

namespace didazur::app {
namespace {

template <class Snapshot>
void emit_status(const SharedDesktopState& state, platform::EventSink& sink,
                 std::string_view name, Snapshot snapshot) {
  const auto status = state->with([&](DesktopState& s) { return snapshot(s); });
  emit_record(sink, name, status);
}

}  // namespace

void emit_auth_updated(const SharedDesktopState& state, platform::EventSink& sink) {
  emit_status(state, sink, events::auth_updated, auth_status_snapshot);
}

void emit_pair_updated(const SharedDesktopState& state, platform::EventSink& sink) {
  emit_status(state, sink, events::pair_updated, pair_status_snapshot);
}

void emit_qa_updated(const SharedDesktopState& state, platform::EventSink& sink) {
  emit_status(state, sink, events::qa_updated, qa_status_snapshot);
}

void emit_bridge_updated(const SharedDesktopState& state, platform::EventSink& sink) {
  emit_status(state, sink, events::bridge_updated, bridge_status_snapshot);
}

void set_qa_error(const SharedDesktopState& state, platform::EventSink& sink,
                  std::string_view message) {
  // The three fields change under one lock, so no snapshot shows the error status with an older
  // message or finish time.
  state->with([&](DesktopState& s) {
    s.qa.status = "error";
    s.qa.last_error = std::string(message);
    s.qa.last_run_finished_at_epoch_sec = now_epoch_sec();
  });
  // Stays outside the block above, because it takes the lock itself.
  emit_qa_updated(state, sink);
}

}  // namespace didazur::app
