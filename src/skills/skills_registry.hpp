#pragma once
// skills.json in the configuration folder, and filling the skills table from
// it over the built-in skills.

#include <filesystem>
#include <string>
#include <string_view>

#include "app/device_identity.hpp"
#include "records/result.hpp"
#include "skills/skills_runtime.hpp"

namespace didazur::skills {

// skills.json in $APPDATA/Brelna/Didazur, else $HOME/.brelna/connect; the
// folder is created on every call. Errors: "Could not determine config
// directory", "Failed to create config dir: {}".
records::Result<std::filesystem::path, std::string> skills_registry_path(const app::EnvReader& env);

// Fills an empty table: the built-in skills with the stored skills merged in
// (a stored skill under a built-in id changes only what the user may change).
// A table that holds anything is left alone. A file that is missing or does
// not read leaves out the stored skills, silently; an element that does not
// read is left out alone.
void load_skills_registry(SkillsTable& table, const app::EnvReader& env);

// Writes the whole table as skills.json ({"skills": [...], "version": 1},
// pretty, each skill's keys in ascending order). A file there that did not
// read whole is first kept as skills.json.unreadable (said on standard error),
// so the user's stored skills are never overwritten unseen. Errors: the path
// errors, the keeping error, "Failed to write skills: {}".
records::Status<std::string> save_skills_registry(const SkillsTable& table, const app::EnvReader& env);

// True when the text reads as a skills file with every element a skill.
bool skills_file_reads_whole(std::string_view text);

}  // namespace didazur::skills
