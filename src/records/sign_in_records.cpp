/*
 * Finds a session key's position through the fields that RuntimeAuthSession's describe lists.
 */
#include "records/sign_in_records.hpp"

namespace didazur::records {

std::size_t auth_session_field_index(std::string_view key) noexcept { return field_index<RuntimeAuthSession>(key); }

}  // namespace didazur::records
