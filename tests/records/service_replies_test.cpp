// The pairing replies, a model provider's model list and the bug-report reply.

#include <gtest/gtest.h>

#include "records/bug_report_reply.hpp"
#include "records/outcome.hpp"
#include "records/pairing_replies.hpp"
#include "records/provider_models.hpp"

namespace didazur::records {
namespace {

using testing::read_outcome;
using testing::value_outcome;

struct Case {
  std::string text;
  std::string expected;
};

TEST(ServiceReplies, PairSession) {
  // The unknown key `expiresAt` is ignored whatever its type, but the token itself must be a
  // string. Null is refused at column 24, its last letter.
  const Case cases[] = {
      {"{\"pairSessionToken\":\"t\",\"expiresAt\":1}", "ok {\"pairSessionToken\":\"t\"}"},
      {"{}", "error missing field `pairSessionToken` at line 1 column 2"},
      {"{\"pairSessionToken\":null}", "error invalid type: null, expected a string at line 1 column 24"},
      {"[\"t\"]", "ok {\"pairSessionToken\":\"t\"}"},
      {"[]", "error invalid length 0, expected struct PairSessionApiResponse with 1 element at line 1 column 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_outcome<PairSessionApiResponse>(c.text), c.expected) << c.text;
}

TEST(ServiceReplies, PairDevice) {
  // The four required keys, without braces so that rows can put other keys before or after them.
  // The `value_outcome` check below cuts off the last four characters, `"s3"` with its quotes, so
  // `tunnelSecret` must stay last and keep a two-character value.
  const std::string four = "\"status\":\"paired\",\"deviceId\":\"d\",\"deviceName\":\"n\",\"tunnelSecret\":\"s3\"";
  // The three optional keys print as null whether they are left out of an object, sent as null or
  // given as null elements of an array.
  const std::string four_read =
      "ok {\"status\":\"paired\",\"deviceId\":\"d\",\"deviceName\":\"n\",\"models\":null,\"tunnelUrl\":null,"
      "\"tunnelSecret\":\"s3\",\"authMode\":null}";
  // The array form needs all seven places, even the optional `authMode` at the end, so six
  // elements fail with length 6. `TunnelSecret` is an unknown key and does not count as a repeat
  // of `tunnelSecret`. The blank check works on decoded text and knows Unicode spaces: a space, an
  // escaped tab and U+3000 together are blank, and the error falls at column 39, the closing
  // quote.
  const Case cases[] = {
      {"{" + four + "}", four_read},
      {"{" + four + ",\"models\":null}", four_read},
      {"[\"paired\",\"d\",\"n\",null,null,\"s3\",null]", four_read},
      {"[\"paired\",\"d\",\"n\",[\"llama3\"],\"https://t\",\"s3\",\"hmac\"]",
       "ok {\"status\":\"paired\",\"deviceId\":\"d\",\"deviceName\":\"n\",\"models\":[\"llama3\"],"
       "\"tunnelUrl\":\"https://t\",\"tunnelSecret\":\"s3\",\"authMode\":\"hmac\"}"},
      {"[\"paired\",\"d\",\"n\",null,null,\"s3\"]",
       "error invalid length 6, expected struct PairDeviceApiResponse with 7 elements at line 1 column 33"},
      {"{\"status\":\"paired\",\"deviceId\":\"d\",\"deviceName\":\"n\"}",
       "error missing field `tunnelSecret` at line 1 column 51"},
      {"{\"deviceName\":\"n\",\"tunnelSecret\":\"s\"}", "error missing field `status` at line 1 column 37"},
      {"{" + four + ",\"models\":\"llama3\"}",
       "error invalid type: string \"llama3\", expected a sequence at line 1 column 88"},
      {"{\"deviceName\":\"n\",\"deviceName\":\"m\"}", "error duplicate field `deviceName` at line 1 column 30"},
      {"{\"TunnelSecret\":\"s\"," + four + "}", four_read},
      // A secret that is blank after trimming could never sign or authorize.
      {"{\"status\":\"paired\",\"deviceId\":\"d\",\"deviceName\":\"n\",\"tunnelSecret\":\"\"}",
       "error invalid value: string \"\", expected a non-blank string at line 1 column 68"},
      {"[\"paired\",\"d\",\"n\",null,null,\" \\t\\u3000\",null]",
       "error invalid value: string \" \\t\xE3\x80\x80\", expected a non-blank string at line 1 column 39"},
      {"{\"tunnelSecret\":null}", "error invalid type: null, expected a string at line 1 column 20"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_outcome<PairDeviceApiResponse>(c.text), c.expected) << c.text;
  // Swaps the secret for a single space. Read by way of a value, the blank check gives the same
  // message but no line or column.
  EXPECT_EQ(value_outcome<PairDeviceApiResponse>("{" + four.substr(0, four.size() - 4) + "\" \"}"),
            "error invalid value: string \" \", expected a non-blank string");

  // The secret is kept exactly as sent, surrounding blanks included.
  auto reply = read_json_record<PairDeviceApiResponse>(
      "{\"status\":\"s\",\"deviceId\":\"d\",\"deviceName\":\"n\",\"tunnelSecret\":\" k \"}", TextForm::Bytes);
  // Ends the test on a failed read, since the next check needs a record to look into.
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply.value().tunnel_secret.value, " k ");

  EXPECT_EQ(pair_response_field_index("status"), 0u);
  EXPECT_EQ(pair_response_field_index("tunnelSecret"), 5u);
  EXPECT_EQ(pair_response_field_index("authMode"), 6u);
  // `pairSessionToken` belongs to the other pairing reply, so here it gives 7, the number of
  // fields, as the empty name does.
  EXPECT_EQ(pair_response_field_index("pairSessionToken"), 7u);
  EXPECT_EQ(pair_response_field_index(""), 7u);
}

// Names from `data` and `models` are merged into one sorted list without repeats, whichever key
// comes first in the body. Capitals sort first, so `Same` from `models` comes before `same` from
// `data`.
TEST(ServiceReplies, ProviderModelNames) {
  struct NamesCase {
    std::string body;
    std::vector<std::string> names;
  };
  // An entry gives its `id` if it has one, otherwise its `name`. A blank `id` still counts as
  // given: the entry with a space and U+00A0 is dropped and `usable` is not taken in its place.
  // Blanks around a name are trimmed, as ` padded ` shows. `["first","second"]` gives `second`
  // because `id` is the second field of the array form. The `model` key is ignored.
  const NamesCase cases[] = {
      {"{\"data\":[{\"id\":\"A\"}],\"models\":[{\"name\":\"B\"}]}", {"A", "B"}},
      {"{\"models\":[{\"name\":\"z\"}],\"data\":[{\"id\":\"y\"}]}", {"y", "z"}},
      {"{\"models\":[{\"name\":\"n\",\"id\":\"i\"},{\"name\":\"only-name\"}]}", {"i", "only-name"}},
      {"{\"data\":[{\"id\":\" \\u00a0\",\"name\":\"usable\"},{\"id\":\" padded \"}]}", {"padded"}},
      {"{\"data\":[{},{\"id\":null,\"name\":null}]}", {}},
      {"{}", {}},
      {"{\"data\":null,\"models\":null}", {}},
      {"{\"data\":[{\"id\":\"same\"}],\"models\":[{\"name\":\"same\"},{\"model\":\"x\",\"name\":\"Same\"}]}",
       {"Same", "same"}},
      {"{\"models\":[[\"first\",\"second\"]]}", {"second"}},
  };
  for (const auto& c : cases) {
    auto reply = read_json_record<ProviderModelsResponse>(c.body, TextForm::Bytes);
    // Ends the test at the first body that cannot be read and prints its error, because the next
    // line needs the value.
    ASSERT_TRUE(reply.ok()) << c.body << ": " << reply.error().display();
    EXPECT_EQ(provider_model_names(reply.value()), c.names) << c.body;
  }

  // An entry of the wrong shape fails the whole reply. That differs from the entry `{}` above,
  // which reads well and just adds no name.
  const Case unreadable[] = {
      {"{\"data\":{\"id\":\"A\"}}", "error invalid type: map, expected a sequence at line 1 column 8"},
      {"{\"data\":[[\"only\"]]}",
       "error invalid length 1, expected struct ProviderModelEntry with 2 elements at line 1 column 17"},
      {"{\"data\":[1]}", "error invalid type: integer `1`, expected struct ProviderModelEntry at line 1 column 10"},
      {"[null]", "error invalid length 1, expected struct ProviderModelsResponse with 2 elements at line 1 column 6"},
  };
  for (const auto& c : unreadable) EXPECT_EQ(read_outcome<ProviderModelsResponse>(c.text), c.expected) << c.text;
}

TEST(ServiceReplies, BugReport) {
  // Only `ticketId` and `status` are required in an object, but the array form must give all six
  // places, so `["T","s"]` fails at length 2. `Status` holding 1 raises no type error, since the
  // key is not matched and its value is passed over. The wrongly typed `autoFixQueued` is reported
  // at column 23, before the closing brace where the missing `ticketId` would be noticed.
  const Case cases[] = {
      {"{\"ticketId\":\"T-1\",\"status\":\"open\"}",
       "ok {\"ticketId\":\"T-1\",\"status\":\"open\",\"kipoEligible\":null,\"autoFixQueued\":null,"
       "\"autoFixBuildId\":null,\"autoFixReason\":null}"},
      {"{\"ticketId\":\"T-1\",\"status\":\"open\",\"kipoEligible\":null,\"autoFixQueued\":null}",
       "ok {\"ticketId\":\"T-1\",\"status\":\"open\",\"kipoEligible\":null,\"autoFixQueued\":null,"
       "\"autoFixBuildId\":null,\"autoFixReason\":null}"},
      {"{\"autoFixQueued\":\"true\"}", "error invalid type: string \"true\", expected a boolean at line 1 column 23"},
      {"{}", "error missing field `ticketId` at line 1 column 2"},
      {"{\"ticketId\":\"T\"}", "error missing field `status` at line 1 column 16"},
      {"{\"ticketId\":\"T\",\"ticketId\":\"U\"}", "error duplicate field `ticketId` at line 1 column 26"},
      {"{\"TicketId\":\"T\",\"ticketId\":\"U\",\"Status\":1,\"status\":\"s\"}",
       "ok {\"ticketId\":\"U\",\"status\":\"s\",\"kipoEligible\":null,\"autoFixQueued\":null,\"autoFixBuildId\":null,"
       "\"autoFixReason\":null}"},
      {"[\"T\",\"s\",true,false,\"b\",\"r\"]",
       "ok {\"ticketId\":\"T\",\"status\":\"s\",\"kipoEligible\":true,\"autoFixQueued\":false,\"autoFixBuildId\":\"b\","
       "\"autoFixReason\":\"r\"}"},
      {"[\"T\",\"s\"]", "error invalid length 2, expected struct BugReportApiResponse with 6 elements at line 1 column 9"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_outcome<BugReportApiResponse>(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace didazur::records
