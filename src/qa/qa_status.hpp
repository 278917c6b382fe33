#pragma once
// QA settings and the loop guard: the status command, the settings update
// and the reset. Every reply is the QaStatus as it stands afterwards.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "app/desktop_state.hpp"
#include "platform/shell.hpp"
#include "records/qa_requests.hpp"
#include "records/qa_status.hpp"
#include "records/unicode_text.hpp"

namespace didazur::qa {

// The QA name of the one rule for enumerated texts from the page.
inline std::string pick_allowed_qa_value(std::optional<std::string_view> value,
                                         std::initializer_list<std::string_view> allowed, std::string_view fallback) {
  return records::pick_allowed_value(value, allowed, fallback);
}

records::QaStatus qa_status(const app::SharedDesktopState& state);

// Stores what the request gives (a choice not allowed becomes its default,
// maxFixAttempts is brought into 1 to 10), announces the status and replies
// with it. The status, the counter and the last run stay as they are.
records::QaStatus qa_update_settings(platform::EventSink& app, const app::SharedDesktopState& state,
                                     const records::QaSettingsUpdateRequest& input);

// Counter to 0, no error; an "error" or "blocked" status becomes "idle".
records::QaStatus qa_reset_loop_guard(platform::EventSink& app, const app::SharedDesktopState& state);

}  // namespace didazur::qa
