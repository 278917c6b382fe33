/*
 * Requests a target URL once and turns its status code into a pass or fail verdict. A refused
 * request returns before any run is recorded; after the start, the run's end is written to the
 * shared desktop state on each path. The lock is taken only for the start and the finish, not
 * during the request.
 */
#include "qa/quick_check.hpp"

#include <string>
#include <utility>

#include "account/hosted_requests.hpp"
#include "app/clock.hpp"
#include "app/status_events.hpp"
#include "platform/http_client.hpp"
#include "qa/qa_run.hpp"

namespace didazur::qa {
namespace {

using records::fail;

// The summary and verdict of the target's answer, or of its absence.
records::QaQuickCheckResult judge(const records::Result<platform::HttpResponse>& answer) {
  records::QaQuickCheckResult result;
  if (!answer) {
    result.summary = "Quick check failed: " + answer.error();
    return result;
  }
  const int status = answer.value().status;
  // 204 gives "Quick check passed (HTTP 204)", 404 gives "Quick check failed (HTTP 404)".
  result.ok = status >= 200 && status <= 299;
  result.status_code = static_cast<std::uint16_t>(status);
  result.summary = std::string(result.ok ? "Quick check passed (HTTP " : "Quick check failed (HTTP ") +
                   std::to_string(status) + ")";
  return result;
}

}  // namespace

records::Result<records::QaQuickCheckResult> qa_quick_check(platform::EventSink& app,
                                                            const app::SharedDesktopState& state,
                                                            const records::QaQuickCheckRequest& input,
                                                            const QaSettings& settings) {
  const std::string url = account::trim_base_url(input.target_url);
  if (url.empty()) return fail("targetUrl is required");
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    return fail("targetUrl must start with http:// or https://");
  }

  const std::string run_id = make_qa_run_id();
  // The switch is tested and the run started under one lock, so QA cannot be turned off between
  // the two. When it is off, the id is simply dropped.
  const bool started = state->with([&](app::DesktopState& s) {
    if (!s.qa.enabled) return false;
    start_qa_run(s, run_id);
    return true;
  });
  if (!started) return fail("QA is disabled. Enable it before running checks.");
  app::emit_qa_updated(state, app);

  // The check carries no credential: it follows the target's redirects wherever they lead.
  auto client = account::http_client_init_error(
      platform::HttpClient::create({.timeout = settings.check_timeout, .cross_origin_redirects = true}));
  // The run is already marked as started, so the failure has to be recorded or the status would
  // stay "running".
  if (!client) {
    app::set_qa_error(state, app, client.error());
    return fail(std::move(client).error());
  }

  // Only the status counts: the transfer ends once the head is in.
  platform::HttpRequest request;
  request.url = url;
  // A target that cannot be reached becomes a result with a failure summary, not an error of the
  // command.
  records::QaQuickCheckResult result = judge(client.value().send_for_head(request));
  result.url = url;
  result.run_id = run_id;

  state->with([&](app::DesktopState& s) {
    s.qa.status = result.ok ? "completed" : "error";
    s.qa.last_summary = result.summary;
    if (result.ok) {
      s.qa.last_error.reset();
    } else {
      s.qa.last_error = result.summary;
    }
    s.qa.last_run_finished_at_epoch_sec = app::now_epoch_sec();
  });
  app::emit_qa_updated(state, app);
  return result;
}

}  // namespace didazur::qa
