/*
 * Finds a key's position in the pair response's description.
 */
#include "records/pairing_replies.hpp"

namespace didazur::records {

std::size_t pair_response_field_index(std::string_view key) noexcept { return field_index<PairDeviceApiResponse>(key); }

}  // namespace didazur::records
