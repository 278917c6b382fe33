/*
 * Starts a tool server as a child process, exchanges JSON-RPC messages with it, one per line, and
 * records it in the runtime. A start claims its id, spawns the process, puts it on the live list,
 * attaches it to the claim, and then runs initialize, the initialized notification and tools/list
 * in that order before it fills the maps. The runtime lock is held only for the short steps
 * between, so a stop, a remove or the program's end can kill the child during an exchange, which
 * then sees the output end. Each of them may come at any point, so the start checks for them again
 * before it records anything.
 */
#include "mcp/mcp_server.hpp"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <future>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

#include "app/clock.hpp"
#include "mcp/adapter_scripts.hpp"
#include "mcp/registry.hpp"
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

// Folds only the letters A to Z, so "NPX" equals "npx"; other bytes must match exactly.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The search resumes after the inserted text, so a replacement that itself contains the
// placeholder cannot loop. With "/w" as the root, "${WORKSPACE_ROOT}/a" becomes "/w/a" and the
// search goes on at index 2. The text to replace must not be empty.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Looks in the same places where child_options substitutes: command, working folder, arguments and
// environment values. A field added there must be added here too, or a start without a root would
// put "." in it unnoticed.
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
  // The PATH the entry gives the child, if any, so that the Python lookup below searches where the
  // child would.
  std::optional<std::string> child_path;
  for (const auto& [name, value] : entry.env) {
    if (is_blank(value)) continue;  // the inherited value stays
    options.env.emplace_back(name, substitute(value));
    if (name == "PATH") child_path = options.env.back().second;
  }
  if (entry.cwd) {
    std::string cwd = substitute(*entry.cwd);
    // A working folder that is blank after substitution counts as not given.
    if (!is_blank(cwd)) options.cwd = std::filesystem::path(std::move(cwd));
  }
  options.program = substitute(entry.command);
  // npx is run as itself (no shell); Debian names its Python python3.
  if (equals_ignoring_ascii_case(options.program, "npx")) {
    // Any spelling by case, such as "NPX", is brought to the lower-case name, since file names
    // here are case-sensitive.
    options.program = "npx";
  } else if (options.program == "python" && !platform::find_program("python", child_path)) {
    // Applies only to the bare name "python" when no such program is found; a full path such as
    // "/usr/bin/python" is kept.
    options.program = "python3";
  }
  return options;
}

// The newline ends the message, so the JSON itself must be written without line breaks, as the
// compact form is.
std::string message_line(const json::Value& message) { return records::write_compact(message) + "\n"; }

// A server's own request cannot be served: say so, so that it stops waiting
// (the file-system server asks for the roots it may use).
void refuse_server_request(platform::ChildProcess& child, const json::Value& id, Clock::time_point deadline) {
  // A failed write is not reported: the request being waited for still ends by its reply, the end
  // of the output or its deadline.
  json::Value answer = json::Value::object();
  answer["error"] = {{"code", -32601}, {"message", "Method not found"}};
  // The id goes back just as it came, number or string, so that the server can match the answer to
  // its request.
  answer["id"] = id;
  answer["jsonrpc"] = "2.0";
  (void)child.write_stdin(message_line(answer), deadline);
}

