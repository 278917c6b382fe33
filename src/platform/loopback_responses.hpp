#pragma once
// The replies of the loopback servers (sign-in callback, local relay): one
// Content-Type naming the body kind with its UTF-8 charset, and no caching.
// Also the one rule by which a request header is looked up.

#include <optional>
#include <string>
#include <string_view>

#include "platform/loopback_server.hpp"
#include "records/json/value.hpp"

namespace didazur::platform {

LoopbackResponse html_response(int status, std::string page);
// The value written as compact JSON.
LoopbackResponse json_response(int status, const records::json::Value& value);
LoopbackResponse text_response(int status, std::string text);

// A yes-or-no outcome with a message.
struct OkMessage {
  bool ok = false;
  std::string message;
};

// {"message": ..., "ok": ...}
records::json::Value ok_message_json(const OkMessage& outcome);

// The first header of that name decides (letter case ignored), its value
// trimmed of Unicode white space; a blank value counts as absent.
std::optional<std::string> request_header_value(const LoopbackRequest& request, std::string_view name);

}  // namespace didazur::platform
