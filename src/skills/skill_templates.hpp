#pragma once
// Filling a skill's placeholders: {{file}}, {{selection}}, {{instructions}}
// and {{root}} from the run request.

#include <string>
#include <string_view>

#include "records/skills.hpp"

namespace didazur::skills {

// The prompt: each placeholder replaced everywhere, in the order file,
// selection, instructions, root, each step over the result of the one before
// (so a value that holds a later placeholder has it filled too). An absent
// value is the empty text.
std::string render_skill_template(std::string_view text, const records::SkillRunRequest& request);

// The text as one word for /bin/sh: single-quoted, each ' written as '\''.
// Inside single quotes sh takes every character literally, line breaks
// included, so nothing in the value can end the word.
std::string quote_shell_word(std::string_view value);

// The command line: one pass over the template, inserted values never
// searched again. {{instructions}} goes in as it is (it is the user's own
// command line); {{file}}, {{selection}} and {{root}} each as one quoted
// word, an absent value as ''.
std::string render_shell_command(std::string_view text, const records::SkillRunRequest& request);

}  // namespace didazur::skills
