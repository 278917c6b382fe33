/*
 * Finds a key's position in the field order of the manifest's description.
 */
#include "records/local_project_manifest.hpp"

namespace didazur::records {

std::size_t manifest_field_index(std::string_view key) noexcept { return field_index<LocalProjectManifest>(key); }

}  // namespace didazur::records
