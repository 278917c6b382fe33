/*
 * Holds the transitions of the self-update's status record. The usual path is "idle", "checking",
 * then "available" or "up_to_date", and from an installation "downloading" and "installing"; a
 * failed check or installation leads to "error". Each transition goes through one helper that
 * edits the record under its lock and returns a copy, which the caller then emits. The functions
 * do not check the previous status, so the right order is up to the commands.
 */
#include "desktop_updates/update_state.hpp"

#include "account/hosted_requests.hpp"
#include "app/app_info.hpp"
#include "app/clock.hpp"
#include "app/events.hpp"
#include "records/unicode_text.hpp"

namespace didazur::desktop_updates {
namespace {

// Runs change on the record under the lock and gives the changed copy.
template <class F>
DesktopUpdateStatus change(const SharedDesktopUpdateState& state, F&& change) {
  return state->with([&](DesktopUpdateStatus& status) {
    change(status);
    // The lambda's return type is deduced by value, so a copy leaves the lock and not a reference
    // to the guarded record.
    return status;
  });
}

void reset_counters(DesktopUpdateStatus& status) {
  status.downloaded_bytes = 0;
  // Must be cleared between downloads: progress keeps the first length it sees, so an old one
  // would otherwise stick to the next package.
  status.content_length.reset();
}

}  // namespace

std::string desktop_update_manifest_url(std::optional<std::string_view> api_base, std::string_view default_api_base) {
  // No base and a base of blanks both end up empty here and fall through to the default.
  std::string_view base = records::trim_unicode_whitespace(api_base.value_or(std::string_view()));
  if (base.empty()) base = records::trim_unicode_whitespace(default_api_base);
  return account::normalize_api_base(base) + "/connect/desktop-updates/latest.json";
}

DesktopUpdateStatus initial_desktop_update_state(std::string_view default_api_base) {
  // Fields not set below keep their member defaults: no bytes, no update available, automatic
  // updates on.
  DesktopUpdateStatus status;
  status.status = "idle";
  status.current_version = app::app_version;
  status.update_manifest_url = desktop_update_manifest_url(std::nullopt, default_api_base);
  return status;
}

SharedDesktopUpdateState share_desktop_update_state(DesktopUpdateStatus status) {
  return std::make_shared<platform::Locked<DesktopUpdateStatus>>(update_state_poisoned, std::move(status));
}

PendingDesktopUpdate new_pending_desktop_update() {
  return std::make_shared<platform::Locked<std::optional<PendingUpdate>>>(pending_update_poisoned);
}

DesktopUpdateStatus snapshot_desktop_update_status(const SharedDesktopUpdateState& state) {
  return state->with([](DesktopUpdateStatus& status) { return status; });
}

DesktopUpdateStatus mark_update_checking(const SharedDesktopUpdateState& state, std::string manifest_url) {
  return change(state, [&](DesktopUpdateStatus& s) {
    s.status = "checking";
    s.update_manifest_url = std::move(manifest_url);
    // Stamped when the check starts; the outcome functions leave it alone, so a failed check
    // carries a time too. latest_version, notes and update_available also keep their earlier
    // values until the outcome is known.
    s.checked_at_epoch_sec = app::now_epoch_sec();
    s.last_error.reset();
    reset_counters(s);
  });
}

DesktopUpdateStatus mark_update_available(const SharedDesktopUpdateState& state, std::string version,
                                          std::optional<std::string> notes) {
  return change(state, [&](DesktopUpdateStatus& s) {
    s.status = "available";
    s.latest_version = std::move(version);
    s.notes = std::move(notes);
    s.update_available = true;
    s.last_error.reset();
    reset_counters(s);
  });
}

DesktopUpdateStatus mark_update_up_to_date(const SharedDesktopUpdateState& state) {
  return change(state, [](DesktopUpdateStatus& s) {
    s.status = "up_to_date";
    // Version and notes of an earlier find are removed, so the record does not name a release that
    // is no longer offered.
    s.latest_version.reset();
    s.notes.reset();
    s.update_available = false;
    s.last_error.reset();
    reset_counters(s);
  });
}

// Leaves latest_version and notes as they were; only the availability flag is taken back.
DesktopUpdateStatus mark_update_check_failed(const SharedDesktopUpdateState& state, std::string message) {
  return change(state, [&](DesktopUpdateStatus& s) {
    s.status = "error";
    s.last_error = std::move(message);
    s.update_available = false;
    reset_counters(s);
  });
}

// Keeps latest_version and notes, so the page can still tell what is being downloaded.
DesktopUpdateStatus mark_update_download_started(const SharedDesktopUpdateState& state) {
  return change(state, [](DesktopUpdateStatus& s) {
    s.status = "downloading";
    s.update_available = true;
    s.last_error.reset();
    reset_counters(s);
  });
}

DesktopUpdateStatus record_update_download_progress(const SharedDesktopUpdateState& state, std::uint64_t bytes_so_far,
                                                    std::optional<std::uint64_t> announced_length) {
  return change(state, [&](DesktopUpdateStatus& s) {
    s.status = "downloading";
    // Replaces the count instead of adding to it, so callers pass the running total.
    s.downloaded_bytes = bytes_so_far;
    // If the first chunk announces 5000 and the next one nothing, the length stays 5000; if the
    // first has none, a later chunk can still supply it.
    if (!s.content_length) s.content_length = announced_length;
  });
}

DesktopUpdateStatus mark_update_installing(const SharedDesktopUpdateState& state) {
  // The counters are left alone, so the final byte count stays visible during installation.
  return change(state, [](DesktopUpdateStatus& s) { s.status = "installing"; });
}

DesktopUpdateStatus mark_update_install_done(const SharedDesktopUpdateState& state) {
  return change(state, [](DesktopUpdateStatus& s) {
    // A successful run ends on "installing" too, as the status has no separate finished value.
    s.status = "installing";
    s.last_error.reset();
  });
}

DesktopUpdateStatus mark_update_install_failed(const SharedDesktopUpdateState& state, std::string_view error) {
  return change(state, [&](DesktopUpdateStatus& s) {
    s.status = "error";
    s.last_error = "Didazur update failed: " + std::string(error);
    // Matches the pending slot, which was emptied when the download began.
    s.update_available = false;
    reset_counters(s);
  });
}

void emit_desktop_update(platform::EventSink& sink, const DesktopUpdateStatus& status) {
  app::emit_record(sink, app::events::desktop_update, status);
}

}  // namespace didazur::desktop_updates
