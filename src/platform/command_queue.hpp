#pragma once
// The one thread that runs the application's invocations, in the order they
// arrive, so a long command never holds up the window's thread.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/shell.hpp"

namespace didazur::platform {

class CommandQueue {
 public:
  explicit CommandQueue(InvokeHandler handler);
  ~CommandQueue();
  CommandQueue(const CommandQueue&) = delete;
  CommandQueue& operator=(const CommandQueue&) = delete;

  // Callable from any thread; after stop() the invocation is dropped.
  void post(Invocation invocation);

  // Lets the running command finish, drops the queued ones and joins.
  void stop();

 private:
  void run();

  InvokeHandler handler_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Invocation> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace didazur::platform
