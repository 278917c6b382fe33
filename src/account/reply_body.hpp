#pragma once
// What an error text may say of a reply body: tokens and secrets travel in
// JSON replies, so a JSON body is described by the names of its top-level
// keys, never by its values.

#include <optional>
#include <string>
#include <string_view>

#include "records/json/reader.hpp"
#include "records/record.hpp"

namespace didazur::account {

// "keys access_token, user", "<no keys>", "<empty>" or "<not a JSON object>".
std::string reply_body_keys(std::string_view body);

// The keys of a body that is JSON but does not read as an error body R that
// usable() accepts; nothing for a usable error body or a text that is not
// JSON, which the error text may quote as it stands.
template <records::Record R, class Usable>
std::optional<std::string> unusable_json_body_keys(std::string_view body, Usable usable) {
  if (!records::parse_json_value(body, records::TextForm::Bytes)) return std::nullopt;
  auto read = records::read_json_record<R>(body, records::TextForm::Bytes);
  if (read && usable(read.value())) return std::nullopt;
  return reply_body_keys(body);
}

}  // namespace didazur::account