// A start's hold on its id, taken and given up under the runtime lock, which
// is not held in between: meanwhile another start of the id waits for this
// one's outcome, and a stop or remove of the id cancels it.
class StartClaim {
 public:
  // Claims the id, or sets outcome when no start is to be made. A start of
  // the id already under way is waited for first, as though it had come first.
  StartClaim(McpRuntimeLock& shared, const std::string& id, bool autostart) : shared_(shared), id_(id) {
    // Each turn decides anew under the lock and ends in one of three ways: an outcome is set, the
    // id is claimed, or another start is waited for and the loop repeats.
    for (;;) {
      std::shared_future<void> other;
      shared_.with([&](McpRuntime& runtime) {
        if (runtime.live->ending()) return set(fail(mcp_start_cancelled));
        if (runtime.processes.contains(id)) return set(records::Done{});
        if (const auto under_way = runtime.starting.find(id); under_way != runtime.starting.end()) {
          other = under_way->second->finished;
          return;
        }
        const auto found = runtime.registry.find(id);
        // An automatic start works from a list made earlier, so an entry that no longer qualifies
        // is a quiet success here, where a start by hand gets an error.
        if (autostart && (found == runtime.registry.end() || !found->second.enabled || !found->second.auto_start)) {
          return set(records::Done{});
        }
        if (found == runtime.registry.end()) return set(fail("Unknown MCP server: " + id));
        if (!found->second.enabled) return set(fail("Server is disabled in the registry"));
        // A copy, so that a save of the entry during the start does not change what is being
        // started.
        entry = found->second;
        start = std::make_shared<McpStartUnderWay>();
        // The future can be taken from the promise only once, which holds because a claim is made
        // at most once and ends the loop.
        start->finished = done_.get_future().share();
        runtime.starting[id] = start;
      });
      if (!other.valid()) return;
      // Waits without the runtime lock, which the other start needs in order to finish. If that
      // start succeeded, the next turn finds the id in processes and reports success; if it
      // failed, this one makes its own attempt.
      other.wait();
    }
  }

  ~StartClaim() {
    // Without a claim there is no id to give up and no one waiting on this promise.
    if (!start) return;
    shared_.with([&](McpRuntime& runtime) {
      const auto found = runtime.starting.find(id_);
      if (found != runtime.starting.end() && found->second == start) runtime.starting.erase(found);
    });
    // Comes after the erase: a waiter woken earlier could find the old entry again, with its
    // future already ready, and go round the loop for nothing.
    done_.set_value();
  }
  StartClaim(const StartClaim&) = delete;
  StartClaim& operator=(const StartClaim&) = delete;

  // Under the runtime lock: the spawned server, for a cancel to end; gives
  // the cancel's text when one came first.
  const char* attach(const std::shared_ptr<McpServerProcess>& server) {
    // Storing the server and reading the cancel happen under one hold of the lock. A cancel thus
    // either finds the server and kills it, or came earlier and is seen here.
    start->server = server;
    return start->cancelled;
  }

  // Set when no claim was made; entry and start are filled only when it is empty.
  std::optional<records::Status<std::string>> outcome;
  records::McpServerConfig entry;
  std::shared_ptr<McpStartUnderWay> start;

 private:
  void set(records::Status<std::string> status) { outcome = std::move(status); }

  McpRuntimeLock& shared_;
  // A reference, so the caller's string must outlive the claim.
  const std::string& id_;
  std::promise<void> done_;
};

// Requests are sent with unsigned number ids, so a reply whose id is the string "3" does not match
// 3.
bool is_id(const json::Value& value, std::uint64_t id) {
  return value.is_number_unsigned() && value.get<std::uint64_t>() == id;
}

// A line may be megabytes long: the error text shows its start only.
std::string quoted_reply_line(std::string_view line) {
  constexpr std::size_t shown_characters = 200;
  std::size_t end = 0;
  // Counts characters, not bytes: the inner loop takes a lead byte together with its continuation
  // bytes, so the cut never splits a character. A line of 300 two-byte characters is cut after 400
  // bytes and ends with "… (600 bytes)".
  for (std::size_t count = 0; end < line.size() && count < shown_characters; ++count) {
    do {
      ++end;
    } while (end < line.size() && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80);
  }
  if (end == line.size()) return std::string(line);
  return std::string(line.substr(0, end)) + "… (" + std::to_string(line.size()) + " bytes)";
}

}  // namespace

