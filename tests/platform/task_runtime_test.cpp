/*
 * Exercises TaskRuntime's two pools, one for spawned tasks and one for blocking work, through
 * latches, promises and futures rather than fixed sleeps. Work that waits for its peers proves
 * that the pools grow, and thread counts are polled until they settle. Other cases cover block_on
 * from outside and inside the runtime, exceptions, move-only captures and shutdown. A latch that
 * is never filled hangs its test instead of failing it.
 */
#include "platform/task_runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace didazur::platform {
namespace {

TEST(TaskRuntime, SpawnedTasksRunSideBySide) {
  TaskRuntime runtime({.worker_threads = 2});
  // Each task waits for the other: this only finishes when both run at once.
  std::latch both(2);
  // The test waits on this latch for the tasks to finish, since they use both latches by
  // reference.
  std::latch done(2);
  for (int i = 0; i < 2; ++i) {
    runtime.spawn([&] {
      both.arrive_and_wait();
      done.count_down();
    });
  }
  done.wait();
}

// Polls without a time that matters: false only if it never comes true.
bool eventually(const std::function<bool()>& condition) {
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
    if (condition()) return true;
  }
  // One last look after the deadline, in case the condition came true during the final sleep.
  return condition();
}

TEST(TaskRuntime, PoolsGrowWhileTheirThreadsWaitAndShrinkOnceIdle) {
  TaskRuntime runtime({.worker_threads = 2, .keep_alive = std::chrono::milliseconds(20)});
  for (int round = 0; round < 2; ++round) {
    // Every task waits for all the others: this only ends when all run at once.
    constexpr int count = 40;
    // All 40 must arrive before one may leave, so two workers are not enough and the pool has to
    // grow to 40 threads.
    std::latch tasks(count);
    std::latch blocking(count);
    std::latch done(count);
    std::vector<std::future<void>> blocking_done;
    for (int i = 0; i < count; ++i) {
      runtime.spawn([&] {
        tasks.arrive_and_wait();
        done.count_down();
      });
      // Blocking work hands back a future, while the spawned tasks above report through the done
      // latch.
      blocking_done.push_back(runtime.spawn_blocking([&] { blocking.arrive_and_wait(); }));
    }
    done.wait();
    for (auto& b : blocking_done) b.get();
    // The threads beyond the kept workers end once idle; a later round grows again.
    EXPECT_TRUE(eventually([&] { return runtime.worker_threads_now() == 2 && runtime.blocking_threads_now() == 0; }))
        << runtime.worker_threads_now() << " workers, " << runtime.blocking_threads_now() << " blocking";
  }
}

TEST(TaskRuntime, PoolsStopGrowingAtTheirCaps) {
  TaskRuntime runtime({.worker_threads = 1, .max_worker_threads = 3, .max_blocking_threads = 2});
  std::promise<void> gate;
  // A shared future lets every closure hold its own copy and wait on the same gate.
  auto opened = gate.get_future().share();
  std::atomic<int> tasks_running{0};
  std::atomic<int> blocking_running{0};
  std::atomic<int> ran{0};
  std::vector<std::future<void>> blocking_done;
  for (int i = 0; i < 6; ++i) {
    runtime.spawn([&, opened] {
      ++tasks_running;
      opened.wait();
      ++ran;
    });
    blocking_done.push_back(runtime.spawn_blocking([&, opened] {
      ++blocking_running;
      opened.wait();
      ++ran;
    }));
  }
  // Of the six tasks and six blocking jobs, exactly three and two can reach the closed gate,
  // matching the caps.
  EXPECT_TRUE(eventually([&] { return tasks_running == 3 && blocking_running == 2; }));
  EXPECT_EQ(runtime.worker_threads_now(), 3u);
  EXPECT_EQ(runtime.blocking_threads_now(), 2u);
  // The rest wait their turn and run once threads are free.
  gate.set_value();
  for (auto& b : blocking_done) b.get();
  // The futures above cover only the six blocking jobs. Polling for 12 also waits for the six
  // tasks, which still refer to this test's locals.
  EXPECT_TRUE(eventually([&] { return ran == 12; }));
}

