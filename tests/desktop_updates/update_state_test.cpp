/*
 * Follows the update status record through its changes without a network: the manifest address,
 * the idle start, and each mark or progress call on the shared state. Every change returns the
 * resulting record, so most checks read that return value, and a snapshot reads the state without
 * changing it. The steps of the long test build on each other, because it is about which fields
 * survive from one change to the next.
 */
#include "desktop_updates/update_state.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "desktop_updates/desktop_update_settings.hpp"
#include "records/record.hpp"

namespace didazur::desktop_updates {
namespace {

// The surrounding spaces and the trailing slash are deliberate: the default base has to be cleaned
// in the same way as a given one.
constexpr const char* kDefaultBase = " https://api.brelna.app/ ";

TEST(DesktopUpdateState, ManifestUrlFromTheApiBase) {
  struct Case {
    std::optional<std::string> base;
    std::string url;
  };
  // A base of nothing but white space, here including a no-break space, counts as absent and gives
  // the default. "///" is not blank, so it does not fall back: its slashes are stripped and only
  // the path remains. An "/api/v1" that is already there is not added twice, while another path
  // such as "/base" is kept in front.
  const std::vector<Case> cases = {
      {std::nullopt, "https://api.brelna.app/api/v1/connect/desktop-updates/latest.json"},
      {" \t\u00a0", "https://api.brelna.app/api/v1/connect/desktop-updates/latest.json"},
      {"  http://127.0.0.1:8080///  ", "http://127.0.0.1:8080/api/v1/connect/desktop-updates/latest.json"},
      {"https://x.test/api/v1/", "https://x.test/api/v1/connect/desktop-updates/latest.json"},
      {"https://x.test/base", "https://x.test/base/api/v1/connect/desktop-updates/latest.json"},
      {"///", "/api/v1/connect/desktop-updates/latest.json"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(desktop_update_manifest_url(c.base, kDefaultBase), c.url) << c.base.value_or("(none)");
  }
}

TEST(DesktopUpdateState, StartsIdleWithTheDefaultManifest) {
  auto state = share_desktop_update_state(initial_desktop_update_state(kDefaultBase));
  // Compares the exact text, so the field names, their order and the explicit nulls are all part
  // of what the page can rely on.
  EXPECT_EQ(records::write_compact(snapshot_desktop_update_status(state)),
            R"({"status":"idle","currentVersion":"0.1.0","latestVersion":null,"notes":null,)"
            R"("updateManifestUrl":"https://api.brelna.app/api/v1/connect/desktop-updates/latest.json",)"
            R"("checkedAtEpochSec":null,"lastError":null,"downloadedBytes":0,"contentLength":null,)"
            R"("updateAvailable":false,"autoUpdateEnabled":true})");
}

TEST(DesktopUpdateState, TheBuildsSigningKeyIsUsable) {
  const DesktopUpdateSettings settings;
  // Builds an updater from the default settings, so a damaged built-in key or address fails here
  // and not at a user's first check.
  auto built = platform::build_updater({{desktop_update_manifest_url(std::nullopt, settings.default_api_base)},
                                        settings.pubkey},
                                       {});
  EXPECT_TRUE(built.ok()) << built.error().text;
}

TEST(DesktopUpdateState, EachChangeKeepsWhatItDoesNotName) {
  auto state = share_desktop_update_state(initial_desktop_update_state(kDefaultBase));
  auto checking = mark_update_checking(state, "https://x.test/api/v1/connect/desktop-updates/latest.json");
  EXPECT_EQ(checking.status, "checking");
  EXPECT_GT(checking.checked_at_epoch_sec.value_or(0), 1700000000);

  mark_update_available(state, "0.2.0", "Faster sync");
  mark_update_download_started(state);
  // The first announced length stays; a later chunk cannot change it.
  EXPECT_EQ(record_update_download_progress(state, 10, 100).content_length, 100u);
  // The byte count is a running total and not an increment: 10 and then 30 gives 30, not 40. The
  // length of 999 is ignored because 100 was announced first.
  auto progress = record_update_download_progress(state, 30, 999);
  EXPECT_EQ(progress.downloaded_bytes, 30u);
  EXPECT_EQ(progress.content_length, 100u);
  EXPECT_EQ(mark_update_installing(state).downloaded_bytes, 30u);

  auto failed = mark_update_install_failed(state, "the package's signature does not verify");
  EXPECT_EQ(failed.status, "error");
  // The function puts the "Didazur update failed: " prefix in front, so callers pass only the
  // reason.
  EXPECT_EQ(failed.last_error, "Didazur update failed: the package's signature does not verify");
  // A failed installation clears the progress, so the next attempt starts counting from 0 with no
  // length.
  EXPECT_EQ(failed.downloaded_bytes, 0u);
  EXPECT_EQ(failed.content_length, std::nullopt);
  EXPECT_FALSE(failed.update_available);

  // A failed check after a successful one keeps what that one found.
  mark_update_checking(state, "u");
  mark_update_available(state, "0.3.0", "Fixes");
  auto check_failed = mark_update_check_failed(state, "Didazur update check failed: timed out");
  EXPECT_EQ(check_failed.latest_version, "0.3.0");
  EXPECT_EQ(check_failed.notes, "Fixes");
  EXPECT_FALSE(check_failed.update_available);

  // Without an announced length contentLength stays null while bytes grow.
  mark_update_download_started(state);
  record_update_download_progress(state, 5, std::nullopt);
  auto unannounced = record_update_download_progress(state, 9, std::nullopt);
  EXPECT_EQ(unannounced.downloaded_bytes, 9u);
  EXPECT_EQ(unannounced.content_length, std::nullopt);
  // Being up to date clears the 9 bytes counted above and also drops version 0.3.0, unlike a
  // failed check, which keeps it.
  EXPECT_EQ(mark_update_up_to_date(state).downloaded_bytes, 0u);
  EXPECT_EQ(snapshot_desktop_update_status(state).latest_version, std::nullopt);
}

}  // namespace
}  // namespace didazur::desktop_updates
