/*
 * Reads and edits the QA part of the shared desktop state. The update and the reset each make
 * their changes in one locked call, announce them, and then take a new snapshot for the reply, so
 * a command that runs in between can already show in it.
 */
#include "qa/qa_status.hpp"

#include <cstdint>

#include "app/status_events.hpp"
#include "app/status_snapshots.hpp"

namespace didazur::qa {
namespace {

constexpr std::uint8_t min_fix_attempts = 1;
constexpr std::uint8_t max_fix_attempts = 10;

// An absent choice keeps the stored one, but a given choice that is not allowed overwrites it with
// the fallback.
void pick_into(std::string& field, const std::optional<std::string>& given,
               std::initializer_list<std::string_view> allowed, std::string_view fallback) {
  if (given) field = pick_allowed_qa_value(*given, allowed, fallback);
}

}  // namespace

records::QaStatus qa_status(const app::SharedDesktopState& state) {
  return state->with([](app::DesktopState& s) { return app::qa_status_snapshot(s); });
}

records::QaStatus qa_update_settings(platform::EventSink& app, const app::SharedDesktopState& state,
                                     const records::QaSettingsUpdateRequest& input) {
  state->with([&](app::DesktopState& s) {
    records::QaStatus& qa = s.qa;
    if (input.enabled) qa.enabled = *input.enabled;
    pick_into(qa.auto_fix_mode, input.auto_fix_mode, {"ask-first", "auto-apply"}, "ask-first");
    pick_into(qa.confidence_threshold, input.confidence_threshold, {"high", "medium", "low"}, "medium");
    pick_into(qa.run_mode, input.run_mode, {"manual", "on-publish"}, "manual");
    pick_into(qa.notifications, input.notifications, {"passive", "full-report"}, "passive");
    if (input.max_fix_attempts) {
      const std::uint8_t wanted = *input.max_fix_attempts;
      // 0 becomes 1, 7 stays 7 and 25 becomes 10. With at least 1, a counter reset to 0 is below
      // the maximum again.
      qa.max_fix_attempts = wanted < min_fix_attempts ? min_fix_attempts
                            : wanted > max_fix_attempts ? max_fix_attempts
                                                        : wanted;
    }
  });
  app::emit_qa_updated(state, app);
  return qa_status(state);
}

records::QaStatus qa_reset_loop_guard(platform::EventSink& app, const app::SharedDesktopState& state) {
  state->with([](app::DesktopState& s) {
    s.qa.loop_attempt_count = 0;
    // "running" is left alone, since the run in progress still writes its own outcome.
    if (s.qa.status == "error" || s.qa.status == "blocked") s.qa.status = "idle";
    s.qa.last_error.reset();
  });
  app::emit_qa_updated(state, app);
  return qa_status(state);
}

}  // namespace didazur::qa
