#pragma once
// The skill entry and the skill run request. Both arrive as parsed values: an
// entry from skills.json or skills_save's `skill` argument, a request from
// skills_run's `request` argument; read them with read_record_value.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "records/json/value.hpp"
#include "records/record.hpp"

namespace didazur::records {

struct SkillTemplate {
  std::string id;
  std::string name;
  std::string description;
  std::string category;
  std::optional<std::string> icon;
  std::string system_prompt;
  std::string prompt_template;
  std::optional<std::string> shell_command;
  std::vector<std::string> allowed_tools;
  std::vector<std::string> required_servers;
  bool enabled = true;
  bool built_in = false;
  bool operator==(const SkillTemplate&) const = default;
};

// Only id and name are required; every later position of the array form may
// be left off the end, icon and shellCommand included.
constexpr auto describe(std::type_identity<SkillTemplate>) {
  using R = SkillTemplate;
  return record<R>("SkillTemplate",
                   required("id", &R::id),
                   required("name", &R::name),
                   defaulted("description", &R::description),
                   defaulted("category", &R::category),
                   optional_with_default("icon", &R::icon),
                   defaulted("systemPrompt", &R::system_prompt),
                   defaulted("promptTemplate", &R::prompt_template),
                   optional_with_default("shellCommand", &R::shell_command),
                   defaulted("allowedTools", &R::allowed_tools),
                   defaulted("requiredServers", &R::required_servers),
                   defaulted("enabled", &R::enabled, [] { return true; }),
                   defaulted("builtIn", &R::built_in));
}

// The skill to run and the values of its placeholders.
struct SkillRunRequest {
  std::string skill_id;
  std::optional<std::string> instructions;
  std::optional<std::string> file_path;
  std::optional<std::string> selection;
  std::optional<std::string> workspace_root;
  bool operator==(const SkillRunRequest&) const = default;
};

constexpr auto describe(std::type_identity<SkillRunRequest>) {
  using R = SkillRunRequest;
  return record<R>("SkillRunRequest",
                   required("skillId", &R::skill_id),
                   optional_with_default("instructions", &R::instructions),
                   optional_with_default("filePath", &R::file_path),
                   optional_with_default("selection", &R::selection),
                   optional_with_default("workspaceRoot", &R::workspace_root));
}

// Field number of a skill entry's key in declaration order (0 to 11), or 12
// for any other text; exact comparison.
std::size_t skill_template_field_index(std::string_view key) noexcept;

// The stored entries of a parsed skills.json: the elements of "skills" that
// read, in file order (see read_registry_list).
std::vector<SkillTemplate> skills_registry_entries(const json::Value& document);

}  // namespace didazur::records
