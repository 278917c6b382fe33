#pragma once
// The reply of skills_snapshot, skills_save and skills_remove: the skills
// sorted by name and the path of skills.json.

#include <string>
#include <type_traits>
#include <vector>

#include "records/record.hpp"
#include "records/skills.hpp"

namespace didazur::records {

struct SkillsSnapshot {
  std::vector<SkillTemplate> skills;
  std::string registry_path;
  bool operator==(const SkillsSnapshot&) const = default;
};

constexpr auto describe(std::type_identity<SkillsSnapshot>) {
  using R = SkillsSnapshot;
  return record<R>("SkillsSnapshot",
                   required("skills", &R::skills),
                   required("registryPath", &R::registry_path));
}

}  // namespace didazur::records
