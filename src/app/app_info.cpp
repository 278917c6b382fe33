/*
 * Fills one record from build constants and from the login and pairing status in the shared
 * desktop state.
 */
#include "app/app_info.hpp"

#include "app/build_target.hpp"
#include "app/status_snapshots.hpp"

namespace didazur::app {

records::AppInfo app_info(platform::AppHandle&, SharedDesktopState state) {
  records::AppInfo info;
  {
    // Both statuses are read under one lock, so they describe the same moment. The inner block
    // ends the lock before the remaining fields, which do not need the state, are filled.
    auto locked = state->lock();
    info.login_status = auth_status_snapshot(*locked).login_status;
    info.pairing_status = pair_status_snapshot(*locked).paired ? "paired" : "not_paired";
  }
  info.app_name = app_name;
  info.app_version = app_version;
  info.platform = target_os;
  info.arch = target_arch;
  info.callback_url = auth_callback_url;
  info.notes = {
      "Tray wrapper is active",
      "Close window minimizes to tray",
      "Magic-link login uses a local loopback callback server",
      "Auth/session is persisted in OS keychain when available",
      "Pairing uses secure /api/v1/connect/pair-session and /api/v1/connect/pair",
      "Bridge setup state is persisted locally for restart, repair, and readiness checks",
      "QA report submission uses /api/v1/bugs and server-side auto-fix policy",
  };
  return info;
}

}  // namespace didazur::app
