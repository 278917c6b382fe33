#pragma once
// Closing the main window keeps the program in the tray: the first close (or
// one more than 5000 ms after the previous) only tells the page so; a second
// close within 5000 ms hides the window.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string_view>

#include "platform/shell.hpp"

namespace didazur::app {

inline constexpr std::uint64_t kCloseAgainWithinMs = 5000;

// Milliseconds since the Unix epoch, rounded down; 0 before 1970.
using MillisClock = std::function<std::uint64_t()>;
std::uint64_t system_now_ms();

class CloseToTray {
 public:
  explicit CloseToTray(MillisClock clock = system_now_ms);

  // The window-event handler for a close request of the main window: true
  // cancels the close.
  bool handle_window_close_request(platform::AppHandle& app, bool tray_keeps_running);

 private:
  MillisClock clock_;
  std::atomic<std::uint64_t> last_close_request_ms_{0};
};

}  // namespace didazur::app
