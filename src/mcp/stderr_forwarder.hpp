#pragma once
// A started server's standard error, copied line by line to the program's
// log behind "[mcp:{id}] ", with a cap so that a chatty server cannot fill
// the session's journal.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/child_process.hpp"

namespace didazur::mcp {

// At most `bytes` of log text per server in each window; a window opens with
// the first line after the last one closed.
struct StderrLimit {
  std::size_t bytes = std::size_t{1024} * 1024;
  std::chrono::milliseconds window = std::chrono::minutes(1);
};

// What of one server's lines reaches the log, apart from the pipes: each
// call gives the text to write. Once a line does not fit in what is left of
// the window, the window's later lines are dropped too, and the count is
// written once the window is over.
class StderrThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  StderrThrottle(const std::string& id, StderrLimit limit) : prefix_("[mcp:" + id + "] "), limit_(limit) {}

  // A line read at `now`: the count of a window that is over, then the line
  // itself unless it is dropped.
  std::string pass(std::string_view line, Clock::time_point now);
  // The count of a window that is over at `now`.
  std::string report(Clock::time_point now);
  // At the end of the stream: the count of lines dropped so far.
  std::string finish();
  // When a count falls due: the end of a window that has dropped lines.
  std::optional<Clock::time_point> report_due() const;

 private:
  std::string close_window();

  std::string prefix_;
  StderrLimit limit_;
  std::optional<Clock::time_point> window_end_;
  std::size_t used_ = 0;
  std::size_t dropped_ = 0;
};

// The body of one thread per started server: copies its standard-error lines
// to out_fd until the stream ends, bytes that are not UTF-8 replaced. It keeps
// reading while it drops lines, so the server never waits on a full pipe.
void forward_mcp_stderr(const std::string& id, platform::UniqueFd stderr_fd, int out_fd, StderrLimit limit);

}  // namespace didazur::mcp
