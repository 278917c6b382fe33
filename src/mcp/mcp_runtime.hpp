#pragma once
// What the program knows of the tool servers for its whole run: the registry
// and, per server id, the started process, its tools, its start time, its last
// start failure and the server information it reported. One lock (the runtime
// lock) guards all six maps and the starts under way; a started server's own
// lock is taken only after it. No start holds the runtime lock while it waits
// on its server.

#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/locked.hpp"
#include "records/json/value.hpp"
#include "records/tool_servers.hpp"

namespace didazur::mcp {

// One started server behind its own lock; defined with the server start.
class McpServerProcess;

// Every server process spawned and not yet freed, reachable without the
// runtime lock: the program's end must not wait for it.
class LiveMcpServers {
 public:
  // False once the end has begun: the caller ends the server itself.
  bool add(const std::shared_ptr<McpServerProcess>& server);
  // Runs f under this list's lock unless the end has begun; false when it has.
  template <class F>
  bool unless_ending(F&& f) {
    std::lock_guard lock(mutex_);
    if (ending_) return false;
    std::forward<F>(f)();
    return true;
  }
  bool ending() {
    std::lock_guard lock(mutex_);
    return ending_;
  }
  // From now on nothing starts and nothing more is recorded; every server's
  // process group is killed and reaped at once.
  void end_all();

 private:
  std::mutex mutex_;
  bool ending_ = false;
  std::vector<std::weak_ptr<McpServerProcess>> servers_;
};

// The registry's working form, by server id.
using McpRegistry = std::unordered_map<std::string, records::McpServerConfig>;

// A start between its claim of the id and its outcome; read and changed
// under the runtime lock only.
struct McpStartUnderWay {
  // Once spawned: a stop or remove ends the process at once.
  std::shared_ptr<McpServerProcess> server;
  // Set by a stop or remove: the start fails with it and records nothing.
  const char* cancelled = nullptr;
  // Ready once the start has ended and given up the id.
  std::shared_future<void> finished;
};

// Every map is keyed by the server id, compared exactly. Nothing relies on
// their iteration order.
struct McpRuntime {
  McpRegistry registry;
  // "Running" means the id is here; the child itself is never polled.
  std::unordered_map<std::string, std::shared_ptr<McpServerProcess>> processes;
  std::unordered_map<std::string, std::vector<records::McpTool>> tools;
  std::unordered_map<std::string, std::int64_t> started_at;
  std::unordered_map<std::string, std::string> last_errors;
  // Kept after a stop: the page shows what the server reported last.
  std::unordered_map<std::string, records::json::Value> server_info;
  // Not one of the six maps: the ids whose start is under way.
  std::unordered_map<std::string, std::shared_ptr<McpStartUnderWay>> starting;
  // Every start puts its server here as soon as it is spawned.
  std::shared_ptr<LiveMcpServers> live = std::make_shared<LiveMcpServers>();
};

inline constexpr const char* mcp_runtime_poisoned = "mcp runtime lock poisoned";

// The runtime lock around the maps, with their live servers also at hand
// without it.
class McpRuntimeLock : public platform::Locked<McpRuntime> {
 public:
  McpRuntimeLock() : Locked(mcp_runtime_poisoned), live_(with([](McpRuntime& r) { return r.live; })) {}
  LiveMcpServers& live() { return *live_; }

 private:
  const std::shared_ptr<LiveMcpServers> live_;
};

using SharedMcpRuntime = std::shared_ptr<McpRuntimeLock>;

// Six empty maps behind an unlocked runtime lock.
SharedMcpRuntime new_shared_mcp_runtime();

// For the program's end: ends every server that runs or is still starting,
// without waiting for the runtime lock. A start under way then fails at once
// and stores nothing; later starts fail before they spawn.
void end_mcp_servers(const SharedMcpRuntime& runtime);

}  // namespace didazur::mcp
