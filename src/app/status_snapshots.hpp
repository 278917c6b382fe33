#pragma once
// The status records copied out of the desktop state. Each builder is called
// with the desktop-state lock held and only reads; the caller releases the
// lock before it writes, replies or emits the copy.

#include "app/desktop_state.hpp"
#include "records/auth_status.hpp"
#include "records/bridge_status.hpp"
#include "records/pair_status.hpp"
#include "records/qa_status.hpp"

namespace didazur::app {

inline constexpr const char* session_persistence = "os-keychain (fallback memory)";

records::AuthStatus auth_status_snapshot(const DesktopState& state);
records::PairStatus pair_status_snapshot(const DesktopState& state);
records::QaStatus qa_status_snapshot(const DesktopState& state);
records::BridgeStatus bridge_status_snapshot(const DesktopState& state);

}  // namespace didazur::app
