// The QA commands as the page reaches them: didazur-invoke runs the program's
// start-up, a session comes from the sign-in double, and the hosted-service
// double records what each report puts on the wire.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/device_identity.hpp"
#include "invoke_driver/invoke_driver.hpp"
#include "support/fakes/fake_hosted_service.hpp"
#include "support/fakes/fake_signin_service.hpp"

namespace didazur::qa {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using testing::FakeHostedService;
using testing::FakeResponse;
using testing::FakeSigninService;
using testing::InvokeDriver;
using testing::InvokeExchange;

constexpr const char* kQaUpdated = "brelna://qa-updated";
constexpr const char* kAuthUpdated = "brelna://auth-updated";
constexpr const char* kBugsPath = "/api/v1/bugs";
// These two names go into the program's environment and into device_id(), so both sides derive the
// device id from the same values.
constexpr const char* kHost = "qa-host";
constexpr const char* kUser = "qa-user";

// Searching backwards from position 0 can match only at the start, so the rest of the text is not
// scanned.
bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// Repeats the piece as a whole, so a multi-byte character stays intact: 200 times a two-byte
// character is 200 characters in 400 bytes.
std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// The complete status of a fresh program. Tests compare it as a whole object, so a key added to or
// removed from the status must be changed here too.
json default_status() {
  return {{"enabled", false},          {"status", "idle"},
          {"autoFixMode", "ask-first"}, {"confidenceThreshold", "medium"},
          {"runMode", "manual"},        {"notifications", "passive"},
          {"maxFixAttempts", 3},        {"loopAttemptCount", 0},
          {"lastError", nullptr},       {"lastRunId", nullptr},
          {"lastRunStartedAtEpochSec", nullptr}, {"lastRunFinishedAtEpochSec", nullptr},
          {"lastSummary", nullptr},     {"lastTicketId", nullptr},
          {"lastAutoFixQueued", nullptr}, {"lastAutoFixBuildId", nullptr},
          {"lastAutoFixReason", nullptr}};
}

// mkdtemp fills in the local array and returns a pointer to it; the conversion to a path copies
// the text before the array goes away.
fs::path make_home() {
  char pattern[] = "/tmp/didazur-qa-XXXXXX";
  return ::mkdtemp(pattern);
}

// Gives each test its own program process, home folder and pair of service doubles. Tests talk to
// the program through call() and the helpers built on it, then compare the reply, the events of
// that exchange and the requests the doubles recorded.
class QaInvokeTest : public ::testing::Test {
 protected:
  QaInvokeTest()
      : home_(make_home()),
        invoke_(DIDAZUR_INVOKE,
                {.args = {"--auth-callback-port", "0", "--qa-report-timeout-ms", "600", "--qa-check-timeout-ms", "600"},
                 .env = {"HOME=" + home_.string(), std::string("COMPUTERNAME=") + kHost,
                         std::string("USERNAME=") + kUser}}) {
    // The account that sign_in() uses, and the default answer for reports; a test that needs
    // another answer scripts a different path.
    signin_.add_user("ada@example.com", "pw-1", "user-ada");
    hosted_.on("POST", kBugsPath, FakeResponse(200, R"({"ticketId":"T-1","status":"open"})"));
    // The start-up readiness check announces the bridge once; later events are ours.
    EXPECT_TRUE(invoke_.next([](const json& line) { return line.value("event", "") == "brelna://bridge-updated"; }));
  }
  // The program must have ended before its home folder is deleted. An exit code other than 0 fails
  // the test even when its own checks passed.
  ~QaInvokeTest() override {
    EXPECT_EQ(invoke_.wait_exit(), 0);
    fs::remove_all(home_);
  }

  // The other helpers send their commands through here. A missing reply is recorded as a failure
  // but does not stop the test, so the caller still gets the exchange.
  InvokeExchange call(const std::string& command, const json& args = json::object()) {
    InvokeExchange exchange = invoke_.call(command, args);
    EXPECT_FALSE(exchange.reply.is_null()) << command << " got no reply";
    return exchange;
  }
  // Records a failure when the reply is an error and then returns null, so the caller's comparison
  // fails as well instead of throwing.
  static json ok(const InvokeExchange& e) {
    EXPECT_TRUE(e.reply.contains("ok")) << e.reply.dump();
    return e.reply.value("ok", json());
  }
  // The counterpart of ok(): a reply without an error yields an empty string after the failure is
  // recorded.
  static std::string error(const InvokeExchange& e) {
    EXPECT_TRUE(e.reply.contains("error")) << e.reply.dump();
    return e.reply.value("error", "");
  }
  // The statuses that the QA events of one exchange carried, in order.
  static std::vector<std::string> qa_statuses(const InvokeExchange& e) {
    std::vector<std::string> statuses;
    for (const auto& payload : e.payloads(kQaUpdated)) statuses.push_back(payload["status"]);
    return statuses;
  }

