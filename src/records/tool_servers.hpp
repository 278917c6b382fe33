#pragma once
// The tool-server registry entry and the tool record of a started server.
// An entry reaches the program from mcp-servers.json and from mcp_save_server's
// `config` argument, both as parsed values: read_record_value<McpServerConfig>.

#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "records/json/value.hpp"
#include "records/record.hpp"

namespace didazur::records {

struct McpServerConfig {
  std::string id;
  std::string name;
  std::string description;
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::optional<std::string> cwd;
  std::string category;
  std::optional<std::string> icon;
  bool auto_start = false;
  bool enabled = true;
  bool built_in = false;
  std::optional<std::string> install_hint;
  std::optional<std::string> homepage;
  bool operator==(const McpServerConfig&) const = default;
};

// Only id, name and command are required; every later position of the array
// form may be left off the end, the optional texts included.
constexpr auto describe(std::type_identity<McpServerConfig>) {
  using R = McpServerConfig;
  return record<R>("McpServerConfig",
                   required("id", &R::id),
                   required("name", &R::name),
                   defaulted("description", &R::description),
                   required("command", &R::command),
                   defaulted("args", &R::args),
                   defaulted("env", &R::env),
                   optional_with_default("cwd", &R::cwd),
                   defaulted("category", &R::category),
                   optional_with_default("icon", &R::icon),
                   defaulted("autoStart", &R::auto_start),
                   defaulted("enabled", &R::enabled, [] { return true; }),
                   defaulted("builtIn", &R::built_in),
                   optional_with_default("installHint", &R::install_hint),
                   optional_with_default("homepage", &R::homepage));
}

// One tool of a started server, as its snapshot row writes it. It is made from
// the server's tools/list answer by the server start, not read as a record.
struct McpTool {
  std::string name;
  std::string description;
  json::Value input_schema;
  bool operator==(const McpTool&) const = default;
};

constexpr auto describe(std::type_identity<McpTool>) {
  using R = McpTool;
  return record<R>("McpTool", required("name", &R::name), required("description", &R::description),
                   required("inputSchema", &R::input_schema));
}

// The reply of a tool call: the server's tools/call result as it came (raw),
// its content list and whether it reported an error.
struct McpToolCallResult {
  std::string server_id;
  std::string tool_name;
  bool success = true;
  std::vector<json::Value> content;
  json::Value raw;
  bool operator==(const McpToolCallResult&) const = default;
};

constexpr auto describe(std::type_identity<McpToolCallResult>) {
  using R = McpToolCallResult;
  return record<R>("McpToolCallResult", required("serverId", &R::server_id), required("toolName", &R::tool_name),
                   required("success", &R::success), required("content", &R::content), required("raw", &R::raw));
}

// The stored entries of a parsed mcp-servers.json: the elements of "servers"
// that read, in file order (see read_registry_list).
std::vector<McpServerConfig> mcp_registry_entries(const json::Value& document);

}  // namespace didazur::records
