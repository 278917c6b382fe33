#pragma once
// The record engine: a record is a plain struct plus one declaration, and that
// declaration drives reading (JSON text in object or array form, or an already
// parsed value), writing (compact and pretty) and the key-to-position lookup.
//
// Declaring a record, next to the struct and in its namespace:
//
//   struct Session {
//     std::string token;
//     std::optional<std::string> email;
//     std::vector<std::string> scopes;
//   };
//   constexpr auto describe(std::type_identity<Session>) {
//     using R = Session;
//     return records::record<R>("Session",                 // name used in messages
//                               records::required("token", &R::token),
//                               records::optional("email", &R::email),
//                               records::defaulted("scopes", &R::scopes));
//   }
//
// Field rules, in declaration order (= writing order = array-form positions):
//   required(key, &R::m)               absent: "missing field"; short array: "invalid length"
//   optional(key, &R::m)               std::optional; absent or null: none; its array position must be given
//   defaulted(key, &R::m [, make])     absent: make() (or a value-initialized M); null refused
//   optional_with_default(key, &R::m)  like optional, but may be left off the end of the array form
//
// Value kinds come from member types: std::string, bool, std::int64_t,
// std::uint8_t, std::uint16_t, std::uint64_t, std::vector<K>,
// std::map<std::string, K>, std::optional<K>, json::Value, and any declared
// record. A new kind is a specialization of ValueKind<T> (see the existing ones).
//
// Use:
//   auto r = records::read_json_record<Session>(text, records::TextForm::Bytes);
//   if (!r.ok()) return r.error().display();
//   std::string reply = records::write_compact(r.value());

#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "records/json/reader.hpp"
#include "records/json/text_reader.hpp"
#include "records/json/value.hpp"
#include "records/json/writer.hpp"
#include "records/messages.hpp"
#include "records/result.hpp"

namespace didazur::records {

// ---------------------------------------------------------------- declaration

enum class Presence { Required, Optional, Defaulted, OptionalWithDefault };

// The default of a defaulted field without a maker: a value-initialized member.
struct ValueInitialized {};

template <class R, class M, Presence P, class Make = ValueInitialized>
struct Field {
  using record_type = R;
  using member_type = M;
  static constexpr Presence presence = P;
  static constexpr bool has_default = P == Presence::Defaulted || P == Presence::OptionalWithDefault;

  std::string_view key;
  M R::*member;
  [[no_unique_address]] Make make{};

  M default_value() const {
    if constexpr (std::is_same_v<Make, ValueInitialized>) {
      return M{};
    } else {
      return make();
    }
  }
};

template <class R, class M>
constexpr auto required(std::string_view key, M R::*member) {
  return Field<R, M, Presence::Required>{key, member};
}

template <class R, class M>
constexpr auto optional(std::string_view key, std::optional<M> R::*member) {
  return Field<R, std::optional<M>, Presence::Optional>{key, member};
}

template <class R, class M>
constexpr auto defaulted(std::string_view key, M R::*member) {
  return Field<R, M, Presence::Defaulted>{key, member};
}

// `make` is a captureless lambda giving the default: [] { return std::string("0.1.0"); }
template <class R, class M, class Make>
  requires std::is_invocable_r_v<M, const Make&>
constexpr auto defaulted(std::string_view key, M R::*member, Make make) {
  return Field<R, M, Presence::Defaulted, Make>{key, member, make};
}

template <class R, class M>
constexpr auto optional_with_default(std::string_view key, std::optional<M> R::*member) {
  return Field<R, std::optional<M>, Presence::OptionalWithDefault>{key, member};
}

template <class R, class... F>
struct RecordDescription {
  std::string_view name;
  std::tuple<F...> fields;
  static constexpr std::size_t size = sizeof...(F);
};

template <class R, class... F>
constexpr RecordDescription<R, F...> record(std::string_view name, F... fields) {
  static_assert((std::is_base_of_v<typename F::record_type, R> && ...), "a field of another record");
  static_assert(sizeof...(F) <= 64, "a record holds at most 64 keys");
  return {name, std::tuple<F...>{fields...}};
}

// A declared record: `describe(std::type_identity<R>)` is found next to R.
template <class R>
concept Record = requires { describe(std::type_identity<R>{}); };

template <Record R>
inline constexpr auto description_of = describe(std::type_identity<R>{});

template <Record R>
inline constexpr std::size_t field_count = std::remove_cvref_t<decltype(description_of<R>)>::size;

template <Record R>
inline constexpr auto key_table = std::apply(
    [](const auto&... field) { return std::array<std::string_view, sizeof...(field)>{field.key...}; },
    description_of<R>.fields);

namespace detail {
template <Record R>
consteval bool keys_are_unique() {
  const auto& keys = key_table<R>;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    for (std::size_t j = i + 1; j < keys.size(); ++j) {
      if (keys[i] == keys[j]) return false;
    }
  }
  return true;
}
}  // namespace detail

