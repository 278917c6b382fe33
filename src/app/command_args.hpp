#pragma once
// How a command takes its parameters out of one invocation: the native ones
// (the application handle, shared states by type) and the page's arguments
// by their exact camelCase keys. A refused parameter ends the call with one
// message that names the key and the command; the handler never runs.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/state_registry.hpp"
#include "platform/shell.hpp"
#include "records/record.hpp"

namespace didazur::app {

// What the native side hands to every command.
struct NativeContext {
  platform::AppHandle& app;
  const StateRegistry& states;
};

// One invocation while its parameters are taken.
class CommandCall {
 public:
  CommandCall(std::string_view command, const platform::InvokePayload& payload,
              const NativeContext& native)
      : command_(command), payload_(payload), native_(native) {}

  std::string_view command() const { return command_; }
  platform::AppHandle& app() const { return native_.app; }
  const StateRegistry& states() const { return native_.states; }

  // The page's value under key; found stays null when the key is absent.
  // Gives false (and records the refusal) when the payload cannot carry
  // arguments: raw bytes or text that is not JSON.
  bool page_value(std::string_view key, const nlohmann::json*& found);

  // Records the refusal of key; the call then answers with error().
  void refuse(std::string_view key, std::string_view fault);
  const std::string& error() const { return error_; }

 private:
  bool parse_payload(std::string_view key);

  std::string_view command_;
  const platform::InvokePayload& payload_;
  const NativeContext& native_;
  bool parsed_ = false;
  std::optional<nlohmann::json> args_;  // set once parsed; empty for raw bytes or bad text
  std::string payload_fault_;
  std::string error_;
};

// The fault of a required key that is missing: "command {} missing required key {}".
std::string missing_key_fault(std::string_view command, std::string_view key);

// The parameter kinds. Each has value_type and take(call, out), which gives
// false after recording its refusal on the call.

struct AppParam {
  using value_type = std::reference_wrapper<platform::AppHandle>;
  bool take(CommandCall& call, std::optional<value_type>& out) const;
};

template <class T>
struct StateParam {
  using value_type = T;
  std::string_view key;
  bool take(CommandCall& call, std::optional<T>& out) const {
    out = call.states().template get<T>();
    if (!out) call.refuse(key, "this shared state is not registered");
    return out.has_value();
  }
};

struct TextParam {
  using value_type = std::string;
  std::string_view key;
  bool take(CommandCall& call, std::optional<value_type>& out) const;
};

struct OptTextParam {
  using value_type = std::optional<std::string>;
  std::string_view key;
  bool take(CommandCall& call, std::optional<value_type>& out) const;
};

struct OptFlagParam {
  using value_type = std::optional<bool>;
  std::string_view key;
  bool take(CommandCall& call, std::optional<value_type>& out) const;
};

struct OptCountParam {
  using value_type = std::optional<std::uint64_t>;
  std::string_view key;
  bool take(CommandCall& call, std::optional<value_type>& out) const;
};

struct OptTextsParam {
  using value_type = std::optional<std::vector<std::string>>;
  std::string_view key;
  bool take(CommandCall& call, std::optional<value_type>& out) const;
};

struct OptJsonParam {
  using value_type = std::optional<nlohmann::json>;
  std::string_view key;
  bool take(CommandCall& call, std::optional<value_type>& out) const;
};

// A record read by its own reader, object or array form; missing or null refused.
template <records::Record R>
struct RecordParam {
  using value_type = R;
  std::string_view key;
  bool take(CommandCall& call, std::optional<R>& out) const {
    const nlohmann::json* value = nullptr;
    if (!call.page_value(key, value)) return false;
    if (value == nullptr) {
      call.refuse(key, missing_key_fault(call.command(), key));
      return false;
    }
    auto read = records::read_record_value<R>(*value);
    if (!read) {
      call.refuse(key, read.error());
      return false;
    }
    out.emplace(std::move(read).value());
    return true;
  }
};

// Short names for the command tables of the areas.
inline constexpr AppParam app{};
template <class T>
constexpr StateParam<T> state(std::string_view key) {
  return {key};
}
constexpr TextParam text(std::string_view key) { return {key}; }
constexpr OptTextParam opt_text(std::string_view key) { return {key}; }
constexpr OptFlagParam opt_flag(std::string_view key) { return {key}; }
constexpr OptCountParam opt_count(std::string_view key) { return {key}; }
constexpr OptTextsParam opt_texts(std::string_view key) { return {key}; }
constexpr OptJsonParam opt_json(std::string_view key) { return {key}; }
template <records::Record R>
constexpr RecordParam<R> record_arg(std::string_view key) {
  return {key};
}

}  // namespace didazur::app
