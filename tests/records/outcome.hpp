/*
 * Turns the result of a JSON read into one string, so that a test can compare value, message and
 * position in a single assertion. A read can go straight from text to a record, from text to a
 * plain JSON value, or through the plain value to the record, and in each case success is written
 * back compactly after "ok ". The sample records below supply field kinds for such reads, each
 * paired with a describe overload that lists its keys.
 */
#pragma once
// Whole outcomes of a read as one line, the way record-read prints them.

#include <string>
#include <string_view>

#include "records/record.hpp"

namespace didazur::records::testing {

// The form defaults to Bytes; pass TextForm::Text to read the input as text instead.
template <Record R>
std::string read_outcome(std::string_view text, TextForm form = TextForm::Bytes) {
  auto result = read_json_record<R>(text, form);
  return result.ok() ? "ok " + write_compact(result.value()) : "error " + result.error().display();
}

inline std::string parse_outcome(std::string_view text, TextForm form = TextForm::Bytes) {
  auto result = parse_json_value(text, form);
  return result.ok() ? "ok " + write_compact(result.value()) : "error " + result.error().display();
}

// Reads in two stages. A syntax failure gets the prefix "parse error" so it can't be mistaken for
// a record failure, whose message is already a plain string here and needs no display call.
template <Record R>
std::string value_outcome(std::string_view text) {
  auto parsed = parse_json_value(text, TextForm::Text);
  if (!parsed.ok()) return "parse error " + parsed.error().display();
  auto result = read_record_value<R>(parsed.value());
  return result.ok() ? "ok " + write_compact(result.value()) : "error " + result.error();
}

// Test records covering every value kind and absence rule.
struct Numbers {
  // One signed field and three unsigned widths, so that limits can be tried on both sides, such as
  // 255 and 256 for u8.
  std::optional<std::int64_t> i;
  std::optional<std::uint8_t> u8;
  std::optional<std::uint16_t> u16;
  std::optional<std::uint64_t> u64;
};

// The tag argument selects the overload without needing a Numbers object. It lives in the record's
// own namespace, so argument-dependent lookup can find it from templates elsewhere.
constexpr auto describe(std::type_identity<Numbers>) {
  using R = Numbers;
  return record<R>("Numbers", optional("i", &R::i), optional("u8", &R::u8), optional("u16", &R::u16),
                   optional("u64", &R::u64));
}

// Shaped like the project manifest: a required key last, defaults before it.
struct Settings {
  std::string name;
  std::optional<std::string> note;
  std::optional<std::string> mode;
  std::vector<std::string> tags;
  // This zero applies to a Settings built in code. The description passes 8080 as the default for
  // the key, so the two starting values differ.
  std::uint16_t port = 0;
  std::int64_t id = 0;
};

constexpr auto describe(std::type_identity<Settings>) {
  using R = Settings;
  return record<R>("Settings",
                   required("name", &R::name),
                   optional("note", &R::note),
                   optional_with_default("mode", &R::mode),
                   defaulted("tags", &R::tags),
                   defaulted("port", &R::port, [] { return std::uint16_t{8080}; }),
                   required("id", &R::id));
}

// Covers the nested kinds: a record that may be absent, a map, a list of records and an arbitrary
// JSON value.
struct Flags {
  bool on = false;
  std::optional<Settings> settings;
  std::map<std::string, std::string> env;
  std::vector<Settings> history;
  json::Value extra;
};

constexpr auto describe(std::type_identity<Flags>) {
  using R = Flags;
  return record<R>("Flags",
                   required("on", &R::on),
                   optional("settings", &R::settings),
                   defaulted("env", &R::env),
                   defaulted("history", &R::history),
                   defaulted("extra", &R::extra));
}

}  // namespace didazur::records::testing