// The key's position in declaration order (from 0), or the number of keys for
// any other key. Exact byte comparison: no case folding, no trimming.
template <Record R>
constexpr std::size_t field_index(std::string_view key) noexcept {
  const auto& keys = key_table<R>;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) return i;
  }
  return keys.size();
}

// ---------------------------------------------------------------- value kinds

// How one kind of member is read, written and converted. Specializations give:
//   static bool read_text(json::TextReader&, T&);                      false: error in the reader
//   static bool read_tree(const json::Value&, T&, std::string& error); false: error set
//   static void write(json::Writer&, const T&);
//   static json::Value to_value(const T&);
template <class T>
struct ValueKind;

template <class T>
concept Kind = requires(json::TextReader& in, const json::Value& v, T& out, const T& value, std::string& error,
                        json::Writer& w) {
  { ValueKind<T>::read_text(in, out) } -> std::same_as<bool>;
  { ValueKind<T>::read_tree(v, out, error) } -> std::same_as<bool>;
  ValueKind<T>::write(w, value);
  { ValueKind<T>::to_value(value) } -> std::convertible_to<json::Value>;
};

namespace detail {

inline bool fail_tree(std::string& error, const json::Value& found, std::string_view expected) {
  error = messages::invalid_type(messages::found_value(found), expected);
  return false;
}

template <Record R>
bool read_record_text(json::TextReader& in, R& out);
template <Record R>
bool read_record_tree(const json::Value& value, R& out, std::string& error);
template <Record R>
void write_record(json::Writer& w, const R& record);
template <Record R>
json::Value record_to_value(const R& record);

}  // namespace detail

template <>
struct ValueKind<std::string> {
  static bool read_text(json::TextReader& in, std::string& out) {
    unsigned char c;
    if (!in.peek(c)) return in.fail_after_peeked(json::syntax::eof_value);
    if (c != '"') return in.fail_invalid_type(messages::expect::text);
    in.advance();
    std::string_view text;
    if (!in.read_string(text)) return false;
    out.assign(text);
    return true;
  }
  static bool read_tree(const json::Value& v, std::string& out, std::string& error) {
    if (!v.is_string()) return detail::fail_tree(error, v, messages::expect::text);
    out = v.get_ref<const std::string&>();
    return true;
  }
  static void write(json::Writer& w, const std::string& value) { w.string(value); }
  static json::Value to_value(const std::string& value) { return value; }
};

template <>
struct ValueKind<bool> {
  static bool read_text(json::TextReader& in, bool& out) {
    unsigned char c;
    if (!in.peek(c)) return in.fail_after_peeked(json::syntax::eof_value);
    if (c == 't') {
      in.advance();
      out = true;
      return in.read_literal_rest("rue");
    }
    if (c == 'f') {
      in.advance();
      out = false;
      return in.read_literal_rest("alse");
    }
    return in.fail_invalid_type(messages::expect::boolean);
  }
  static bool read_tree(const json::Value& v, bool& out, std::string& error) {
    if (!v.is_boolean()) return detail::fail_tree(error, v, messages::expect::boolean);
    out = v.get<bool>();
    return true;
  }
  static void write(json::Writer& w, bool value) { w.boolean(value); }
  static json::Value to_value(bool value) { return value; }
};

