#include "mcp/mcp_server.hpp"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

#include "app/clock.hpp"
#include "mcp/adapter_scripts.hpp"
#include "mcp/registry.hpp"
#include "records/file_store.hpp"
#include "records/json/reader.hpp"
#include "records/json/writer.hpp"
#include "records/unicode_text.hpp"

namespace didazur::mcp {

namespace json = records::json;
using records::fail;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view workspace_root_placeholder = "${WORKSPACE_ROOT}";
constexpr std::string_view adapters_placeholder = "${BUNDLE_ADAPTERS}";

bool is_blank(std::string_view text) { return records::trim_unicode_whitespace(text).empty(); }

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

bool uses_workspace_root(const records::McpServerConfig& entry) {
  auto uses = [](std::string_view text) { return text.find(workspace_root_placeholder) != std::string_view::npos; };
  if (uses(entry.command) || (entry.cwd && uses(*entry.cwd))) return true;
  for (const auto& arg : entry.args) {
    if (uses(arg)) return true;
  }
  for (const auto& [name, value] : entry.env) {
    if (!is_blank(value) && uses(value)) return true;
  }
  return false;
}

// The program, arguments, environment and working folder of an entry, its
// placeholders replaced: the root first, then the adapters folder.
platform::ChildOptions child_options(const records::McpServerConfig& entry, std::string_view root,
                                     std::string_view adapters) {
  auto substitute = [&](std::string text) {
    replace_all(text, workspace_root_placeholder, root);
    replace_all(text, adapters_placeholder, adapters);
    return text;
  };
  platform::ChildOptions options;
  options.stdin_mode = platform::ChildStdin::pipe;
  // A stop ends whatever the server started, also what left its group.
  options.own_pid_namespace = true;
  for (const auto& arg : entry.args) options.args.push_back(substitute(arg));
  std::optional<std::string> child_path;
  for (const auto& [name, value] : entry.env) {
    if (is_blank(value)) continue;  // the inherited value stays
    options.env.emplace_back(name, substitute(value));
    if (name == "PATH") child_path = options.env.back().second;
  }
  if (entry.cwd) {
    std::string cwd = substitute(*entry.cwd);
    if (!is_blank(cwd)) options.cwd = std::filesystem::path(std::move(cwd));
  }
  options.program = substitute(entry.command);
  // npx is run as itself (no shell); Debian names its Python python3.
  if (equals_ignoring_ascii_case(options.program, "npx")) {
    options.program = "npx";
  } else if (options.program == "python" && !platform::find_program("python", child_path)) {
    options.program = "python3";
  }
  return options;
}

std::string message_line(const json::Value& message) { return records::write_compact(message) + "\n"; }

// A server's own request cannot be served: say so, so that it stops waiting
// (the file-system server asks for the roots it may use).
void refuse_server_request(platform::ChildProcess& child, const json::Value& id, Clock::time_point deadline) {
  json::Value answer = json::Value::object();
  answer["error"] = {{"code", -32601}, {"message", "Method not found"}};
  answer["id"] = id;
  answer["jsonrpc"] = "2.0";
  (void)child.write_stdin(message_line(answer), deadline);
}

bool is_id(const json::Value& value, std::uint64_t id) {
  return value.is_number_unsigned() && value.get<std::uint64_t>() == id;
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
}

}  // namespace

