// The three connect project commands against the fake hosted service: the
// paths and bodies on the wire, the reply as the service sent it, the
// argument checks before the login gate, and the 401 rule.

#include "project_hub/connect_project_commands.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "hub_test_support.hpp"
#include "app/status_snapshots.hpp"
#include "records/json/writer.hpp"
#include "recording_app/recording_app.hpp"
#include "support/fakes/fake_hosted_service.hpp"

namespace didazur::project_hub {
namespace {

using didazur::testing::FakeHostedService;
using didazur::testing::FakeResponse;
using didazur::testing::RecordingApp;

using Call = std::function<records::Result<records::json::Value>(RecordingApp&, const app::SharedDesktopState&,
                                                                 const std::string& base)>;

// The state member stays default-constructed until sign_in replaces it, so a test calls sign_in
// before it runs a command or reads auth_last_error. The recording app and the hosted service live
// for one test, which is why their events and requests can be counted from zero.
class ConnectProjectCommandsTest : public ::testing::Test {
 protected:
  void sign_in(bool signed_in) { state = testing::desktop_state(signed_in); }

  // Takes the snapshot inside with() and copies last_error out, so nothing from the shared state
  // is held after the call. An empty optional means no sign-in failure has been recorded.
  std::optional<std::string> auth_last_error() const {
    return state->with([](app::DesktopState& s) { return app::auth_status_snapshot(s).last_error; });
  }

