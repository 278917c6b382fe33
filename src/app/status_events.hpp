#pragma once
// The status events of the desktop state: lock, copy the status, release,
// broadcast. Callers must not hold the desktop-state lock.

#include <string_view>

#include "app/desktop_state.hpp"
#include "platform/shell.hpp"

namespace didazur::app {

void emit_auth_updated(const SharedDesktopState& state, platform::EventSink& sink);
void emit_pair_updated(const SharedDesktopState& state, platform::EventSink& sink);
void emit_qa_updated(const SharedDesktopState& state, platform::EventSink& sink);
void emit_bridge_updated(const SharedDesktopState& state, platform::EventSink& sink);

// Records a failed QA run (status "error", the message, finished now) and
// emits the QA status.
void set_qa_error(const SharedDesktopState& state, platform::EventSink& sink,
                  std::string_view message);

}  // namespace didazur::app
