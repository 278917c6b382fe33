/*
 * Builds complete replies for the loopback servers and looks up request headers. The three reply
 * functions differ only in the content type and in where the body text comes from; response_with
 * adds the shared headers, so a change there reaches all of them.
 */
#include "platform/loopback_responses.hpp"

#include <utility>

#include "records/json/writer.hpp"
#include "records/unicode_text.hpp"

namespace didazur::platform {
namespace {

LoopbackResponse response_with(int status, std::string_view content_type, std::string body) {
  // The stream member keeps its empty default, so the body text is what gets sent.
  return {status, {{"Content-Type", std::string(content_type)}, {"Cache-Control", "no-store"}}, std::move(body)};
}

}  // namespace

LoopbackResponse html_response(int status, std::string page) {
  return response_with(status, "text/html; charset=utf-8", std::move(page));
}

LoopbackResponse json_response(int status, const records::json::Value& value) {
  return response_with(status, "application/json; charset=utf-8", records::write_compact(value));
}

LoopbackResponse text_response(int status, std::string text) {
  return response_with(status, "text/plain; charset=utf-8", std::move(text));
}

records::json::Value ok_message_json(const OkMessage& outcome) {
  records::json::Value value = records::json::Value::object();
  value["ok"] = outcome.ok;
  value["message"] = outcome.message;
  return value;
}

std::optional<std::string> request_header_value(const LoopbackRequest& request, std::string_view name) {
  for (const auto& header : request.headers) {
    if (!header_name_equals(header.name, name)) continue;
    std::string_view value = records::trim_unicode_whitespace(header.value);
    // A blank first match ends the search: with "X: " ahead of "X: 1" the result is nothing, not
    // "1".
    if (value.empty()) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

}  // namespace didazur::platform
