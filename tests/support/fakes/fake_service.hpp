#pragma once
// The common part of the loopback fakes of outside services: a real server on
// 127.0.0.1 with a free port that records every request and answers scripted
// routes before its own behaviour. Control routes under "/__fake/" (not
// recorded) let shell-driven tests script and inspect it too:
//   POST   /__fake/routes    {"method","target","status","body","headers":{..},"delayMs"}
//   GET    /__fake/requests  [{"method","target","headers":[[name,value]..],"body"}..]
//   DELETE /__fake/requests

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/loopback_server.hpp"

namespace didazur::testing {

using platform::HttpHeaders;
using platform::LoopbackRequest;
using platform::LoopbackResponse;

struct FakeResponse {
  FakeResponse(int status = 200, std::string body = {}, HttpHeaders headers = {},
               std::chrono::milliseconds delay = std::chrono::milliseconds(0))
      : status(status), body(std::move(body)), headers(std::move(headers)), delay(delay) {}

  int status = 200;
  std::string body;
  // A body without a Content-Type header goes out as application/json.
  HttpHeaders headers;
  // Waited before answering; cut short when the fake stops.
  std::chrono::milliseconds delay{0};
  // The body read from this file as it is sent, never whole in memory.
  std::optional<std::filesystem::path> body_file{};
  // The connection breaks after this many bytes of the announced body.
  std::optional<std::uint64_t> cut_after{};
  // After this many bytes nothing more is sent until the fake stops.
  std::optional<std::uint64_t> stall_after{};
};

LoopbackResponse json_reply(int status, std::string body);

class FakeService {
 public:
  // port 0 takes any free port; a fixed one that is taken throws.
  explicit FakeService(std::uint16_t port = 0);
  virtual ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>"
  std::string base_url() const;

  // Answers method + target with the response; a target without "?" also
  // matches that path with any query. Scripting one route several times
  // answers in turn, the last one repeating.
  void on(std::string method, std::string target, FakeResponse response);

  std::vector<LoopbackRequest> requests() const;
  // The recorded requests of one method and path (query ignored).
  std::vector<LoopbackRequest> requests_to(std::string_view method, std::string_view path) const;
  void clear_requests();

 protected:
  // Called once the derived fake is fully built.
  void start();
  // Ends serving; derived destructors call it before their members go.
  void stop();
  // The fake's own behaviour for a request no script matched.
  virtual LoopbackResponse answer(const LoopbackRequest& request);
  virtual std::optional<LoopbackResponse> control(const LoopbackRequest& request);

 private:
  LoopbackResponse dispatch(const LoopbackRequest& request);
  std::optional<FakeResponse> scripted(const LoopbackRequest& request);
  void wait(std::chrono::milliseconds delay);
  void wait_until_stopped();
  LoopbackResponse streamed(FakeResponse response);

  struct Route {
    std::string method;
    std::string target;
    std::vector<FakeResponse> responses;
  };

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::vector<Route> routes_;
  std::vector<LoopbackRequest> requests_;
  std::unique_ptr<platform::LoopbackServer> server_;
};

}  // namespace didazur::testing
