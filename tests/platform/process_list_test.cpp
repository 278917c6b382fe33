#include "platform/process_list.hpp"

#include <spawn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "records/temp_folder.hpp"

extern char** environ;

namespace didazur::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using records::testing::TempFolder;

// A copy of sleep under a name longer than the 15 characters of comm, with
// an extension; and kthreadd, the kernel's thread of threads, when the
// process table shows it.
TEST(ProcessList, NamesProgramsWholeAndLeavesKernelThreadsOut) {
  TempFolder folder;
  const fs::path copy = folder.path() / "brelna-render-worker.bin";
  fs::copy_file("/bin/sleep", copy);
  fs::permissions(copy, fs::perms::owner_all);
  std::string program = copy.string();
  std::string seconds = "30";
  char* argv[] = {program.data(), seconds.data(), nullptr};
  pid_t child = -1;
  ASSERT_EQ(::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, environ), 0);
  std::optional<ProcessInfo> seen;
  for (int i = 0; i < 500 && !seen; ++i) {
    for (const auto& process : list_processes()) {
      if (process.pid == child && process.path == program) seen = process;
    }
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->name, "brelna-render-worker");

  std::ifstream stat("/proc/2/stat");
  std::string line;
  std::getline(stat, line);
  if (line.rfind("2 (kthreadd)", 0) != 0) GTEST_SKIP() << "no kernel threads in this process table";
  for (const auto& process : list_processes()) EXPECT_NE(process.pid, 2) << process.name;
}

// A table of made-up entries: a kernel thread by its flag and by its empty
// command line, another user's process without a readable executable, and
// a program whose file was replaced.
TEST(ProcessList, ReadsNamesFromTheExecutableElseTheCommandLine) {
  TempFolder proc;
  auto entry = [&](const char* pid, const std::string& flags, std::string_view cmdline) {
    fs::create_directory(proc.path() / pid);
    proc.write(fs::path(pid) / "stat", std::string(pid) + " (odd) name) S 1 1 1 0 -1 " + flags + " 0 0 0 0\n");
    proc.write(fs::path(pid) / "cmdline", cmdline);
  };
  entry("10", "2129984", "");                                  // PF_KTHREAD
  entry("11", "4194560", "");                                  // no command line
  entry("12", "4194560", "/usr/sbin/postgres-background-writer.bin\0-D\0/var/db\0"s);
  entry("13", "4194560", "renamed by setproctitle");
  fs::create_symlink("/opt/tools/blender-render-farm-agent (deleted)", proc.path() / "13" / "exe");
  entry("14", "4194560", "sshd: ada [priv]\0\0"s);
  entry("self", "4194560", "x");

  auto processes = list_processes(proc.path());
  std::sort(processes.begin(), processes.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
  ASSERT_EQ(processes.size(), 3u);
  EXPECT_EQ(processes[0].pid, 12);
  EXPECT_EQ(processes[0].name, "postgres-background-writer");
  EXPECT_EQ(processes[0].path, std::nullopt);
  EXPECT_EQ(processes[1].name, "blender-render-farm-agent");
  EXPECT_EQ(processes[1].path, "/opt/tools/blender-render-farm-agent");
  EXPECT_EQ(processes[2].name, "sshd:");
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
