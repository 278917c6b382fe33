#pragma once
// The hosted service's two list routes (GET <api>/apps and <api>/builds, any
// query) answered late, many at once: each list request is held until the
// test releases them, or for a fixed time, and then gets an empty list.
// Unlike the other fakes, every connection has a thread of its own, so the
// held requests do not queue behind one another. Any other request gets 404.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace didazur::testing {

class HeldListService {
 public:
  // Without a hold time the requests wait for release().
  explicit HeldListService(std::optional<std::chrono::milliseconds> hold = std::nullopt);
  // Releases what it holds and joins every thread.
  ~HeldListService();
  HeldListService(const HeldListService&) = delete;
  HeldListService& operator=(const HeldListService&) = delete;

  // "http://127.0.0.1:<port>/api/v1"
  std::string api_base() const;

  // True once count list requests are held at the same time.
  bool wait_until_held(std::size_t count, std::chrono::milliseconds timeout);
  std::size_t held() const;
  // The list requests answered so far.
  std::size_t answered() const;
  // Answers every held request, and from now on every new one at once.
  void release();

 private:
  void accept_connections();
  void serve(int fd);

  std::optional<std::chrono::milliseconds> hold_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
  bool stopping_ = false;
  std::size_t held_ = 0;
  std::size_t answered_ = 0;
  std::vector<int> open_fds_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace didazur::testing
