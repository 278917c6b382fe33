/*
 * Each command takes the shared table through its lock, fills it from the registry if it is empty,
 * and then reads or changes it. A change is written to disk while the lock is still held, and the
 * reply is a sorted snapshot of the same table. The update event goes out after the locked step
 * and only when the save succeeded. Running a skill takes a copy out of the table first, then
 * works without it.
 */
#include "skills/skills_commands.hpp"

#include <algorithm>
#include <utility>

#include "app/events.hpp"
#include "app/name_order.hpp"
#include "platform/display_path.hpp"
#include "records/unicode_text.hpp"
#include "skills/skill_run.hpp"
#include "skills/skills_registry.hpp"

namespace didazur::skills {

namespace {

using records::SkillsSnapshot;
using records::SkillTemplate;
using SnapshotResult = records::Result<SkillsSnapshot, std::string>;

// A path error turns into the empty text here, so a reply can still be built without a usable
// folder.
std::string registry_path_text(const app::EnvReader& env) {
  auto path = skills_registry_path(env);
  return path ? platform::display_path(path.value()) : std::string();
}

// The end of a change, under the lock: the file, then the reply.
SnapshotResult save_and_snapshot(const SkillsTable& table, const SkillsSettings& settings) {
  if (auto saved = save_skills_registry(table, settings.env); !saved) return records::fail(std::move(saved).error());
  return build_skills_snapshot(table, registry_path_text(settings.env));
}

}  // namespace

SkillsSnapshot build_skills_snapshot(const SkillsTable& table, std::string registry_path) {
  SkillsSnapshot snapshot{{}, std::move(registry_path)};
  snapshot.skills.reserve(table.size());
  for (const auto& [id, skill] : table) snapshot.skills.push_back(skill);
  // The table has no order of its own, so the snapshot is sorted before it goes out.
  std::stable_sort(snapshot.skills.begin(), snapshot.skills.end(),
                   [](const SkillTemplate& a, const SkillTemplate& b) {
                     return app::compare_names_case_insensitive(a.name, b.name);
                   });
  return snapshot;
}

SkillsSnapshot skills_snapshot(const SharedSkillsRuntime& runtime, const SkillsSettings& settings) {
  return runtime->with([&](SkillsTable& table) {
    // This returns at once when the table already holds something, so each command can call it
    // first without losing earlier changes.
    load_skills_registry(table, settings.env);
    return build_skills_snapshot(table, registry_path_text(settings.env));
  });
}

SnapshotResult skills_save(platform::EventSink& app, const SharedSkillsRuntime& runtime, SkillTemplate skill,
                           const SkillsSettings& settings) {
  // Trimming serves only this check: an id of spaces is refused, while " a " is stored with its
  // spaces. It stands before the lock, so a refused skill touches neither the table nor the file.
  if (records::trim_unicode_whitespace(skill.id).empty()) return records::fail("Skill id is required");
  auto outcome = runtime->with([&](SkillsTable& table) {
    load_skills_registry(table, settings.env);
    // The key is copied out first because the record that holds the id is moved in the same call.
    std::string id = skill.id;
    table.insert_or_assign(std::move(id), std::move(skill));
    return save_and_snapshot(table, settings);
  });
  if (outcome) app::emit_skills_updated(app);
  return outcome;
}

SnapshotResult skills_remove(platform::EventSink& app, const SharedSkillsRuntime& runtime, const std::string& id,
                             const SkillsSettings& settings) {
  auto outcome = runtime->with([&](SkillsTable& table) {
    load_skills_registry(table, settings.env);
    // An unknown id erases nothing and is no error; the save below still runs.
    table.erase(id);
    return save_and_snapshot(table, settings);
  });
  if (outcome) app::emit_skills_updated(app);
  return outcome;
}

records::Result<records::SkillRunResult, std::string> skills_run(const SharedSkillsRuntime& runtime,
                                                                 const records::SkillRunRequest& request,
                                                                 const SkillsSettings& settings) {
  // The run works on a copy: the lock is not held while the command runs.
  auto skill = runtime->with([&](SkillsTable& table) -> std::optional<SkillTemplate> {
    load_skills_registry(table, settings.env);
    const auto found = table.find(request.skill_id);
    if (found == table.end()) return std::nullopt;
    // This copies the record into the optional, so a later save or removal cannot change the skill
    // under a run in progress.
    return found->second;
  });
  if (!skill) return records::fail("Unknown skill: " + request.skill_id);
  return run_skill(*skill, request, settings.run_time_limit);
}

void register_skills_commands(app::CommandTable& commands, const SkillsSettings& settings) {
  using app::state;
  const auto runtime = state<SharedSkillsRuntime>("runtime");

  // The handlers capture the settings by value, since they are called after this function has
  // returned and its reference may be gone.
  commands.sync("skills_snapshot", [settings](SharedSkillsRuntime r) { return skills_snapshot(r, settings); },
                runtime);

  commands.sync(
      "skills_save",
      [settings](platform::AppHandle& app, SharedSkillsRuntime r, SkillTemplate skill) {
        return skills_save(app, r, std::move(skill), settings);
      },
      app::app, runtime, app::record_arg<SkillTemplate>("skill"));

  commands.sync(
      "skills_remove",
      [settings](platform::AppHandle& app, SharedSkillsRuntime r, std::string id) {
        return skills_remove(app, r, id, settings);
      },
      app::app, runtime, app::text("id"));

  // A run waits for its shell command: on the blocking pool, so the other
  // commands go on meanwhile.
  commands.blocking(
      "skills_run",
      [settings](SharedSkillsRuntime r, records::SkillRunRequest request) { return skills_run(r, request, settings); },
      runtime, app::record_arg<records::SkillRunRequest>("request"));
}

}  // namespace didazur::skills
