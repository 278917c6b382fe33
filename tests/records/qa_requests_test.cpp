// The `input` records of the three QA commands.

#include <gtest/gtest.h>

#include "records/outcome.hpp"
#include "records/qa_requests.hpp"

namespace didazur::records {
namespace {

using testing::read_outcome;
using testing::value_outcome;

// One row of a table: `text` is JSON as sent, and `expected` is the whole printed outcome, either
// `ok ` and the record or `error ` and the message. A row therefore pins the exact wording and key
// order, not just success or failure.
struct Case {
  std::string text;
  std::string expected;
};

// Absent keys still print, as null, in the order the array form takes them. Absent and null give
// the same text, so this string serves both `{}` and `{"enabled":null}`.
const std::string no_settings =
    "ok {\"enabled\":null,\"autoFixMode\":null,\"confidenceThreshold\":null,\"runMode\":null,\"notifications\":null,"
    "\"maxFixAttempts\":null}";

// `n` is pasted in unquoted, so it must be the number just as the record prints it:
// `attempts("255")` ends in `"maxFixAttempts":255}`. The other five keys are fixed at null, so it
// fits only requests that set nothing else.
std::string attempts(std::string_view n) {
  return "ok {\"enabled\":null,\"autoFixMode\":null,\"confidenceThreshold\":null,\"runMode\":null,"
         "\"notifications\":null,\"maxFixAttempts\":" +
         std::string(n) + "}";
}

// An object may leave out any of the keys, but the array form must give all six: `[true]` stops at
// length 1, and seven nulls fail at length 7. A bare null is not taken as an empty request; it is
// refused by type.
TEST(QaRequests, SettingsUpdate) {
  // `maxFixAttempts` must be written as an integer from 0 to 255. 256 and -1 fail as values, while
  // 3.5 and 1e1 fail as types, since an exponent makes the number floating point even when it
  // equals 10. `MaxFixAttempts` is skipped as an unknown key because case matters. Strings come
  // through untrimmed, as ` Auto-Apply ` shows.
  const Case cases[] = {
      {"{}", no_settings},
      {"{\"enabled\":null}", no_settings},
      {"{\"maxFixAttempts\":0}", attempts("0")},
      {"{\"maxFixAttempts\":255}", attempts("255")},
      {"{\"maxFixAttempts\":256}", "error invalid value: integer `256`, expected u8"},
      {"{\"maxFixAttempts\":-1}", "error invalid value: integer `-1`, expected u8"},
      {"{\"maxFixAttempts\":3.5}", "error invalid type: floating point `3.5`, expected u8"},
      {"{\"maxFixAttempts\":1e1}", "error invalid type: floating point `10.0`, expected u8"},
      {"{\"maxFixAttempts\":\"3\"}", "error invalid type: string \"3\", expected u8"},
      {"{\"enabled\":\"true\"}", "error invalid type: string \"true\", expected a boolean"},
      // autoFixMode is visited before runMode.
      {"{\"runMode\":5,\"autoFixMode\":true}", "error invalid type: boolean `true`, expected a string"},
      {"{\"MaxFixAttempts\":3,\"maxfixattempts\":4}", no_settings},
      {"{\"enabled\":false,\"autoFixMode\":\" Auto-Apply \",\"confidenceThreshold\":\"\",\"runMode\":\"on-publish\","
       "\"notifications\":\"full-report\",\"maxFixAttempts\":12}",
       "ok {\"enabled\":false,\"autoFixMode\":\" Auto-Apply \",\"confidenceThreshold\":\"\",\"runMode\":\"on-publish\","
       "\"notifications\":\"full-report\",\"maxFixAttempts\":12}"},
      {"[true,\"ask-first\",\"medium\",\"manual\",\"passive\",3]",
       "ok {\"enabled\":true,\"autoFixMode\":\"ask-first\",\"confidenceThreshold\":\"medium\",\"runMode\":\"manual\","
       "\"notifications\":\"passive\",\"maxFixAttempts\":3}"},
      {"[true,null,null,null,null,null]",
       "ok {\"enabled\":true,\"autoFixMode\":null,\"confidenceThreshold\":null,\"runMode\":null,"
       "\"notifications\":null,\"maxFixAttempts\":null}"},
      {"[true]", "error invalid length 1, expected struct QaSettingsUpdateRequest with 6 elements"},
      {"[]", "error invalid length 0, expected struct QaSettingsUpdateRequest with 6 elements"},
      {"[null,null,null,null,null,null,null]", "error invalid length 7, expected fewer elements in array"},
      {"\"x\"", "error invalid type: string \"x\", expected struct QaSettingsUpdateRequest"},
      {"null", "error invalid type: null, expected struct QaSettingsUpdateRequest"},
  };
  for (const auto& c : cases) {
    // `value_outcome` errors carry no position here, unlike the `read_outcome` check below. There,
    // column 25 is the closing quote of the second `"enabled"`: 1 for the brace, 9 for the key, 1
    // for the colon, 4 for `true`, 1 for the comma and 9 for the key again.
    EXPECT_EQ(value_outcome<QaSettingsUpdateRequest>(c.text), c.expected) << c.text;
  }
  // Read as JSON text, a repeated key is refused.
  EXPECT_EQ(read_outcome<QaSettingsUpdateRequest>("{\"enabled\":true,\"enabled\":false}"),
            "error duplicate field `enabled` at line 1 column 25");
}

// apiBaseUrl and summary given, with the rest as the middle part.
std::string report(std::string_view rest) {
  // `rest` has to start with a key and must not end in a comma, since the comma before it and the
  // closing brace are added here. It may view a temporary string, because it is copied before the
  // caller's expression ends.
  return "ok {\"apiBaseUrl\":\"https://api\",\"summary\":\"\"," + std::string(rest) + "}";
}

// Ends in a comma, so `steps` and `evidenceBundle` must follow before `report` adds the brace.
const std::string no_details =
    "\"buildId\":null,\"appId\":null,\"route\":null,\"platform\":null,\"severity\":null,\"targetUrl\":null,";

// Only `apiBaseUrl` and `summary` are required. Both refuse null, yet an empty `summary` is
// accepted. With both absent, the error names `apiBaseUrl`.
TEST(QaRequests, BugReport) {
  // Left without its closing brace so that a row can add its own tail: a comma and more keys, or
  // just `}` for the smallest request that reads.
  const std::string base = "{\"apiBaseUrl\":\"https://api\",\"summary\":\"\"";
  // An empty `steps` list stays `[]`, while null and a left-out key both print null.
  // `evidenceBundle` takes different kinds of JSON value, keeps false and 0 distinct from null,
  // and prints object keys sorted at each depth: `b`, `a` comes out as `a`, `b`, and the inner
  // `d`, `c` as `c`, `d`. The array form needs exactly ten elements; nine and eleven fail with
  // different wording.
  const Case cases[] = {
      {"{\"summary\":\"s\"}", "error missing field `apiBaseUrl`"},
      {"{\"apiBaseUrl\":\"u\"}", "error missing field `summary`"},
      {"{}", "error missing field `apiBaseUrl`"},
      {"{\"apiBaseUrl\":null,\"summary\":\"s\"}", "error invalid type: null, expected a string"},
      {"{\"apiBaseUrl\":\"u\",\"summary\":null}", "error invalid type: null, expected a string"},
      {base + ",\"platform\":1}", "error invalid type: integer `1`, expected a string"},
      {base + "}", report(no_details + "\"steps\":null,\"evidenceBundle\":null")},
      {base + ",\"steps\":[\"open\",\"click\"]}",
       report(no_details + "\"steps\":[\"open\",\"click\"],\"evidenceBundle\":null")},
      {base + ",\"steps\":[]}", report(no_details + "\"steps\":[],\"evidenceBundle\":null")},
      {base + ",\"steps\":null}", report(no_details + "\"steps\":null,\"evidenceBundle\":null")},
      {base + ",\"steps\":\"open\"}", "error invalid type: string \"open\", expected a sequence"},
      {base + ",\"steps\":[\"open\",null]}", "error invalid type: null, expected a string"},
      {base + ",\"evidenceBundle\":{\"b\":[1,{\"d\":0,\"c\":-2.5}],\"a\":\"x\"}}",
       report(no_details + "\"steps\":null,\"evidenceBundle\":{\"a\":\"x\",\"b\":[1,{\"c\":-2.5,\"d\":0}]}")},
      {base + ",\"evidenceBundle\":false}", report(no_details + "\"steps\":null,\"evidenceBundle\":false")},
      {base + ",\"evidenceBundle\":0}", report(no_details + "\"steps\":null,\"evidenceBundle\":0")},
      {base + ",\"evidenceBundle\":null}", report(no_details + "\"steps\":null,\"evidenceBundle\":null")},
      {base + ",\"buildId\":\" b1 \",\"appId\":\"a1\",\"route\":\"/play\",\"platform\":\"WEB\",\"severity\":\"x\","
              "\"targetUrl\":\"https://g\"}",
       report("\"buildId\":\" b1 \",\"appId\":\"a1\",\"route\":\"/play\",\"platform\":\"WEB\",\"severity\":\"x\","
              "\"targetUrl\":\"https://g\",\"steps\":null,\"evidenceBundle\":null")},
      {"[\"https://api\",\"\",null,null,null,null,null,null,null,null]",
       report(no_details + "\"steps\":null,\"evidenceBundle\":null")},
      {"[\"https://api\",\"\",null,null,null,null,null,null,null]",
       "error invalid length 9, expected struct QaBugReportRequest with 10 elements"},
      {"[\"https://api\",\"\",null,null,null,null,null,null,null,null,null]",
       "error invalid length 11, expected fewer elements in array"},
      {"[\"https://api\"]", "error invalid length 1, expected struct QaBugReportRequest with 10 elements"},
      {"\"x\"", "error invalid type: string \"x\", expected struct QaBugReportRequest"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(value_outcome<QaBugReportRequest>(c.text), c.expected) << c.text;
  }
}

TEST(QaRequests, QuickCheck) {
  // With a single field the message says `1 element`, not `elements`. The unknown key `other` is
  // dropped from the output. An empty `targetUrl` passes, though null does not.
  const Case cases[] = {
      {"{\"targetUrl\":\"\"}", "ok {\"targetUrl\":\"\"}"},
      {"{\"targetUrl\":\"https://x\",\"other\":[1]}", "ok {\"targetUrl\":\"https://x\"}"},
      {"{}", "error missing field `targetUrl`"},
      {"{\"targetUrl\":null}", "error invalid type: null, expected a string"},
      {"[\"https://x\"]", "ok {\"targetUrl\":\"https://x\"}"},
      {"[]", "error invalid length 0, expected struct QaQuickCheckRequest with 1 element"},
      {"[\"a\",\"b\"]", "error invalid length 2, expected fewer elements in array"},
      {"\"x\"", "error invalid type: string \"x\", expected struct QaQuickCheckRequest"},
      {"7", "error invalid type: integer `7`, expected struct QaQuickCheckRequest"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(value_outcome<QaQuickCheckRequest>(c.text), c.expected) << c.text;
  }
}

}  // namespace
}  // namespace didazur::records
