#pragma once
// The reply of skills_run: the rendered prompt and, when the skill ran a
// shell command, its output and exit status.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "records/record.hpp"

namespace didazur::records {

struct SkillRunResult {
  std::string skill_id;
  std::string system_prompt;
  std::string prompt;
  std::optional<std::string> shell_output;
  // A signed 32-bit exit status, held wider.
  std::optional<std::int64_t> shell_status;
  std::vector<std::string> allowed_tools;
  std::vector<std::string> required_servers;
  bool operator==(const SkillRunResult&) const = default;
};

constexpr auto describe(std::type_identity<SkillRunResult>) {
  using R = SkillRunResult;
  return record<R>("SkillRunResult",
                   required("skillId", &R::skill_id),
                   required("systemPrompt", &R::system_prompt),
                   required("prompt", &R::prompt),
                   optional("shellOutput", &R::shell_output),
                   optional("shellStatus", &R::shell_status),
                   required("allowedTools", &R::allowed_tools),
                   required("requiredServers", &R::required_servers));
}

}  // namespace didazur::records
