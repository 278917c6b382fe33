#include "skills/skill_templates.hpp"

#include <array>
#include <optional>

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

std::string_view value_of(const SkillRunRequest& request, const Placeholder& placeholder) {
  const auto& value = request.*(placeholder.value);
  return value ? std::string_view(*value) : std::string_view();
}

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

}  // namespace

std::string render_skill_template(std::string_view text, const SkillRunRequest& request) {
  std::string out(text);
  for (const auto& placeholder : placeholders) out = replace_all(out, placeholder.text, value_of(request, placeholder));
  return out;
}

std::string quote_shell_word(std::string_view value) {
  std::string out = "'";
  for (const char c : value) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string render_shell_command(std::string_view text, const SkillRunRequest& request) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const Placeholder* matched = nullptr;
    if (text.compare(at, 2, "{{") == 0) {
      for (const auto& placeholder : placeholders) {
        if (text.substr(at).starts_with(placeholder.text)) matched = &placeholder;
      }
    }
    if (matched == nullptr) {
      out += text[at++];
      continue;
    }
    const std::string_view value = value_of(request, *matched);
    if (matched->value == &SkillRunRequest::instructions) {
      out.append(value);
    } else {
      out += quote_shell_word(value);
    }
    at += matched->text.size();
  }
  return out;
}

}  // namespace didazur::skills
