/*
 * Pairs a plain value record with the table that gives its fields their names on the page's side.
 * Code changes the struct, and describe tells the records library which names to use and which
 * fields may be absent. Both halves must be kept in step by hand: a field added to the struct
 * alone compiles but is not described.
 */
#pragma once
// The update status: everything the page knows of the self-update, the
// reply of the update commands and the payload of "brelna://desktop-update".

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include "records/record.hpp"

namespace didazur::desktop_updates {

struct DesktopUpdateStatus {
  // "idle", "checking", "available", "up_to_date", "downloading", "installing" or "error"
  std::string status;
  std::string current_version;
  std::optional<std::string> latest_version;
  std::optional<std::string> notes;
  std::string update_manifest_url;
  std::optional<std::int64_t> checked_at_epoch_sec;
  std::optional<std::string> last_error;
  // Total received in the current download, not the size of the last chunk; goes back to 0 when a
  // check or a download starts.
  std::uint64_t downloaded_bytes = 0;
  std::optional<std::uint64_t> content_length;
  bool update_available = false;
  bool auto_update_enabled = true;
  bool operator==(const DesktopUpdateStatus&) const = default;
};

// The std::type_identity argument carries only the type, so no record has to exist to be
// described. Fields declared std::optional go through optional, the others through required.
constexpr auto describe(std::type_identity<DesktopUpdateStatus>) {
  using R = DesktopUpdateStatus;
  using records::optional;
  using records::required;
  return records::record<R>("DesktopUpdateStatus",
                            required("status", &R::status),
                            required("currentVersion", &R::current_version),
                            optional("latestVersion", &R::latest_version),
                            optional("notes", &R::notes),
                            required("updateManifestUrl", &R::update_manifest_url),
                            optional("checkedAtEpochSec", &R::checked_at_epoch_sec),
                            optional("lastError", &R::last_error),
                            required("downloadedBytes", &R::downloaded_bytes),
                            optional("contentLength", &R::content_length),
                            required("updateAvailable", &R::update_available),
                            required("autoUpdateEnabled", &R::auto_update_enabled));
}

}  // namespace didazur::desktop_updates