  // Asks the program again on each call, which lets tests compare the stored status with what the
  // events announced.
  json status() { return ok(call("qa_status")); }
  json settings(const json& input) { return ok(call("qa_update_settings", {{"input", input}})); }

  // Signs in through the sign-in double; the access token it minted.
  std::string sign_in() {
    const auto e = call("auth_sign_in_password", {{"supabaseUrl", signin_.base_url()},
                                                  {"supabaseAnonKey", signin_.anon_key()},
                                                  {"email", "ada@example.com"},
                                                  {"password", "pw-1"}});
    EXPECT_TRUE(e.reply.contains("ok")) << e.reply.dump();
    // The newest session belongs to the sign-in just made. With none issued the result is empty,
    // which a test can assert on.
    const auto sessions = signin_.issued_sessions();
    return sessions.empty() ? std::string() : sessions.back().access_token;
  }

  // A valid report whose keys `extra` replaces one by one. A null replaces the value but keeps the
  // key, so report({{"buildId", nullptr}}) sends an explicit null and not a report without the
  // key.
  json report(json extra = json::object()) {
    json input = {{"apiBaseUrl", hosted_.base_url()}, {"summary", "It crashed"}, {"buildId", "build-1"}};
    input.update(extra);
    return input;
  }
  InvokeExchange submit(const json& input) { return call("qa_submit_bug_report", {{"input", input}}); }

  // The body of the latest report that reached the double.
  json last_body() {
    const auto requests = hosted_.requests_to("POST", kBugsPath);
    if (requests.empty()) return json();
    // Parsing without exceptions turns a malformed body into a discarded value, so the test fails
    // in its comparisons and does not abort on a throw.
    return json::parse(requests.back().body, nullptr, false);
  }

  // Computes the expected id with the program's own function, but through a lookup that answers
  // only the two variables set in the fixture. The environment of the test process therefore has
  // no influence.
  static std::string device_id() {
    return app::read_device_identity([](const char* name) -> std::optional<std::string> {
             if (std::string(name) == "COMPUTERNAME") return kHost;
             if (std::string(name) == "USERNAME") return kUser;
             return std::nullopt;
           })
        .device_id;
  }

