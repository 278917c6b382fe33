/*
 * Reads page arguments for a command, one parameter at a time. Each take asks the CommandCall for
 * its key, which parses the payload on first use and keeps the result for the parameters that
 * follow. The value is then checked and converted, or a refusal is recorded on the call and false
 * returned. The optional kinds share take_optional and differ just in the reader they pass to it.
 */
#include "app/command_args.hpp"

#include "records/json/reader.hpp"

namespace didazur::app {
namespace {

namespace expect = records::messages::expect;

std::string invalid_type(const nlohmann::json& found, std::string_view expected) {
  return records::messages::invalid_type(records::messages::found_value(found), expected);
}

}  // namespace

std::string missing_key_fault(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " missing required key " + std::string(key);
}

bool CommandCall::parse_payload(std::string_view key) {
  if (!parsed_) {
    // Set before parsing, so a bad payload is parsed once and its fault kept for later keys.
    parsed_ = true;
    if (const auto* text = std::get_if<std::string>(&payload_)) {
      auto parsed = records::parse_json_value(*text, records::TextForm::Bytes);
      if (parsed) {
        args_ = std::move(parsed).value();
      } else {
        payload_fault_ = "the arguments are not valid JSON: " + parsed.error().display();
      }
    } else {
      payload_fault_ = "expected a JSON object, found a raw byte payload";
    }
  }
  // The fault is stored without a key, since the refusal has to name whichever parameter is asking
  // now.
  if (args_) return true;
  refuse(key, payload_fault_);
  return false;
}

// found points into args_, so it is valid only while this call object lives. A true result with a
// null found means the key is absent, which the parameter kind itself must judge.
bool CommandCall::page_value(std::string_view key, const nlohmann::json*& found) {
  found = nullptr;
  if (!parse_payload(key)) return false;
  // JSON that is not an object carries no keys.
  if (args_->is_object()) {
    auto it = args_->find(key);
    if (it != args_->end()) found = &*it;
  }
  return true;
}

// Holds one message at a time: a second refusal would replace the first.
void CommandCall::refuse(std::string_view key, std::string_view fault) {
  error_ = "invalid args `" + std::string(key) + "` for command `" + std::string(command_) +
           "`: " + std::string(fault);
}

bool AppParam::take(CommandCall& call, std::optional<value_type>& out) const {
  out.emplace(call.app());
  return true;
}

namespace {

// Absent or null gives none; any other value goes through read, which gives
// the value or sets the fault.
template <class T, class Read>
bool take_optional(CommandCall& call, std::string_view key, std::optional<std::optional<T>>& out,
                   Read read) {
  const nlohmann::json* value = nullptr;
  if (!call.page_value(key, value)) return false;
  if (value == nullptr || value->is_null()) {
    // out has two levels: the outer one says the parameter was taken, the inner one whether there
    // is a value. Assigning nullopt to out would empty the outer level, which run_row dereferences
    // after a successful take.
    out.emplace(std::nullopt);
    return true;
  }
  std::string fault;
  std::optional<T> taken = read(*value, fault);
  if (!taken) {
    call.refuse(key, fault);
    return false;
  }
  out.emplace(std::move(taken));
  return true;
}

std::optional<std::string> read_text(const nlohmann::json& value, std::string& fault) {
  if (value.is_string()) return value.get<std::string>();
  fault = invalid_type(value, expect::text);
  return std::nullopt;
}

}  // namespace

bool TextParam::take(CommandCall& call, std::optional<value_type>& out) const {
  const nlohmann::json* value = nullptr;
  if (!call.page_value(key, value)) return false;
  // Only an absent key counts as missing. An explicit null goes on to read_text and is refused for
  // its type.
  if (value == nullptr) {
    call.refuse(key, missing_key_fault(call.command(), key));
    return false;
  }
  std::string fault;
  out = read_text(*value, fault);
  if (!out) call.refuse(key, fault);
  return out.has_value();
}

bool OptTextParam::take(CommandCall& call, std::optional<value_type>& out) const {
  return take_optional(call, key, out, read_text);
}

bool OptFlagParam::take(CommandCall& call, std::optional<value_type>& out) const {
  return take_optional(call, key, out,
                       [](const nlohmann::json& value, std::string& fault) -> std::optional<bool> {
                         if (value.is_boolean()) return value.get<bool>();
                         fault = invalid_type(value, expect::boolean);
                         return std::nullopt;
                       });
}

bool OptCountParam::take(CommandCall& call, std::optional<value_type>& out) const {
  return take_optional(
      call, key, out,
      [](const nlohmann::json& value, std::string& fault) -> std::optional<std::uint64_t> {
        if (value.is_number_unsigned()) return value.get<std::uint64_t>();
        // A JSON integer may be held as signed even when it is not negative, so both forms are
        // accepted.
        if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
          return static_cast<std::uint64_t>(value.get<std::int64_t>());
        }
        // -1 is an integer outside the range and is reported as an invalid value; 1.5 or "7" is
        // reported as an invalid type.
        if (value.is_number_integer()) {
          fault = records::messages::invalid_value(records::messages::found_value(value),
                                                   expect::u64);
        } else {
          fault = invalid_type(value, expect::u64);
        }
        return std::nullopt;
      });
}

bool OptTextsParam::take(CommandCall& call, std::optional<value_type>& out) const {
  return take_optional(
      call, key, out,
      [](const nlohmann::json& value,
         std::string& fault) -> std::optional<std::vector<std::string>> {
        if (!value.is_array()) {
          fault = invalid_type(value, expect::sequence);
          return std::nullopt;
        }
        std::vector<std::string> texts;
        texts.reserve(value.size());
        for (const auto& element : value) {
          auto text = read_text(element, fault);
          // One element that is not text refuses the whole list. The fault describes that element
          // but not its position.
          if (!text) return std::nullopt;
          texts.push_back(std::move(*text));
        }
        return texts;
      });
}

bool OptJsonParam::take(CommandCall& call, std::optional<value_type>& out) const {
  return take_optional(call, key, out,
                       [](const nlohmann::json& value, std::string&) -> std::optional<nlohmann::json> {
                         // Accepts every kind of value, including false, 0 and empty containers;
                         // null has already become none in take_optional.
                         return value;
                       });
}

}  // namespace didazur::app
