/*
 * Checks that a Locked value is guarded across threads and becomes poisoned when an exception
 * unwinds through its holder. The cases separate that from exceptions caught while the guard is
 * alive and from guards taken during someone else's unwinding. Once poisoned, lock() ends the
 * process with the message given at construction, while lock_unless_poisoned() returns an empty
 * result.
 */
#include "platform/locked.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace didazur::platform {
namespace {

TEST(Locked, GuardsOneValueAcrossThreads) {
  Locked<int> counter("counter lock poisoned", 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      // The temporary guard lasts until the statement ends, so read and write share one lock. A
      // lost update would leave less than 8 * 10000 = 80000.
      for (int i = 0; i < 10000; ++i) ++*counter.lock();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter.with([](int& v) { return v; }), 80000);
}

TEST(Locked, ExceptionCaughtInsideTheHolderDoesNotPoison) {
  Locked<std::string> text("text lock poisoned", "a");
  {
    auto guard = text.lock();
    try {
      throw std::runtime_error("handled");
    } catch (const std::exception&) {
      *guard += "b";
    }
  }
  EXPECT_EQ(*text.lock(), "ab");
}

TEST(Locked, GuardTakenWhileAnotherExceptionUnwindsIsNotBlamed) {
  // A lock taken in a destructor during unwinding must not poison when it is
  // released normally.
  Locked<int> value("value lock poisoned", 1);
  struct TouchOnUnwind {
    Locked<int>& v;
    ~TouchOnUnwind() { ++*v.lock(); }
  };
  try {
    TouchOnUnwind touch{value};
    throw std::runtime_error("unwinding");
  } catch (const std::exception&) {
  }
  EXPECT_EQ(*value.lock(), 2);
}

TEST(Locked, LockUnlessPoisonedReportsThePoisonAndReleasesTheLock) {
  Locked<int> server("server lock poisoned", 0);
  ASSERT_TRUE(server.lock_unless_poisoned());
  try {
    auto guard = server.lock_unless_poisoned();
    **guard = 1;
    throw std::runtime_error("failed half way");
  } catch (const std::exception&) {
  }
  EXPECT_FALSE(server.lock_unless_poisoned());
  EXPECT_FALSE(server.lock_unless_poisoned());  // released again each time
}

using LockedDeathTest = ::testing::Test;

TEST_F(LockedDeathTest, HolderThatUnwindsPoisonsTheNextLock) {
  Locked<int> state("desktop state lock poisoned", 0);
  try {
    state.with([](int& v) {
      v = 1;
      throw std::runtime_error("failed half way");
    });
  } catch (const std::exception&) {
  }
  // The anchored pattern demands that the dying process prints this line and nothing else.
  EXPECT_DEATH((void)state.lock(), "^desktop state lock poisoned\n$");
}

}  // namespace
}  // namespace didazur::platform
