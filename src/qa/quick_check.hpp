#pragma once
// qa_quick_check: does the target URL answer with a 2xx status right now?
// One plain GET, recorded as a QA run; no credentials, no loop guard.

#include "app/desktop_state.hpp"
#include "platform/shell.hpp"
#include "qa/qa_settings.hpp"
#include "records/command_results.hpp"
#include "records/qa_requests.hpp"
#include "records/result.hpp"

namespace didazur::qa {

// Replies with the result also when the target gave no answer; fails only
// when the request is refused or the HTTP client cannot be built.
records::Result<records::QaQuickCheckResult> qa_quick_check(platform::EventSink& app,
                                                            const app::SharedDesktopState& state,
                                                            const records::QaQuickCheckRequest& input,
                                                            const QaSettings& settings = {});

}  // namespace didazur::qa
