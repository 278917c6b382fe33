#pragma once
// Which local creative and communication tools are running: the process
// list matched against five connectors, and the local Ollama's model count.
// The probe only observes.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "records/json/value.hpp"
#include "records/record.hpp"
#include "workspace/runtime_settings.hpp"

namespace didazur::workspace {

struct RunningApp {
  std::string name;
  std::string display_name;
  std::uint64_t process_id = 0;
  std::optional<std::string> path;
  std::optional<std::string> main_window_title;
  bool operator==(const RunningApp&) const = default;
};

constexpr auto describe(std::type_identity<RunningApp>) {
  using R = RunningApp;
  return records::record<R>("RunningApp",
                            records::required("name", &R::name),
                            records::required("displayName", &R::display_name),
                            records::required("processId", &R::process_id),
                            records::optional("path", &R::path),
                            records::optional("mainWindowTitle", &R::main_window_title));
}

struct ConnectorItem {
  std::string id;
  std::string label;
  std::string status;
  std::string detail;
  bool running = false;
  std::vector<std::string> process_names;
};

constexpr auto describe(std::type_identity<ConnectorItem>) {
  using R = ConnectorItem;
  return records::record<R>("ConnectorItem",
                            records::required("id", &R::id),
                            records::required("label", &R::label),
                            records::required("status", &R::status),
                            records::required("detail", &R::detail),
                            records::required("running", &R::running),
                            records::required("processNames", &R::process_names));
}

struct ConnectionsSnapshot {
  std::vector<ConnectorItem> connectors;
  std::vector<RunningApp> running_apps;
};

constexpr auto describe(std::type_identity<ConnectionsSnapshot>) {
  using R = ConnectionsSnapshot;
  return records::record<R>("ConnectionsSnapshot",
                            records::required("connectors", &R::connectors),
                            records::required("runningApps", &R::running_apps));
}

// One object of the process listing ({ProcessName, Id, Path,
// MainWindowTitle}); nothing for one without a usable id or name.
std::optional<RunningApp> parse_running_app(const records::json::Value& value);
std::vector<RunningApp> collect_running_apps(const std::vector<records::json::Value>& values);

// Sorted by display name (ASCII letters lower-cased, byte order), stable.
void sort_running_apps(std::vector<RunningApp>& apps);

// The matched apps per connector id, each app under the first connector
// whose test holds.
std::map<std::string, std::vector<RunningApp>> match_connectors(const std::vector<RunningApp>& apps);

std::vector<ConnectorItem> collect_connectors(const std::map<std::string, std::vector<RunningApp>>& matches,
                                              std::size_t model_count);

// The running processes as the listing's objects.
std::vector<records::json::Value> running_process_values();

// The number of models the local Ollama reports; 0 whenever it cannot tell.
std::size_t ollama_model_count(const RuntimeSettings& settings);

ConnectionsSnapshot workspace_connections_snapshot(const RuntimeSettings& settings);

}  // namespace didazur::workspace
