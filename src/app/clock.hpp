#pragma once
// Whole seconds since the Unix epoch, 0 when the clock reads before 1970: the
// one time stamp of every key ending "AtEpochSec" and of the event payloads.

#include <chrono>
#include <cstdint>

namespace didazur::app {

inline std::int64_t now_epoch_sec() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

}  // namespace didazur::app