namespace detail {

template <class T>
constexpr std::string_view integer_expectation() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return messages::expect::u8;
  if constexpr (std::is_same_v<T, std::uint16_t>) return messages::expect::u16;
  if constexpr (std::is_same_v<T, std::uint64_t>) return messages::expect::u64;
  if constexpr (std::is_same_v<T, std::int64_t>) return messages::expect::i64;
}

template <class T>
bool integer_fits(const json::Number& n, T& out) {
  using Limits = std::numeric_limits<T>;
  switch (n.kind) {
    case json::Number::Kind::Unsigned:
      if (n.u > static_cast<std::uint64_t>(Limits::max())) return false;
      out = static_cast<T>(n.u);
      return true;
    case json::Number::Kind::Negative:
      if constexpr (Limits::is_signed) {
        if (n.i < static_cast<std::int64_t>(Limits::min())) return false;
        out = static_cast<T>(n.i);
        return true;
      }
      return false;
    case json::Number::Kind::Float: break;
  }
  return false;
}

template <class T>
struct IntegerKind {
  static constexpr std::string_view expected = integer_expectation<T>();

  static bool read_text(json::TextReader& in, T& out) {
    unsigned char c;
    if (!in.peek(c)) return in.fail_after_peeked(json::syntax::eof_value);
    if (c != '-' && (c < '0' || c > '9')) return in.fail_invalid_type(expected);
    json::Number n;
    if (!in.read_number(n)) return false;
    if (!integer_fits(n, out)) return in.fail_invalid_integer(n, expected);
    return true;
  }
  static bool read_tree(const json::Value& v, T& out, std::string& error) {
    json::Number n;
    switch (v.type()) {
      case json::Value::value_t::number_unsigned:
        n.u = v.get<std::uint64_t>();
        break;
      case json::Value::value_t::number_integer:
        n.i = v.get<std::int64_t>();
        if (n.i >= 0) {
          n.u = static_cast<std::uint64_t>(n.i);
        } else {
          n.kind = json::Number::Kind::Negative;
        }
        break;
      default: return fail_tree(error, v, expected);
    }
    if (integer_fits(n, out)) return true;
    error = messages::invalid_value(messages::found_number(n), expected);
    return false;
  }
  static void write(json::Writer& w, T value) {
    if constexpr (std::numeric_limits<T>::is_signed) {
      w.integer(value);
    } else {
      w.unsigned_integer(value);
    }
  }
  static json::Value to_value(T value) { return value; }
};

}  // namespace detail

template <>
struct ValueKind<std::int64_t> : detail::IntegerKind<std::int64_t> {};
template <>
struct ValueKind<std::uint64_t> : detail::IntegerKind<std::uint64_t> {};
template <>
struct ValueKind<std::uint8_t> : detail::IntegerKind<std::uint8_t> {};
template <>
struct ValueKind<std::uint16_t> : detail::IntegerKind<std::uint16_t> {};

// A free JSON value, stored whole (its nesting counts against the limit).
template <>
struct ValueKind<json::Value> {
  static bool read_text(json::TextReader& in, json::Value& out) { return in.read_tree(out); }
  static bool read_tree(const json::Value& v, json::Value& out, std::string&) {
    out = v;
    return true;
  }
  static void write(json::Writer& w, const json::Value& value) { w.value(value); }
  static json::Value to_value(const json::Value& value) { return value; }
};

// Null reads as none; any other value by the inner kind.
template <Kind T>
struct ValueKind<std::optional<T>> {
  static bool read_text(json::TextReader& in, std::optional<T>& out) {
    unsigned char c;
    if (in.peek(c) && c == 'n') {
      in.advance();
      out.reset();
      return in.read_literal_rest("ull");
    }
    out.emplace();
    return ValueKind<T>::read_text(in, *out);
  }
  static bool read_tree(const json::Value& v, std::optional<T>& out, std::string& error) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    out.emplace();
    return ValueKind<T>::read_tree(v, *out, error);
  }
  static void write(json::Writer& w, const std::optional<T>& value) {
    if (value) {
      ValueKind<T>::write(w, *value);
    } else {
      w.null();
    }
  }
  static json::Value to_value(const std::optional<T>& value) {
    return value ? json::Value(ValueKind<T>::to_value(*value)) : json::Value(nullptr);
  }
};