  // The order matters: home_ must exist before invoke_ puts its path into the environment, and
  // invoke_ comes last so that it is destroyed first, while both doubles are still there.
  fs::path home_;
  FakeSigninService signin_;
  FakeHostedService hosted_;
  InvokeDriver invoke_;
};

// Follows one program through a series of settings changes. `expected` is carried along and
// updated, so each comparison also shows that the keys a change did not mention kept their values.
TEST_F(QaInvokeTest, StartsWithTheDefaultsAndStoresSettingsAsAllowed) {
  const auto first = call("qa_status");
  json expected = default_status();
  EXPECT_EQ(ok(first), expected);
  // Reading the status announces nothing; only changes do.
  EXPECT_TRUE(first.payloads(kQaUpdated).empty());

  struct Case {
    json input;
    json changed;
  };
  // The cases build on one another, so their order counts. `changed` holds only the keys that
  // move: once 7 is stored, the later case with nulls expects it to stay 7. Numbers outside 1 to
  // 10 are clamped, 0 to 1 and 255 to 10, whereas 256 is refused further down as an invalid
  // argument.
  const std::vector<Case> cases = {
      {json::object(), json::object()},
      {{{"autoFixMode", "  AUTO-APPLY\t"}}, {{"autoFixMode", "auto-apply"}}},
      // A value that is not allowed does not keep the old one.
      {{{"autoFixMode", "sometimes"}}, {{"autoFixMode", "ask-first"}}},
      {{{"runMode", "On-Publish"}}, {{"runMode", "on-publish"}}},
      {{{"confidenceThreshold", "\u00a0LOW\u3000"}}, {{"confidenceThreshold", "low"}}},
      {{{"confidenceThreshold", "highest"}}, {{"confidenceThreshold", "medium"}}},
      {{{"notifications", "Full-Report"}, {"runMode", "manual"}}, {{"notifications", "full-report"}, {"runMode", "manual"}}},
      {{{"notifications", ""}}, {{"notifications", "passive"}}},
      {{{"maxFixAttempts", 0}}, {{"maxFixAttempts", 1}}},
      {{{"maxFixAttempts", 11}}, {{"maxFixAttempts", 10}}},
      {{{"maxFixAttempts", 255}}, {{"maxFixAttempts", 10}}},
      {{{"maxFixAttempts", 7}}, {{"maxFixAttempts", 7}}},
      {{{"enabled", true}}, {{"enabled", true}}},
      {{{"enabled", nullptr}, {"maxFixAttempts", nullptr}, {"runMode", nullptr}}, json::object()},
      {{{"enabled", false}}, {{"enabled", false}}},
  };
  for (const auto& c : cases) {
    expected.update(c.changed);
    const auto e = call("qa_update_settings", {{"input", c.input}});
    EXPECT_EQ(ok(e), expected) << c.input.dump();
    // Exactly one event per accepted call, even for the first case, whose empty input changes
    // nothing.
    EXPECT_EQ(e.payloads(kQaUpdated), std::vector<json>{expected}) << c.input.dump();
  }

  // Refused by the dispatcher: nothing changes, nothing is announced.
  const std::vector<json> bad = {
      {{"input", {{"maxFixAttempts", 256}}}},
      {{"input", {{"maxFixAttempts", -1}}}},
      {{"input", {{"enabled", "yes"}}}},
      {{"input", {{"runMode", 1}}}},
      {{"input", "enabled"}},
      json::object(),
  };
  for (const auto& args : bad) {
    const auto e = call("qa_update_settings", args);
    // Only the start of the message is compared; what follows depends on the kind of mismatch.
    EXPECT_TRUE(starts_with(error(e), "invalid args `input` for command `qa_update_settings`")) << e.reply.dump();
    EXPECT_TRUE(e.events.empty()) << args.dump();
  }
  // `expected` still holds the state after the last accepted change, so this catches a refused
  // input that was applied in part.
  EXPECT_EQ(status(), expected);
}

// Walks through the refusals in the order the program checks them. The first case has a blank
// summary and QA switched off as well, yet reports the missing login, so the session is checked
// before both.
TEST_F(QaInvokeTest, RefusedReportsChangeNothingAndSendNothing) {
  struct Case {
    std::string name;
    json input;
    std::string error;
    // An empty function tests as false, so a case without a preparation step leaves this out.
    std::function<void()> before = {};
  };
  // The preparation steps add up: the second case signs in, the third enables QA, and the last two
  // rely on both. Moving a case changes which refusal it meets.
  std::vector<Case> cases = {
      {"no session, QA off", report({{"summary", "  "}}), "Login required before submitting QA reports"},
      {"QA off", report(), "QA is disabled. Enable it before submitting reports.", [&] { sign_in(); }},
      // The summary is checked before the ids.
      {"blank summary, no ids", {{"apiBaseUrl", hosted_.base_url()}, {"summary", " \n\u2003"}},
       "summary is required", [&] { settings({{"enabled", true}}); }},
      {"blank ids", report({{"buildId", "  "}, {"appId", "\u3000"}}), "buildId or appId is required"},
      {"null ids", report({{"buildId", nullptr}, {"appId", nullptr}}), "buildId or appId is required"},
  };
  for (const auto& c : cases) {
    if (c.before) c.before();
    // Read after the preparation step, because that step may itself change the status, as enabling
    // QA does.
    const json before = status();
    const auto e = submit(c.input);
    EXPECT_EQ(error(e), c.error) << c.name;
    EXPECT_TRUE(e.payloads(kQaUpdated).empty()) << c.name;
    EXPECT_EQ(status(), before) << c.name;
  }

  // A number among the steps, a missing apiBaseUrl, a null summary and a boolean platform. The
  // session and the QA switch are on by now, so neither of those refusals can hide the argument
  // error.
  for (const json& input : {report({{"steps", {"open", 3}}}), json{{"summary", "x"}, {"buildId", "b"}},
                            report({{"summary", nullptr}}), report({{"platform", true}})}) {
    const auto e = submit(input);
    EXPECT_TRUE(starts_with(error(e), "invalid args `input` for command `qa_submit_bug_report`")) << e.reply.dump();
    EXPECT_TRUE(e.events.empty()) << input.dump();
  }
  // Covers both loops: none of the refused reports reached the service.
  EXPECT_TRUE(hosted_.requests_to("POST", kBugsPath).empty());
}

// Sends one report in which nearly every field needs normalising and compares the body byte for
// byte, then varies single fields and checks only the affected parts.
TEST_F(QaInvokeTest, SendsTheNormalisedReportWithTheBearerToken) {
  const std::string token = sign_in();
  ASSERT_FALSE(token.empty());
  settings({{"enabled", true}, {"maxFixAttempts", 10}});

  json steps = json::array();
  json sent_steps = json::array();
  // Every seventh step is blank, so 35 steps leave 30, exactly the number kept. Blank steps must
  // go before the count is taken: cutting to 30 first would also lose the blanks at 7, 14, 21 and
  // 28 and leave 26.
  for (int i = 1; i <= 35; ++i) {
    if (i % 7 == 0) {
      steps.push_back(" \t ");
    } else {
      steps.push_back("  step " + std::to_string(i) + "\n");
      sent_steps.push_back("step " + std::to_string(i));
    }
  }
  // The bundle brings its own source and runMeta, which the program's values must replace, while
  // its unknown key `extra` has to pass through.
  const auto e = submit({{"apiBaseUrl", " " + hosted_.base_url() + "/// "},
                         {"summary", "  Crash on start\n"},
                         {"buildId", " " + repeat("b", 250) + " "},
                         {"route", " /levels/1 "},
                         {"platform", " iOS"},
                         {"severity", "urgent"},
                         {"targetUrl", " https://game.example/play "},
                         {"steps", steps},
                         {"evidenceBundle", {{"source", "page"}, {"extra", {1, 2}}, {"runMeta", "mine"}}}});
  const json reply = ok(e);
  // The program makes up the run id, so it is taken from the reply and then expected again inside
  // the body.
  const std::string run_id = reply.value("runId", "");
  ASSERT_TRUE(starts_with(run_id, "qa-")) << reply.dump();
  // The service's answer had only ticketId and status. The reply fills in false for the two flags
  // and null for the texts.
  EXPECT_EQ(reply, (json{{"ticketId", "T-1"}, {"status", "open"}, {"kipoEligible", false}, {"autoFixQueued", false},
                         {"autoFixBuildId", nullptr}, {"autoFixReason", nullptr}, {"runId", run_id}}));

  const auto requests = hosted_.requests_to("POST", kBugsPath);
  ASSERT_EQ(requests.size(), 1u);
  // The slashes and the space after the base address are gone, so no doubled slash appears before
  // the path.
  EXPECT_EQ(requests[0].target, kBugsPath);
  EXPECT_EQ(platform::find_header(requests[0].headers, "authorization"), "Bearer " + token);
  EXPECT_EQ(platform::find_header(requests[0].headers, "content-type"), "application/json");
  // Compact, every object's keys in ascending byte order.
  EXPECT_EQ(requests[0].body,
            R"({"appId":null,"buildId":")" + repeat("b", 200) +
                R"(","bundle":{"extra":[1,2],"runMeta":{"connectVersion":"0.1.0","deviceId":")" + device_id() +
                R"(","runId":")" + run_id +
                R"(","targetUrl":"https://game.example/play"},"source":"connect.qa.v2","steps":)" + sent_steps.dump() +
                R"(},"platform":"ios","route":"/levels/1","severity":"medium","summary":"Crash on start"})");

