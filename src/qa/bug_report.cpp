/*
 * Submits one bug report from the QA page to the hosted service and keeps the shared desktop state
 * in step with it. The command copies what it needs out of the state, checks session, switch and
 * loop guard, and normalizes the input; the request itself runs with no lock held. Once the run is
 * marked as started, both outcomes are written back: an accepted answer through
 * record_accepted_report, a failure through set_qa_error. Refusals before that point leave the
 * state alone, except the loop guard's, which is recorded too.
 */
#include "qa/bug_report.hpp"

#include <cstdint>
#include <utility>
#include <vector>

#include "account/hosted_requests.hpp"
#include "app/app_info.hpp"
#include "app/clock.hpp"
#include "app/status_events.hpp"
#include "platform/http_client.hpp"
#include "qa/qa_run.hpp"
#include "qa/qa_status.hpp"
#include "records/bug_report_reply.hpp"
#include "records/json/writer.hpp"
#include "records/record.hpp"
#include "records/unicode_text.hpp"

namespace didazur::qa {
namespace {

using records::fail;
using records::json::Value;

constexpr std::size_t id_limit = 200;
constexpr std::size_t text_limit = 500;
// Counts the steps that are kept, not the ones received.
constexpr std::size_t max_steps = 30;

// What step 1 copies out of the desktop state, so no lock is held later.
struct Submitter {
  std::string access_token;
  std::string device_id;
  bool enabled = false;
  std::uint8_t max_fix_attempts = 0;
  std::uint8_t loop_attempt_count = 0;
};

// The request after normalization: an absent optional here was missing or blank, and goes out as
// JSON null.
struct BugReport {
  std::string summary;
  std::optional<std::string> build_id;
  std::optional<std::string> app_id;
  std::optional<std::string> route;
  std::string platform;
  std::string severity;
  std::optional<std::string> target_url;
  std::vector<std::string> steps;
};

std::string loop_guard_message(std::uint8_t max_fix_attempts) {
  return "Loop guard blocked submission after " + std::to_string(max_fix_attempts) +
         " attempts. Reset loop guard to continue.";
}

// Blank steps are dropped before they count: of 40 steps whose first 5 are blank, steps 6 to 35
// are kept and the loop stops at step 36. The length of a single step is not limited.
std::vector<std::string> normalize_steps(const std::optional<std::vector<std::string>>& steps) {
  std::vector<std::string> kept;
  if (!steps) return kept;
  for (const auto& step : *steps) {
    if (kept.size() == max_steps) break;
    std::string_view trimmed = records::trim_unicode_whitespace(step);
    if (!trimmed.empty()) kept.emplace_back(trimmed);
  }
  return kept;
}

Value optional_text(const std::optional<std::string>& text) { return text ? Value(*text) : Value(nullptr); }

// The page's bundle (an object as it is, anything else under "raw") with the
// run's own keys set over whatever the page sent under those names.
Value evidence_bundle(const std::optional<Value>& given, const BugReport& report, const Submitter& submitter,
                      const std::string& run_id) {
  // A list [1, 2] becomes {"raw": [1, 2]}; an absent bundle stays an empty object, so the run's
  // keys below have a place either way.
  Value bundle = Value::object();
  if (given && given->is_object()) {
    bundle = *given;
  } else if (given) {
    bundle["raw"] = *given;
  }
  bundle["source"] = "connect.qa.v2";
  // Replaces a page's runMeta as a whole, without merging: a page key such as runMeta.note is
  // gone, while its other top-level keys stay.
  bundle["runMeta"] = Value{{"connectVersion", app::app_version},
                            {"deviceId", submitter.device_id},
                            {"runId", run_id},
                            {"targetUrl", optional_text(report.target_url)}};
  bundle["steps"] = report.steps;
  return bundle;
}

// The value type keeps object keys in ascending byte order, so the body and
// every object in it go out in that order.
std::string report_body(const BugReport& report, Value bundle) {
  Value body = Value::object();
  body["appId"] = optional_text(report.app_id);
  body["buildId"] = optional_text(report.build_id);
  body["bundle"] = std::move(bundle);
  body["platform"] = report.platform;
  body["route"] = optional_text(report.route);
  body["severity"] = report.severity;
  body["summary"] = report.summary;
  return records::write_compact(body);
}

// The lambda returns copies, so nothing refers into the state once the lock is released.
records::Result<Submitter> copy_submitter(const app::SharedDesktopState& state) {
  auto submitter = state->with([](app::DesktopState& s) -> std::optional<Submitter> {
    if (!s.auth.session) return std::nullopt;
    return Submitter{s.auth.session->access_token, s.pairing.device_id, s.qa.enabled, s.qa.max_fix_attempts,
                     s.qa.loop_attempt_count};
  });
  if (!submitter) return fail("Login required before submitting QA reports");
  return std::move(*submitter);
}

// Records the loop guard's refusal: first as a failed run, then as "blocked".
std::string block_by_loop_guard(platform::EventSink& app, const app::SharedDesktopState& state,
                                std::uint8_t max_fix_attempts) {
  std::string message = loop_guard_message(max_fix_attempts);
  app::set_qa_error(state, app, message);
  // Has to follow set_qa_error, whose status it replaces. qa_reset_loop_guard turns "blocked" back
  // into "idle".
  state->with([](app::DesktopState& s) { s.qa.status = "blocked"; });
  app::emit_qa_updated(state, app);
  return message;
}

records::Result<BugReport> normalize_report(const records::QaBugReportRequest& input) {
  BugReport report;
  // Trimmed but not capped, unlike the ids, the route and the target URL.
  report.summary = std::string(records::trim_unicode_whitespace(input.summary));
  if (report.summary.empty()) return fail("summary is required");
  report.build_id = trim_and_cap_text(input.build_id, id_limit);
  report.app_id = trim_and_cap_text(input.app_id, id_limit);
  // Tested after trimming: a buildId of only spaces counts as absent, so it needs an appId beside
  // it.
  if (!report.build_id && !report.app_id) return fail("buildId or appId is required");
  report.route = trim_and_cap_text(input.route, text_limit);
  // An unlisted platform or severity does not refuse the report; it is sent as the fallback.
  report.platform = pick_allowed_qa_value(input.platform, {"web", "ios", "android", "unknown"}, "unknown");
  report.severity = pick_allowed_qa_value(input.severity, {"low", "medium", "high", "critical"}, "medium");
  report.target_url = trim_and_cap_text(input.target_url, text_limit);
  report.steps = normalize_steps(input.steps);
  return report;
}

void record_accepted_report(const app::SharedDesktopState& state, const BugReport& report,
                            const records::BugReportApiResponse& answer) {
  state->with([&](app::DesktopState& s) {
    records::QaStatus& qa = s.qa;
    qa.status = "completed";
    // Only accepted reports count towards the guard: with a maximum of 3 and a fresh counter, the
    // submission after the third accepted one is blocked. Stopping at 255 keeps the uint8_t from
    // wrapping to 0, which would open the guard again.
    if (qa.loop_attempt_count < UINT8_MAX) ++qa.loop_attempt_count;
    qa.last_run_finished_at_epoch_sec = app::now_epoch_sec();
    qa.last_summary = report.summary;
    qa.last_error.reset();
    qa.last_ticket_id = answer.ticket_id;
    qa.last_auto_fix_queued = answer.auto_fix_queued;
    qa.last_auto_fix_build_id = answer.auto_fix_build_id;
    qa.last_auto_fix_reason = answer.auto_fix_reason;
  });
}

// Sends the report and reads the service's answer: the accepted answer, or
// the one text of the failure.
records::Result<records::BugReportApiResponse> send_report(platform::EventSink& app,
                                                           const app::SharedDesktopState& state,
                                                           const records::QaBugReportRequest& input,
                                                           const Submitter& submitter, std::string body,
                                                           const QaSettings& settings) {
  auto client =
      account::http_client_init_error(platform::HttpClient::create({.timeout = settings.report_timeout}));
  if (!client) return fail(std::move(client).error());

  platform::HttpRequest request;
  request.method = "POST";
  request.url = account::normalize_api_base(input.api_base_url) + "/bugs";
  request.headers.push_back({"authorization", "Bearer " + submitter.access_token});
  request.headers.push_back({"content-type", "application/json"});
  request.body = std::move(body);

  auto sent = account::send_with_body_limit(client.value(), request, settings.report_reply_limit);
  if (!sent) return fail("Failed to submit bug report: " + sent.error());
  const platform::HttpResponse& response = sent.value();

  // body_error is looked at only on success: a 2xx answer that cannot be read or parsed fails the
  // submission, so no ticket is recorded and the counter stays. For other statuses read_api_error
  // makes the text from the response.
  if (response.status >= 200 && response.status <= 299) {
    if (response.body_error) return fail("Invalid bug report response: " + *response.body_error);
    auto answer = records::read_json_record<records::BugReportApiResponse>(response.body, records::TextForm::Bytes);
    if (!answer) return fail("Invalid bug report response: " + answer.error().display());
    return std::move(answer).value();
  }
  std::string error = account::read_api_error(response);
  // Has to run before the text is moved into the result.
  account::apply_unauthorized_rule(state, app, error);
  return fail(std::move(error));
}

}  // namespace

// Counts character starts and cuts where character limit + 1 would begin. With limit 2, "aéb" is
// the bytes 61 C3 A9 62: a and é raise count to 2, A9 is skipped, and b at index 3 finds count
// equal to 2, so the first 3 bytes come back. A text of exactly limit characters leaves the loop
// and is returned whole.
std::optional<std::string> trim_and_cap_text(const std::optional<std::string>& text, std::size_t limit) {
  if (!text) return std::nullopt;
  std::string_view trimmed = records::trim_unicode_whitespace(*text);
  if (trimmed.empty()) return std::nullopt;
  std::size_t count = 0;
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    // Each byte that does not continue a sequence starts the next character.
    if ((static_cast<unsigned char>(trimmed[i]) & 0xC0) == 0x80) continue;
    if (count++ == limit) return std::string(trimmed.substr(0, i));
  }
  return std::string(trimmed);
}