TEST(TaskRuntime, TasksMayOwnMoveOnlyValues) {
  TaskRuntime runtime({.worker_threads = 1});
  auto value = std::make_unique<int>(41);
  std::promise<int> seen;
  // The unique_ptr makes the closure itself move-only, so spawn has to take it without copying.
  runtime.spawn([v = std::move(value), &seen] { seen.set_value(*v + 1); });
  EXPECT_EQ(seen.get_future().get(), 42);
}

TEST(TaskRuntime, BlockOnFromAPlainThreadGivesResultAndException) {
  TaskRuntime runtime({.worker_threads = 1});
  std::thread plain([&] {
    EXPECT_FALSE(runtime.on_runtime_thread());
    // 7 comes back only if the callable ran on a runtime thread; the line before shows that the
    // caller is not on one.
    EXPECT_EQ(runtime.block_on([&] { return runtime.on_runtime_thread() ? 7 : -1; }), 7);
    EXPECT_THROW(runtime.block_on([]() -> int { throw std::runtime_error("refused"); }),
                 std::runtime_error);
  });
  plain.join();
}

TEST(TaskRuntime, BlockOnInsideATaskDoesNotWaitForItself) {
  TaskRuntime runtime({.worker_threads = 1});
  // The outer callable already occupies a runtime thread when it calls block_on again, and the
  // inner 5 must come back through both calls.
  EXPECT_EQ(runtime.block_on([&] { return runtime.block_on([] { return 5; }); }), 5);
}

TEST(TaskRuntime, BlockingPoolGrowsForWorkThatWaitsOnOtherWork) {
  TaskRuntime runtime({.worker_threads = 1, .max_blocking_threads = 8});
  // The latch count equals the cap, so the jobs finish only if all eight blocking threads exist at
  // once.
  std::latch all(8);
  std::vector<std::future<int>> results;
  for (int i = 0; i < 8; ++i) {
    results.push_back(runtime.spawn_blocking([&, i] {
      all.arrive_and_wait();
      return i;
    }));
  }
  int sum = 0;
  for (auto& r : results) sum += r.get();
  // Each job returns its own index, and 0 + 1 + ... + 7 = 28 shows that no result was lost or
  // repeated.
  EXPECT_EQ(sum, 28);
}

TEST(TaskRuntime, TaskAwaitsBlockingWork) {
  TaskRuntime runtime({.worker_threads = 1});
  int result = runtime.block_on([&] { return runtime.spawn_blocking([] { return 3; }).get() * 2; });
  EXPECT_EQ(result, 6);
}

TEST(TaskRuntime, ThrowingTaskLeavesTheWorkerServing) {
  TaskRuntime runtime({.worker_threads = 1});
  // The exception has no future to travel through, so it must end inside the runtime; the block_on
  // that follows shows work is still served.
  runtime.spawn([] { throw std::runtime_error("task bug"); });
  EXPECT_EQ(runtime.block_on([] { return 1; }), 1);
}

TEST(TaskRuntime, ShutdownRunsQueuedTasksThenDropsNewOnes) {
  std::atomic<int> ran{0};
  std::promise<void> gate;
  auto opened = gate.get_future().share();
  {
    TaskRuntime runtime({.worker_threads = 1});
    runtime.spawn([opened] { opened.wait(); });
    for (int i = 0; i < 10; ++i) runtime.spawn([&] { ++ran; });
    // The gate opens before shutdown, which runs the queued tasks to their end and would otherwise
    // wait on the first one forever.
    gate.set_value();
    runtime.shutdown();
    EXPECT_EQ(ran.load(), 10);
    runtime.spawn([&] { ++ran; });
  }
  // Checked again after the runtime is destroyed, so a late run of the task spawned after shutdown
  // would show as 11.
  EXPECT_EQ(ran.load(), 10);
}

}  // namespace
}  // namespace didazur::platform
