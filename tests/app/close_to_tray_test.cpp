/*
 * Exercises the rule for closing the window while a tray exists. The first close only emits a
 * notice, and another within five seconds of the previous request hides the window. The clock is
 * injected, so tests set the time directly, and a recording app logs events and window requests in
 * separate lists. A return value of true means the close was handled and the window must not be
 * destroyed.
 */
#include "app/close_to_tray.hpp"

#include <gtest/gtest.h>

#include "recording_app/recording_app.hpp"

namespace didazur::app {
namespace {

// Compared as exact text, so spacing and key order of the JSON count too.
constexpr const char* kPayload =
    "{\"message\":\"Didazur will stay running in the tray. Close again within 5 seconds to hide it, or use Quit "
    "from the tray menu to close it completely.\"}";

// Close requests at given clock readings, and what each must do.
struct Step {
  std::uint64_t now_ms;
  bool notice;  // tray-hidden event (else: hide)
};

// Plays the steps on one rule object, since the time of the previous request is what decides the
// next step.
void run_steps(const std::vector<Step>& steps, const char* name) {
  std::uint64_t clock = 0;
  // The lambda holds a reference to clock, so assigning to that variable moves the time seen by
  // the rule.
  CloseToTray rule([&] { return clock; });
  testing::RecordingApp app;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    clock = steps[i].now_ms;
    // Both logs grow over the whole run. Comparing sizes around a single call shows that a step
    // caused the one effect and not the other.
    auto events_before = app.events().size();
    auto requests_before = app.requests().size();
    EXPECT_TRUE(rule.handle_window_close_request(app, true)) << name << " step " << i;
    auto events = app.events();
    auto requests = app.requests();
    if (steps[i].notice) {
      // This has to stop the run on failure, because back() on an empty list is undefined.
      ASSERT_EQ(events.size(), events_before + 1) << name << " step " << i;
      EXPECT_EQ(events.back().name, "brelna://tray-hidden");
      EXPECT_EQ(events.back().payload, kPayload);
      EXPECT_EQ(requests.size(), requests_before) << name << " step " << i;
    } else {
      EXPECT_EQ(events.size(), events_before) << name << " step " << i;
      ASSERT_EQ(requests.size(), requests_before + 1) << name << " step " << i;
      EXPECT_EQ(requests.back(), "hide");
    }
  }
}

TEST(CloseToTray, NoticeFirstThenHideWithinFiveSeconds) {
  const std::uint64_t t = 1'700'000'000'000;
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // The limit is inclusive: 5000 ms still hides and 5001 ms gives a new notice. Time counts from
  // the latest request, so t + 8000 hides because t + 4000 came before it. A clock that went back
  // counts as within the limit. At reading 0 even the first close hides.
  const Case cases[] = {
      {"first close", {{t, true}}},
      {"again after 3 s, then 2 s", {{t, true}, {t + 3000, false}, {t + 5000, false}}},
      {"exactly 5000 ms", {{t, true}, {t + 5000, false}}},
      {"5001 ms", {{t, true}, {t + 5001, true}}},
      {"each request stores its time", {{t, true}, {t + 4000, false}, {t + 8000, false}, {t + 13001, true}}},
      {"clock moved back", {{t, true}, {t - 60'000, false}}},
      {"clock before 1970 reads 0", {{0, false}, {0, false}}},
  };
  for (const auto& c : cases) run_steps(c.steps, c.name);
}

// Without a tray a hidden window could not be brought back from there, so the rule neither
// notifies nor hides, however quickly the closes follow each other.
TEST(CloseToTray, WithoutTheTrayTheCloseGoesAhead) {
  CloseToTray rule([] { return std::uint64_t{1'700'000'000'000}; });
  testing::RecordingApp app;
  EXPECT_FALSE(rule.handle_window_close_request(app, false));
  EXPECT_FALSE(rule.handle_window_close_request(app, false));
  EXPECT_TRUE(app.events().empty());
  EXPECT_TRUE(app.requests().empty());
}

// A notice that could not be delivered neither lets the close go ahead nor turns into a hide.
TEST(CloseToTray, AFailedNoticeStillKeepsTheWindow) {
  CloseToTray rule([] { return std::uint64_t{1'700'000'000'000}; });
  testing::RecordingApp app;
  app.set_emission_succeeds(false);
  EXPECT_TRUE(rule.handle_window_close_request(app, true));
  EXPECT_TRUE(app.requests().empty());
}

TEST(CloseToTray, SystemClockIsWholeMillisecondsSinceTheEpoch) {
  // The reading is bracketed by two others rounded down the same way. Without that rounding, a
  // value in the same millisecond could seem earlier than the first one.
  auto before = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  std::uint64_t now = system_now_ms();
  auto after = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  EXPECT_GE(now, static_cast<std::uint64_t>(before.count()));
  EXPECT_LE(now, static_cast<std::uint64_t>(after.count()));
}

}  // namespace
}  // namespace didazur::app
