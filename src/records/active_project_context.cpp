/*
 * Looks up a key's position in the field list that ActiveProjectContext's describe gives.
 */
#include "records/active_project_context.hpp"

namespace didazur::records {

std::size_t active_project_field_index(std::string_view key) noexcept { return field_index<ActiveProjectContext>(key); }

}  // namespace didazur::records
