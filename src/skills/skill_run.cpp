/*
 * Turns a skill and a request into a prompt and, for skills with a shell command, runs that
 * command and folds its result into one text and one number. run_skill renders and checks,
 * run_shell_command starts the child, and shell_output_text and shell_status translate what came
 * back. Failures are not raised to the caller: they arrive as output text with status -1.
 */
#include "skills/skill_run.hpp"

#include "records/unicode_text.hpp"
#include "skills/skill_templates.hpp"

namespace didazur::skills {

namespace {

// A stream cut at the cap may end inside a character: that part is dropped
// rather than shown as U+FFFD.
std::string_view without_split_character(std::string_view bytes) {
  // Steps back over at most three continuation bytes to reach the last lead byte. For "a" E2 82
  // the lead E2 calls for three bytes and only two are there, so the result is "a".
  std::size_t start = bytes.size();
  while (start > 0 && bytes.size() - start < 3 && (static_cast<unsigned char>(bytes[start - 1]) & 0xC0) == 0x80) {
    --start;
  }
  // Nothing but continuation bytes: there is no lead to judge by, so utf8_lossy handles them.
  if (start == 0) return bytes;
  const auto lead = static_cast<unsigned char>(bytes[start - 1]);
  const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  if (length > 1 && bytes.size() - (start - 1) < length) return bytes.substr(0, start - 1);
  return bytes;
}

void append_line(std::string& text, std::string_view line) {
  if (!text.empty() && text.back() != '\n') text += '\n';
  text.append(line);
}

std::string stream_text(const std::string& bytes, bool truncated) {
  if (!truncated) return records::utf8_lossy(bytes);
  std::string text = records::utf8_lossy(without_split_character(bytes));
  // The size is spelled out in the text, so a change of shell_output_cap needs a change here too.
  append_line(text, "[output cut at 16 MiB]");
  return text;
}

// Program arguments and paths are C strings to the system, so a NUL would cut them short.
// run_shell_command refuses such text before starting anything.
bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

ShellRun spawn_failure(std::string_view reason) { return {"Failed to spawn shell: " + std::string(reason), -1}; }

}  // namespace

std::string shell_output_text(const platform::RunOutput& run, std::chrono::seconds time_limit) {
  std::string output = stream_text(run.stdout_bytes, run.stdout_truncated);
  std::string errors = stream_text(run.stderr_bytes, run.stderr_truncated);
  // The notice joins the error text, so a silent command that hits a 60 s limit gives "[stderr]"
  // and then "Skill command stopped after 60 s".
  if (run.timed_out) append_line(errors, "Skill command stopped after " + std::to_string(time_limit.count()) + " s");
  if (records::trim_unicode_whitespace(errors).empty()) return output;
  // Added even after a final line end: "done\n" with the error "warn" gives a blank line before
  // "[stderr]".
  if (!output.empty()) output += '\n';
  output += "[stderr]\n";
  output += errors;
  return output;
}

std::int32_t shell_status(const platform::RunOutput& run) {
  // The time limit is tested first, so a stopped command reports 137 whatever exit code or signal
  // was recorded. This follows the shell convention of 128 plus the signal number, 9 being
  // SIGKILL; a command ended by signal 15 gives 143.
  if (run.timed_out) return 128 + 9;
  if (run.status.code) return *run.status.code;
  if (run.status.signal) return 128 + *run.status.signal;
  return -1;
}

ShellRun run_shell_command(const std::string& command, const std::optional<std::string>& workspace_root,
                           std::chrono::seconds time_limit) {
  platform::ChildOptions options{.program = "/bin/sh", .args = {"-c", command}};
  // A blank root counts as absent and leaves `cwd` unset. Any other root is used as given,
  // untrimmed.
  if (workspace_root && !records::trim_unicode_whitespace(*workspace_root).empty()) {
    if (has_nul(*workspace_root)) return spawn_failure("argument contains a NUL character");
    options.cwd = std::filesystem::path(*workspace_root);
  }
  if (has_nul(command)) return spawn_failure("argument contains a NUL character");
  auto run = platform::run_to_end(options, {.stdout_cap = shell_output_cap,
                                            .stderr_cap = shell_output_cap,
                                            .timeout = std::chrono::milliseconds(time_limit)});
  if (!run) return spawn_failure(run.error().message);
  return {shell_output_text(run.value(), time_limit), shell_status(run.value())};
}

records::SkillRunResult run_skill(const records::SkillTemplate& skill, const records::SkillRunRequest& request,
                                  std::chrono::seconds time_limit) {
  // Filled by position in the member order of SkillRunResult. The two std::nullopt values are the
  // shell output and status, which stay absent unless a step below sets them.
  records::SkillRunResult result{skill.id,           skill.system_prompt,
                                 render_skill_template(skill.prompt_template, request),
                                 std::nullopt,       std::nullopt,
                                 skill.allowed_tools, skill.required_servers};
  if (!skill.shell_command) return result;
  // An empty file argument means the working folder to most tools: a
  // formatter would rewrite the whole workspace.
  if (uses_file_placeholder(*skill.shell_command) &&
      records::trim_unicode_whitespace(request.file_path.value_or("")).empty()) {
    result.shell_output = "This skill needs a file: open or select a file first.";
    result.shell_status = -1;
    return result;
  }
  const std::string command(records::trim_unicode_whitespace(render_shell_command(*skill.shell_command, request)));
  // A blank command is no error: unlike the missing file above, it leaves output and status
  // absent.
  if (command.empty()) return result;
  auto shell = run_shell_command(command, request.workspace_root, time_limit);
  result.shell_output = std::move(shell.output);
  result.shell_status = shell.status;
  return result;
}

}  // namespace didazur::skills