records::Result<json::Value> mcp_request(platform::ChildProcess& child, McpChannel& channel, std::string_view method,
                                         const json::Value& params, std::chrono::milliseconds limit) {
  if (channel.next_id < std::numeric_limits<std::uint64_t>::max()) ++channel.next_id;
  const std::uint64_t id = channel.next_id;
  json::Value request = json::Value::object();
  request["id"] = id;
  request["jsonrpc"] = "2.0";
  request["method"] = std::string(method);
  request["params"] = params;
  const auto deadline = Clock::now() + limit;
  if (auto written = child.write_stdin(message_line(request), deadline); !written.ok()) {
    return fail("Failed to write MCP request: " + written.error());
  }
  for (;;) {
    if (Clock::now() >= deadline) return fail("MCP server timed out waiting for response");
    auto read = channel.stdout_lines.read(deadline);
    if (read.outcome == platform::LineReader::Outcome::timed_out) {
      return fail("MCP server timed out waiting for response");
    }
    if (read.outcome == platform::LineReader::Outcome::end) return fail("MCP server closed its output stream");
    if (read.line.cut) return fail("Failed to read MCP response: line too long");
    if (read.line.not_utf8) return fail("Failed to read MCP response: stream did not contain valid UTF-8");
    const std::string_view line = records::trim_unicode_whitespace(read.line.text);
    if (line.empty()) continue;
    auto parsed = records::parse_json_value(line, records::TextForm::Text);
    if (!parsed) {
      return fail("MCP returned invalid JSON (" + parsed.error().display() + "): " + std::string(line));
    }
    const json::Value& message = parsed.value();
    if (!message.is_object()) continue;
    const auto id_member = message.find("id");
    if (message.contains("method")) {
      if (id_member != message.end()) refuse_server_request(child, *id_member, deadline);
      continue;
    }
    if (id_member == message.end() || !is_id(*id_member, id)) continue;
    if (const auto error = message.find("error"); error != message.end()) {
      return fail("MCP error: " + records::write_compact(*error));
    }
    const auto result = message.find("result");
    return result == message.end() ? json::Value() : *result;
  }
}

records::Status<std::string> mcp_notify(platform::ChildProcess& child, const json::Value& params,
                                        std::chrono::milliseconds limit) {
  json::Value notification = json::Value::object();
  notification["jsonrpc"] = "2.0";
  notification["method"] = "notifications/initialized";
  notification["params"] = params;
  if (auto written = child.write_stdin(message_line(notification), Clock::now() + limit); !written.ok()) {
    return fail("Failed to write MCP notification: " + written.error());
  }
  return records::Done{};
}

std::vector<records::McpTool> parse_mcp_tools(const json::Value& result) {
  std::vector<records::McpTool> tools;
  if (!result.is_object()) return tools;
  const auto listed = result.find("tools");
  if (listed == result.end() || !listed->is_array()) return tools;
  for (const auto& element : *listed) {
    if (!element.is_object()) continue;
    const auto name = element.find("name");
    if (name == element.end() || !name->is_string()) continue;
    records::McpTool tool;
    tool.name = name->get<std::string>();
    if (const auto description = element.find("description");
        description != element.end() && description->is_string()) {
      tool.description = description->get<std::string>();
    }
    const auto schema = element.find("inputSchema");
    tool.input_schema = schema != element.end()
                            ? *schema
                            : json::Value{{"properties", json::Value::object()}, {"type", "object"}};
    tools.push_back(std::move(tool));
  }
  return tools;
}

void forward_mcp_stderr(const std::string& id, platform::UniqueFd stderr_fd, int out_fd) {
  // Read to the end whatever comes: a server blocked on a full pipe would hang.
  platform::LineReader lines(std::move(stderr_fd));
  const std::string prefix = "[mcp:" + id + "] ";
  while (auto line = lines.next()) write_all(out_fd, prefix + *line + "\n");
}

std::optional<std::string> stored_workspace_root(const app::EnvReader& env) {
  const auto dir = mcp_config_dir(env);
  if (!dir) return std::nullopt;
  auto text = records::read_text_file(*dir / "workspace-settings.json");
  if (!text.ok()) return std::nullopt;
  auto document = records::parse_json_value(text.value(), records::TextForm::Text);
  if (!document.ok() || !document.value().is_object()) return std::nullopt;
  const auto root = document.value().find("activeLocalRoot");
  if (root == document.value().end() || !root->is_string() || is_blank(root->get<std::string>())) {
    return std::nullopt;
  }
  return root->get<std::string>();
}

