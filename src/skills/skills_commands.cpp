#include "skills/skills_commands.hpp"

#include <algorithm>
#include <utility>

#include "app/events.hpp"
#include "app/name_order.hpp"
#include "platform/display_path.hpp"
#include "records/unicode_text.hpp"
#include "skills/skills_registry.hpp"

namespace didazur::skills {

namespace {

using records::SkillsSnapshot;
using records::SkillTemplate;
using SnapshotResult = records::Result<SkillsSnapshot, std::string>;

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
  std::stable_sort(snapshot.skills.begin(), snapshot.skills.end(),
                   [](const SkillTemplate& a, const SkillTemplate& b) {
                     return app::compare_names_case_insensitive(a.name, b.name);
                   });
  return snapshot;
}

SkillsSnapshot skills_snapshot(const SharedSkillsRuntime& runtime, const SkillsSettings& settings) {
  return runtime->with([&](SkillsTable& table) {
    load_skills_registry(table, settings.env);
    return build_skills_snapshot(table, registry_path_text(settings.env));
  });
}

SnapshotResult skills_save(platform::EventSink& app, const SharedSkillsRuntime& runtime, SkillTemplate skill,
                           const SkillsSettings& settings) {
  if (records::trim_unicode_whitespace(skill.id).empty()) return records::fail("Skill id is required");
  auto outcome = runtime->with([&](SkillsTable& table) {
    load_skills_registry(table, settings.env);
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
    table.erase(id);
    return save_and_snapshot(table, settings);
  });
  if (outcome) app::emit_skills_updated(app);
  return outcome;
}

void register_skills_commands(app::CommandTable& commands, const SkillsSettings& settings) {
  using app::state;
  const auto runtime = state<SharedSkillsRuntime>("runtime");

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
}

}  // namespace didazur::skills