  // Each input variation against the body it gives; the counter is reset
  // between them so the guard never stands in the way.
  struct Case {
    std::string name;
    json input;
    std::function<void(const json& body)> check;
  };
  // Two bytes in UTF-8, so a limit counted in bytes gives a different result from one counted in
  // characters.
  const std::string two_byte = "\u00e9";
  // The ids are cut at 200 characters, the route and the target at 500. The last two cases check
  // nothing in the body, because the request count after the loop decides them.
  const std::vector<Case> cases = {
      {"200 two-byte characters stay whole", report({{"buildId", repeat(two_byte, 200)}}),
       [&](const json& b) { EXPECT_EQ(b["buildId"], repeat(two_byte, 200)); }},
      {"cut at characters, not bytes", report({{"appId", repeat(two_byte, 201)}, {"buildId", nullptr}}),
       [&](const json& b) {
         // 201 characters become 200; a limit of 200 bytes would have left only 100.
         EXPECT_EQ(b["appId"], repeat(two_byte, 200));
         EXPECT_EQ(b["buildId"], nullptr);
       }},
      {"route and target cut at 500", report({{"route", repeat("r", 501)}, {"targetUrl", repeat("\U0001F600", 600)}}),
       [&](const json& b) {
         EXPECT_EQ(b["route"], repeat("r", 500));
         EXPECT_EQ(b["bundle"]["runMeta"]["targetUrl"], repeat("\U0001F600", 500));
       }},
      {"defaults", report(),
       [](const json& b) {
         EXPECT_EQ(b["platform"], "unknown");
         EXPECT_EQ(b["severity"], "medium");
         EXPECT_EQ(b["route"], nullptr);
         EXPECT_EQ(b["bundle"]["runMeta"]["targetUrl"], nullptr);
         EXPECT_EQ(b["bundle"]["steps"], json::array());
       }},
      {"allowed in any case", report({{"platform", "Android "}, {"severity", "CRITICAL"}, {"targetUrl", "  "}}),
       [](const json& b) {
         EXPECT_EQ(b["platform"], "android");
         EXPECT_EQ(b["severity"], "critical");
         EXPECT_EQ(b["bundle"]["runMeta"]["targetUrl"], nullptr);
       }},
      {"not allowed", report({{"platform", "desktop"}, {"severity", "low-ish"}}),
       [](const json& b) {
         EXPECT_EQ(b["platform"], "unknown");
         EXPECT_EQ(b["severity"], "medium");
       }},
      {"first 30 of 40 steps", report({{"steps", [] {
                                          json s = json::array();
                                          for (int i = 1; i <= 40; ++i) s.push_back("s" + std::to_string(i));
                                          return s;
                                        }()}}),
       [](const json& b) {
         // The assertion guards back() and leaves only this function on failure, so the remaining
         // cases still run.
         ASSERT_EQ(b["bundle"]["steps"].size(), 30u);
         EXPECT_EQ(b["bundle"]["steps"].back(), "s30");
       }},
      {"a text bundle goes under raw", report({{"evidenceBundle", "screenshot attached"}}),
       [](const json& b) {
         EXPECT_EQ(b["bundle"]["raw"], "screenshot attached");
         // The keys are raw, runMeta, source and steps.
         EXPECT_EQ(b["bundle"].size(), 4u);
       }},
      {"a number bundle", report({{"evidenceBundle", 42}}), [](const json& b) { EXPECT_EQ(b["bundle"]["raw"], 42); }},
      {"a list bundle", report({{"evidenceBundle", {1, "a"}}}),
       [](const json& b) { EXPECT_EQ(b["bundle"]["raw"], (json{1, "a"})); }},
      {"a null bundle", report({{"evidenceBundle", nullptr}}),
       [&](const json& b) {
         // A null bundle counts as absent: the three keys the program adds are there, and there is
         // no raw key.
         EXPECT_EQ(b["bundle"].size(), 3u);
         EXPECT_EQ(b["bundle"]["source"], "connect.qa.v2");
         EXPECT_EQ(b["bundle"]["runMeta"]["deviceId"], device_id());
       }},
      {"a base ending in /api/v1", report({{"apiBaseUrl", hosted_.api_base()}}), [](const json&) {}},
      {"a base ending in /api/v1/", report({{"apiBaseUrl", hosted_.api_base() + "/"}}), [](const json&) {}},
  };
  for (const auto& c : cases) {
    call("qa_reset_loop_guard");
    const auto sent = submit(c.input);
    ASSERT_TRUE(sent.reply.contains("ok")) << c.name << ": " << sent.reply.dump();
    const json body = last_body();
    // Matching run ids show that the body read back belongs to this case and not to an earlier
    // report.
    EXPECT_EQ(body["bundle"]["runMeta"]["runId"], sent.reply["ok"]["runId"]) << c.name;
    SCOPED_TRACE(c.name);
    c.check(body);
  }
  // One request per case plus the first report. Only requests to the exact path are counted, so a
  // base that already ends in /api/v1 would be missed here if the prefix were added a second time.
  EXPECT_EQ(hosted_.requests_to("POST", kBugsPath).size(), cases.size() + 1);
}

