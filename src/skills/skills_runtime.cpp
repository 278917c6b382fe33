/*
 * Creates the locked skills table, empty until a command loads it.
 */
#include "skills/skills_runtime.hpp"

namespace didazur::skills {

SharedSkillsRuntime new_shared_skills_runtime() {
  return std::make_shared<platform::Locked<SkillsTable>>(skills_runtime_poisoned);
}

}  // namespace didazur::skills
