#pragma once
// What the runtime tests share: a runtime that is shut down with the test,
// a loopback client that ignores proxy settings, waits on a condition, and
// free ports.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "fakes/fake_service.hpp"
#include "net/free_port.hpp"
#include "platform/http_client.hpp"
#include "workspace/dev_server.hpp"
#include "workspace/workspace_runtime.hpp"

namespace didazur::workspace::testing {

// A loopback fake with only scripted routes, serving from the start: a dev
// server or an Ollama double.
class ScriptedService : public didazur::testing::FakeService {
 public:
  ScriptedService() { start(); }
  ~ScriptedService() override { stop(); }
};

// Joins the runtime's threads before the test's objects go.
struct RuntimeGuard {
  SharedWorkspaceRuntime runtime = new_shared_workspace_runtime();
  ~RuntimeGuard() { shutdown_workspace_runtime(runtime); }
};

inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

inline platform::HttpClient loopback_client(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  return platform::HttpClient::create(
             {.timeout = timeout, .follow_redirects = false, .env = [](std::string_view) -> std::optional<std::string> {
                return std::nullopt;
              }})
      .value();
}

using didazur::testing::free_port;

}  // namespace didazur::workspace::testing
