// The compact replies of the commands that answer with a record of their own.

#include <gtest/gtest.h>

#include "records/app_info.hpp"
#include "records/command_results.hpp"

namespace didazur::records {
namespace {

// Pins the exact compact JSON of the records that commands answer with. Each table row serializes
// one record through write_compact as the table is built, and the loop then compares that text
// with a literal, so key names, key order, null handling and escaping are held byte for byte. The
// rows pair sparse records with filled ones, so that both forms of the optional and list members
// are seen. Renaming or reordering a key in a writer fails here even when the JSON would still
// mean the same.
TEST(CommandResults, GoldenCompactTexts) {
  struct Case {
    // Holds finished text rather than a record, which lets records of unrelated types share one
    // table and one loop.
    std::string written;
    std::string expected;
  };
  // The braces fill the records by position, so moving a member in a struct shifts these values or
  // stops the build. An unset optional is written as null and an empty list as [], and neither key
  // is left out: statusCode goes from null to 404 between two rows. 65535, the largest 16-bit
  // unsigned value, comes out as plain digits. A default SignInResult gives false and empty
  // strings.
  const Case cases[] = {
      {write_compact(AppInfo{"Brelna Didazur", "0.1.0", "linux", "x86_64", "login_required", "unpaired",
                             "http://127.0.0.1:38965/auth/callback", {}}),
       "{\"appName\":\"Brelna Didazur\",\"appVersion\":\"0.1.0\",\"platform\":\"linux\",\"arch\":\"x86_64\","
       "\"loginStatus\":\"login_required\",\"pairingStatus\":\"unpaired\","
       "\"callbackUrl\":\"http://127.0.0.1:38965/auth/callback\",\"notes\":[]}"},
      {write_compact(AppInfo{"", "", "", "", "", "", "", {"one", "two"}}),
       "{\"appName\":\"\",\"appVersion\":\"\",\"platform\":\"\",\"arch\":\"\",\"loginStatus\":\"\","
       "\"pairingStatus\":\"\",\"callbackUrl\":\"\",\"notes\":[\"one\",\"two\"]}"},
      // Only the standard escapes; "/" and non-ASCII stay as they are.
      {write_compact(SignInResult{true, "ada@example.com", "Signed in as \"ada\"/é\t\x01"}),
       "{\"ok\":true,\"email\":\"ada@example.com\",\"message\":\"Signed in as \\\"ada\\\"/é\\t\\u0001\"}"},
      {write_compact(SignInResult{}), "{\"ok\":false,\"email\":\"\",\"message\":\"\"}"},
      {write_compact(MagicLinkResult{true, "ada@example.com", "http://127.0.0.1:38965/auth/callback",
                                     "Magic link sent"}),
       "{\"ok\":true,\"email\":\"ada@example.com\",\"callbackUrl\":\"http://127.0.0.1:38965/auth/callback\","
       "\"message\":\"Magic link sent\"}"},
      {write_compact(ProviderProbeResult{"http://127.0.0.1:11434", false, {}}),
       "{\"baseUrl\":\"http://127.0.0.1:11434\",\"ok\":false,\"models\":[]}"},
      {write_compact(ProviderProbeResult{"http://h", true, {"llama3:8b", "qwen"}}),
       "{\"baseUrl\":\"http://h\",\"ok\":true,\"models\":[\"llama3:8b\",\"qwen\"]}"},
      {write_compact(PairDeviceResult{"paired", "dev-1", "Desk", {}, std::nullopt, std::nullopt, false}),
       "{\"status\":\"paired\",\"deviceId\":\"dev-1\",\"deviceName\":\"Desk\",\"models\":[],\"tunnelUrl\":null,"
       "\"authMode\":null,\"tunnelSecretPresent\":false}"},
      {write_compact(PairDeviceResult{"paired", "dev-1", "Desk", {"m"}, "https://t", "hmac", true}),
       "{\"status\":\"paired\",\"deviceId\":\"dev-1\",\"deviceName\":\"Desk\",\"models\":[\"m\"],"
       "\"tunnelUrl\":\"https://t\",\"authMode\":\"hmac\",\"tunnelSecretPresent\":true}"},
      {write_compact(QaQuickCheckResult{false, "https://g", std::nullopt, "No answer", "qa-1"}),
       "{\"ok\":false,\"url\":\"https://g\",\"statusCode\":null,\"summary\":\"No answer\",\"runId\":\"qa-1\"}"},
      {write_compact(QaQuickCheckResult{false, "https://g", 404, "HTTP 404", "qa-2"}),
       "{\"ok\":false,\"url\":\"https://g\",\"statusCode\":404,\"summary\":\"HTTP 404\",\"runId\":\"qa-2\"}"},
      {write_compact(QaQuickCheckResult{true, "https://g", 65535, "", ""}),
       "{\"ok\":true,\"url\":\"https://g\",\"statusCode\":65535,\"summary\":\"\",\"runId\":\"\"}"},
      {write_compact(BugReportResult{"T-1", "open", false, false, std::nullopt, std::nullopt, "qa-3"}),
       "{\"ticketId\":\"T-1\",\"status\":\"open\",\"kipoEligible\":false,\"autoFixQueued\":false,"
       "\"autoFixBuildId\":null,\"autoFixReason\":null,\"runId\":\"qa-3\"}"},
      {write_compact(BugReportResult{"T-2", "triaged", true, true, "b-9", "high confidence", "qa-4"}),
       "{\"ticketId\":\"T-2\",\"status\":\"triaged\",\"kipoEligible\":true,\"autoFixQueued\":true,"
       "\"autoFixBuildId\":\"b-9\",\"autoFixReason\":\"high confidence\",\"runId\":\"qa-4\"}"},
  };
  // EXPECT_EQ does not end the test on a mismatch, so one run reports each row that differs. The
  // rows carry no label; the two printed texts identify the record.
  for (const auto& c : cases) {
    EXPECT_EQ(c.written, c.expected);
  }
}

}  // namespace
}  // namespace didazur::records
