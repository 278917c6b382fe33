/*
 * Starts a program with the arguments "open" and a target, then waits up to a cap to learn how it
 * ended. A spawn error comes back as a failure with the system's text. A child that ends in time
 * is judged by its exit code, while one still running at the cap counts as opened and is left to a
 * background thread that reaps it.
 */
#include "platform/open_and_wait.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

extern char** environ;

namespace didazur::platform {
namespace {

std::string os_error_text(int error) {
  // The GNU strerror_r may return a static string and leave the buffer untouched, so only its
  // return value is usable.
  char buffer[256];
  return strerror_r(error, buffer, sizeof buffer);
}

// True once the process has ended (or can no longer be watched), false
// when the cap ran out first.
bool ended_within(pid_t pid, std::chrono::milliseconds cap) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return true;  // let waitpid block: the cap cannot be kept without it
  const auto deadline = std::chrono::steady_clock::now() + cap;
  bool ended = false;
  for (;;) {
    // Rounding up keeps a last 0.4 ms as a 1 ms wait instead of an early timeout. Past the
    // deadline the value is clamped to 0, since a negative timeout makes poll wait forever.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd entry{pidfd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (ready > 0) {
      ended = true;
      break;
    }
    if (ready == 0) break;
    if (errno != EINTR) {
      ended = true;
      break;
    }
  }
  ::close(pidfd);
  return ended;
}

// Reaps the child. Exit status 3 gives 3; death by a signal or a waitpid error gives -1, which the
// caller counts as failed.
int wait_exit_code(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

records::Result<OpenOutcome> open_and_wait(const std::string& target, const OpenAndWaitOptions& options) {
  // c_str() would cut the text at an embedded NUL and open a different target.
  if (target.find('\0') != std::string::npos || options.program.find('\0') != std::string::npos) {
    return records::fail(os_error_text(EINVAL));
  }
  std::vector<char*> argv{const_cast<char*>(options.program.c_str()), const_cast<char*>("open"),
                          const_cast<char*>(target.c_str()), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // The handler it starts outlives it: no process group of ours to be
  // killed with, default signal handling restored.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t no_signals;
  sigemptyset(&no_signals);
  sigset_t all_signals;
  sigfillset(&all_signals);
  posix_spawnattr_setsigmask(&attributes, &no_signals);
  posix_spawnattr_setsigdefault(&attributes, &all_signals);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, options.program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawnp returns the error number itself, not through errno.
  if (rc != 0) return records::fail(os_error_text(rc));

  if (!ended_within(pid, options.wait_cap)) {
    // Without this wait the child would stay a zombie after it ends. The pid is captured by value
    // because this call returns first.
    std::thread([pid] { wait_exit_code(pid); }).detach();
    return OpenOutcome::opened;
  }
  return wait_exit_code(pid) == 0 ? OpenOutcome::opened : OpenOutcome::failed;
}

}  // namespace didazur::platform
