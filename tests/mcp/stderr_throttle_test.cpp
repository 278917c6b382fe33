// How much of a server's standard error reaches the log: the cap per window,
// the dropped lines counted once the window is over.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "mcp/stderr_forwarder.hpp"

namespace didazur::mcp {
namespace {

using namespace std::chrono_literals;
using Clock = StderrThrottle::Clock;

TEST(McpStderrThrottle, PassesTheCapPerWindowAndCountsTheRestOnceItIsOver) {
  // Each line costs "[mcp:s] " (8 bytes), its text and the line end.
  StderrThrottle throttle("s", {.bytes = 45, .window = 10s});
  const Clock::time_point start{};
  struct Step {
    std::chrono::milliseconds at;
    std::optional<std::string> line;  // none: the wait for the count ends
    std::string written;
  };
  const std::vector<Step> steps = {
      {0ms, "aaaaaaaaa", "[mcp:s] aaaaaaaaa\n"},
      {1ms, "aaaaaaaaa", "[mcp:s] aaaaaaaaa\n"},
      {2ms, "cccccccccc", ""},
      // It would fit, but the window dropped a line already.
      {3ms, "", ""},
      {9999ms, std::nullopt, ""},
      {10000ms, std::nullopt, "[mcp:s] 2 lines dropped\n"},
      {10001ms, std::nullopt, ""},
      // The next window opens with its first line.
      {15000ms, "e", "[mcp:s] e\n"},
      {15001ms, std::string(40, 'x'), ""},
      {30000ms, "f", "[mcp:s] 1 lines dropped\n[mcp:s] f\n"},
      {30001ms, std::string(40, 'x'), ""},
  };
  for (const auto& step : steps) {
    const auto now = start + step.at;
    EXPECT_EQ(step.line ? throttle.pass(*step.line, now) : throttle.report(now), step.written)
        << step.at.count() << " ms";
  }
  EXPECT_EQ(throttle.report_due(), start + 40000ms);
  EXPECT_EQ(throttle.finish(), "[mcp:s] 1 lines dropped\n");
  EXPECT_EQ(throttle.finish(), "");
  EXPECT_EQ(throttle.report_due(), std::nullopt);

  // Nothing dropped: no count is due and none is written.
  StderrThrottle quiet("q", {});
  EXPECT_EQ(quiet.pass("one", start), "[mcp:q] one\n");
  EXPECT_EQ(quiet.report_due(), std::nullopt);
  EXPECT_EQ(quiet.report(start + 1h), "");
  EXPECT_EQ(quiet.finish(), "");
}

}  // namespace
}  // namespace didazur::mcp
