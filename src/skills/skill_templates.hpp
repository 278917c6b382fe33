#pragma once
// Filling a skill's placeholders: {{file}}, {{selection}}, {{instructions}}
// and {{root}} from the run request.

#include <string>
#include <string_view>
#include <vector>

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

// Where /bin/sh stands while it reads a command line: inside single or
// double quotes or neither, within command substitutions $(...) and `...`.
// Fed the command text up to a point, it quotes a value so that sh reads it
// there as exactly that text: outside quotes one single-quoted word; inside
// double quotes \, $, ` and " escaped; inside single quotes each ' as '\''.
class ShellQuoting {
 public:
  void feed(std::string_view text);
  void feed(char c);
  std::string quote(std::string_view value) const;

 private:
  enum class Quote { none, single, double_ };
  enum class Opener { none, dollar_paren, backquote };
  struct Frame {
    Quote quote = Quote::none;
    Opener opener = Opener::none;
    int parens = 0;  // open ( inside a $( ... )
  };
  std::vector<Frame> frames_{Frame{}};
  bool escaped_ = false;
  bool after_dollar_ = false;
  bool in_comment_ = false;
  bool word_start_ = true;
};

// The command line: one pass over the template, inserted values never
// searched again. {{instructions}} goes in as it is (it is the user's own
// command line); {{file}}, {{selection}} and {{root}} each quoted for where
// it stands, an absent value as the empty text.
std::string render_shell_command(std::string_view text, const records::SkillRunRequest& request);

// Whether a command template takes the file path.
bool uses_file_placeholder(std::string_view text);

}  // namespace didazur::skills
