/*
 * Carries the QA settings and the outcome of the latest run in one flat record. The struct keeps
 * the values and describe gives each its JSON key, with settings, status and attempt counts
 * required and everything about the last run optional. A status can therefore be described before
 * any run has happened.
 */
#pragma once
// The QA status: reply of the QA commands, payload of "brelna://qa-updated".

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include "records/record.hpp"

namespace didazur::records {

struct QaStatus {
  bool enabled = false;
  std::string status;
  std::string auto_fix_mode;
  std::string confidence_threshold;
  std::string run_mode;
  std::string notifications;
  std::uint8_t max_fix_attempts = 0;
  // Eight bits wide like the limit above it, so a count past 255 would wrap to 0.
  std::uint8_t loop_attempt_count = 0;
  std::optional<std::string> last_error;
  std::optional<std::string> last_run_id;
  // Start and finish are separate optionals, so a start can be recorded while no finish is.
  std::optional<std::int64_t> last_run_started_at_epoch_sec;
  std::optional<std::int64_t> last_run_finished_at_epoch_sec;
  std::optional<std::string> last_summary;
  std::optional<std::string> last_ticket_id;
  // Three states: empty when nothing is recorded, otherwise true or false; test for presence
  // before reading the value.
  std::optional<bool> last_auto_fix_queued;
  std::optional<std::string> last_auto_fix_build_id;
  std::optional<std::string> last_auto_fix_reason;
  bool operator==(const QaStatus&) const = default;
};

// The optional kind here matches the std::optional members, nine of the 17 entries; a member that
// changes between plain and optional needs its entry changed too.
constexpr auto describe(std::type_identity<QaStatus>) {
  using R = QaStatus;
  return record<R>("QaStatus",
                   required("enabled", &R::enabled),
                   required("status", &R::status),
                   required("autoFixMode", &R::auto_fix_mode),
                   required("confidenceThreshold", &R::confidence_threshold),
                   required("runMode", &R::run_mode),
                   required("notifications", &R::notifications),
                   required("maxFixAttempts", &R::max_fix_attempts),
                   required("loopAttemptCount", &R::loop_attempt_count),
                   optional("lastError", &R::last_error),
                   optional("lastRunId", &R::last_run_id),
                   optional("lastRunStartedAtEpochSec", &R::last_run_started_at_epoch_sec),
                   optional("lastRunFinishedAtEpochSec", &R::last_run_finished_at_epoch_sec),
                   optional("lastSummary", &R::last_summary),
                   optional("lastTicketId", &R::last_ticket_id),
                   optional("lastAutoFixQueued", &R::last_auto_fix_queued),
                   optional("lastAutoFixBuildId", &R::last_auto_fix_build_id),
                   optional("lastAutoFixReason", &R::last_auto_fix_reason));
}

}  // namespace didazur::records
