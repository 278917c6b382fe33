#pragma once
// The window end of ShellDriver, for test programs only: when
// DIDAZUR_TEST_CONTROL names a Unix socket, the shell connects to it and
// answers one JSON line per request: run a script in the page, take a
// snapshot, close the window, answer an open file dialog, report the window's
// state or the session-bus name; it also reports page loads. Without that
// variable nothing of this runs.

#include "platform/window_shell.hpp"

namespace didazur::testing {

// The probe a test program hands to the window shell.
platform::WindowProbeFactory test_control_from_environment();

// The web view settings a test program runs with: the chosen ones, or with
// --web-view=LIST only those named (hardware,caches,memory,features; an empty
// list is WebKit's own), so benchmarks can weigh each.
platform::WebViewSettings web_view_settings_from_args(int argc, char** argv);

}  // namespace didazur::testing
