/*
 * Wraps the session record's key lookup template in an ordinary function.
 */
#include "records/runtime_auth_session.hpp"

namespace didazur::records {

// Case counts: "email" gives 5, "Email" gives 7.
std::size_t auth_session_field_index(std::string_view key) noexcept { return field_index<RuntimeAuthSession>(key); }

}  // namespace didazur::records
