/*
 * Gives a QA run its wall-clock id and resets the state's run fields for its start.
 */
#include "qa/qa_run.hpp"

#include <chrono>
#include <cstdint>

#include "app/clock.hpp"

namespace didazur::qa {

std::string make_qa_run_id() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return "qa-" + std::to_string(millis < 0 ? std::int64_t{0} : static_cast<std::int64_t>(millis));
}

void start_qa_run(app::DesktopState& state, const std::string& run_id) {
  state.qa.status = "running";
  state.qa.last_error.reset();
  state.qa.last_run_id = run_id;
  state.qa.last_run_started_at_epoch_sec = app::now_epoch_sec();
  // Otherwise the previous run's finish would stand beside the new start. last_summary is left
  // until the run has an outcome.
  state.qa.last_run_finished_at_epoch_sec.reset();
}

}  // namespace didazur::qa
