#pragma once
// How a command's outcome becomes its one reply: a result is written as
// compact JSON by the writer of its type, a failure text goes out unchanged.

#include <string>
#include <type_traits>
#include <utility>

#include "platform/shell.hpp"
#include "records/record.hpp"
#include "records/result.hpp"

namespace didazur::app {

// The result of a command that returns nothing: answered as null.
struct NoResult {};

template <class T>
std::string reply_json(const T& value) {
  if constexpr (std::is_same_v<T, NoResult>) {
    return "null";
  } else {
    return records::write_compact(value);
  }
}

template <class T>
struct IsCommandResult : std::false_type {};
template <class T>
struct IsCommandResult<records::Result<T, std::string>> : std::true_type {};

// A handler gives either its result, or a Result of it and a failure text.
template <class Outcome>
platform::Reply reply_with(Outcome&& outcome) {
  using O = std::remove_cvref_t<Outcome>;
  if constexpr (IsCommandResult<O>::value) {
    if (!outcome.ok()) return platform::Reply::error(std::move(outcome).error());
    return platform::Reply::value(reply_json(outcome.value()));
  } else {
    return platform::Reply::value(reply_json(outcome));
  }
}

}  // namespace didazur::app
