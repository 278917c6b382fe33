#include "platform/process_list.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

extern char** environ;

namespace didazur::platform {
namespace {

TEST(ProcessList, NamesThisProcessAndItsProgram) {
  const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
  bool found = false;
  for (const auto& process : list_processes()) {
    if (process.pid != ::getpid()) continue;
    found = true;
    EXPECT_EQ(process.name, std::filesystem::path(self).filename().string().substr(0, 15));
    EXPECT_EQ(process.path, self);
  }
  EXPECT_TRUE(found);
}

// Processes that end while the list is read drop out of it; none makes the
// listing fail.
TEST(ProcessList, ProcessesEndingMeanwhileAreSkipped) {
  std::atomic<bool> done = false;
  std::vector<std::thread> churn;
  for (int t = 0; t < 8; ++t)
    churn.emplace_back([&] {
      char program[] = "/bin/true";
      char* argv[] = {program, nullptr};
      while (!done) {
        pid_t pid = -1;
        if (::posix_spawn(&pid, program, nullptr, nullptr, argv, environ) == 0)
          ::waitpid(pid, nullptr, 0);
      }
    });
  // Long enough for many listings to meet a process on its way out.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (std::chrono::steady_clock::now() < until && !HasFailure())
    EXPECT_NO_THROW(list_processes());
  done = true;
  for (auto& t : churn) t.join();
}

}  // namespace
}  // namespace didazur::platform