records::Result<json::Value> mcp_request(platform::ChildProcess& child, McpChannel& channel, std::string_view method,
                                         const json::Value& params, std::chrono::milliseconds limit) {
  // A fresh id per request lets a late reply to one that timed out be told apart: after 4 comes 5,
  // and a reply to 4 is skipped. At the largest value the counter stays put instead of wrapping to
  // 0.
  if (channel.next_id < std::numeric_limits<std::uint64_t>::max()) ++channel.next_id;
  const std::uint64_t id = channel.next_id;
  json::Value request = json::Value::object();
  request["id"] = id;
  request["jsonrpc"] = "2.0";
  request["method"] = std::string(method);
  request["params"] = params;
  // One deadline covers the write, the reads and the refusals sent in between, so skipped lines do
  // not extend the wait.
  const auto deadline = Clock::now() + limit;
  if (auto written = child.write_stdin(message_line(request), deadline); !written.ok()) {
    return fail("Failed to write MCP request: " + written.error());
  }
  for (;;) {
    // Checked on each turn, so that a server which keeps sending unrelated lines cannot hold the
    // request past its limit.
    if (Clock::now() >= deadline) return fail("MCP server timed out waiting for response");
    auto read = channel.stdout_lines.read(deadline);
    if (read.outcome == platform::LineReader::Outcome::timed_out) {
      return fail("MCP server timed out waiting for response");
    }
    // This is also how a request ends when a stop or the program's end kills the server while it
    // waits.
    if (read.outcome == platform::LineReader::Outcome::end) return fail("MCP server closed its output stream");
    if (read.line.cut) return fail("Failed to read MCP response: line too long");
    if (read.line.not_utf8) return fail("Failed to read MCP response: stream did not contain valid UTF-8");
    const std::string_view line = records::trim_unicode_whitespace(read.line.text);
    if (line.empty()) continue;
    auto parsed = records::parse_json_value(line, records::TextForm::Text);
    if (!parsed) {
      return fail("MCP returned invalid JSON (" + parsed.error().display() + "): " + quoted_reply_line(line));
    }
    const json::Value& message = parsed.value();
    if (!message.is_object()) continue;
    const auto id_member = message.find("id");
    // Tested before the ids are compared, because the server numbers its own requests and may use
    // the same number as ours. A message with a method but no id is a notification and is passed
    // over.
    if (message.contains("method")) {
      if (id_member != message.end()) refuse_server_request(child, *id_member, deadline);
      continue;
    }
    if (id_member == message.end() || !is_id(*id_member, id)) continue;
    if (const auto error = message.find("error"); error != message.end()) {
      return fail("MCP error: " + records::write_compact(*error));
    }
    const auto result = message.find("result");
    // A reply with neither error nor result succeeds with a null value.
    return result == message.end() ? json::Value() : *result;
  }
}

// A notification carries no id and gets no reply, so success means only that the line was written.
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

// Lenient by design: a result of the wrong shape gives an empty list, and an element without a
// text name is skipped while the others are kept. Null, passed in when tools/list failed, gives no
// tools.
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
    // A tool without a schema gets one for an object with no listed properties; a schema that is
    // present is taken over unchanged.
    tool.input_schema = schema != element.end()
                            ? *schema
                            : json::Value{{"properties", json::Value::object()}, {"type", "object"}};
    tools.push_back(std::move(tool));
  }
  return tools;
}

