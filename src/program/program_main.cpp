// brelna-connect-desktop: the window program, nothing attached.
#include "program/window_program.hpp"

int main() { return didazur::program::run_window_program(); }
