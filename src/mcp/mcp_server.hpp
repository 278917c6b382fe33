#pragma once
// A started tool server: a child process speaking JSON-RPC 2.0, one compact
// message per line, on its standard input and output. Its standard error is
// copied to the program's log by a thread of its own.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/mcp_runtime.hpp"
#include "mcp/mcp_settings.hpp"
#include "platform/child_process.hpp"
#include "platform/locked.hpp"
#include "records/json/value.hpp"
#include "records/result.hpp"
#include "records/tool_servers.hpp"

namespace didazur::mcp {

inline constexpr const char* mcp_server_poisoned = "MCP server lock poisoned";
// What a start gives once the program's end has begun.
inline constexpr const char* mcp_start_cancelled = "MCP server start cancelled: the program is closing";

// The reading side of a server's channel and the id of its last request.
// Only a request reads the output, so whatever the server writes between
// requests waits there for the next one.
struct McpChannel {
  McpChannel(platform::UniqueFd stdout_fd, std::size_t max_line_bytes)
      : stdout_lines(std::move(stdout_fd), {.max_line_bytes = max_line_bytes, .strict_utf8 = true}) {}
  platform::LineReader stdout_lines;
  std::uint64_t next_id = 0;
};

class McpServerProcess {
 public:
  McpServerProcess(platform::ChildProcess child, platform::UniqueFd stdout_fd, std::size_t max_line_bytes)
      : child_(std::move(child)), channel_(mcp_server_poisoned, std::move(stdout_fd), max_line_bytes) {}

  // Safe from any thread without the server lock (whether it has exited,
  // ending its group). Freeing the record ends the group too.
  platform::ChildProcess& child() { return child_; }
  // The server lock: one request at a time, and stop waits here for a call.
  platform::Locked<McpChannel>& channel() { return channel_; }

  // A server whose output has ended can answer nothing more, whether or not
  // its process has finished exiting yet.
  void note_output_ended() { output_ended_ = true; }
  bool is_gone() { return output_ended_ || child_.exited().has_value(); }

 private:
  platform::ChildProcess child_;
  platform::Locked<McpChannel> channel_;
  std::atomic<bool> output_ended_ = false;
};

// One request: writes it with the next id and reads lines until the reply
// with that id, skipping the others (answering a server's own requests with
// "Method not found"). The write and the wait share one deadline. Gives the
// reply's result (null when absent) or one of the request texts.
records::Result<records::json::Value> mcp_request(platform::ChildProcess& child, McpChannel& channel,
                                                  std::string_view method, const records::json::Value& params,
                                                  std::chrono::milliseconds limit);

// "notifications/initialized" with these params; reads nothing.
records::Status<std::string> mcp_notify(platform::ChildProcess& child, const records::json::Value& params,
                                        std::chrono::milliseconds limit);

// The tools of a tools/list result, in its order; elements without a name
// text are left out.
std::vector<records::McpTool> parse_mcp_tools(const records::json::Value& result);

// Starts the registry entry and records it as running; a running id succeeds
// at once. A failure after the spawn ends the process and is kept as the
// server's last error. Once the program's end has begun it fails with
// mcp_start_cancelled and records nothing. Takes the runtime lock only to
// claim the id and to record the outcome, never while it waits on the
// server; a start of an id whose start is under way waits for that one's
// outcome first. For an autostart, an entry that is no longer registered,
// enabled and marked for it by then is left alone and succeeds.
records::Status<std::string> start_mcp_server(McpRuntimeLock& shared, const std::string& id,
                                              const McpSettings& settings, bool autostart = false);

// What a start gives when a stop or remove of its id came while it was
// under way.
inline constexpr const char* mcp_start_stopped = "MCP server start cancelled: the server was stopped";

// Ends the start of id under way, if any: its process ends now, and the
// start fails with mcp_start_stopped and records nothing. The caller holds
// the runtime lock.
void cancel_mcp_start(McpRuntime& runtime, const std::string& id);

// Ends the server's process group unless its lock is poisoned; waits for a
// call in progress to finish first.
void end_mcp_server(McpServerProcess& server);

// Takes every server whose process has exited (or whose output has ended)
// out of processes, tools and startedAt, as a stop would. The caller holds the runtime lock.
void forget_exited_servers(McpRuntime& runtime);

}  // namespace didazur::mcp
