/*
 * Runs posted invocations one after another on a single thread. post() and run() share the queue
 * and the stop flag under the mutex, and the condition variable wakes the thread for either.
 */
#include "platform/command_queue.hpp"

#include <pthread.h>

#include <cstdio>
#include <exception>

namespace didazur::platform {

// thread_ is declared last, so the mutex, queue and flag exist before run() uses them.
CommandQueue::CommandQueue(InvokeHandler handler) : handler_(std::move(handler)), thread_([this] { run(); }) {}

CommandQueue::~CommandQueue() { stop(); }

void CommandQueue::post(Invocation invocation) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    queue_.push_back(std::move(invocation));
  }
  wake_.notify_one();
}

void CommandQueue::stop() {
  std::deque<Invocation> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(queue_);
  }
  wake_.notify_one();
  // The check lets the destructor follow an explicit stop(). A handler must not call stop(), as
  // the thread would join itself.
  if (thread_.joinable()) thread_.join();
}

void CommandQueue::run() {
  pthread_setname_np(pthread_self(), "commands");
  for (;;) {
    Invocation next;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      // Runs without the lock, so post() never waits for a command.
      handler_(std::move(next));
    } catch (const std::exception& e) {
      // A handler answers with a failure text; one that throws is a bug,
      // and the command thread must outlive it.
      std::fprintf(stderr, "command handler failed: %s\n", e.what());
    }
  }
}

}  // namespace didazur::platform
