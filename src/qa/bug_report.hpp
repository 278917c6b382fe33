#pragma once
// qa_submit_bug_report: one bug report to the hosted service, behind the
// session, the QA switch and the loop guard, recorded as a QA run.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "app/desktop_state.hpp"
#include "platform/shell.hpp"
#include "qa/qa_settings.hpp"
#include "records/command_results.hpp"
#include "records/qa_requests.hpp"
#include "records/result.hpp"

namespace didazur::qa {

// Absent stays absent; otherwise trimmed of Unicode white space, blank counts
// as absent, and a longer text keeps its first limit characters (Unicode
// scalar values, never part of a UTF-8 sequence).
std::optional<std::string> trim_and_cap_text(const std::optional<std::string>& text, std::size_t limit);

records::Result<records::BugReportResult> qa_submit_bug_report(platform::EventSink& app,
                                                               const app::SharedDesktopState& state,
                                                               const records::QaBugReportRequest& input,
                                                               const QaSettings& settings = {});

}  // namespace didazur::qa