// Runs one submission per kind of answer and compares four views of it: the reply, the events, the
// status before and after, and the sign-in state.
TEST_F(QaInvokeTest, RecordsWhatTheServiceAnswers) {
  sign_in();
  settings({{"enabled", true}, {"maxFixAttempts", 10}});
  const std::string unauthorized = "Session expired or unauthorized. Sign in again.";

  struct Case {
    std::string name;
    FakeResponse answer;
    json reply;  // ok value without runId, or the error text (or its start)
    bool accepted;
    // Set where the answer must also mark the session as expired, which adds a sign-in event to
    // the exchange.
    bool auth_error = false;
    // When left empty, the case uses its own path on the double; the blank base case sets it to
    // spaces.
    std::string base = {};
  };
  // The accepted answers come first, so the failures after them have a ticket, a summary and a
  // counter to preserve. The stalled answer waits 10 seconds, far beyond the 600 ms report
  // time-out that the fixture passes to the program.
  const std::vector<Case> cases = {
      {"every key",
       FakeResponse(200, R"({"ticketId":"T-9","status":"queued","kipoEligible":true,"autoFixQueued":true,)"
                         R"("autoFixBuildId":"fix-1","autoFixReason":"flaky","other":{}})"),
       {{"ticketId", "T-9"}, {"status", "queued"}, {"kipoEligible", true}, {"autoFixQueued", true},
        {"autoFixBuildId", "fix-1"}, {"autoFixReason", "flaky"}},
       true},
      {"only the required keys", FakeResponse(201, R"({"ticketId":"T-10","status":"open"})"),
       {{"ticketId", "T-10"}, {"status", "open"}, {"kipoEligible", false}, {"autoFixQueued", false},
        {"autoFixBuildId", nullptr}, {"autoFixReason", nullptr}},
       true},
      {"2xx without ticketId", FakeResponse(200, R"({"status":"open"})"),
       "Invalid bug report response: missing field `ticketId`", false},
      {"2xx with a ticketId of the wrong type", FakeResponse(200, R"({"ticketId":5,"status":"open"})"),
       "Invalid bug report response: ", false},
      {"2xx not JSON", FakeResponse(200, "<html>ok</html>", {{"Content-Type", "text/html"}}),
       "Invalid bug report response: ", false},
      {"500", FakeResponse(500, R"({"message":"database down"})"), "database down (HTTP 500 Internal Server Error)",
       false},
      {"401", FakeResponse(401, R"({"message":"JWT expired"})"), "JWT expired (HTTP 401 Unauthorized)", false, true},
      {"a stall past the time-out", FakeResponse(200, R"({"ticketId":"late","status":"open"})", {}, 10s),
       "Failed to submit bug report: ", false},
      {"a blank base", FakeResponse(), "Failed to submit bug report: ", false, false, "  "},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A base of its own per case: a route scripted twice would answer in turn.
    const std::string prefix = "/case-" + std::to_string(++n);
    hosted_.on("POST", prefix + kBugsPath, c.answer);
    // Holds the outcome of the previous case, which a failed run must leave in place.
    const json before = status();
    // The space before "Case" is there to be trimmed: " Case 500" is stored as "Case 500".
    const auto e = submit(
        report({{"summary", " Case " + c.name}, {"apiBaseUrl", c.base.empty() ? hosted_.base_url() + prefix : c.base}}));
    json after = status();

    // A run announces itself exactly twice, once at the start and once with its outcome.
    EXPECT_EQ(qa_statuses(e), (std::vector<std::string>{"running", c.accepted ? "completed" : "error"}));
    const auto qa_events = e.payloads(kQaUpdated);
    ASSERT_EQ(qa_events.size(), 2u);
    EXPECT_EQ(qa_events.back(), after);
    const json running = qa_events.front();
    // Starting a run clears the error and the finish time that the previous case left behind.
    EXPECT_EQ(running["lastError"], nullptr);
    EXPECT_EQ(running["lastRunFinishedAtEpochSec"], nullptr);
    EXPECT_TRUE(running["lastRunStartedAtEpochSec"].is_number());
    // The id is assigned at the start and stays with the run, whether it succeeds or fails.
    EXPECT_EQ(after["lastRunId"], running["lastRunId"]);
    EXPECT_TRUE(after["lastRunFinishedAtEpochSec"].is_number());

    if (c.accepted) {
      json expected = c.reply;
      // The case cannot know the generated id, so it is added from the status before comparing.
      expected["runId"] = after["lastRunId"];
      EXPECT_EQ(ok(e), expected);
      EXPECT_EQ(after["status"], "completed");
      // Only an accepted report raises the counter.
      EXPECT_EQ(after["loopAttemptCount"], before["loopAttemptCount"].get<int>() + 1);
      EXPECT_EQ(after["lastSummary"], "Case " + c.name);
      EXPECT_EQ(after["lastError"], nullptr);
      EXPECT_EQ(after["lastTicketId"], c.reply["ticketId"]);
      // As the service sent it: absent stays null.
      const json answer = json::parse(c.answer.body);
      // The status and the reply differ here: with only the required keys, the reply says false
      // for autoFixQueued while the status keeps null.
      EXPECT_EQ(after["lastAutoFixQueued"], answer.value("autoFixQueued", json()));
      EXPECT_EQ(after["lastAutoFixBuildId"], c.reply["autoFixBuildId"]);
      EXPECT_EQ(after["lastAutoFixReason"], c.reply["autoFixReason"]);
    } else {
      const std::string text = error(e);
      EXPECT_TRUE(starts_with(text, c.reply.get<std::string>())) << text;
      EXPECT_EQ(after["status"], "error");
      EXPECT_EQ(after["lastError"], text);
      // The last success stays visible after a failure. From the third case on, the ticket remains
      // T-10 and the counter 2.
      for (const char* kept : {"loopAttemptCount", "lastSummary", "lastTicketId", "lastAutoFixQueued"}) {
        EXPECT_EQ(after[kept], before[kept]) << kept;
      }
    }

    const auto auth = e.payloads(kAuthUpdated);
    if (c.auth_error) {
      ASSERT_EQ(auth.size(), 1u);
      // The sign-in state gets a fixed wording, while the report's own error carries the service's
      // message, "JWT expired (HTTP 401 Unauthorized)".
      EXPECT_EQ(auth[0]["lastError"], unauthorized);
      EXPECT_EQ(auth[0]["lastEvent"], "Auth error");
      EXPECT_EQ(auth[0]["hasSession"], true);
      // The sign-in status is announced before the run's failure.
      EXPECT_EQ(e.events[1]["event"], kAuthUpdated);
    } else {
      // Other failures, the 500 and the time-out among them, leave the sign-in state alone.
      EXPECT_TRUE(auth.empty());
    }
  }
  // The expired session is recorded; the stored session stays.
  const json auth = ok(call("auth_status"));
  // Two more failing reports followed the 401, and neither of them replaced this error.
  EXPECT_EQ(auth["lastError"], unauthorized);
  EXPECT_EQ(auth["hasSession"], true);
}

