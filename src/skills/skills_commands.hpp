#pragma once
// The skills commands and their rows in the command table.

#include <string>

#include "app/command_table.hpp"
#include "platform/shell.hpp"
#include "records/result.hpp"
#include "records/skill_run_result.hpp"
#include "records/skills.hpp"
#include "records/skills_snapshot.hpp"
#include "skills/skills_runtime.hpp"

namespace didazur::skills {

// Every skill of the table sorted by name (case-insensitive, stable), and the
// path text of skills.json.
records::SkillsSnapshot build_skills_snapshot(const SkillsTable& table, std::string registry_path);

// Never fails; a path that cannot be resolved gives an empty registryPath.
records::SkillsSnapshot skills_snapshot(const SharedSkillsRuntime& runtime, const SkillsSettings& settings);

// Adds the skill, or replaces the one with its id (the id is taken as it
// stands), writes skills.json and announces it. Errors: "Skill id is
// required" and the registry's write errors (the table keeps the change).
records::Result<records::SkillsSnapshot, std::string> skills_save(platform::EventSink& app,
                                                                  const SharedSkillsRuntime& runtime,
                                                                  records::SkillTemplate skill,
                                                                  const SkillsSettings& settings);

// Removes the skill with exactly this id, if there is one; writes skills.json
// and announces it either way. Errors: the registry's write errors.
records::Result<records::SkillsSnapshot, std::string> skills_remove(platform::EventSink& app,
                                                                    const SharedSkillsRuntime& runtime,
                                                                    const std::string& id,
                                                                    const SkillsSettings& settings);

// The skill's prompt rendered with the request and, when it has a shell
// command, that command's output and status. Error: "Unknown skill: {}".
records::Result<records::SkillRunResult, std::string> skills_run(const SharedSkillsRuntime& runtime,
                                                                 const records::SkillRunRequest& request,
                                                                 const SkillsSettings& settings);

// skills_snapshot, skills_save, skills_remove, skills_run.
void register_skills_commands(app::CommandTable& commands, const SkillsSettings& settings);

}  // namespace didazur::skills