template <Kind T>
struct ValueKind<std::vector<T>> {
  static bool read_text(json::TextReader& in, std::vector<T>& out) {
    if (!in.open_container('[', messages::expect::sequence)) return false;
    out.clear();
    for (bool first = true, more = true;; first = false) {
      if (!in.next_element(first, more)) return false;
      if (!more) break;
      out.emplace_back();
      if (!ValueKind<T>::read_text(in, out.back())) return false;
    }
    in.advance();
    in.leave_nesting();
    return true;
  }
  static bool read_tree(const json::Value& v, std::vector<T>& out, std::string& error) {
    if (!v.is_array()) return detail::fail_tree(error, v, messages::expect::sequence);
    out.clear();
    out.reserve(v.size());
    for (const auto& element : v.get_ref<const json::Value::array_t&>()) {
      out.emplace_back();
      if (!ValueKind<T>::read_tree(element, out.back(), error)) return false;
    }
    return true;
  }
  static void write(json::Writer& w, const std::vector<T>& value) {
    w.begin_array();
    for (const auto& element : value) ValueKind<T>::write(w, element);
    w.end_array();
  }
  static json::Value to_value(const std::vector<T>& value) {
    json::Value out = json::Value::array();
    for (const auto& element : value) out.push_back(ValueKind<T>::to_value(element));
    return out;
  }
};

// A JSON object read as a map; a repeated key keeps its last value.
template <Kind T>
struct ValueKind<std::map<std::string, T>> {
  static bool read_text(json::TextReader& in, std::map<std::string, T>& out) {
    if (!in.open_container('{', messages::expect::map)) return false;
    out.clear();
    for (bool first = true, more = true;; first = false) {
      if (!in.next_member(first, more)) return false;
      if (!more) break;
      std::string_view key;
      if (!in.read_string(key)) return false;
      T& slot = out[std::string(key)];
      slot = T{};
      if (!in.expect_colon()) return false;
      if (!ValueKind<T>::read_text(in, slot)) return false;
    }
    in.advance();
    in.leave_nesting();
    return true;
  }
  static bool read_tree(const json::Value& v, std::map<std::string, T>& out, std::string& error) {
    if (!v.is_object()) return detail::fail_tree(error, v, messages::expect::map);
    out.clear();
    for (const auto& [key, member] : v.get_ref<const json::Value::object_t&>()) {
      if (!ValueKind<T>::read_tree(member, out[key], error)) return false;
    }
    return true;
  }
  static void write(json::Writer& w, const std::map<std::string, T>& value) {
    w.begin_object();
    for (const auto& [key, member] : value) {
      w.key(key);
      ValueKind<T>::write(w, member);
    }
    w.end_object();
  }
  static json::Value to_value(const std::map<std::string, T>& value) {
    json::Value out = json::Value::object();
    for (const auto& [key, member] : value) out[key] = ValueKind<T>::to_value(member);
    return out;
  }
};

template <Record R>
struct ValueKind<R> {
  static bool read_text(json::TextReader& in, R& out) { return detail::read_record_text(in, out); }
  static bool read_tree(const json::Value& v, R& out, std::string& error) {
    return detail::read_record_tree(v, out, error);
  }
  static void write(json::Writer& w, const R& value) { detail::write_record(w, value); }
  static json::Value to_value(const R& value) { return detail::record_to_value(value); }
};

// ---------------------------------------------------------------- engine

namespace detail {

template <Record R, std::size_t I>
using FieldAt = std::remove_cvref_t<decltype(std::get<I>(description_of<R>.fields))>;

template <Record R, std::size_t I>
bool read_field_text(json::TextReader& in, R& out) {
  constexpr auto& field = std::get<I>(description_of<R>.fields);
  return ValueKind<typename FieldAt<R, I>::member_type>::read_text(in, out.*(field.member));
}

template <Record R, std::size_t I>
bool read_field_tree(const json::Value& v, R& out, std::string& error) {
  constexpr auto& field = std::get<I>(description_of<R>.fields);
  return ValueKind<typename FieldAt<R, I>::member_type>::read_tree(v, out.*(field.member), error);
}

// One reading function per key, indexed by field_index.
template <Record R>
inline constexpr auto text_field_readers = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<bool (*)(json::TextReader&, R&), sizeof...(I)>{&read_field_text<R, I>...};
}(std::make_index_sequence<field_count<R>>{});