// The second service would answer with a valid ticket, so following the redirect would show up as
// an accepted report and as a recorded request.
TEST_F(QaInvokeTest, ARedirectedReportDoesNotCarryTheTokenElsewhere) {
  FakeHostedService elsewhere;
  elsewhere.on("POST", "/landing", FakeResponse(200, R"({"ticketId":"T-7","status":"open"})"));
  const std::string moved = std::string("/moved") + kBugsPath;
  hosted_.on("POST", moved, FakeResponse(307, "", {{"Location", elsewhere.base_url() + "/landing"}}));
  const std::string token = sign_in();
  settings({{"enabled", true}});

  // A redirect to another origin is not followed: the report goes nowhere else.
  const auto e = submit(report({{"apiBaseUrl", hosted_.base_url() + "/moved"}}));
  // The redirect itself becomes the error. Its body is empty, so the text consists of the status
  // line alone.
  EXPECT_EQ(error(e), "HTTP 307 Temporary Redirect");
  const auto first = hosted_.requests_to("POST", moved);
  ASSERT_EQ(first.size(), 1u);
  // The token does go to the address that the report named.
  EXPECT_EQ(platform::find_header(first[0].headers, "authorization"), "Bearer " + token);
  EXPECT_TRUE(elsewhere.requests().empty());
}

