/*
 * Serves empty app and build lists over loopback HTTP, but holds each list request until it is
 * released, its time runs out or the service is destroyed. One thread accepts connections and
 * starts a thread for each, which reads the request head, waits and answers. The counters and
 * flags share one mutex, and one condition variable wakes both the held requests and the test
 * waiting for them.
 */
#include "support/fakes/held_list_service.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <string_view>

namespace didazur::testing {

namespace {

// A send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into an
// error return, where SIGPIPE would end the test process.
void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

std::string answer(int status, std::string_view reason, std::string_view body) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + std::string(body);
}

// "GET /api/v1/apps?limit=200 HTTP/1.1" and the same for builds.
bool is_list_request(std::string_view head) {
  const auto line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  if (!line.starts_with("GET /api/v1/")) return false;
  line.remove_prefix(std::string_view("GET /api/v1/").size());
  // For "apps?limit=200 HTTP/1.1" the cut at the first "?" or space leaves "apps".
  const std::string_view path = line.substr(0, line.find_first_of("? "));
  return path == "apps" || path == "builds";
}

}  // namespace

HeldListService::HeldListService(std::optional<std::chrono::milliseconds> hold) : hold_(hold) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 512) != 0) {
    if (listener_ >= 0) ::close(listener_);
    throw std::runtime_error("held list service cannot listen");
  }
  // The address was bound with port 0, so the system picked a free port, which is read back here.
  socklen_t length = sizeof addr;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_connections(); });
}

// The order matters: the flag and the shutdowns wake whatever blocks, then the acceptor is joined
// first, as it alone adds to connections_. The joins run without the mutex, which serve needs to
// finish.
HeldListService::~HeldListService() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // A client that never sends its head would hold its thread in recv.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  changed_.notify_all();
  ::shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  for (auto& connection : connections_) connection.join();
  ::close(listener_);
}

std::string HeldListService::api_base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/v1"; }

// Gives false on timeout. The count falls again as requests are let go, so call it before release.
bool HeldListService::wait_until_held(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return held_ >= count; });
}

std::size_t HeldListService::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

std::size_t HeldListService::answered() const {
  std::lock_guard lock(mutex_);
  return answered_;
}

void HeldListService::release() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  changed_.notify_all();
}

void HeldListService::accept_connections() {
  for (;;) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;  // shut down
    std::lock_guard lock(mutex_);
    // A connection accepted after the destructor went through open_fds_ would miss its shutdown,
    // so it is closed here.
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_fds_.push_back(fd);
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

void HeldListService::serve(int fd) {
  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    head.append(buffer, static_cast<std::size_t>(got));
  }
  if (!is_list_request(head)) {
    send_all(fd, answer(404, "Not Found", R"({"message":"not a list route"})"));
  } else {
    {
      std::unique_lock lock(mutex_);
      ++held_;
      changed_.notify_all();
      // Neither flag is ever reset, so requests arriving after release pass straight through.
      const auto let_go = [&] { return released_ || stopping_; };
      if (hold_) {
        changed_.wait_for(lock, *hold_, let_go);
      } else {
        changed_.wait(lock, let_go);
      }
      --held_;
      ++answered_;
      changed_.notify_all();
    }
    send_all(fd, answer(200, "OK", R"({"items":[]})"));
  }
  std::lock_guard lock(mutex_);
  // Removed and closed under one lock, so the destructor cannot shut down a descriptor number that
  // is already in use again.
  open_fds_.erase(std::find(open_fds_.begin(), open_fds_.end(), fd));
  ::close(fd);
}

}  // namespace didazur::testing
