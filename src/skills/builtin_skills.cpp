/*
 * Builds the shipped skills as ordinary SkillTemplate records, the same type that registry entries
 * are read into. Each entry pairs a system prompt with a prompt template whose {{...}}
 * placeholders are filled from a SkillRunRequest when run_skill renders it. An entry with a shell
 * command also has that command rendered and run, while the others yield only the prompt and their
 * tool and server lists.
 */
#include "skills/builtin_skills.hpp"

#include <optional>
#include <string>

namespace didazur::skills {

namespace {

using records::SkillTemplate;
using Texts = std::vector<std::string>;

// Fills SkillTemplate by position, so the parameters must keep the order of its members. Seven
// neighbouring parameters are plain strings: two swapped arguments still compile and end up in the
// wrong fields. The last two values, `enabled` and `built_in`, are fixed here and cannot differ
// between entries.
SkillTemplate builtin(std::string id, std::string name, std::string description, std::string category,
                      std::string icon, std::string system_prompt, std::string prompt_template,
                      std::optional<std::string> shell_command, Texts allowed_tools, Texts required_servers) {
  return SkillTemplate{std::move(id),
                       std::move(name),
                       std::move(description),
                       std::move(category),
                       std::move(icon),
                       std::move(system_prompt),
                       std::move(prompt_template),
                       std::move(shell_command),
                       std::move(allowed_tools),
                       std::move(required_servers),
                       true,
                       true};
}

// Tool names have the form mcp__server__tool, and the server part matches an entry of the skill's
// required servers. Keep the two lists in step when adding a tool. Both constants are copied into
// each skill that uses them. They are built during static initialization, so builtin_skills must
// not be called from another file's static initializer, which may run before they exist.
const Texts file_read_write = {"mcp__filesystem__read_file", "mcp__filesystem__write_file"};
const Texts filesystem = {"filesystem"};

}  // namespace

std::vector<SkillTemplate> builtin_skills() {
  std::vector<SkillTemplate> skills;
  // Matches the number of entries below, so the vector does not reallocate while it is filled. A
  // further entry would still work, at the cost of a reallocation.
  skills.reserve(10);
  // With std::nullopt for the command, run_skill returns right after rendering the prompt and
  // leaves shell output and status absent.
  skills.push_back(builtin(
      "edit-file", "Edit File", "Apply a focused edit to the currently selected file using the agent.", "code",
      "pencil",
      "You are Brelna Didazur's editor. Make precise, minimal edits to the user's file. Always use the filesystem "
      "MCP tool to read and write the file. Return a one-paragraph summary of the change at the end.",
      "Working file: {{file}}\n\nUser request: {{instructions}}\n\n{{selection}}", std::nullopt, file_read_write,
      filesystem));
  skills.push_back(builtin(
      "refactor", "Refactor", "Refactor the selected file or function while preserving behavior.", "code",
      "sparkles",
      "You are a senior engineer pairing with the user. Make a clean, minimal refactor. Preserve behavior, do not "
      "invent APIs, run any tests that are nearby, and explain the trade-offs.",
      "Refactor target: {{file}}\nGuidance: {{instructions}}\n\n{{selection}}", std::nullopt, file_read_write,
      filesystem));
  skills.push_back(builtin(
      "fix-bugs", "Fix Bugs", "Diagnose and fix a reported bug in the active workspace.", "code", "bug",
      "You are an expert debugger. Reproduce the bug, identify the root cause, and apply the smallest correct fix. "
      "Explain what failed and verify with tests when possible.",
      "Bug report: {{instructions}}\nFile of interest: {{file}}\n\n{{selection}}", std::nullopt, file_read_write,
      filesystem));
  skills.push_back(builtin(
      "write-tests", "Write Tests", "Add unit/integration tests for the selected file or function.", "code", "flask",
      "You write practical, fast unit/integration tests. Mirror the project's test framework and conventions. Cover "
      "both happy paths and important edges; do not over-test trivial code.",
      "Add tests for {{file}}.\nFocus: {{instructions}}\n\n{{selection}}", std::nullopt, file_read_write,
      filesystem));
  // The command works on {{file}}, the case for which run_skill checks the request's path first: a
  // blank path ends with a message and status -1, and prettier is not started. `--write` changes
  // the file in place, and `--yes` answers npx's install question in advance. The two empty lists
  // mean that no tool or server is asked for.
  skills.push_back(builtin(
      "format-file", "Format File", "Run the project's formatter on the selected file (prettier/black/rustfmt).",
      "code", "wand",
      "You verify files are formatted with the project's standard formatter. After running, report which formatter "
      "ran and any warnings.",
      "Format {{file}} using the project's standard formatter and report the result.",
      "npx --yes prettier --write {{file}}", {}, {}));
  // The prompt refers to {{root}} and not to a file, so this skill can be used with nothing
  // selected. Its tools read and list but do not write, which is why it has its own list instead
  // of file_read_write.
  skills.push_back(builtin(
      "summarize-project", "Summarize Project", "Generate a high-level orientation map for the active project.",
      "research", "compass",
      "You build orientation maps for unfamiliar codebases. Use the filesystem MCP to read README, package "
      "manifests, and entry points. Output sections: Purpose, Entry points, Key folders, How to run, Risks.",
      "Summarize the project at {{root}} for a new contributor.", std::nullopt,
      {"mcp__filesystem__read_file", "mcp__filesystem__list_directory"}, filesystem));
  // The command template is the {{instructions}} placeholder alone, so the request supplies the
  // whole command. If only white space is left after rendering, run_skill starts no shell and
  // returns just the prompt.
  skills.push_back(builtin(
      "run-shell", "Run Shell Command", "Execute a shell command inside the active workspace and report results.",
      "ops", "terminal",
      "You run shell commands carefully and surface stdout/stderr to the user. Refuse destructive commands without "
      "an explicit confirmation.",
      "Run: {{instructions}}\nIn directory: {{root}}", "{{instructions}}", {}, {}));
  // This template and the two after it have a place for {{instructions}} only, so a file,
  // selection or workspace root in the request does not appear in the prompt.
  skills.push_back(builtin(
      "blender-scene", "Blender Scene", "Compose or modify a Blender scene through the bundled Blender MCP adapter.",
      "creative", "blender",
      "You drive Blender via the MCP adapter. Use blender.run_python for non-trivial edits. Always render a small "
      "preview after a meaningful change so the user can verify.",
      "Blender request: {{instructions}}", std::nullopt, {"mcp__blender__run_python", "mcp__blender__render"},
      {"blender"}));
  skills.push_back(builtin(
      "unreal-level", "Unreal Level", "Drive Unreal Engine 5 via the bundled Web Remote Control MCP adapter.",
      "creative", "unreal",
      "You modify the active Unreal Engine 5 level via Web Remote Control. Make small, reversible changes and "
      "report what you changed in a checklist.",
      "Unreal request: {{instructions}}", std::nullopt, {"mcp__unreal__run_python", "mcp__unreal__http_call"},
      {"unreal"}));
  skills.push_back(builtin(
      "slack-broadcast", "Slack Broadcast", "Send a status update to a Slack channel using the Slack MCP server.",
      "communication", "slack",
      "You write concise Slack updates. Use markdown sparingly and respect the channel's tone.",
      "Broadcast to Slack: {{instructions}}", std::nullopt, {"mcp__slack__post_message"}, {"slack"}));
  return skills;
}

}  // namespace didazur::skills
