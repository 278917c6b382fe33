/*
 * Checks the helpers that build loopback responses and the one that reads a request header. The
 * builders must produce exactly one content type and a no-store header, in that order.
 */
#include "platform/loopback_responses.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "records/json/writer.hpp"

namespace didazur::platform {
namespace {

TEST(LoopbackResponses, EachBuilderSetsOneContentTypeAndNoStore) {
  struct Case {
    LoopbackResponse response;
    std::string content_type;
    std::string body;
  };
  const std::vector<Case> cases = {
      {html_response(200, "<p>x</p>"), "text/html; charset=utf-8", "<p>x</p>"},
      {text_response(404, "Not found"), "text/plain; charset=utf-8", "Not found"},
      {json_response(418, records::json::Value{{"b", 1}, {"a", "\n"}}), "application/json; charset=utf-8",
       R"({"a":"\n","b":1})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.response.headers, (HttpHeaders{{"Content-Type", c.content_type}, {"Cache-Control", "no-store"}}));
    EXPECT_EQ(c.response.body, c.body);
  }
  EXPECT_EQ(cases[1].response.status, 404);
  EXPECT_EQ(cases[2].response.status, 418);
}

TEST(LoopbackResponses, OkMessageWritesMessageBeforeOk) {
  // The aggregate lists ok first, yet message is written first.
  EXPECT_EQ(json_response(200, ok_message_json({true, "done"})).body, R"({"message":"done","ok":true})");
}

// The first header with the name settles the result, whatever its case. If its value is blank
// after trimming, the answer is nullopt and a later, filled one is not consulted. Trimming also
// removes a no-break space.
TEST(RequestHeaderValue, FirstHeaderOfTheNameDecidesTrimmed) {
  struct Case {
    HttpHeaders headers;
    std::optional<std::string> found;
  };
  const std::vector<Case> cases = {
      {{{"AUTHORIZATION", "Bearer x"}}, "Bearer x"},
      {{{"authorization", " \t Bearer x\u00a0 "}}, "Bearer x"},
      {{{"authorization", "   "}}, std::nullopt},
      {{{"authorization", " "}, {"authorization", "Bearer x"}}, std::nullopt},
      {{{"authorization", "first"}, {"Authorization", "second"}}, "first"},
      {{{"x-authorization", "no"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    LoopbackRequest request;
    request.headers = c.headers;
    EXPECT_EQ(request_header_value(request, "authorization"), c.found);
  }
}

}  // namespace
}  // namespace didazur::platform
