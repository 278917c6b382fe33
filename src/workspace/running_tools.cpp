/*
 * Reports which known creative and communication tools run on this machine. The snapshot function
 * drives one chain: the process list becomes JSON objects, these are parsed into RunningApp values
 * and sorted, each app is matched to at most one connector, and the connector table is turned into
 * display items. The Ollama model count is fetched separately and feeds only the model provider's
 * detail text. Entries that cannot be parsed drop out singly and a failed model query counts as 0,
 * so neither stops the snapshot.
 */
#include "workspace/running_tools.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "platform/http_client.hpp"
#include "platform/process_list.hpp"
#include "records/json/reader.hpp"
#include "records/unicode_text.hpp"
#include "workspace/file_types.hpp"

namespace didazur::workspace {
namespace {

using records::json::Value;

struct Connector {
  const char* id;
  const char* label;
  const char* description;  // none for the model provider: its detail counts models
  // Substrings looked for in the lower-cased process name, so they must be lower case themselves
  // to match.
  std::vector<std::string_view> needles;
};

// Row order here is the order of the items in the snapshot; kMatchOrder separately decides who
// claims an app. Each id in kMatchOrder needs a row here, because match_connectors dereferences
// its lookup without a check.
const std::array<Connector, 5>& connector_table() {
  static const std::array<Connector, 5> table{{
      {"model_provider", "Local Model Provider", nullptr, {"ollama", "lm-studio", "llamacpp"}},
      {"ue5", "Unreal Engine 5", "Create and run local Unreal scenes with imported assets.",
       {"unrealeditor", "ue4editor"}},
      {"blender", "Blender", "Build, import, and render local Blender scenes.", {"blender"}},
      {"discord", "Discord", "Drive desktop Discord workflows and bot/API handoffs.", {"discord"}},
      {"slack", "Slack", "Drive desktop Slack workflows and bot/API handoffs.", {"slack"}},
  }};
  return table;
}

// The order in which the connectors' tests are tried.
constexpr std::array<std::string_view, 5> kMatchOrder{"model_provider", "discord", "slack", "blender", "ue5"};

// Zero takes the suffix too: "0 models", "1 model", "2 models".
std::string plural(std::size_t n, const char* suffix) { return n == 1 ? "" : suffix; }

}  // namespace

std::optional<RunningApp> parse_running_app(const Value& value) {
  if (!value.is_object()) return std::nullopt;
  auto id = value.find("Id");
  // A JSON number may be held as signed or unsigned. running_process_values stores the id as a
  // signed 64-bit number, so the signed case must be accepted; a negative id is refused before it
  // could wrap in the cast below.
  if (id == value.end() || !(id->is_number_unsigned() || (id->is_number_integer() && id->get<std::int64_t>() >= 0))) {
    return std::nullopt;
  }
  auto process_name = value.find("ProcessName");
  if (process_name == value.end() || !process_name->is_string()) return std::nullopt;
  const std::string display = std::string(records::trim_unicode_whitespace(process_name->get<std::string>()));
  if (display.empty()) return std::nullopt;
  const std::uint64_t pid = id->is_number_unsigned() ? id->get<std::uint64_t>()
                                                     : static_cast<std::uint64_t>(id->get<std::int64_t>());
  // Process ids are held to 32 bits: 4294967295 passes, 4294967296 drops the entry.
  if (pid > 0xFFFFFFFFull) return std::nullopt;

  // The lower-cased name serves matching, while display keeps the original case for the user.
  RunningApp app{ascii_lower(display), display, pid, std::nullopt, std::nullopt};
  if (auto path = value.find("Path"); path != value.end() && path->is_string()) app.path = std::string(records::trim_unicode_whitespace(path->get<std::string>()));
  // A null, missing or blank title leaves the field unset.
  if (auto title = value.find("MainWindowTitle"); title != value.end() && title->is_string()) {
    std::string text(records::trim_unicode_whitespace(title->get<std::string>()));
    if (!text.empty()) app.main_window_title = std::move(text);
  }
  return app;
}

std::vector<RunningApp> collect_running_apps(const std::vector<Value>& values) {
  std::vector<RunningApp> apps;
  for (const auto& value : values) {
    if (auto app = parse_running_app(value)) apps.push_back(std::move(*app));
  }
  return apps;
}

// "Blender" and "blender" compare equal here, so they keep the order in which the process list
// gave them.
void sort_running_apps(std::vector<RunningApp>& apps) {
  std::stable_sort(apps.begin(), apps.end(), [](const RunningApp& a, const RunningApp& b) {
    return ascii_lower(a.display_name) < ascii_lower(b.display_name);
  });
}

// Works on app.name, which parse_running_app has already lower-cased. Connectors without a hit get
// no key in the map, so readers must use find, as collect_connectors does.
std::map<std::string, std::vector<RunningApp>> match_connectors(const std::vector<RunningApp>& apps) {
  std::map<std::string, std::vector<RunningApp>> matches;
  for (const auto& app : apps) {
    for (std::string_view id : kMatchOrder) {
      const auto& table = connector_table();
      const auto& connector = *std::find_if(table.begin(), table.end(), [&](const Connector& c) { return c.id == id; });
      const bool hit = std::any_of(connector.needles.begin(), connector.needles.end(),
                                   [&](std::string_view needle) { return app.name.find(needle) != std::string::npos; });
      if (hit) {
        matches[std::string(id)].push_back(app);
        // Stops at the first hit so that an app is listed once: a process named "discord-blender"
        // goes to discord, which is tried before blender.
        break;
      }
    }
  }
  return matches;
}

// Gives one item per table row, running or not, so the list has the same length and order each
// time. Process names are not merged: three processes called "slack" give three names and the
// detail "3 active processes".
std::vector<ConnectorItem> collect_connectors(const std::map<std::string, std::vector<RunningApp>>& matches,
                                              std::size_t model_count) {
  std::vector<ConnectorItem> items;
  for (const auto& connector : connector_table()) {
    ConnectorItem item;
    item.id = connector.id;
    item.label = connector.label;
    if (auto found = matches.find(connector.id); found != matches.end()) {
      for (const auto& app : found->second) item.process_names.push_back(app.display_name);
    }
    const std::size_t n = item.process_names.size();
    item.running = n > 0;
    item.status = item.running ? "running" : "not_running";
    // The row without a description is the model provider, whose detail counts models instead of
    // processes. With 1 model it reads "1 model available via local provider." when running and "1
    // local model" when not.
    if (connector.description == nullptr) {
      item.detail = item.running ? std::to_string(model_count) + " model" + plural(model_count, "s") +
                                       " available via local provider."
                                 : std::to_string(model_count) + " local model" + plural(model_count, "s");
    } else {
      item.detail = item.running ? std::to_string(n) + " active process" + plural(n, "es") : connector.description;
    }
    items.push_back(std::move(item));
  }
  return items;
}

std::vector<Value> running_process_values() {
  std::vector<Value> values;
  for (auto& process : platform::list_processes()) {
    Value object = Value::object();
    object["ProcessName"] = process.name;
    object["Id"] = static_cast<std::int64_t>(process.pid);
    object["Path"] = process.path ? Value(*process.path) : Value();
    // The process list supplies no window title; the null keeps the key present and parses to an
    // unset title.
    object["MainWindowTitle"] = Value();
    values.push_back(std::move(object));
  }
  return values;
}

// Blocks until the answer arrives or ollama_timeout runs out. The HTTP status is not looked at:
// the body alone decides, so {"models":[{},{}]} counts 2 and a missing or non-array "models"
// counts 0.
std::size_t ollama_model_count(const RuntimeSettings& settings) {
  auto client = platform::HttpClient::create(loopback_http_options(settings.ollama_timeout));
  if (!client.ok()) return 0;
  auto response = client.value().send(platform::HttpRequest{"GET", settings.ollama_tags_url, {}, std::nullopt});
  if (!response.ok()) return 0;
  auto body = records::parse_json_value(response.value().body, records::TextForm::Bytes);
  if (!body.ok() || !body.value().is_object()) return 0;
  auto models = body.value().find("models");
  return models != body.value().end() && models->is_array() ? models->size() : 0;
}

ConnectionsSnapshot workspace_connections_snapshot(const RuntimeSettings& settings) {
  std::vector<RunningApp> apps = collect_running_apps(running_process_values());
  // Sorting comes before matching, so each connector's process names follow the same order as the
  // app list.
  sort_running_apps(apps);
  const auto matches = match_connectors(apps);
  // The matches hold copies of the apps, and a braced list is evaluated left to right, so the
  // connectors are complete before apps is moved from.
  return ConnectionsSnapshot{collect_connectors(matches, ollama_model_count(settings)), std::move(apps)};
}

}  // namespace didazur::workspace
