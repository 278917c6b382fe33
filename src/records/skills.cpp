/*
 * Applies the shared record templates to SkillTemplate: its description numbers the keys and
 * drives the reading of the "skills" list.
 */
#include "records/skills.hpp"

#include "records/registry_list.hpp"

namespace didazur::records {

std::size_t skill_template_field_index(std::string_view key) noexcept { return field_index<SkillTemplate>(key); }

std::vector<SkillTemplate> skills_registry_entries(const json::Value& document) {
  return read_registry_list<SkillTemplate>(document, "skills");
}

}  // namespace didazur::records