// Takes the guard through its states with the default limit of 3: used up, refused, reset, then
// blocked and released again by changing the limit.
TEST_F(QaInvokeTest, TheLoopGuardBlocksUntilItIsReset) {
  sign_in();
  settings({{"enabled", true}});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(submit(report()).reply.contains("ok"));
  json three = status();
  EXPECT_EQ(three["loopAttemptCount"], 3);
  EXPECT_EQ(three["status"], "completed");

  const std::string blocked = "Loop guard blocked submission after 3 attempts. Reset loop guard to continue.";
  const auto refused = submit(report());
  EXPECT_EQ(error(refused), blocked);
  // No "running" event comes first, because the refusal happens before a run begins. The run id
  // below is therefore still that of the third report.
  EXPECT_EQ(qa_statuses(refused), (std::vector<std::string>{"error", "blocked"}));
  for (const auto& payload : refused.payloads(kQaUpdated)) EXPECT_EQ(payload["lastError"], blocked);
  json after = status();
  EXPECT_EQ(after["status"], "blocked");
  EXPECT_EQ(after["loopAttemptCount"], 3);
  EXPECT_TRUE(after["lastRunFinishedAtEpochSec"].is_number());
  EXPECT_EQ(after["lastRunId"], three["lastRunId"]);
  // The fourth report was refused locally and never sent.
  EXPECT_EQ(hosted_.requests_to("POST", kBugsPath).size(), 3u);

  // A blocked guard goes back to idle.
  const auto reset = call("qa_reset_loop_guard");
  // Exactly these three keys change on a reset; the details of the last run, such as its id and
  // ticket, must survive. The reply and the single event both carry the resulting status.
  after["status"] = "idle";
  after["loopAttemptCount"] = 0;
  after["lastError"] = nullptr;
  EXPECT_EQ(ok(reset), after);
  EXPECT_EQ(reset.payloads(kQaUpdated), std::vector<json>{after});

  // A completed run stays completed.
  ASSERT_TRUE(submit(report()).reply.contains("ok"));
  // Only the blocked state turns into idle, so the outcome of a finished run is not lost with the
  // counter.
  json completed = ok(call("qa_reset_loop_guard"));
  EXPECT_EQ(completed["status"], "completed");
  EXPECT_EQ(completed["loopAttemptCount"], 0);
  EXPECT_EQ(completed["lastError"], nullptr);

  // Lowering the limit to the counter blocks; raising it lets reports through.
  ASSERT_TRUE(submit(report()).reply.contains("ok"));
  // 0 is stored as 1, and the report just accepted has brought the counter to 1, so the guard
  // blocks at once. A limit of 2 then leaves room for one more report, which takes the counter to
  // 2.
  settings({{"maxFixAttempts", 0}});
  EXPECT_EQ(error(submit(report())), "Loop guard blocked submission after 1 attempts. Reset loop guard to continue.");
  settings({{"maxFixAttempts", 2}});
  EXPECT_TRUE(submit(report()).reply.contains("ok"));
  EXPECT_EQ(status()["loopAttemptCount"], 2);
}

