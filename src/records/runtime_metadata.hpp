#pragma once
// brelna.runtime.json of a project folder: how the project runs locally.
// The starters write only `runtime`.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include "records/record.hpp"

namespace didazur::records {

struct RuntimeMetadata {
  std::optional<std::string> runtime;
  std::optional<std::string> start;
  std::optional<std::uint16_t> port;
  bool operator==(const RuntimeMetadata&) const = default;
};

constexpr auto describe(std::type_identity<RuntimeMetadata>) {
  using R = RuntimeMetadata;
  return record<R>("RuntimeMetadata",
                   optional("runtime", &R::runtime),
                   optional("start", &R::start),
                   optional("port", &R::port));
}

}  // namespace didazur::records
