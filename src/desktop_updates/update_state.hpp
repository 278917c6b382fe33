#pragma once
// The two shared states of the self-update: the status record behind its
// lock, and the update found by the last check until an installation takes
// it. Each mutator changes the record under the lock and gives a copy;
// callers emit that copy after the lock is released.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop_updates/desktop_update_status.hpp"
#include "platform/locked.hpp"
#include "platform/shell.hpp"
#include "platform/updater.hpp"

namespace didazur::desktop_updates {

inline constexpr const char* update_state_poisoned = "desktop update state lock poisoned";
inline constexpr const char* pending_update_poisoned = "pending desktop update lock poisoned";

using SharedDesktopUpdateState = std::shared_ptr<platform::Locked<DesktopUpdateStatus>>;

// The release the last check found, with the updater that will install it.
struct PendingUpdate {
  platform::UpdateRelease release;
  std::shared_ptr<const platform::Updater> updater;
};

using PendingDesktopUpdate = std::shared_ptr<platform::Locked<std::optional<PendingUpdate>>>;

// The given API base trimmed, or the default one when none or blank is
// given, normalized to ".../api/v1", then "/connect/desktop-updates/latest.json".
std::string desktop_update_manifest_url(std::optional<std::string_view> api_base, std::string_view default_api_base);

DesktopUpdateStatus initial_desktop_update_state(std::string_view default_api_base);
SharedDesktopUpdateState share_desktop_update_state(DesktopUpdateStatus status);
PendingDesktopUpdate new_pending_desktop_update();

DesktopUpdateStatus snapshot_desktop_update_status(const SharedDesktopUpdateState& state);

DesktopUpdateStatus mark_update_checking(const SharedDesktopUpdateState& state, std::string manifest_url);
DesktopUpdateStatus mark_update_available(const SharedDesktopUpdateState& state, std::string version,
                                          std::optional<std::string> notes);
DesktopUpdateStatus mark_update_up_to_date(const SharedDesktopUpdateState& state);
DesktopUpdateStatus mark_update_check_failed(const SharedDesktopUpdateState& state, std::string message);
DesktopUpdateStatus mark_update_download_started(const SharedDesktopUpdateState& state);
// contentLength keeps the first announced length.
DesktopUpdateStatus record_update_download_progress(const SharedDesktopUpdateState& state, std::uint64_t bytes_so_far,
                                                    std::optional<std::uint64_t> announced_length);
DesktopUpdateStatus mark_update_installing(const SharedDesktopUpdateState& state);
DesktopUpdateStatus mark_update_install_done(const SharedDesktopUpdateState& state);
// lastError "Didazur update failed: {error}".
DesktopUpdateStatus mark_update_install_failed(const SharedDesktopUpdateState& state, std::string_view error);

// "brelna://desktop-update" with the record; a failed emission is ignored.
void emit_desktop_update(platform::EventSink& sink, const DesktopUpdateStatus& status);

}  // namespace didazur::desktop_updates
