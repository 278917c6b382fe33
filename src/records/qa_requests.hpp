#pragma once
// The `input` arguments of the three QA commands, read from parsed values with
// read_record_value. The readers give the shape only: trimming, allowed values
// and ranges are the commands' tests. In the array form every position must be
// given, the optional ones included (null for absent).

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "records/json/value.hpp"
#include "records/record.hpp"

namespace didazur::records {

// A partial settings update: an absent field leaves its setting as it is.
struct QaSettingsUpdateRequest {
  std::optional<bool> enabled;
  std::optional<std::string> auto_fix_mode;
  std::optional<std::string> confidence_threshold;
  std::optional<std::string> run_mode;
  std::optional<std::string> notifications;
  std::optional<std::uint8_t> max_fix_attempts;
  bool operator==(const QaSettingsUpdateRequest&) const = default;
};

constexpr auto describe(std::type_identity<QaSettingsUpdateRequest>) {
  using R = QaSettingsUpdateRequest;
  return record<R>("QaSettingsUpdateRequest",
                   optional("enabled", &R::enabled),
                   optional("autoFixMode", &R::auto_fix_mode),
                   optional("confidenceThreshold", &R::confidence_threshold),
                   optional("runMode", &R::run_mode),
                   optional("notifications", &R::notifications),
                   optional("maxFixAttempts", &R::max_fix_attempts));
}

struct QaBugReportRequest {
  std::string api_base_url;
  std::string summary;
  std::optional<std::string> build_id;
  std::optional<std::string> app_id;
  std::optional<std::string> route;
  std::optional<std::string> platform;
  std::optional<std::string> severity;
  std::optional<std::string> target_url;
  std::optional<std::vector<std::string>> steps;
  std::optional<json::Value> evidence_bundle;
  bool operator==(const QaBugReportRequest&) const = default;
};

constexpr auto describe(std::type_identity<QaBugReportRequest>) {
  using R = QaBugReportRequest;
  return record<R>("QaBugReportRequest",
                   required("apiBaseUrl", &R::api_base_url),
                   required("summary", &R::summary),
                   optional("buildId", &R::build_id),
                   optional("appId", &R::app_id),
                   optional("route", &R::route),
                   optional("platform", &R::platform),
                   optional("severity", &R::severity),
                   optional("targetUrl", &R::target_url),
                   optional("steps", &R::steps),
                   optional("evidenceBundle", &R::evidence_bundle));
}

struct QaQuickCheckRequest {
  std::string target_url;
  bool operator==(const QaQuickCheckRequest&) const = default;
};

constexpr auto describe(std::type_identity<QaQuickCheckRequest>) {
  using R = QaQuickCheckRequest;
  return record<R>("QaQuickCheckRequest", required("targetUrl", &R::target_url));
}

}  // namespace didazur::records
