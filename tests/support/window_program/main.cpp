// The window program as brelna-connect-desktop runs it, with the window
// tests' control socket attached (DIDAZUR_TEST_CONTROL).
//   didazur-window-program [--web-view=LIST]
#include "program/window_program.hpp"
#include "shell_demo/test_control.hpp"

int main(int argc, char** argv) {
  return didazur::program::run_window_program(didazur::testing::test_control_from_environment(),
                                              didazur::testing::web_view_settings_from_args(argc, argv));
}
