/*
 * Loading reads the stored skills, lays them over the built-in ones and hands the result to the
 * table in one move. Saving goes the other way: it turns the whole table into one JSON document
 * and replaces the file. Both find the file through the same path function. A file that does not
 * read costs a load only its stored skills, while a save checks the old file and sets it aside
 * before writing over it.
 */
#include "skills/skills_registry.hpp"

#include <cstdio>
#include <system_error>
#include <utility>

#include "platform/display_path.hpp"
#include "records/config_dir.hpp"
#include "records/file_store.hpp"
#include "records/json/reader.hpp"
#include "records/json/writer.hpp"
#include "records/unicode_text.hpp"
#include "skills/builtin_skills.hpp"

namespace didazur::skills {

namespace {

using records::SkillTemplate;

bool is_blank(std::string_view text) { return records::trim_unicode_whitespace(text).empty(); }

// What a stored record may change of the built-in skill with its id.
void merge_into_builtin(SkillTemplate& builtin, SkillTemplate&& stored) {
  // The enabled flag is always taken from the file, the other fields only when they carry
  // something: a blank prompt or an empty list leaves the built-in one standing. A shell command
  // counts as soon as it is present, even if its text is empty.
  builtin.enabled = stored.enabled;
  if (!is_blank(stored.system_prompt)) builtin.system_prompt = std::move(stored.system_prompt);
  if (!is_blank(stored.prompt_template)) builtin.prompt_template = std::move(stored.prompt_template);
  if (stored.shell_command) builtin.shell_command = std::move(stored.shell_command);
  if (!stored.allowed_tools.empty()) builtin.allowed_tools = std::move(stored.allowed_tools);
  if (!stored.required_servers.empty()) builtin.required_servers = std::move(stored.required_servers);
}

// A missing path, an unreadable file and broken JSON all end as nullopt, so the caller cannot tell
// them apart.
std::optional<records::json::Value> read_skills_document(const app::EnvReader& env) {
  auto path = skills_registry_path(env);
  if (!path) return std::nullopt;
  auto text = records::read_text_file(path.value());
  if (!text) return std::nullopt;
  auto document = records::parse_json_value(text.value(), records::TextForm::Text);
  if (!document) return std::nullopt;
  return std::move(document).value();
}

}  // namespace

records::Result<std::filesystem::path, std::string> skills_registry_path(const app::EnvReader& env) {
  const auto dir = records::resolve_config_dir({.appdata = env("APPDATA"), .userprofile = std::nullopt, .home = env("HOME")});
  if (!dir) return records::fail("Could not determine config directory");
  std::error_code error;
  std::filesystem::create_directories(*dir, error);
  if (error) return records::fail("Failed to create config dir: " + error.message());
  return *dir / "skills.json";
}

void load_skills_registry(SkillsTable& table, const app::EnvReader& env) {
  if (!table.empty()) return;
  SkillsTable stored;
  if (const auto document = read_skills_document(env)) {
    for (auto& skill : records::skills_registry_entries(*document)) {
      std::string id = skill.id;
      // When the file holds the same id twice, the later entry wins.
      stored.insert_or_assign(std::move(id), std::move(skill));
    }
  }
  SkillsTable merged;
  for (auto& skill : builtin_skills()) {
    std::string id = skill.id;
    merged.emplace(std::move(id), std::move(skill));
  }
  for (auto& [id, skill] : stored) {
    const auto builtin = merged.find(id);
    if (builtin != merged.end()) {
      merge_into_builtin(builtin->second, std::move(skill));
    } else {
      // The key of a map entry is const, so the id is copied while the record is moved.
      merged.emplace(id, std::move(skill));
    }
  }
  table = std::move(merged);
}

bool skills_file_reads_whole(std::string_view text) {
  auto document = records::parse_json_value(text, records::TextForm::Text);
  if (!document || !document.value().is_object()) return false;
  const auto list = document.value().find("skills");
  if (list == document.value().end() || !list->is_array()) return false;
  // Entries that do not read are left out of the result, so a shorter result shows the loss: three
  // elements with one bad give 2 against 3, and the answer is false.
  return records::skills_registry_entries(document.value()).size() == list->size();
}

records::Status<std::string> save_skills_registry(const SkillsTable& table, const app::EnvReader& env) {
  auto path = skills_registry_path(env);
  if (!path) return records::fail(std::move(path).error());
  records::json::Value list = records::json::Value::array();
  for (const auto& [id, skill] : table) list.push_back(records::to_value(skill));
  records::json::Value document = records::json::Value::object();
  document["skills"] = std::move(list);
  document["version"] = 1;
  // This must come before the write, which replaces the old contents. If the old file cannot be
  // kept, the save stops and leaves it in place.
  auto kept = records::keep_unreadable_file(path.value(), skills_file_reads_whole);
  if (!kept) return records::fail(std::move(kept).error());
  if (kept.value()) {
    const std::string note = "Kept unreadable " + platform::display_path(path.value()) + " as " +
                             platform::display_path(*kept.value());
    std::fprintf(stderr, "%s\n", note.c_str());
  }
  if (auto written = records::write_file_whole(path.value(), records::write_pretty(document)); !written) {
    return records::fail("Failed to write skills: " + written.error());
  }
  return records::Done{};
}

}  // namespace didazur::skills