records::Status<std::string> start_mcp_server(McpRuntime& runtime, const std::string& id,
                                              const McpSettings& settings) {
  if (runtime.live->ending()) return fail(mcp_start_cancelled);
  if (runtime.processes.contains(id)) return records::Done{};
  const auto found = runtime.registry.find(id);
  if (found == runtime.registry.end()) return fail("Unknown MCP server: " + id);
  const records::McpServerConfig entry = found->second;
  if (!entry.enabled) return fail("Server is disabled in the registry");
  if (auto installed = install_adapter_scripts(settings.env); !installed.ok()) {
    return fail(std::move(installed).error());
  }
  // Without a root the placeholder would stand for the program's own working
  // folder, often the whole home folder.
  const auto root = stored_workspace_root(settings.env);
  if (!root && uses_workspace_root(entry)) return fail("Attach a workspace folder before starting " + entry.name);

  auto spawned = platform::ChildProcess::spawn(child_options(entry, root.value_or("."), adapters_dir(settings.env)));
  if (!spawned.ok()) return fail("Failed to spawn MCP server '" + id + "': " + spawned.error().message);
  platform::ChildProcess child = std::move(spawned).value();
  platform::UniqueFd stdout_fd = child.take_stdout();
  if (!stdout_fd) return fail("MCP server did not provide stdout");
  try {
    std::thread(forward_mcp_stderr, id, child.take_stderr(), settings.log_fd).detach();
  } catch (const std::system_error&) {
    platform::fatal_error("failed to spawn thread");
  }
  auto server = std::make_shared<McpServerProcess>(std::move(child), std::move(stdout_fd), settings.max_line_bytes);
  if (!runtime.live->add(server)) {
    server->child().kill();
    return fail(mcp_start_cancelled);
  }

  // Not shared until it is recorded, so its lock is free.
  auto opened = server->channel().with([&](McpChannel& channel) -> records::Result<json::Value> {
    auto initialized = mcp_request(server->child(), channel, "initialize",
                                   {{"capabilities", {{"roots", {{"listChanged", true}}}}},
                                    {"clientInfo", {{"name", "Brelna Rivedar Ererera"}, {"version", "0.1.0"}}},
                                    {"protocolVersion", "2024-11-05"}},
                                   settings.initialize_timeout);
    if (!initialized.ok()) return initialized;
    if (auto notified = mcp_notify(server->child(), json::Value::object(), settings.initialize_timeout);
        !notified.ok()) {
      return fail(std::move(notified).error());
    }
    return initialized;
  });
  if (!opened.ok()) {
    server->child().kill();
    if (!runtime.live->unless_ending([&] { runtime.last_errors[id] = opened.error(); })) {
      return fail(mcp_start_cancelled);
    }
    return fail(std::move(opened).error());
  }
  auto listed = server->channel().with([&](McpChannel& channel) {
    return mcp_request(server->child(), channel, "tools/list", json::Value::object(), settings.tools_list_timeout);
  });
  const json::Value& initialize_result = opened.value();
  json::Value info;
  if (initialize_result.is_object()) {
    if (const auto member = initialize_result.find("serverInfo"); member != initialize_result.end()) info = *member;
  }
  // A tools/list cut short by the program's end must not pass for a server without tools.
  const bool recorded = runtime.live->unless_ending([&] {
    runtime.server_info[id] = std::move(info);
    runtime.tools[id] = parse_mcp_tools(listed.ok() ? listed.value() : json::Value());
    runtime.started_at[id] = app::now_epoch_sec();
    runtime.last_errors.erase(id);
    runtime.processes[id] = server;
  });
  if (!recorded) {
    server->child().kill();
    return fail(mcp_start_cancelled);
  }
  return records::Done{};
}

void end_mcp_server(McpServerProcess& server) {
  auto guard = server.channel().lock_unless_poisoned();
  if (guard) server.child().kill();
}

void forget_exited_servers(McpRuntime& runtime) {
  for (auto it = runtime.processes.begin(); it != runtime.processes.end();) {
    if (!it->second->is_gone()) {
      ++it;
      continue;
    }
    runtime.tools.erase(it->first);
    runtime.started_at.erase(it->first);
    it = runtime.processes.erase(it);
  }
}

}  // namespace didazur::mcp