// Goes through the refusals first, then through checks against answers of different kinds. A check
// passes or fails on the final HTTP status, and it shares the run fields of the status with the
// reports.
TEST_F(QaInvokeTest, TheQuickCheckJudgesTheStatusOfTheAnswer) {
  // URL checks come before the QA switch.
  struct Refusal {
    std::string url;
    std::string error;
  };
  const std::vector<Refusal> refusals = {
      {"  ", "targetUrl is required"},
      {" /// ", "targetUrl is required"},
      {"http://", "targetUrl must start with http:// or https://"},
      {"HTTPS://example.com", "targetUrl must start with http:// or https://"},
      {"ftp://example.com", "targetUrl must start with http:// or https://"},
      {hosted_.base_url(), "QA is disabled. Enable it before running checks."},
  };
  for (const auto& r : refusals) {
    const auto e = call("qa_quick_check", {{"input", {{"targetUrl", r.url}}}});
    EXPECT_EQ(error(e), r.error) << r.url;
    EXPECT_TRUE(e.payloads(kQaUpdated).empty()) << r.url;
  }
  // The refusals left no trace, not even an error in the status.
  EXPECT_EQ(status(), default_status());
  // A number as the address, an input without an address, and no input at all.
  for (const json& args : {json{{"input", {{"targetUrl", 5}}}}, json{{"input", json::object()}}, json::object()}) {
    EXPECT_TRUE(starts_with(error(call("qa_quick_check", args)), "invalid args `input` for command `qa_quick_check`"));
  }

  // An accepted report first, so that the counter has something to keep.
  sign_in();
  settings({{"enabled", true}});
  // Brings the counter to 1 and stores ticket T-1, both of which the checks below must leave
  // alone.
  ASSERT_TRUE(submit(report()).reply.contains("ok"));

  hosted_.on("GET", "/ok", FakeResponse(204, ""));
  // A body of 1 MiB on the 404 must not turn the result into a different error; the status alone
  // decides.
  hosted_.on("GET", "/missing", FakeResponse(404, std::string(1 << 20, 'x'), {{"Content-Type", "text/plain"}}));
  // Answers after 10 seconds, while the fixture sets the check time-out to 600 ms.
  hosted_.on("GET", "/slow", FakeResponse(200, "late", {}, 10s));
  // The target's redirect to another origin is followed to its answer.
  FakeHostedService elsewhere;
  elsewhere.on("GET", "/landing", FakeResponse(204, ""));
  hosted_.on("GET", "/moved", FakeResponse(302, "", {{"Location", elsewhere.base_url() + "/landing"}}));
  // The port of a double that is gone again at the end of the block, so a connection to it is
  // refused.
  std::uint16_t closed = 0;
  {
    FakeHostedService gone;
    closed = gone.port();
  }
  const std::string base = hosted_.base_url();
  struct Case {
    std::string url;
    // The address as the program reports it back, trimmed and without its trailing slashes.
    std::string requested;
    bool ok;
    json status_code;
    std::string summary;  // whole, or the start of "Quick check failed: {}"
    // Left empty when an HTTP status arrived and the whole summary is known; otherwise a fragment
    // that the summary must contain.
    std::string cause = {};
  };
  // The redirected case still reports the address that was asked for, with the status of the page
  // it led to.
  const std::vector<Case> cases = {
      {" " + base + "/ok// ", base + "/ok", true, 204, "Quick check passed (HTTP 204)"},
      {base + "/missing", base + "/missing", false, 404, "Quick check failed (HTTP 404)"},
      {base + "/moved", base + "/moved", true, 204, "Quick check passed (HTTP 204)"},
      {base + "/slow", base + "/slow", false, nullptr, "Quick check failed: ", "timed out"},
      {"http://127.0.0.1:" + std::to_string(closed) + "/", "http://127.0.0.1:" + std::to_string(closed), false,
       nullptr, "Quick check failed: ", "Connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto e = call("qa_quick_check", {{"input", {{"targetUrl", c.url}}}});
    const json result = ok(e);
    json after = status();
    EXPECT_EQ(result["ok"], c.ok);
    // Compares with the cleaned address: the first case sends spaces and "/ok//" but gets back the
    // address ending in "/ok".
    EXPECT_EQ(result["url"], c.requested);
    EXPECT_EQ(result["statusCode"], c.status_code);
    const std::string summary = result.value("summary", "");
    if (c.cause.empty()) {
      EXPECT_EQ(summary, c.summary);
    } else {
      // Without an HTTP status the text includes details from the transport, so only its start and
      // the cause are compared.
      EXPECT_TRUE(starts_with(summary, c.summary)) << summary;
      EXPECT_NE(summary.find(c.cause), std::string::npos) << summary;
    }
    EXPECT_EQ(result["runId"], after["lastRunId"]);
    EXPECT_EQ(qa_statuses(e), (std::vector<std::string>{"running", c.ok ? "completed" : "error"}));
    EXPECT_EQ(after["lastSummary"], summary);
    // A failed check stores its summary as the error too; a passed one clears the error of the
    // check before it.
    EXPECT_EQ(after["lastError"], c.ok ? json() : json(summary));
    // Checks do not count towards the loop guard: the counter stays at 1 through all five, and the
    // ticket stays that of the report.
    EXPECT_EQ(after["loopAttemptCount"], 1);
    EXPECT_EQ(after["lastTicketId"], "T-1");
  }
  const auto checked = hosted_.requests_to("GET", "/ok");
  ASSERT_EQ(checked.size(), 1u);
  EXPECT_EQ(checked[0].target, "/ok");
  // The user is signed in at this point, yet the checked address receives no token.
  EXPECT_EQ(platform::find_header(checked[0].headers, "authorization"), std::nullopt);
}

}  // namespace
}  // namespace didazur::qa
