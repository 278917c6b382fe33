#pragma once
// The ten skills the program ships.

#include <vector>

#include "records/skills.hpp"

namespace didazur::skills {

// A fresh list each call, in the program's own order; every one enabled and
// built-in. Eight only prepare a prompt; "format-file" and "run-shell" also
// carry a shell command.
std::vector<records::SkillTemplate> builtin_skills();

}  // namespace didazur::skills
