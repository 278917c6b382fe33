#include "app/command_args.hpp"

#include "records/json/reader.hpp"

namespace didazur::app {
namespace {

namespace expect = records::messages::expect;

std::string invalid_type(const nlohmann::json& found, std::string_view expected) {
  return records::messages::invalid_type(records::messages::found_value(found), expected);
}

}  // namespace

std::string missing_key_fault(std::string_view key) {
  return "missing required key " + std::string(key);
}

bool CommandCall::parse_payload(std::string_view key) {
  if (!parsed_) {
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
  if (args_) return true;
  refuse(key, payload_fault_);
  return false;
}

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

void CommandCall::refuse(std::string_view key, std::string_view fault) {
  error_ = "invalid args `" + std::string(key) + "` for command `" + std::string(command_) +
           "`: " + std::string(fault);
}

bool AppParam::take(CommandCall& call, std::optional<value_type>& out) const {
  out.emplace(call.app());
  return true;
}

bool TextParam::take(CommandCall& call, std::optional<value_type>& out) const {
  const nlohmann::json* value = nullptr;
  if (!call.page_value(key, value)) return false;
  if (value == nullptr) {
    call.refuse(key, missing_key_fault(key));
    return false;
  }
  if (!value->is_string()) {
    call.refuse(key, invalid_type(*value, expect::text));
    return false;
  }
  out.emplace(value->get_ref<const std::string&>());
  return true;
}

bool OptTextParam::take(CommandCall& call, std::optional<value_type>& out) const {
  const nlohmann::json* value = nullptr;
  if (!call.page_value(key, value)) return false;
  if (value == nullptr || value->is_null()) {
    out.emplace(std::nullopt);
  } else if (value->is_string()) {
    out.emplace(value->get_ref<const std::string&>());
  } else {
    call.refuse(key, invalid_type(*value, expect::text));
    return false;
  }
  return true;
}

bool OptFlagParam::take(CommandCall& call, std::optional<value_type>& out) const {
  const nlohmann::json* value = nullptr;
  if (!call.page_value(key, value)) return false;
  if (value == nullptr || value->is_null()) {
    out.emplace(std::nullopt);
  } else if (value->is_boolean()) {
    out.emplace(value->get<bool>());
  } else {
    call.refuse(key, invalid_type(*value, expect::boolean));
    return false;
  }
  return true;
}

bool OptCountParam::take(CommandCall& call, std::optional<value_type>& out) const {
  const nlohmann::json* value = nullptr;
  if (!call.page_value(key, value)) return false;
  if (value == nullptr || value->is_null()) {
    out.emplace(std::nullopt);
  } else if (value->is_number_unsigned()) {
    out.emplace(value->get<std::uint64_t>());
  } else if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    out.emplace(static_cast<std::uint64_t>(value->get<std::int64_t>()));
  } else if (value->is_number_integer()) {
    call.refuse(key, records::messages::invalid_value(records::messages::found_value(*value),
                                                      expect::u64));
    return false;
  } else {
    call.refuse(key, invalid_type(*value, expect::u64));
    return false;
  }
  return true;
}

bool OptTextsParam::take(CommandCall& call, std::optional<value_type>& out) const {
  const nlohmann::json* value = nullptr;
  if (!call.page_value(key, value)) return false;
  if (value == nullptr || value->is_null()) {
    out.emplace(std::nullopt);
    return true;
  }
  if (!value->is_array()) {
    call.refuse(key, invalid_type(*value, expect::sequence));
    return false;
  }
  std::vector<std::string> texts;
  texts.reserve(value->size());
  for (const auto& element : *value) {
    if (!element.is_string()) {
      call.refuse(key, invalid_type(element, expect::text));
      return false;
    }
    texts.push_back(element.get<std::string>());
  }
  out.emplace(std::move(texts));
  return true;
}

bool OptJsonParam::take(CommandCall& call, std::optional<value_type>& out) const {
  const nlohmann::json* value = nullptr;
  if (!call.page_value(key, value)) return false;
  if (value == nullptr || value->is_null()) {
    out.emplace(std::nullopt);
  } else {
    out.emplace(*value);
  }
  return true;
}

}  // namespace didazur::app