records::Status<std::string> start_mcp_server(McpRuntimeLock& shared, const std::string& id,
                                              const McpSettings& settings, bool autostart) {
  // Held until the function returns, so each return below gives the id up and wakes the starts
  // waiting for it.
  StartClaim claim(shared, id, autostart);
  if (claim.outcome) return std::move(*claim.outcome);
  const records::McpServerConfig& entry = claim.entry;
  if (auto installed = install_adapter_scripts(settings.env); !installed.ok()) {
    return fail(std::move(installed).error());
  }
  // Without a root the placeholder would stand for the program's own working
  // folder, often the whole home folder.
  const auto root = settings.workspace_root ? settings.workspace_root(settings.env) : std::nullopt;
  if (!root && uses_workspace_root(entry)) return fail("Attach a workspace folder before starting " + entry.name);

  // The "." is a mere filler: an entry that uses the root placeholder has already been refused
  // when there is no root.
  auto spawned = platform::ChildProcess::spawn(child_options(entry, root.value_or("."), adapters_dir(settings.env)));
  if (!spawned.ok()) return fail("Failed to spawn MCP server '" + id + "': " + spawned.error().message);
  platform::ChildProcess child = std::move(spawned).value();
  platform::UniqueFd stdout_fd = child.take_stdout();
  if (!stdout_fd) return fail("MCP server did not provide stdout");
  try {
    // Reads the error stream on its own thread, because a server blocked on a full stderr pipe
    // would stop answering.
    std::thread(forward_mcp_stderr, id, child.take_stderr(), settings.log_fd, settings.stderr_limit).detach();
  } catch (const std::system_error&) {
    platform::fatal_error("failed to spawn thread");
  }
  auto server = std::make_shared<McpServerProcess>(std::move(child), std::move(stdout_fd), settings.max_line_bytes);
  if (!shared.live().add(server)) {
    // The program's end has begun and will not find this server on the live list, so the start
    // kills it itself.
    server->child().kill();
    return fail(mcp_start_cancelled);
  }
  // From here a stop or remove of the id ends this process at once.
  if (const char* cancelled = shared.with([&](McpRuntime&) { return claim.attach(server); })) {
    server->child().kill();
    return fail(cancelled);
  }

  // Not shared until it is recorded, so its lock is free.
  auto opened = server->channel().with([&](McpChannel& channel) -> records::Result<json::Value> {
    // The protocol wants initialize answered and the notification sent before other requests, so
    // tools/list has to come after this block.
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
    // The causes are ranked: the program's end first, then a stop or remove, then the server's own
    // error. Only the last is recorded, since in the other cases the failed exchange merely
    // follows from the kill.
    return shared.with([&](McpRuntime& runtime) -> records::Status<std::string> {
      if (!runtime.live->unless_ending([&] {
            if (!claim.start->cancelled) runtime.last_errors[id] = opened.error();
          })) {
        return fail(mcp_start_cancelled);
      }
      if (claim.start->cancelled) return fail(claim.start->cancelled);
      return fail(std::move(opened).error());
    });
  }
  // A failure here does not fail the start: the server is recorded as running with an empty tool
  // list.
  auto listed = server->channel().with([&](McpChannel& channel) {
    return mcp_request(server->child(), channel, "tools/list", json::Value::object(), settings.tools_list_timeout);
  });
  const json::Value& initialize_result = opened.value();
  json::Value info;
  if (initialize_result.is_object()) {
    if (const auto member = initialize_result.find("serverInfo"); member != initialize_result.end()) info = *member;
  }
  // A tools/list cut short by the program's end must not pass for a server without tools.
  const char* refused = shared.with([&](McpRuntime& runtime) -> const char* {
    // Asked again because a cancel may have come during tools/list, whose failure alone would not
    // stop the start.
    if (claim.start->cancelled) return claim.start->cancelled;
    // The five changes are made under the live list's lock, so the program's end comes either
    // before them all or after them all.
    const bool recorded = runtime.live->unless_ending([&] {
      runtime.server_info[id] = std::move(info);
      runtime.tools[id] = parse_mcp_tools(listed.ok() ? listed.value() : json::Value());
      runtime.started_at[id] = app::now_epoch_sec();
      runtime.last_errors.erase(id);
      runtime.processes[id] = server;
    });
    return recorded ? nullptr : mcp_start_cancelled;
  });
  if (refused != nullptr) {
    // The server never reached processes, so no later command could find it there to end it.
    server->child().kill();
    return fail(refused);
  }
  return records::Done{};
}

// The caller holds the runtime lock. The entry stays in starting, since the start gives up the id
// itself. If nothing is spawned yet, the mark is enough: attach reports it once the process
// exists.
void cancel_mcp_start(McpRuntime& runtime, const std::string& id) {
  const auto found = runtime.starting.find(id);
  if (found == runtime.starting.end()) return;
  McpStartUnderWay& start = *found->second;
  start.cancelled = mcp_start_stopped;
  // Without the server lock: the start's request sees the output end.
  if (start.server) start.server->child().kill();
}

// Takes the server's own lock before the kill, so an exchange that holds it finishes first.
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
    // The key lives in the processes entry, so the other maps are cleared before that entry is
    // erased. The last error and server information stay.
    runtime.tools.erase(it->first);
    runtime.started_at.erase(it->first);
    // The erase already gives the next position, so the iterator is advanced only for servers that
    // are kept.
    it = runtime.processes.erase(it);
  }
}

}  // namespace didazur::mcp
