#pragma once
// What the QA commands are configured with at start-up: the time-outs of the
// bug-report submission and of the quick check, and how much of the hosted
// service's answer to a report is read. Tests shorten the time-outs.

#include <chrono>
#include <cstddef>

#include "account/hosted_requests.hpp"

namespace didazur::qa {

struct QaSettings {
  // The whole request, from sending until the answer is read.
  std::chrono::milliseconds report_timeout{20000};
  // Until the target's response head has arrived.
  std::chrono::milliseconds check_timeout{12000};
  // A longer answer to a report counts as unreadable.
  std::size_t report_reply_limit = account::hosted_reply_limit;
};

}  // namespace didazur::qa
