#pragma once
// The skills table that the four skills commands share, and their settings.

#include <chrono>
#include <memory>
#include <string>
#include <unordered_map>

#include "app/device_identity.hpp"
#include "platform/locked.hpp"
#include "records/skills.hpp"

namespace didazur::skills {

// Skills by id; the key always equals the record's own id. Its iteration
// order is unspecified, and nothing may rely on it.
using SkillsTable = std::unordered_map<std::string, records::SkillTemplate>;

// Empty at start-up; the first skills command fills it from skills.json and
// the built-in skills, and from then on it is the authority.
using SharedSkillsRuntime = std::shared_ptr<platform::Locked<SkillsTable>>;

inline constexpr const char* skills_runtime_poisoned = "skills runtime lock poisoned";

SharedSkillsRuntime new_shared_skills_runtime();

struct SkillsSettings {
  // APPDATA and HOME decide the configuration folder.
  app::EnvReader env = app::read_process_env;
  // A skill's shell command is stopped (its whole process group) after this.
  std::chrono::seconds run_time_limit{600};
};

}  // namespace didazur::skills
