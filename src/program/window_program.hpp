#pragma once
// The window program: start-up, the setup hook's starts, the window shell's
// event loop and the orderly end. brelna-connect-desktop runs it as it is;
// the window tests' build of it attaches their driver through the probe.

#include "platform/window_shell.hpp"

namespace didazur::program {

// The application's exit code.
// The window tests' build may also pass WebKit's own web view settings, to
// compare against the chosen ones.
int run_window_program(platform::WindowProbeFactory probe = {}, platform::WebViewSettings web_view = {});

}  // namespace didazur::program
