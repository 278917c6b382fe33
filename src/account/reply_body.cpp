/*
 * Turns a reply body into a short description for error texts, naming its top-level keys and none
 * of their values, with caps on key count and key length so that a large reply cannot swell the
 * message.
 */
#include "account/reply_body.hpp"

#include "records/unicode_text.hpp"

namespace didazur::account {
namespace {

constexpr std::size_t max_listed_keys = 20;
constexpr std::size_t max_key_length = 64;

}  // namespace

std::string reply_body_keys(std::string_view body) {
  const std::string text = records::utf8_lossy(body);
  if (records::trim_unicode_whitespace(text).empty()) return "<empty>";
  auto parsed = records::parse_json_value(text, records::TextForm::Text);
  if (!parsed || !parsed.value().is_object()) return "<not a JSON object>";
  const auto& object = parsed.value();
  if (object.empty()) return "<no keys>";
  std::string listed = "keys ";
  std::size_t count = 0;
  for (const auto& [key, value] : object.items()) {
    // With exactly 20 keys the loop ends before this test holds; a 21st key adds only ", ...".
    if (count == max_listed_keys) {
      listed += ", ...";
      break;
    }
    if (count++ > 0) listed += ", ";
    listed += key.size() > max_key_length ? key.substr(0, max_key_length) + "..." : key;
  }
  return listed;
}

}  // namespace didazur::account
