#pragma once
// Running a skill: the rendered prompt and, when the skill has a shell
// command, that command through /bin/sh with its output.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/child_process.hpp"
#include "records/result.hpp"
#include "records/skill_run_result.hpp"
#include "records/skills.hpp"
#include "skills/skills_runtime.hpp"

namespace didazur::skills {

// Each output stream is kept up to this; the rest is read and dropped.
inline constexpr std::size_t shell_output_cap = 16 * 1024 * 1024;

struct ShellRun {
  std::string output;
  std::int32_t status = 0;
};

// The reply's text of a finished command: standard output, then, when
// standard error is not blank, "[stderr]" on a line of its own and standard
// error. A stream cut at the cap ends with the line "[output cut at 16 MiB]";
// a command stopped at the time limit has standard error end with "Skill
// command stopped after {} s".
std::string shell_output_text(const platform::RunOutput& run, std::chrono::seconds time_limit);

// The exit code, or 128 plus the signal that ended the process (as sh
// reports it); 137 for a command stopped at the time limit.
std::int32_t shell_status(const platform::RunOutput& run);

// Runs the command line as /bin/sh -c, with empty standard input and the
// program's environment, in workspace_root when it is given and not blank.
// A command that cannot start gives "Failed to spawn shell: {}" and -1.
ShellRun run_shell_command(const std::string& command, const std::optional<std::string>& workspace_root,
                           std::chrono::seconds time_limit);

// The run of a copied skill: its prompt rendered and its shell command, when
// it renders to anything but white space, run to its end. A command that
// takes {{file}} runs only with a file path that is not blank.
records::SkillRunResult run_skill(const records::SkillTemplate& skill, const records::SkillRunRequest& request,
                                  std::chrono::seconds time_limit);

}  // namespace didazur::skills
