/*
 * Checks how report text is trimmed and capped, and how a submission ends when the service's reply
 * is too long. The second test calls the submission directly against a hosted-service double, then
 * compares the returned error with the status kept in the shared desktop state.
 */
#include "qa/bug_report.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/status_snapshots.hpp"
#include "recording_app/recording_app.hpp"
#include "support/fakes/fake_hosted_service.hpp"

namespace didazur::qa {
namespace {

using testing::FakeHostedService;
using testing::FakeResponse;

TEST(TrimAndCapText, CutsAtCharactersAfterTrimming) {
  struct Case {
    std::optional<std::string> text;
    std::size_t limit;
    std::optional<std::string> expected;
  };
  // Blank text becomes nullopt, while real text under a limit of 0 becomes an empty string.
  const std::vector<Case> cases = {
      {std::nullopt, 5, std::nullopt},
      {" \t\u3000", 5, std::nullopt},
      {"  abc  ", 5, "abc"},
      {"abcdef", 5, "abcde"},
      {"\u00e9\u00e9\u00e9", 2, "\u00e9\u00e9"},
      {"a\U0001F600b", 2, "a\U0001F600"},
      // Trimmed first, so white space inside the limit does not count.
      {"\u00a0 abc", 3, "abc"},
      {"abc", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_and_cap_text(c.text, c.limit), c.expected) << c.text.value_or("<none>");
}

TEST(BugReport, AnAnswerLongerThanTheLimitIsUnreadable) {
  FakeHostedService hosted;
  // The reply is valid and has the required keys, so only its size, over 4096 bytes against a
  // limit of 1024, can refuse it.
  hosted.on("POST", "/api/v1/bugs",
            FakeResponse(200, R"({"ticketId":"T-1","status":"open","padding":")" + std::string(4096, 'p') + "\"}"));
  auto state = app::share_desktop_state(app::initial_desktop_state({"Device", "user", "brl-test"}, {}, {}));
  // Without a session and the QA switch the submission would be refused before any request.
  state->with([](app::DesktopState& s) {
    s.auth.session.emplace();
    s.auth.session->access_token = "token";
    s.qa.enabled = true;
  });
  testing::RecordingApp app;

  const QaSettings settings{.report_reply_limit = 1024};
  records::QaBugReportRequest input;
  input.api_base_url = hosted.base_url();
  input.summary = "s";
  input.build_id = "b";
  auto sent = qa_submit_bug_report(app, state, input, settings);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "Invalid bug report response: the reply body is larger than 1024 bytes");
  const auto qa = state->with([](app::DesktopState& s) { return app::qa_status_snapshot(s); });
  EXPECT_EQ(qa.status, "error");
  EXPECT_EQ(qa.last_error, sent.error());
  // A failed submission does not use up an attempt.
  EXPECT_EQ(qa.loop_attempt_count, 0);
}

}  // namespace
}  // namespace didazur::qa
