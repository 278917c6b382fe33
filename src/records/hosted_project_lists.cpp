/*
 * Finds a JSON key's position among the app or build record's fields through the field_index
 * template.
 */
#include "records/hosted_project_lists.hpp"

namespace didazur::records {

std::size_t app_record_field_index(std::string_view key) noexcept { return field_index<ApiAppRecord>(key); }

std::size_t build_record_field_index(std::string_view key) noexcept { return field_index<ApiBuildRecord>(key); }

}  // namespace didazur::records
