// The hosted and sign-in error bodies and the error texts made from them.

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "records/error_bodies.hpp"
#include "records/outcome.hpp"
#include "records/unicode_text.hpp"

namespace didazur::records {
namespace {

using testing::read_outcome;

// Checks how a failed HTTP reply becomes the one-line text shown for it, for the hosted service
// and for the Supabase sign-in calls, and then the pieces that text is built from. A body is read
// as an error record where possible; if that fails or yields no message, the trimmed body follows
// the status instead. The later tests cover the records themselves, the reason phrases, the choice
// of an allowed value, trimming and the repair of broken UTF-8.
struct ErrorCase {
  std::uint16_t status;
  std::optional<std::string_view> body;
  std::string expected;
};

TEST(ErrorBodies, HostedErrorText) {
  // The message is preferred to error, even when empty, which leaves a bare space before the
  // bracket in the first 500 row. Code, hint and details are trimmed, and blank ones dropped,
  // before joining with " | ". A wrong type, a repeated key, a short array or trailing text makes
  // the whole body count as unreadable. Bad bytes are replaced before the JSON is read: in the
  // last row the lone C3 becomes U+FFFD and the closing quote survives, so the message is still
  // found. The literal is split before D because the hex escape would otherwise take in that
  // letter.
  const ErrorCase cases[] = {
      {404, R"({"message":"M","code":"   ","hint":"H"})", "M | hint: H (HTTP 404 Not Found)"},
      {400, R"({"error":"E","code":"  C ","details":"\tD\n"})", "E | code=C | D (HTTP 400 Bad Request)"},
      {422, R"({"message":"M","details":{"field":"x"}})",
       R"(HTTP 422 Unprocessable Entity: {"message":"M","details":{"field":"x"}})"},
      {500, R"({"message":"","error":"E"})", " (HTTP 500 Internal Server Error)"},
      // The first part stands untrimmed.
      {500, R"({"message":"  M  ","hint":""})", "  M   (HTTP 500 Internal Server Error)"},
      {502, " {\"code\":\"C\"}\n", R"(HTTP 502 Bad Gateway: {"code":"C"})"},
      {502, "", "HTTP 502 Bad Gateway"},
      {502, " \r\n\t", "HTTP 502 Bad Gateway"},
      {502, std::nullopt, "HTTP 502 Bad Gateway"},
      {503, "<html>busy</html>", "HTTP 503 Service Unavailable: <html>busy</html>"},
      {401, R"(["M",null,null,null,null])", "M (HTTP 401 Unauthorized)"},
      {401, R"(["M",null,null,null])", R"(HTTP 401 Unauthorized: ["M",null,null,null])"},
      {409, R"({"message":"M","message":"N"})", R"(HTTP 409 Conflict: {"message":"M","message":"N"})"},
      {409, R"({"message":"M","code":7})", R"(HTTP 409 Conflict: {"message":"M","code":7})"},
      {409, R"({"message":"M"} x)", R"(HTTP 409 Conflict: {"message":"M"} x)"},
      {599, R"({"error":"E"})", "E (HTTP 599 <unknown status code>)"},
      // White space as Unicode has it: no-break and ideographic spaces too.
      {400, "{\"error\":\"E\",\"details\":\"\xC2\xA0" "D\xE3\x80\x80\"}", "E | D (HTTP 400 Bad Request)"},
      {404, "\xE2\x80\x83not json\xC2\x85", "HTTP 404 Not Found: not json"},
      // A body that is not UTF-8 is taken as text, each bad sequence replaced.
      {404, "bad \xFF byte", "HTTP 404 Not Found: bad \xEF\xBF\xBD byte"},
      {404, "{\"message\":\"caf\xC3\"}", "\x63\x61\x66\xEF\xBF\xBD (HTTP 404 Not Found)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(api_error_text(c.status, c.body), c.expected) << c.status << " " << c.body.value_or("<none>");
  }
}

TEST(ErrorBodies, SignInErrorText) {
  struct SignInCase {
    SignInCall call;
    std::uint16_t status;
    std::optional<std::string_view> body;
    std::string expected;
  };
  // Here the found text is returned alone, without status and untrimmed, as " wait " shows.
  // Message wins over msg, and error_description over error. An empty msg is still an answer and
  // gives the empty text. Unknown keys such as a numeric code do no harm, but a msg of 5 makes the
  // record unreadable. In that case, or when no text is found as in {}, the call decides the
  // opening words and the trimmed body follows, if there is one.
  const SignInCase cases[] = {
      {SignInCall::Password, 400, R"({"msg":"M","code":400,"error_code":"x"})", "M"},
      {SignInCall::Password, 400, R"({"msg":"M","message":"B"})", "B"},
      {SignInCall::Password, 400, R"({"error":"E","error_description":"D"})", "D"},
      {SignInCall::Password, 400, R"({"error":"E"})", "E"},
      {SignInCall::Password, 400, R"({"msg":""})", ""},
      {SignInCall::MagicLink, 429, R"({"message":" wait "})", " wait "},
      {SignInCall::Password, 400, R"({"msg":5})", R"(Supabase password login returned HTTP 400 Bad Request: {"msg":5})"},
      {SignInCall::Password, 400, " {} ", "Supabase password login returned HTTP 400 Bad Request: {}"},
      {SignInCall::MagicLink, 500, "", "Supabase OTP endpoint returned HTTP 500 Internal Server Error"},
      {SignInCall::MagicLink, 500, std::nullopt, "Supabase OTP endpoint returned HTTP 500 Internal Server Error"},
      {SignInCall::MagicLink, 503, "down\n", "Supabase OTP endpoint returned HTTP 503 Service Unavailable: down"},
      {SignInCall::MagicLink, 400, R"(["M",null,null,null])", "M"},
      {SignInCall::MagicLink, 400, R"(["M"])", R"(Supabase OTP endpoint returned HTTP 400 Bad Request: ["M"])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sign_in_error_text(c.call, c.status, c.body), c.expected) << c.body.value_or("<none>");
  }
}

TEST(ErrorBodies, Records) {
  // The array form needs a place for each field, even though the object form may leave every one
  // of them out.
  EXPECT_EQ(read_outcome<ApiErrorBody>("[\"M\"]", TextForm::Text),
            "error invalid length 1, expected struct ApiErrorBody with 5 elements at line 1 column 5");
  // Column 11 is the colon: a list is refused before its opening bracket is consumed.
  EXPECT_EQ(read_outcome<ApiErrorBody>("{\"details\":[]}", TextForm::Text),
            "error invalid type: sequence, expected a string at line 1 column 11");
  // "Msg" differs in case and is skipped as unknown, so the record reads successfully with nothing
  // set.
  EXPECT_EQ(read_outcome<SupabaseOtpError>("{\"Msg\":\"x\",\"error_description\":null}", TextForm::Text),
            "ok {\"msg\":null,\"message\":null,\"error_description\":null,\"error\":null}");
  EXPECT_EQ(read_outcome<SupabaseOtpError>("[]", TextForm::Text),
            "error invalid length 0, expected struct SupabaseOtpError with 4 elements at line 1 column 2");
}

TEST(ErrorBodies, ReasonPhrases) {
  EXPECT_EQ(status_with_reason(200), "200 OK");
  EXPECT_EQ(status_with_reason(418), "418 I'm a teapot");
  EXPECT_EQ(status_with_reason(511), "511 Network Authentication Required");
  EXPECT_EQ(status_with_reason(0), "0 <unknown status code>");
  // 306 lies within the 3xx range but has no phrase here, so a number in a known class is not
  // enough.
  EXPECT_EQ(status_with_reason(306), "306 <unknown status code>");
  EXPECT_EQ(standard_reason_phrase(100), "Continue");
  // The lookup itself returns nothing for an unknown code; the placeholder appears only in the
  // text that status_with_reason makes.
  EXPECT_EQ(standard_reason_phrase(999), std::nullopt);
}

TEST(UnicodeText, PickAllowedValue) {
  // The value is trimmed, lower-cased and looked up in the allowed list, and the result is the
  // lower-case form. "Fallback" is not in that list and keeps its capital, so it is returned as
  // given, without being checked or changed.
  struct Case {
    std::optional<std::string_view> value;
    std::string_view picked;
  } cases[] = {
      {"medium", "medium"},
      {"  HIGH\n", "high"},
      {"\xE2\x80\x83Low\xC2\xA0", "low"},  // em space and no-break space are White_Space
      {"Medium!", "Fallback"},
      {"\xC3\x89LEV\xC3\x89", "Fallback"},  // only ASCII letters are lower-cased
      {"", "Fallback"},
      {std::nullopt, "Fallback"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pick_allowed_value(c.value, {"high", "medium", "low"}, "Fallback"), c.picked)
        << c.value.value_or("<absent>");
  }
  // The empty text is a value like any other when it is allowed.
  EXPECT_EQ(pick_allowed_value(std::nullopt, {"", "x"}, "y"), "");
}

TEST(UnicodeText, TrimAndLossyText) {
  // The third row strips next line, no-break space and ogham space mark, which take two or three
  // bytes each, so trimming has to step by whole characters. Bytes that form no character end the
  // trimming and stay in place.
  const std::pair<std::string_view, std::string_view> trims[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"\xC2\x85\xC2\xA0x\xE1\x9A\x80", "x"},
      {"\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9 a b \xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80", "a b"},
      // Zero-width space and the byte-order mark are not White_Space.
      {"\xE2\x80\x8Bx\xEF\xBB\xBF", "\xE2\x80\x8Bx\xEF\xBB\xBF"},
      {"\xE2\x80\x8B", "\xE2\x80\x8B"},
      // A lone continuation or a cut sequence is kept.
      {" \x80 ", "\x80"},
      {" x\xE3\x80", "x\xE3\x80"},
      {"\xF0\x9F\x98\x80 ", "\xF0\x9F\x98\x80"},
  };
  for (const auto& [text, trimmed] : trims) EXPECT_EQ(trim_unicode_whitespace(text), trimmed) << text;

  // Some starts are ruled out by their second byte, and then each byte is replaced by itself. ED
  // A0 would begin a surrogate, so ED A0 80 gives three replacements; F4 90 would pass U+10FFFF,
  // so its four bytes give four. By contrast F0 9F 98 is a proper beginning cut short and gives
  // one.
  const std::pair<std::string_view, std::string_view> lossy[] = {
      {"plain \xC3\xA9", "plain \xC3\xA9"},
      {"\xFF", "\xEF\xBF\xBD"},
      // A valid start of a sequence is one replacement; each stray byte its own.
      {"\xE2\x82x", "\xEF\xBF\xBDx"},
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
      {"\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& [bytes, text] : lossy) EXPECT_EQ(utf8_lossy(bytes), text) << bytes;
}

}  // namespace
}  // namespace didazur::records
