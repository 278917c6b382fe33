#pragma once
// The pairing's shared runtime: the tunnel program it holds and the stop flag
// of the running heartbeat loop, each behind a lock of its own, and the
// threads both leave behind, joined at program end.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/child_process.hpp"
#include "platform/locked.hpp"

namespace didazur::pairing {

struct TunnelChild {
  std::uint64_t id = 0;
  platform::ChildProcess process;
};

// The tunnel output readers and heartbeat loops, joined at program end.
struct BridgeThreads {
  BridgeThreads() = default;
  BridgeThreads(const BridgeThreads&) = delete;
  BridgeThreads& operator=(const BridgeThreads&) = delete;
  // Without a shutdown (or when the last reader lets go) they run out alone.
  ~BridgeThreads() {
    for (auto& thread : threads) {
      if (thread.joinable()) thread.detach();
    }
  }

  std::mutex lock;
  std::vector<std::thread> threads;
  bool stopping = false;  // guarded by lock
  std::atomic<std::uint64_t> next_id{1};
};

// A heartbeat loop's stop flag. The loop sleeps on it between passes, so a
// stop ends the wait at once.
struct HeartbeatStop {
  void set() {
    {
      std::lock_guard guard(lock);
      stopped = true;
    }
    wake.notify_all();
  }
  bool is_set() const { return stopped.load(); }
  // True once set, at the latest after period.
  bool wait_for(std::chrono::milliseconds period) {
    std::unique_lock guard(lock);
    return wake.wait_for(guard, period, [&] { return stopped.load(); });
  }

  std::atomic<bool> stopped{false};
  std::mutex lock;
  std::condition_variable wake;
};
using StopFlag = std::shared_ptr<HeartbeatStop>;

struct SharedBridgeRuntime {
  std::shared_ptr<platform::Locked<std::optional<TunnelChild>>> cloudflared_child =
      std::make_shared<platform::Locked<std::optional<TunnelChild>>>("cloudflared child lock poisoned");
  std::shared_ptr<platform::Locked<StopFlag>> heartbeat_flag =
      std::make_shared<platform::Locked<StopFlag>>("heartbeat flag lock poisoned");
  std::shared_ptr<BridgeThreads> threads = std::make_shared<BridgeThreads>();
};

// For program end: the heartbeat stopped, the tunnel program killed and
// reaped, every loop and reader joined; later starts do nothing.
void stop_bridge_runtime(const SharedBridgeRuntime& runtime);

}  // namespace didazur::pairing
