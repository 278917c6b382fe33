/*
 * Decides on each close request whether to notify the page or hide the window, from the time since
 * the previous request.
 */
#include "app/close_to_tray.hpp"

#include <chrono>
#include <string>

#include "app/events.hpp"

namespace didazur::app {

std::uint64_t system_now_ms() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::floor<std::chrono::milliseconds>(since_epoch).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

CloseToTray::CloseToTray(MillisClock clock) : clock_(std::move(clock)) {}

bool CloseToTray::handle_window_close_request(platform::AppHandle& app, bool tray_keeps_running) {
  if (!tray_keeps_running) return false;
  std::uint64_t now = clock_();
  std::uint64_t previous = last_close_request_ms_.exchange(now);
  // A clock set back counts as 0 elapsed instead of wrapping to a huge number. After a request at
  // 10000, one at 15000 hides the window and one at 15001 only notifies.
  std::uint64_t elapsed = now > previous ? now - previous : 0;
  if (elapsed > kCloseAgainWithinMs) {
    emit_tray_hidden(app);
  } else {
    app.hide_window();
  }
  return true;
}

}  // namespace didazur::app
