/*
 * Registers the skill template and the skill run request through a static RecordFamily object.
 */
#include "records/skills.hpp"

#include "support/record_read/registry.hpp"

namespace {

const didazur::test_support::RecordFamily skills([](didazur::test_support::RecordRegistry& r) {
  r.add<didazur::records::SkillTemplate>();
  r.add<didazur::records::SkillRunRequest>();
});

}  // namespace