template <Record R>
inline constexpr auto tree_field_readers = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<bool (*)(const json::Value&, R&, std::string&), sizeof...(I)>{&read_field_tree<R, I>...};
}(std::make_index_sequence<field_count<R>>{});

// Settles the keys that were not given, in declaration order. Gives the first
// absent required key, or an empty view when every key is settled.
template <Record R>
std::string_view settle_absent(std::uint64_t seen, R& out) {
  std::string_view missing;
  const auto settle = [&]<std::size_t I>() -> bool {
    if (seen & (std::uint64_t{1} << I)) return true;
    constexpr auto& field = std::get<I>(description_of<R>.fields);
    using F = FieldAt<R, I>;
    if constexpr (F::presence == Presence::Required) {
      missing = field.key;
      return false;
    } else if constexpr (F::has_default) {
      out.*(field.member) = field.default_value();
    } else {
      out.*(field.member) = typename F::member_type{};
    }
    return true;
  };
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (settle.template operator()<I>() && ...);
  }(std::make_index_sequence<field_count<R>>{});
  return missing;
}

template <Record R>
bool read_object_form(json::TextReader& in, R& out) {
  std::uint64_t seen = 0;
  for (bool first = true, more = true;; first = false) {
    if (!in.next_member(first, more)) return false;
    if (!more) break;
    std::string_view key;
    if (!in.read_string(key)) return false;
    const std::size_t i = field_index<R>(key);
    if (i < field_count<R>) {
      // Refused before its colon or value is looked at.
      if (seen & (std::uint64_t{1} << i)) return in.fail_pending(messages::duplicate_field(key_table<R>[i]));
      seen |= std::uint64_t{1} << i;
      if (!in.expect_colon()) return false;
      if (!text_field_readers<R>[i](in, out)) return false;
    } else {
      if (!in.expect_colon()) return false;
      if (!in.skip_value()) return false;
    }
  }
  const std::string_view missing = settle_absent(seen, out);
  if (!missing.empty()) return in.fail_pending(messages::missing_field(missing));
  return true;
}

template <Record R>
bool read_array_form(json::TextReader& in, R& out) {
  bool ended = false;
  const auto position = [&]<std::size_t I>() -> bool {
    using F = FieldAt<R, I>;
    constexpr auto& field = std::get<I>(description_of<R>.fields);
    if (!ended) {
      bool more = true;
      if (!in.next_element(I == 0, more)) return false;
      if (more) return read_field_text<R, I>(in, out);
      ended = true;
    }
    if constexpr (F::has_default) {
      out.*(field.member) = field.default_value();
      return true;
    } else {
      return in.fail_pending(
          messages::invalid_length(I, messages::struct_with_elements(description_of<R>.name, field_count<R>)));
    }
  };
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return (position.template operator()<I>() && ...);
  }(std::make_index_sequence<field_count<R>>{});
}

template <Record R>
bool read_record_text(json::TextReader& in, R& out) {
  static_assert(keys_are_unique<R>(), "a record declares one key twice");
  unsigned char c;
  if (!in.peek(c)) return in.fail_after_peeked(json::syntax::eof_value);
  if (c == '{') {
    if (!in.enter_nesting()) return false;
    in.advance();
    if (!read_object_form(in, out)) {
      in.place_pending('}');
      return false;
    }
    in.advance();
    in.leave_nesting();
    return true;
  }
  if (c == '[') {
    if (!in.enter_nesting()) return false;
    in.advance();
    if (!read_array_form(in, out)) {
      in.place_pending(']');
      return false;
    }
    in.leave_nesting();
    return in.end_record_array();
  }
  return in.fail_invalid_type(messages::struct_name(description_of<R>.name));
}

