/*
 * Turns the page's message text into a BridgeMessage, and a Reply into the JSON envelope that goes
 * back. Parsing cuts at the first two line feeds only, so the body may hold more of them. Error
 * texts pass through json_string, while success texts go in unquoted.
 */
#include "platform/bridge_protocol.hpp"

#include <cstdint>

#include "platform/encoding.hpp"

namespace didazur::platform {
std::optional<BridgeMessage> parse_bridge_message(std::string_view text) {
  auto first = text.find('\n');
  if (first == std::string_view::npos) return std::nullopt;
  auto second = text.find('\n', first + 1);
  // The kind letter must be there, but the body after it may be empty: "k\nc\nj" gives an empty
  // JSON text.
  if (second == std::string_view::npos || second + 1 >= text.size()) return std::nullopt;
  BridgeMessage message;
  message.key = std::string(text.substr(0, first));
  message.command = std::string(text.substr(first + 1, second - first - 1));
  char kind = text[second + 1];
  std::string_view body = text.substr(second + 2);
  if (kind == 'j') {
    message.payload = std::string(body);
  } else if (kind == 'b') {
    auto bytes = base64_decode(body);
    if (!bytes) return std::nullopt;
    message.payload = std::vector<std::uint8_t>(bytes->begin(), bytes->end());
  } else {
    return std::nullopt;
  }
  return message;
}

std::string reply_envelope(const Reply& reply) {
  // A success text must already be JSON, since it is inserted unescaped; an empty one becomes
  // null.
  if (reply.ok) return "{\"ok\":true,\"value\":" + (reply.text.empty() ? std::string("null") : reply.text) + "}";
  return "{\"ok\":false,\"error\":" + json_string(reply.text) + "}";
}

std::string json_string(std::string_view raw) {
  static const char* hex = "0123456789abcdef";
  // Cleaning first lets the loop copy bytes from 0x80 up unchanged and still give valid UTF-8.
  const std::string text = utf8_lossy(raw);
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20) {
      out += "\\u00";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  out.push_back('"');
  return out;
}

std::optional<std::string> decode_base64(std::string_view text) { return base64_decode(text); }

std::string encode_base64(std::string_view bytes) { return base64_encode(bytes); }

}  // namespace didazur::platform
