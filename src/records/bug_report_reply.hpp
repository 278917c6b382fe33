/*
 * Maps the reply to a record in which the ticket id and status are required and the rest may be
 * absent, so a reply without the auto-fix members still fits.
 */
#pragma once
// The hosted service's reply to a submitted bug report, read from the body's bytes.

#include <optional>
#include <string>
#include <type_traits>

#include "records/record.hpp"

namespace didazur::records {

struct BugReportApiResponse {
  std::string ticket_id;
  std::string status;
  // Three states: true, false or not stated. BugReportResult holds this and auto_fix_queued as
  // plain bools, so filling it needs a choice for the absent case.
  std::optional<bool> kipo_eligible;
  std::optional<bool> auto_fix_queued;
  std::optional<std::string> auto_fix_build_id;
  std::optional<std::string> auto_fix_reason;
  bool operator==(const BugReportApiResponse&) const = default;
};

constexpr auto describe(std::type_identity<BugReportApiResponse>) {
  using R = BugReportApiResponse;
  return record<R>("BugReportApiResponse",
                   required("ticketId", &R::ticket_id),
                   required("status", &R::status),
                   optional("kipoEligible", &R::kipo_eligible),
                   optional("autoFixQueued", &R::auto_fix_queued),
                   optional("autoFixBuildId", &R::auto_fix_build_id),
                   optional("autoFixReason", &R::auto_fix_reason));
}

}  // namespace didazur::records
