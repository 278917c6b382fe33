#pragma once
// One QA run (a bug report or a quick check): its id and its start.

#include <string>

#include "app/desktop_state.hpp"

namespace didazur::qa {

// "qa-" and the current time in whole milliseconds since the Unix epoch
// (0 when the clock reads before 1970).
std::string make_qa_run_id();

// With the desktop-state lock held: status "running", no error, the run's id
// and start, no finish yet.
void start_qa_run(app::DesktopState& state, const std::string& run_id);

}  // namespace didazur::qa
