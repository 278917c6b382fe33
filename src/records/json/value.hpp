#pragma once
// Free-form JSON values (for example `gameConfig`).
//
// nlohmann::json serves only as the storage type: objects are std::map, so their
// keys are held in ascending byte order; numbers are held as unsigned 64-bit,
// signed 64-bit or double, as read. Values are built by our reader
// (parse_json_value, or a record's free-value field) and written by our writer
// (write_compact / write_pretty in writer.hpp). Never use nlohmann's parse() or
// dump(): their number forms and repeated-key rules differ from ours.

#include <nlohmann/json.hpp>

namespace didazur::records::json {

using Value = nlohmann::json;

}  // namespace didazur::records::json