records::Result<records::BugReportResult> qa_submit_bug_report(platform::EventSink& app,
                                                               const app::SharedDesktopState& state,
                                                               const records::QaBugReportRequest& input,
                                                               const QaSettings& settings) {
  auto submitter = copy_submitter(state);
  if (!submitter) return fail(std::move(submitter).error());
  if (!submitter.value().enabled) return fail("QA is disabled. Enable it before submitting reports.");
  // The comparison is >= because the maximum can be lowered below the counter: 5 accepted reports
  // and a new maximum of 3 block at once. The guard comes before the input check, so it answers
  // even for an invalid report.
  if (submitter.value().loop_attempt_count >= submitter.value().max_fix_attempts) {
    return fail(block_by_loop_guard(app, state, submitter.value().max_fix_attempts));
  }
  auto report = normalize_report(input);
  if (!report) return fail(std::move(report).error());

  // One id for the state, the bundle's runMeta and the reply, so the three can be matched.
  const std::string run_id = make_qa_run_id();
  // Announced before the request goes out, so the page can show "running" while it waits, by
  // default up to 20 seconds.
  state->with([&](app::DesktopState& s) { start_qa_run(s, run_id); });
  app::emit_qa_updated(state, app);

  std::string body =
      report_body(report.value(), evidence_bundle(input.evidence_bundle, report.value(), submitter.value(), run_id));
  auto answer = send_report(app, state, input, submitter.value(), std::move(body), settings);
  if (!answer) {
    app::set_qa_error(state, app, answer.error());
    return fail(std::move(answer).error());
  }

  record_accepted_report(state, report.value(), answer.value());
  app::emit_qa_updated(state, app);
  const records::BugReportApiResponse& accepted = answer.value();
  return records::BugReportResult{.ticket_id = accepted.ticket_id,
                                  .status = accepted.status,
                                  .kipo_eligible = accepted.kipo_eligible.value_or(false),
                                  .auto_fix_queued = accepted.auto_fix_queued.value_or(false),
                                  .auto_fix_build_id = accepted.auto_fix_build_id,
                                  .auto_fix_reason = accepted.auto_fix_reason,
                                  .run_id = run_id};
}

}  // namespace didazur::qa
