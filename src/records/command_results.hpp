#pragma once
// The results of the commands that answer with a record of their own: the two
// sign-in commands, the provider probe, device pairing, the QA quick check and
// the QA bug report (app_info's AppInfo is in app_info.hpp). Each is written
// compact with write_compact as the command's reply; none carries a secret.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "records/record.hpp"

namespace didazur::records {

// Reply of auth_sign_in_password.
struct SignInResult {
  bool ok = false;
  std::string email;
  std::string message;
  bool operator==(const SignInResult&) const = default;
};

constexpr auto describe(std::type_identity<SignInResult>) {
  using R = SignInResult;
  return record<R>("SignInResult", required("ok", &R::ok), required("email", &R::email),
                   required("message", &R::message));
}

// Reply of auth_send_magic_link.
struct MagicLinkResult {
  bool ok = false;
  std::string email;
  std::string callback_url;
  std::string message;
  bool operator==(const MagicLinkResult&) const = default;
};

constexpr auto describe(std::type_identity<MagicLinkResult>) {
  using R = MagicLinkResult;
  return record<R>("MagicLinkResult", required("ok", &R::ok), required("email", &R::email),
                   required("callbackUrl", &R::callback_url), required("message", &R::message));
}

// Reply of probe_provider.
struct ProviderProbeResult {
  std::string base_url;
  bool ok = false;
  std::vector<std::string> models;
  bool operator==(const ProviderProbeResult&) const = default;
};

constexpr auto describe(std::type_identity<ProviderProbeResult>) {
  using R = ProviderProbeResult;
  return record<R>("ProviderProbeResult", required("baseUrl", &R::base_url), required("ok", &R::ok),
                   required("models", &R::models));
}

// Reply of pair_device_secure. The tunnel secret stays on the native side;
// only its presence is reported.
struct PairDeviceResult {
  std::string status;
  std::string device_id;
  std::string device_name;
  std::vector<std::string> models;
  std::optional<std::string> tunnel_url;
  std::optional<std::string> auth_mode;
  bool tunnel_secret_present = false;
  bool operator==(const PairDeviceResult&) const = default;
};

constexpr auto describe(std::type_identity<PairDeviceResult>) {
  using R = PairDeviceResult;
  return record<R>("PairDeviceResult",
                   required("status", &R::status),
                   required("deviceId", &R::device_id),
                   required("deviceName", &R::device_name),
                   required("models", &R::models),
                   optional("tunnelUrl", &R::tunnel_url),
                   optional("authMode", &R::auth_mode),
                   required("tunnelSecretPresent", &R::tunnel_secret_present));
}

// Reply of qa_quick_check; no status code when the target gave no answer.
struct QaQuickCheckResult {
  bool ok = false;
  std::string url;
  std::optional<std::uint16_t> status_code;
  std::string summary;
  std::string run_id;
  bool operator==(const QaQuickCheckResult&) const = default;
};

constexpr auto describe(std::type_identity<QaQuickCheckResult>) {
  using R = QaQuickCheckResult;
  return record<R>("QaQuickCheckResult",
                   required("ok", &R::ok),
                   required("url", &R::url),
                   optional("statusCode", &R::status_code),
                   required("summary", &R::summary),
                   required("runId", &R::run_id));
}

// Reply of qa_submit_bug_report.
struct BugReportResult {
  std::string ticket_id;
  std::string status;
  bool kipo_eligible = false;
  bool auto_fix_queued = false;
  std::optional<std::string> auto_fix_build_id;
  std::optional<std::string> auto_fix_reason;
  std::string run_id;
  bool operator==(const BugReportResult&) const = default;
};

constexpr auto describe(std::type_identity<BugReportResult>) {
  using R = BugReportResult;
  return record<R>("BugReportResult",
                   required("ticketId", &R::ticket_id),
                   required("status", &R::status),
                   required("kipoEligible", &R::kipo_eligible),
                   required("autoFixQueued", &R::auto_fix_queued),
                   optional("autoFixBuildId", &R::auto_fix_build_id),
                   optional("autoFixReason", &R::auto_fix_reason),
                   required("runId", &R::run_id));
}

}  // namespace didazur::records
