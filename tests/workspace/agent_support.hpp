#pragma once
// What the agent tests share: the process-list check that a run's whole
// tree has ended.

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "support/proc/process_table.hpp"

namespace didazur::workspace::testing {

// Waits a little for processes killed a moment ago to leave the list.
inline bool processes_gone(std::initializer_list<const char*> cmdlines) {
  auto gone = [&] {
    return std::none_of(cmdlines.begin(), cmdlines.end(),
                        [](const char* c) { return didazur::testing::process_running(c); });
  };
  for (int i = 0; i < 150 && !gone(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return gone();
}

}  // namespace didazur::workspace::testing
