/*
 * Posts invocations to a CommandQueue and watches which of them its handler gets, in what order
 * and on which thread. Promises and futures hold the handler and the test in step, so the order of
 * events does not hang on sleeps. Dropped invocations are recognised by their reply function being
 * destroyed without a call.
 */
#include "platform/command_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <vector>

namespace didazur::platform {
namespace {

Invocation named(std::string command, ReplyFn reply = [](Reply) {}) {
  return Invocation{std::move(command), std::string("{}"), std::move(reply)};
}

TEST(CommandQueue, RunsInvocationsOneAtATimeInArrivalOrderOnItsOwnThread) {
  std::vector<std::string> seen;
  std::set<std::thread::id> threads;
  std::promise<void> all_done;
  CommandQueue queue([&](Invocation inv) {
    seen.push_back(inv.command);  // no lock: only the command thread touches it
    threads.insert(std::this_thread::get_id());
    if (seen.size() == 100) all_done.set_value();
  });
  for (int i = 0; i < 100; ++i) queue.post(named(std::to_string(i)));
  // Wait before stop(), since stopping drops whatever is still queued.
  all_done.get_future().wait();
  queue.stop();
  std::vector<std::string> expected;
  for (int i = 0; i < 100; ++i) expected.push_back(std::to_string(i));
  EXPECT_EQ(seen, expected);
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_NE(*threads.begin(), std::this_thread::get_id());
}

// A reply function that dies unanswered tells its owner (the shell answers then).
struct UnansweredCounter {
  std::atomic<int> count{0};
  ReplyFn watch() {
    // Copies of the reply function share one Watch, so an invocation counts once, when the last
    // copy goes, and adds 0 if it was answered.
    struct Watch {
      explicit Watch(std::atomic<int>* c) : counter(c) {}
      std::atomic<int>* counter;
      bool answered = false;
      ~Watch() { *counter += !answered; }
    };
    auto w = std::make_shared<Watch>(&count);
    return [w](Reply) { w->answered = true; };
  }
};

TEST(CommandQueue, StopLetsTheRunningCommandFinishAndDropsTheRest) {
  std::promise<void> started;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> ran{0};
  // Outlives the queue, whose dropped invocations still write to it as they die.
  UnansweredCounter unanswered;
  int posted = 0;
  {
    CommandQueue queue([&](Invocation inv) {
      ++ran;
      if (inv.command == "long") {
        started.set_value();
        released.wait();
      }
      inv.reply(Reply::value("null"));
    });
    queue.post(named("long"));
    // With "long" surely running, the next three posts can only queue up behind it.
    started.get_future().wait();
    for (; posted < 3; ++posted) queue.post(named("queued", unanswered.watch()));
    std::thread stopper([&] { queue.stop(); });
    // Once stop() has begun, post() refuses and the invocation dies at once.
    for (;;) {
      // An accepted post leaves the count alone, as the handler is still blocked; a refused one
      // raises it before post() returns.
      int before = unanswered.count;
      queue.post(named("late", unanswered.watch()));
      ++posted;
      if (unanswered.count > before) break;
      std::this_thread::yield();
    }
    release.set_value();
    stopper.join();
  }
  EXPECT_EQ(ran, 1);
  // Covers the queued and the late posts alike. "long" is not watched, and it was answered.
  EXPECT_EQ(unanswered.count, posted);
}

TEST(CommandQueue, AThrowingHandlerDoesNotEndTheCommandThread) {
  std::promise<void> second;
  CommandQueue queue([&](Invocation inv) {
    if (inv.command == "bad") throw std::runtime_error("boom");
    second.set_value();
  });
  queue.post(named("bad"));
  queue.post(named("good"));
  // The bounded wait turns a dead command thread into a failure instead of a hang.
  EXPECT_EQ(second.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace
}  // namespace didazur::platform
