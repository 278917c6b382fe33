#pragma once
// The wire between the page's script API and the native side. The page sends
// "<key>\n<command>\n" followed by "j" and the argument object's JSON, or "b"
// and raw bytes in base64; it gets back {"ok":true,"value":...} or
// {"ok":false,"error":"..."}.

#include <optional>
#include <string>
#include <string_view>

#include "platform/shell.hpp"

namespace didazur::platform {

struct BridgeMessage {
  std::string key;
  std::string command;
  InvokePayload payload;
};

std::optional<BridgeMessage> parse_bridge_message(std::string_view text);

std::string reply_envelope(const Reply& reply);

// A JSON string literal of the text; what is not UTF-8 becomes U+FFFD.
std::string json_string(std::string_view text);

// Standard base64 with padding (base64_decode and base64_encode).
std::optional<std::string> decode_base64(std::string_view text);
std::string encode_base64(std::string_view bytes);

}  // namespace didazur::platform
