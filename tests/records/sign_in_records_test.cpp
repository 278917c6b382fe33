// The sign-in capture body and the stored session.

#include <gtest/gtest.h>

#include "records/outcome.hpp"
#include "records/auth_capture_request.hpp"
#include "records/runtime_auth_session.hpp"

namespace didazur::records {
namespace {

using testing::read_outcome;

// A row gives the JSON text and the complete outcome line, so the position in an error message is
// checked as strictly as its wording.
struct Case {
  std::string text;
  std::string expected;
};

// All three fields are optional in an object but none may be missing from an array.
TEST(SignInRecords, CaptureBody) {
  // Absent and null fields end up the same, and both are written as null.
  const std::string none = "ok {\"hash\":null,\"search\":null,\"href\":null}";
  // An empty object passes with three nulls, while an array of two fails at its closing bracket in
  // column 11. Optional does not mean untyped: a number for hash is refused.
  const Case cases[] = {
      {"{}", none},
      {"{\"hash\":null,\"search\":null,\"href\":null}", none},
      {"[\"#h\",\"?s\",\"http://127.0.0.1/auth/callback\"]",
       "ok {\"hash\":\"#h\",\"search\":\"?s\",\"href\":\"http://127.0.0.1/auth/callback\"}"},
      {"[\"#h\",\"?s\"]", "error invalid length 2, expected struct AuthCaptureRequest with 3 elements at line 1 column 11"},
      {"{\"hash\":1}", "error invalid type: integer `1`, expected a string at line 1 column 9"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_outcome<AuthCaptureRequest>(c.text, TextForm::Text), c.expected) << c.text;
}

// Needs access_token, token_type and received_at_epoch_sec; the other four fields may be absent or
// null.
TEST(SignInRecords, StoredSession) {
  // The keys stand in the order in which the record is written, so this text serves both as input
  // and as expected output.
  const std::string full =
      "{\"access_token\":\"a\",\"refresh_token\":\"r\",\"token_type\":\"bearer\",\"expires_at_epoch_sec\":10,"
      "\"user_id\":\"u\",\"email\":\"e@x\",\"received_at_epoch_sec\":-5}";
  // The array form must have exactly seven elements: six end too early at column 31, and an eighth
  // is trailing text at column 35. Null is accepted for expires_at_epoch_sec but not for
  // received_at_epoch_sec. A number written as 1.0 is a floating point value and no i64, though it
  // is whole. An unknown key is skipped, so accessToken leaves access_token missing, but the
  // skipped value must still be valid JSON, as the unfinished array under x shows.
  const Case cases[] = {
      {full, "ok " + full},
      {"[\"a\",\"r\",\"bearer\",10,\"u\",\"e@x\",-5]", "ok " + full},
      {"[\"a\",\"r\",\"bearer\",10,\"u\",\"e@x\"]",
       "error invalid length 6, expected struct RuntimeAuthSession with 7 elements at line 1 column 31"},
      {"[\"a\",\"r\",\"bearer\",10,\"u\",\"e@x\",-5,null]", "error trailing characters at line 1 column 35"},
      {"{\"access_token\":\"a\",\"received_at_epoch_sec\":1}", "error missing field `token_type` at line 1 column 46"},
      {"{\"token_type\":\"bearer\"}", "error missing field `access_token` at line 1 column 23"},
      {"{\"access_token\":\"a\",\"token_type\":\"t\",\"expires_at_epoch_sec\":null,\"received_at_epoch_sec\":1}",
       "ok {\"access_token\":\"a\",\"refresh_token\":null,\"token_type\":\"t\",\"expires_at_epoch_sec\":null,"
       "\"user_id\":null,\"email\":null,\"received_at_epoch_sec\":1}"},
      {"{\"access_token\":\"a\",\"token_type\":\"t\",\"received_at_epoch_sec\":null}",
       "error invalid type: null, expected i64 at line 1 column 65"},
      {"{\"access_token\":\"a\",\"email\":\"x\",\"email\":\"y\"}", "error duplicate field `email` at line 1 column 39"},
      {"{\"accessToken\":\"a\",\"token_type\":\"t\",\"received_at_epoch_sec\":1,\"x\":{\"y\":[1,{}]}}",
       "error missing field `access_token` at line 1 column 79"},
      {"{\"access_token\":\"a\",\"token_type\":\"t\",\"received_at_epoch_sec\":1,\"x\":[1,}",
       "error expected value at line 1 column 71"},
      {"{\"access_token\":\"a\",\"token_type\":\"t\",\"received_at_epoch_sec\":1.0}",
       "error invalid type: floating point `1.0`, expected i64 at line 1 column 64"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_outcome<RuntimeAuthSession>(c.text, TextForm::Text), c.expected) << c.text;

  // The credential-store entry is compact, every key written; it reads back whole.
  RuntimeAuthSession session;
  // The quote inside the token makes the write escape it and the read undo that.
  session.access_token = "tok\"en";
  session.token_type = "bearer";
  session.received_at_epoch_sec = 1700000000;
  // The four fields left unset must still appear, as null.
  const std::string stored = write_compact(session);
  EXPECT_EQ(stored,
            "{\"access_token\":\"tok\\\"en\",\"refresh_token\":null,\"token_type\":\"bearer\","
            "\"expires_at_epoch_sec\":null,\"user_id\":null,\"email\":null,\"received_at_epoch_sec\":1700000000}");
  EXPECT_EQ(read_json_record<RuntimeAuthSession>(stored, TextForm::Text).value(), session);
}

// Pins the position of each key, which is also its place in the array form.
TEST(SignInRecords, SessionFieldIndex) {
  // Unknown keys give 7, the number of fields. Matching is exact, so neither a capital letter nor
  // the camel-case spelling finds a field.
  const std::pair<std::string_view, std::size_t> cases[] = {
      {"access_token", 0}, {"refresh_token", 1}, {"token_type", 2}, {"expires_at_epoch_sec", 3},
      {"user_id", 4},      {"email", 5},         {"received_at_epoch_sec", 6},
      {"", 7},             {"Email", 7},         {"accessToken", 7},
  };
  for (const auto& [key, index] : cases) EXPECT_EQ(auth_session_field_index(key), index) << key;
}

}  // namespace
}  // namespace didazur::records
