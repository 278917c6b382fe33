#pragma once
// The QA page commands and their rows in the command table.

#include "app/command_table.hpp"
#include "qa/qa_settings.hpp"

namespace didazur::qa {

// qa_status, qa_update_settings, qa_submit_bug_report, qa_reset_loop_guard,
// qa_quick_check; all run as tasks.
void register_qa_commands(app::CommandTable& commands, const QaSettings& settings);

}  // namespace didazur::qa
