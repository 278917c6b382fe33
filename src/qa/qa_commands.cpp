/*
 * Connects the QA page's command names to the functions that do the work, handing each the shared
 * desktop state and, where needed, the app handle, the page's request and the start-up settings.
 */
#include "qa/qa_commands.hpp"

#include "app/desktop_state.hpp"
#include "qa/bug_report.hpp"
#include "qa/qa_status.hpp"
#include "qa/quick_check.hpp"

namespace didazur::qa {

void register_qa_commands(app::CommandTable& commands, const QaSettings& settings) {
  using app::record_arg;
  using app::SharedDesktopState;
  using app::state;
  const auto desktop = state<SharedDesktopState>("state");

  commands.task("qa_status", [](SharedDesktopState s) { return qa_status(s); }, desktop);

  // The sources after the lambda stand in the order of its parameters: app handle, desktop state,
  // then the request read from "input".
  commands.task(
      "qa_update_settings",
      [](platform::AppHandle& app, SharedDesktopState s, records::QaSettingsUpdateRequest input) {
        return qa_update_settings(app, s, input);
      },
      app::app, desktop, record_arg<records::QaSettingsUpdateRequest>("input"));

  // settings is captured by value, so the task does not depend on the caller's object outliving
  // the registration.
  commands.task(
      "qa_submit_bug_report",
      [settings](platform::AppHandle& app, SharedDesktopState s, records::QaBugReportRequest input) {
        return qa_submit_bug_report(app, s, input, settings);
      },
      app::app, desktop, record_arg<records::QaBugReportRequest>("input"));

  commands.task(
      "qa_reset_loop_guard", [](platform::AppHandle& app, SharedDesktopState s) { return qa_reset_loop_guard(app, s); },
      app::app, desktop);

  commands.task(
      "qa_quick_check",
      [settings](platform::AppHandle& app, SharedDesktopState s, records::QaQuickCheckRequest input) {
        return qa_quick_check(app, s, input, settings);
      },
      app::app, desktop, record_arg<records::QaQuickCheckRequest>("input"));
}

}  // namespace didazur::qa
