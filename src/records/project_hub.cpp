/*
 * Writes one named member whose value may be absent, for snapshots that share it.
 */
#include "records/project_hub.hpp"

namespace didazur::records {

void serialize_active_project_field(json::Writer& w, std::string_view key,
                                    const std::optional<ActiveProjectContext>& active) {
  // The key must come first: the writer expects exactly one value after it.
  w.key(key);
  write_value(w, active);
}

}  // namespace didazur::records
