/*
 * Ends the pairing's background work in order: new threads are barred, the heartbeat is told to
 * stop and the tunnel is killed before the joins, which wait on both.
 */
#include "pairing/bridge_runtime.hpp"

#include <utility>

namespace didazur::pairing {

void stop_bridge_runtime(const SharedBridgeRuntime& runtime) {
  // First, so that no start after this leaves a thread behind.
  {
    std::lock_guard guard(runtime.threads->lock);
    runtime.threads->stopping = true;
  }
  if (StopFlag flag = runtime.heartbeat_flag->with([](StopFlag& cell) { return std::exchange(cell, nullptr); })) {
    flag->set();
  }
  std::optional<TunnelChild> held = runtime.cloudflared_child->with(
      [](std::optional<TunnelChild>& cell) { return std::exchange(cell, std::nullopt); });
  if (held) held->process.kill();
  std::vector<std::thread> threads;
  {
    std::lock_guard guard(runtime.threads->lock);
    // Taken out under the lock but joined outside it, so the joins block nobody who needs it.
    threads = std::move(runtime.threads->threads);
  }
  for (auto& thread : threads) thread.join();
}

}  // namespace didazur::pairing
