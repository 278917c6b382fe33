/*
 * Checks the name and JSON payload of the events sent to the page, using a RecordingApp that keeps
 * what is emitted. The three update events share one test because they differ only in name, while
 * the tray event is compared as whole text.
 */
#include "app/events.hpp"

#include <gtest/gtest.h>

#include "app/clock.hpp"
#include "recording_app/recording_app.hpp"
#include "records/json/reader.hpp"

namespace didazur::app {
namespace {

TEST(Events, CollectionEventsCarryOnlyTheCurrentSecond) {
  using Emit = void (*)(platform::EventSink&);
  struct Case {
    Emit emit;
    std::string_view name;
  } cases[] = {
      {emit_workspace_updated, "brelna://workspace-updated"},
      {emit_mcp_updated, "brelna://mcp-updated"},
      {emit_skills_updated, "brelna://skills-updated"},
  };
  for (const auto& c : cases) {
    testing::RecordingApp app;
    // The stamp is taken inside the call, so it is held between two clock readings; comparing it
    // with one reading could fail when the second changes.
    const std::int64_t before = now_epoch_sec();
    c.emit(app);
    const std::int64_t after = now_epoch_sec();
    const auto events = app.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, c.name);
    auto payload = records::parse_json_value(events[0].payload, records::TextForm::Text);
    ASSERT_TRUE(payload.ok());
    // A size of one proves that the payload has no key besides the time stamp.
    ASSERT_EQ(payload.value().size(), 1u) << events[0].payload;
    const std::int64_t stamp = payload.value().at("updatedAtEpochSec").get<std::int64_t>();
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
  }
}

TEST(Events, TrayHiddenCarriesTheMessageAlone) {
  testing::RecordingApp app;
  emit_tray_hidden(app);
  const auto events = app.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "brelna://tray-hidden");
  EXPECT_EQ(events[0].payload,
            "{\"message\":\"Didazur will stay running in the tray. Close again within 5 seconds "
            "to hide it, or use Quit from the tray menu to close it completely.\"}");
}

TEST(Events, FailedEmissionIsIgnored) {
  testing::RecordingApp app;
  app.set_emission_succeeds(false);
  emit_workspace_updated(app);
  emit_tray_hidden(app);
  // The recorder keeps events even when it reports failure, so two entries show that the first
  // failure did not stop the second emission.
  EXPECT_EQ(app.events().size(), 2u);
}

}  // namespace
}  // namespace didazur::app