  FakeHostedService hosted;
  RecordingApp app;
  app::SharedDesktopState state;
};

TEST_F(ConnectProjectCommandsTest, EachCommandSendsItsPathAndBodyAndHandsBackTheReply) {
  sign_in(true);
  // An empty body means the request must carry neither a body nor a content-type header. An empty
  // JSON object, as for the attachment, is still a body and needs both.
  struct Case {
    std::string name;
    Call call;
    std::string method;
    std::string target;
    std::optional<std::string> body;
  };
  // The inputs are untidy on purpose. A padded base, one ending in "/api/v1/" and one ending in
  // "/" must all lead to a single /api/v1 prefix. The project id loses its surrounding blanks, the
  // wide space U+3000 included, and "p/42" becomes "p%2F42" so that it stays one path segment.
  const std::vector<Case> cases = {
      {"context",
       [](auto& a, auto& s, auto& base) { return connect_project_context(a, s, " " + base + " ", "  p-42 \u3000"); },
       "GET", "/api/v1/connect/projects/p-42/context", std::nullopt},
      {"attachment",
       [](auto& a, auto& s, auto& base) { return connect_create_project_attachment(a, s, base + "/api/v1/", "p/42"); },
       "POST", "/api/v1/connect/projects/p%2F42/attachment", "{}"},
      {"binding without a kind",
       [](auto& a, auto& s, auto& base) {
         // Agent and root arrive without their padding, and the blank kind is replaced by
         // "brelna_project". The root is C:\Games\x in memory, so the expected body shows each
         // backslash doubled by JSON escaping.
         return connect_create_local_project_binding(a, s, {base, "p-42", " agent-1 ", " C:\\Games\\x ", "   "});
       },
       "POST", "/api/v1/connect/projects/p-42/bindings",
       R"({"agentInstallationId":"agent-1","connectorKind":"brelna_project","localRootPath":"C:\\Games\\x"})"},
      {"binding with a kind",
       [](auto& a, auto& s, auto& base) {
         // The braces fill the request by position: base, project, agent, root, kind. Reordering
         // the fields of that type could swap strings here without a compile error.
         return connect_create_local_project_binding(a, s, {base + "/", "p-42", "agent-1", "/srv/x", " cli "});
       },
       "POST", "/api/v1/connect/projects/p-42/bindings",
       R"({"agentInstallationId":"agent-1","connectorKind":"cli","localRootPath":"/srv/x"})"},
  };
  // Whatever JSON the service answers reaches the page, keys sorted.
  const std::vector<std::pair<std::string, std::string>> replies = {
      {R"({"z":1,"a":{"y":true,"b":null}})", R"({"a":{"b":null,"y":true},"z":1})"},
      {R"([1,"two"])", R"([1,"two"])"},
      {R"("bare")", R"("bare")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [sent, expected] : replies) {
      // A new service for each reply keeps the request list down to this one call, so the count of
      // 1 and the index 0 below hold. The fixture's own hosted service is not used in this test.
      FakeHostedService service;
      service.on(c.method, c.target, FakeResponse(200, sent));
      auto reply = c.call(app, state, service.base_url());
      ASSERT_TRUE(reply.ok()) << reply.error();
      EXPECT_EQ(records::write_compact(reply.value()), expected);
      const auto requests = service.requests();
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(requests[0].method, c.method);
      EXPECT_EQ(requests[0].target, c.target);
      // None of the arguments carries a token, so the header has to come from the signed-in
      // desktop state.
      EXPECT_EQ(requests[0].header("authorization"), "Bearer token-1");
      if (c.body) {
        EXPECT_EQ(requests[0].body, *c.body);
        EXPECT_EQ(requests[0].header("content-type"), "application/json");
      } else {
        EXPECT_TRUE(requests[0].body.empty());
        EXPECT_FALSE(requests[0].header("content-type"));
      }
    }
  }
}

// Signed out, the first four cases would fail at the login gate as well. Seeing the argument's
// text instead proves the order of the checks.
TEST_F(ConnectProjectCommandsTest, ArgumentsAreCheckedBeforeTheLoginGate) {
  sign_in(false);
  struct Case {
    Call call;
    std::string error;
  };
  // " /// " counts as a missing base, whereas "/ /" on the attachment command gives the login
  // text: a slash, a blank and a slash are not reduced to nothing. The binding cases leave out the
  // fifth field, the kind, which is therefore at its default.
  const std::vector<Case> cases = {
      {[](auto& a, auto& s, auto&) { return connect_project_context(a, s, " /// ", "p"); }, "apiBaseUrl is required"},
      {[](auto& a, auto& s, auto& base) { return connect_project_context(a, s, base, " "); }, "appId is required"},
      {[](auto& a, auto& s, auto& base) { return connect_create_local_project_binding(a, s, {base, "p", " ", "/x"}); },
       "agentInstallationId is required"},
      {[](auto& a, auto& s, auto& base) { return connect_create_local_project_binding(a, s, {base, "p", "a", " "}); },
       "localRootPath is required"},
      {[](auto& a, auto& s, auto&) { return connect_create_project_attachment(a, s, "/ /", "p"); },
       "Login required before using Didazur project tools"},
  };
  for (const auto& c : cases) {
    auto reply = c.call(app, state, hosted.base_url());
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error(), c.error);
  }
  // The first four cases and the login refusal must all end before anything is sent.
  EXPECT_TRUE(hosted.requests().empty());
}

TEST_F(ConnectProjectCommandsTest, OnlyAnAuthorizationFailureIsRecordedInTheSignInStatus) {
  sign_in(true);
  // The 404 has to come before the 401. Both share one state and one event list, so after a 401
  // the checks for no error and no events could no longer hold.
  hosted.on("GET", "/api/v1/connect/projects/p-1/context", FakeResponse(404, R"({"message":"Project not found"})"));
  auto missing = connect_project_context(app, state, hosted.base_url(), "p-1");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Project not found (HTTP 404 Not Found)");
  EXPECT_FALSE(auth_last_error());
  EXPECT_TRUE(app.events().empty());

  // The reply's text may sit under "message", as in the 404 above, or under "error", as here.
  // Either way the HTTP status is appended to it.
  hosted.on("POST", "/api/v1/connect/projects/p-1/attachment", FakeResponse(401, R"({"error":"Unauthorized"})"));
  auto refused = connect_create_project_attachment(app, state, hosted.base_url(), "p-1");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Unauthorized (HTTP 401 Unauthorized)");
  // The caller gets the service's own wording, while the sign-in status gets this fixed sentence.
  EXPECT_EQ(auth_last_error(), "Session expired or unauthorized. Sign in again.");
  // The list is never cleared, so a size of 1 covers both calls: none from the 404 and one from
  // the 401.
  ASSERT_EQ(app.events().size(), 1u);
  EXPECT_EQ(app.events()[0].name, "brelna://auth-updated");

  // A 200 whose body is not JSON is still a failure. Just the prefix is compared, because the rest
  // of the text comes from the parser.
  hosted.on("GET", "/api/v1/connect/projects/p-2/context", FakeResponse(200, "not json"));
  auto unreadable = connect_project_context(app, state, hosted.base_url(), "p-2");
  ASSERT_FALSE(unreadable.ok());
  EXPECT_TRUE(unreadable.error().starts_with("Invalid Didazur response: ")) << unreadable.error();
}

}  // namespace
}  // namespace didazur::project_hub
