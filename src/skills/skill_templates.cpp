/*
 * Two renderers fill the same table of placeholders from a run request. The prompt renderer
 * replaces them one after another over the whole text; the command renderer walks its template
 * once and quotes a value for the spot where it stands. To know that spot it feeds the template's
 * characters to a state machine, which keeps a stack of frames, one for each open command
 * substitution above a base frame. The template text before a placeholder must be fed before quote
 * is called, since quote reads only the state reached so far.
 */
#include "skills/skill_templates.hpp"

#include <array>
#include <optional>
#include <utility>

namespace didazur::skills {

namespace {

using records::SkillRunRequest;

struct Placeholder {
  std::string_view text;
  std::optional<std::string> SkillRunRequest::*value;
};

// The order of the prompt's replacement steps.
constexpr std::array<Placeholder, 4> placeholders = {{
    {"{{file}}", &SkillRunRequest::file_path},
    {"{{selection}}", &SkillRunRequest::selection},
    {"{{instructions}}", &SkillRunRequest::instructions},
    {"{{root}}", &SkillRunRequest::workspace_root},
}};

// The view points into the request, so the request must outlive it.
std::string_view value_of(const SkillRunRequest& request, const Placeholder& placeholder) {
  const auto& value = request.*(placeholder.value);
  return value ? std::string_view(*value) : std::string_view();
}

// The search goes on behind the match in the source text, so a replacement that holds the searched
// text is not replaced again. In "a{{root}}b" the match is at 1 and the next search starts at 9.
// An empty search text would never advance.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0;;) {
    const std::size_t found = text.find(from, at);
    if (found == std::string_view::npos) {
      out.append(text.substr(at));
      return out;
    }
    out.append(text.substr(at, found - at)).append(to);
    at = found + from.size();
  }
}

// Inside single quotes nothing is special but the quote itself: each one
// ends the quote, adds an escaped ' and opens a new one.
std::string escape_for_single_quotes(std::string_view value) {
  std::string out;
  for (const char c : value) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out;
}

std::string escape_with_backslashes(std::string_view value, std::string_view special) {
  std::string out;
  for (const char c : value) {
    if (special.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::string render_skill_template(std::string_view text, const SkillRunRequest& request) {
  std::string out(text);
  for (const auto& placeholder : placeholders) out = replace_all(out, placeholder.text, value_of(request, placeholder));
  return out;
}

std::string quote_shell_word(std::string_view value) { return "'" + escape_for_single_quotes(value) + "'"; }

void ShellQuoting::feed(std::string_view text) {
  for (const char c : text) feed(c);
}

void ShellQuoting::feed(char c) {
  // Both flags hold for one character only, so they are cleared here and set again below when this
  // character earns it.
  const bool after_dollar = std::exchange(after_dollar_, false);
  const bool word_start = std::exchange(word_start_, false);
  if (escaped_) {
    escaped_ = false;
    return;
  }
  // The pushes below can move the frames in memory, so this reference must not be used after one.
  Frame& top = frames_.back();
  // The body of `...` is cut at the first unescaped backquote, whatever
  // quotes or comment it holds.
  if (top.opener == Opener::backquote && c == '`') {
    in_comment_ = false;
    frames_.pop_back();
    return;
  }
  if (in_comment_) {
    in_comment_ = c != '\n';
    word_start_ = !in_comment_;
    return;
  }
  if (top.quote == Quote::single) {
    if (c == '\'') top.quote = Quote::none;
    return;
  }
  if (c == '\\') {
    escaped_ = true;
  } else if (c == '`') {
    frames_.push_back({Quote::none, Opener::backquote});
    word_start_ = true;
  } else if (c == '(' && after_dollar) {
    // The new frame starts unquoted even within double quotes; popping it brings the outer quote
    // state back.
    frames_.push_back({Quote::none, Opener::dollar_paren});
    word_start_ = true;
  } else if (c == '$') {
    after_dollar_ = true;
  } else if (top.quote == Quote::double_) {
    if (c == '"') top.quote = Quote::none;
  } else if (c == '\'') {
    top.quote = Quote::single;
  } else if (c == '"') {
    top.quote = Quote::double_;
  } else if (c == '#' && word_start) {
    in_comment_ = true;
  } else {
    // In $( (a) ) the inner parenthesis raises the count to 1 and its partner lowers it to 0, so
    // only the last one closes the substitution.
    if (top.opener == Opener::dollar_paren && c == '(') ++top.parens;
    if (top.opener == Opener::dollar_paren && c == ')') {
      if (top.parens == 0) {
        frames_.pop_back();
        return;
      }
      --top.parens;
    }
    // A # opens a comment only at the start of a word, so a#b stays plain text.
    word_start_ = std::string_view(" \t\n;&|()<>").find(c) != std::string_view::npos;
  }
}

std::string ShellQuoting::quote(std::string_view value) const {
  std::string out;
  switch (frames_.back().quote) {
    case Quote::none:
      out = quote_shell_word(value);
      break;
    case Quote::double_:
      out = escape_with_backslashes(value, "\\$`\"");
      break;
    case Quote::single:
      out = escape_for_single_quotes(value);
      break;
  }
  // Each enclosing `...` takes one level of backslashes off its body before
  // the body is read as a command.
  for (const Frame& frame : frames_) {
    // Inside double quotes in one backquote level, $x first becomes \$x and here \\\$x.
    if (frame.opener == Opener::backquote) out = escape_with_backslashes(out, "\\$`");
  }
  return out;
}

std::string render_shell_command(std::string_view text, const SkillRunRequest& request) {
  std::string out;
  out.reserve(text.size());
  ShellQuoting quoting;
  std::size_t at = 0;
  while (at < text.size()) {
    const Placeholder* matched = nullptr;
    if (text.compare(at, 2, "{{") == 0) {
      for (const auto& placeholder : placeholders) {
        // No placeholder is the beginning of another, so at most one can match here.
        if (text.substr(at).starts_with(placeholder.text)) matched = &placeholder;
      }
    }
    if (matched == nullptr) {
      quoting.feed(text[at]);
      out += text[at++];
      continue;
    }
    const std::string_view value = value_of(request, *matched);
    if (matched->value == &SkillRunRequest::instructions) {
      // The user's own command text: it may open or close quotes itself.
      quoting.feed(value);
      out.append(value);
    } else {
      out += quoting.quote(value);
    }
    at += matched->text.size();
  }
  return out;
}

bool uses_file_placeholder(std::string_view text) { return text.find("{{file}}") != std::string_view::npos; }

}  // namespace didazur::skills