template <Record R>
bool read_record_tree(const json::Value& value, R& out, std::string& error) {
  static_assert(keys_are_unique<R>(), "a record declares one key twice");
  constexpr std::size_t count = field_count<R>;
  if (value.is_object()) {
    // A parsed object holds each key once, in ascending byte order.
    std::uint64_t seen = 0;
    for (const auto& [key, member] : value.get_ref<const json::Value::object_t&>()) {
      const std::size_t i = field_index<R>(key);
      if (i >= count) continue;
      seen |= std::uint64_t{1} << i;
      if (!tree_field_readers<R>[i](member, out, error)) return false;
    }
    const std::string_view missing = settle_absent(seen, out);
    if (!missing.empty()) {
      error = messages::missing_field(missing);
      return false;
    }
    return true;
  }
  if (value.is_array()) {
    const auto& elements = value.get_ref<const json::Value::array_t&>();
    const auto position = [&]<std::size_t I>() -> bool {
      using F = FieldAt<R, I>;
      constexpr auto& field = std::get<I>(description_of<R>.fields);
      if (I < elements.size()) return read_field_tree<R, I>(elements[I], out, error);
      if constexpr (F::has_default) {
        out.*(field.member) = field.default_value();
        return true;
      } else {
        error = messages::invalid_length(I, messages::struct_with_elements(description_of<R>.name, count));
        return false;
      }
    };
    const bool read = [&]<std::size_t... I>(std::index_sequence<I...>) {
      return (position.template operator()<I>() && ...);
    }(std::make_index_sequence<count>{});
    if (!read) return false;
    if (elements.size() > count) {
      error = messages::invalid_length(elements.size(), messages::expect::fewer_elements);
      return false;
    }
    return true;
  }
  return fail_tree(error, value, messages::struct_name(description_of<R>.name));
}

template <Record R>
void write_record(json::Writer& w, const R& record) {
  w.begin_object();
  std::apply(
      [&](const auto&... field) {
        ((w.key(field.key),
          ValueKind<typename std::remove_cvref_t<decltype(field)>::member_type>::write(w, record.*(field.member))),
         ...);
      },
      description_of<R>.fields);
  w.end_object();
}

template <Record R>
json::Value record_to_value(const R& record) {
  json::Value out = json::Value::object();
  std::apply(
      [&](const auto&... field) {
        ((out[std::string(field.key)] =
              ValueKind<typename std::remove_cvref_t<decltype(field)>::member_type>::to_value(record.*(field.member))),
         ...);
      },
      description_of<R>.fields);
  return out;
}

}  // namespace detail

// ---------------------------------------------------------------- public API

// Reads one record from a whole JSON text (object or array form); only white
// space may follow it. Errors carry the line and column where they arose.
template <Record R>
Result<R, RecordReadError> read_json_record(std::string_view text, TextForm form) {
  json::TextReader in(text, form);
  R record{};
  if (!detail::read_record_text(in, record) || !in.finish()) return fail(in.error());
  return record;
}

// Reads one record from an already parsed value (command arguments, registry
// file elements): members are visited in ascending key order; errors carry no
// position.
template <Record R>
Result<R, std::string> read_record_value(const json::Value& value) {
  R record{};
  std::string error;
  if (!detail::read_record_tree(value, record, error)) return fail(std::move(error));
  return record;
}

// Writes any value kind (a record, a list of records, ...) into a larger text.
template <Kind T>
void write_value(json::Writer& w, const T& value) {
  ValueKind<T>::write(w, value);
}

// Compact: replies, event payloads, the credential-store entry.
template <Kind T>
std::string write_compact(const T& value) {
  json::Writer w(json::Layout::Compact);
  ValueKind<T>::write(w, value);
  return w.take();
}

// Pretty, two-space indentation: the program's settings, registry and state files.
template <Kind T>
std::string write_pretty(const T& value) {
  json::Writer w(json::Layout::Pretty);
  ValueKind<T>::write(w, value);
  return w.take();
}

// The value as a free JSON tree. Trees hold object keys in byte order, so a
// record written from here loses its declaration order: to keep it inside a
// larger reply, write it with write_value into a json::Writer instead.
template <Kind T>
json::Value to_value(const T& value) {
  return ValueKind<T>::to_value(value);
}

}  // namespace didazur::records
