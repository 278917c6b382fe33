#include "platform/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <variant>

#include "platform/encoding.hpp"
#include "platform/locked.hpp"

extern char** environ;

namespace didazur::platform {

using records::Done;
using records::fail;
using records::Result;
using records::Status;

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kReadChunk = 8 * 1024;

std::string os_error_text(int error) {
  char buffer[256];
  // The GNU strerror_r gives a pointer that may or may not be buffer.
  return strerror_r(error, buffer, sizeof buffer);
}

SpawnError spawn_error(int error) { return {error, os_error_text(error)}; }

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Milliseconds left until deadline for poll(): -1 without one, never negative.
int poll_timeout(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

// Waits until fd is ready for events (or hung up); false when the deadline
// passed first.
bool wait_ready(int fd, short events, std::optional<Clock::time_point> deadline) {
  for (;;) {
    pollfd entry{fd, events, 0};
    int ready = ::poll(&entry, 1, poll_timeout(deadline));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return true;  // let the read or write report it
  }
}

bool wait_readable(int fd, std::optional<Clock::time_point> deadline) { return wait_ready(fd, POLLIN, deadline); }

ssize_t read_some(int fd, char* buffer, std::size_t size) {
  for (;;) {
    ssize_t got = ::read(fd, buffer, size);
    if (got >= 0 || errno != EINTR) return got;
  }
}

// Descriptors of ours sit above the child's standard streams and its
// descriptor 3, so dup2 onto 0..3 in the child always makes a fresh
// descriptor (one onto itself would keep close-on-exec).
constexpr int kFirstOwnFd = 4;

Status<int> move_above_child_fds(UniqueFd& fd) {
  if (fd.get() >= kFirstOwnFd) return Done{};
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, kFirstOwnFd);
  if (moved < 0) return fail(errno);
  fd.reset(moved);
  return Done{};
}

// A pipe with both ends close-on-exec.
Result<std::pair<UniqueFd, UniqueFd>, int> make_pipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return fail(errno);
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);
  for (UniqueFd* end : {&read_end, &write_end}) {
    if (auto moved = move_above_child_fds(*end); !moved.ok()) return fail(moved.error());
  }
  return std::pair{std::move(read_end), std::move(write_end)};
}

// A memory file holding data, read from its start.
Result<UniqueFd, int> data_file(std::string_view data) {
  UniqueFd fd(::memfd_create("child-data", MFD_CLOEXEC));
  if (!fd) return fail(errno);
  while (!data.empty()) {
    ssize_t wrote = ::write(fd.get(), data.data(), data.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) return fail(errno);
    data.remove_prefix(static_cast<std::size_t>(wrote));
  }
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return fail(errno);
  if (auto moved = move_above_child_fds(fd); !moved.ok()) return fail(moved.error());
  return fd;
}

bool is_executable_file(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string default_search_path() {
  std::size_t size = ::confstr(_CS_PATH, nullptr, 0);
  if (size == 0) return "/bin:/usr/bin";
  std::string value(size, '\0');
  ::confstr(_CS_PATH, value.data(), size);
  value.resize(size - 1);
  return value;
}

// Like execvp: the first executable match wins; a match that exists but is
// not executable makes the failure EACCES rather than ENOENT.
Result<std::filesystem::path, int> locate_program(std::string_view name, std::optional<std::string_view> path_value) {
  if (name.empty()) return fail(ENOENT);
  if (name.find('/') != std::string_view::npos) return std::filesystem::path(name);
  std::string search = path_value ? std::string(*path_value) : [] {
    const char* value = std::getenv("PATH");
    return value ? std::string(value) : default_search_path();
  }();
  int error = ENOENT;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = search.find(':', start);
    std::string dir = search.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::filesystem::path candidate = std::filesystem::path(dir.empty() ? "." : dir) / std::string(name);
    if (is_executable_file(candidate)) return candidate;
    if (::access(candidate.c_str(), F_OK) == 0) error = EACCES;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return fail(error);
}

ExitStatus exit_status_of(const siginfo_t& info) {
  ExitStatus status;
  if (info.si_code == CLD_EXITED) {
    status.code = info.si_status;
  } else {
    status.signal = info.si_status;
  }
  return status;
}

// Each stream read into its own buffer up to its cap, the rest dropped.
struct Drain {
  UniqueFd fd;
  std::string* kept;
  std::size_t cap;
  bool* truncated;

  // False once the stream has ended.
  bool read_once() {
    char buffer[kReadChunk];
    ssize_t got = read_some(fd.get(), buffer, sizeof buffer);
    if (got <= 0) {
      fd.reset();
      return false;
    }
    auto size = static_cast<std::size_t>(got);
    std::size_t room = cap > kept->size() ? cap - kept->size() : 0;
    kept->append(buffer, std::min(room, size));
    if (size > room) *truncated = true;
    return true;
  }
};

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

struct ChildProcess::State {
  pid_t pid = -1;
  UniqueFd pidfd;
  UniqueFd stdin_fd;
  UniqueFd stdout_fd;
  UniqueFd stderr_fd;
  std::mutex stdin_mutex;
  std::mutex mutex;                   // guards reaped and status
  bool reaped = false;
  std::optional<ExitStatus> status;  // known once the leader ended
};

ChildProcess::ChildProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    if (state_) kill();
    state_ = std::move(other.state_);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (state_) kill();
}

namespace {

// A started process before it becomes a ChildProcess.
struct Started {
  pid_t pid = -1;
  UniqueFd pidfd;
  UniqueFd stdin_fd;
  UniqueFd stdout_fd;
  UniqueFd stderr_fd;
  bool reaped_by_system = false;
};

// What the child does between fork and exec when it takes a restriction or
// starts a PID namespace: the steps posix_spawn would take, all prepared
// before the fork.
struct ForkPlan {
  // CLONE_NEWPID, with CLONE_NEWUSER where we may not make one without.
  unsigned long namespaces = 0;
  // The child goes on once a byte comes here (its user namespace mapped);
  // the end of the pipe instead means the parent has gone or gave up.
  int go_fd = -1;
  int go_write_fd = -1;
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  ChildStdin stdin_mode = ChildStdin::null;
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  int fd3 = -1;
  const char* cwd = nullptr;
  BeforeExec before_exec{};
  int open_max = 1024;
};

// Written to the error pipe when the child fails before exec.
struct ForkFailure {
  int in_restriction = 0;
  int error = 0;
};

[[noreturn]] void fail_in_child(int error_fd, int in_restriction, int error) noexcept {
  const ForkFailure failure{in_restriction, error};
  while (::write(error_fd, &failure, sizeof failure) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

[[noreturn]] void run_forked_child(const ForkPlan& plan, int error_fd) noexcept {
  if (plan.namespaces != 0) {
    ::close(plan.go_write_fd);
    // The namespace, and all in it, dies with the thread that forked it,
    // which lives as long as this process.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_in_child(error_fd, 0, errno);
    char go = 0;
    ssize_t got;
    do {
      got = ::read(plan.go_fd, &go, 1);
    } while (got < 0 && errno == EINTR);
    if (got != 1) ::_exit(127);
  }
  if (::setpgid(0, 0) != 0) fail_in_child(error_fd, 0, errno);
  // Ignored signals would otherwise stay ignored in the child (SIGPIPE).
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    if (signal_number != SIGKILL && signal_number != SIGSTOP) ::sigaction(signal_number, &default_action, nullptr);
  }
  sigset_t no_signals;
  sigemptyset(&no_signals);
  ::sigprocmask(SIG_SETMASK, &no_signals, nullptr);
  if (plan.stdin_mode == ChildStdin::null) {
    int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_fd < 0 || ::dup2(null_fd, 0) < 0) fail_in_child(error_fd, 0, errno);
  } else if (plan.stdin_mode == ChildStdin::pipe && ::dup2(plan.stdin_fd, 0) < 0) {
    fail_in_child(error_fd, 0, errno);
  }
  if (::dup2(plan.stdout_fd, 1) < 0 || ::dup2(plan.stderr_fd, 2) < 0) fail_in_child(error_fd, 0, errno);
  if (plan.fd3 >= 0 && ::dup2(plan.fd3, 3) < 0) fail_in_child(error_fd, 0, errno);
  // Every other descriptor ends at exec; the error pipe lives until then.
  const int first_closed = plan.fd3 >= 0 ? 4 : 3;
  constexpr unsigned close_range_cloexec = 1U << 2;
  if (::syscall(SYS_close_range, first_closed, ~0U, close_range_cloexec) != 0) {
    for (int fd = first_closed; fd < plan.open_max; ++fd) {
      const int flags = ::fcntl(fd, F_GETFD);
      if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
  }
  if (plan.cwd != nullptr && ::chdir(plan.cwd) != 0) fail_in_child(error_fd, 0, errno);
  if (plan.before_exec.take != nullptr) {
    if (const int error = plan.before_exec.take(); error != 0) fail_in_child(error_fd, 1, error);
  }
  ::execve(plan.path, plan.argv, plan.envp);
  fail_in_child(error_fd, 0, errno);
}

// Maps our own user and group to themselves in the child's new user
// namespace, so that it sees the ids it has outside.
bool map_own_ids(pid_t pid) {
  auto write_proc = [pid](const char* name, const std::string& text) {
    const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    return fd && ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
  };
  const std::string uid = std::to_string(::geteuid());
  const std::string gid = std::to_string(::getegid());
  return write_proc("setgroups", "deny") && write_proc("uid_map", uid + " " + uid + " 1\n") &&
         write_proc("gid_map", gid + " " + gid + " 1\n");
}

struct NoNamespace {};

// fork (into new namespaces when the plan asks), the plan, exec; fails with
// what the child reports before its exec, or with NoNamespace when the
// namespaces cannot be made here.
Result<pid_t, std::variant<SpawnError, NoNamespace>> fork_and_exec(ForkPlan plan) {
  auto error_pipe = make_pipe();
  if (!error_pipe) return fail(spawn_error(error_pipe.error()));
  std::optional<std::pair<UniqueFd, UniqueFd>> go_pipe;
  if (plan.namespaces != 0) {
    auto made = make_pipe();
    if (!made) return fail(spawn_error(made.error()));
    go_pipe = std::move(made).value();
    plan.go_fd = go_pipe->first.get();
    plan.go_write_fd = go_pipe->second.get();
  }
  // A plain clone is fork without the fork handlers, which the child, doing
  // system calls only, does not need.
  const long cloned = ::syscall(SYS_clone, plan.namespaces | SIGCHLD, nullptr, nullptr, nullptr, nullptr);
  if (cloned < 0) {
    if (plan.namespaces != 0) return fail(NoNamespace{});
    return fail(spawn_error(errno));
  }
  const auto pid = static_cast<pid_t>(cloned);
  if (pid == 0) run_forked_child(plan, error_pipe.value().second.get());
  error_pipe.value().second.reset();
  if (go_pipe) {
    go_pipe->first.reset();
    const bool mapped = (plan.namespaces & CLONE_NEWUSER) == 0 || map_own_ids(pid);
    if (!mapped) {
      go_pipe->second.reset();  // the child ends without running anything
      ::waitpid(pid, nullptr, 0);
      return fail(NoNamespace{});
    }
    const char go = 1;
    while (::write(go_pipe->second.get(), &go, 1) < 0 && errno == EINTR) {
    }
    go_pipe->second.reset();
  }
  ForkFailure failure{};
  ssize_t got;
  do {
    got = ::read(error_pipe.value().first.get(), &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return pid;  // the exec closed the pipe
  ::waitpid(pid, nullptr, 0);
  SpawnError error = spawn_error(failure.error);
  if (failure.in_restriction != 0) error.message = std::string(plan.before_exec.failure) + ": " + error.message;
  return fail(std::move(error));
}

// Starts path with argv (argv[0] first) and the options' streams,
// environment, folder and restriction, in the given new namespaces; fd3,
// when open, becomes the child's descriptor 3.
Result<Started, std::variant<SpawnError, NoNamespace>> start_child(const ChildOptions& options,
                                                                   const std::filesystem::path& path,
                                                                   const std::vector<std::string>& args,
                                                                   const UniqueFd& fd3, unsigned long namespaces) {
  // The child's environment: ours, with the given names replaced or added.
  std::vector<std::string> env_entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    std::string_view name = text.substr(0, text.find('='));
    bool replaced = std::any_of(options.env.begin(), options.env.end(),
                                [&](const auto& pair) { return pair.first == name; });
    if (!replaced) env_entries.emplace_back(text);
  }
  for (const auto& [name, value] : options.env) env_entries.push_back(name + "=" + value);

  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& entry : env_entries) envp.push_back(entry.data());
  envp.push_back(nullptr);

  auto out_pipe = make_pipe();
  if (!out_pipe) return fail(spawn_error(out_pipe.error()));
  auto err_pipe = make_pipe();
  if (!err_pipe) return fail(spawn_error(err_pipe.error()));
  std::optional<std::pair<UniqueFd, UniqueFd>> in_pipe;
  if (options.stdin_mode == ChildStdin::pipe) {
    auto made = make_pipe();
    if (!made) return fail(spawn_error(made.error()));
    in_pipe = std::move(made).value();
  }

  pid_t pid = -1;
  if (options.before_exec || namespaces != 0) {
    const long open_max = ::sysconf(_SC_OPEN_MAX);
    ForkPlan plan{.namespaces = namespaces,
                  .path = path.c_str(),
                  .argv = argv.data(),
                  .envp = envp.data(),
                  .stdin_mode = options.stdin_mode,
                  .stdin_fd = in_pipe ? in_pipe->first.get() : -1,
                  .stdout_fd = out_pipe.value().second.get(),
                  .stderr_fd = err_pipe.value().second.get(),
                  .fd3 = fd3 ? fd3.get() : -1,
                  .cwd = options.cwd ? options.cwd->c_str() : nullptr,
                  .before_exec = options.before_exec.value_or(BeforeExec{}),
                  .open_max = open_max > 0 && open_max < (1 << 20) ? static_cast<int>(open_max) : (1 << 20)};
    auto forked = fork_and_exec(plan);
    if (!forked) return fail(std::move(forked).error());
    pid = forked.value();
  } else {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    switch (options.stdin_mode) {
      case ChildStdin::null:
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        break;
      case ChildStdin::pipe:
        posix_spawn_file_actions_adddup2(&actions, in_pipe->first.get(), 0);
        break;
      case ChildStdin::inherit:
        break;
    }
    posix_spawn_file_actions_adddup2(&actions, out_pipe.value().second.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe.value().second.get(), 2);
    if (fd3) posix_spawn_file_actions_adddup2(&actions, fd3.get(), 3);
    // Descriptors opened elsewhere without close-on-exec (listening sockets)
    // must not live on in children.
    posix_spawn_file_actions_addclosefrom_np(&actions, fd3 ? 4 : 3);
    if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t no_signals;
    sigemptyset(&no_signals);
    sigset_t all_signals;
    sigfillset(&all_signals);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setsigmask(&attributes, &no_signals);
    // Ignored signals (SIGPIPE) would otherwise stay ignored in the child.
    posix_spawnattr_setsigdefault(&attributes, &all_signals);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) return fail(spawn_error(rc));
  }

  Started started;
  started.pid = pid;
  started.stdout_fd = std::move(out_pipe.value().first);
  started.stderr_fd = std::move(err_pipe.value().first);
  if (in_pipe) {
    // Our end only: writes wait in poll, where a deadline can end them.
    ::fcntl(in_pipe->second.get(), F_SETFL, ::fcntl(in_pipe->second.get(), F_GETFL) | O_NONBLOCK);
    started.stdin_fd = std::move(in_pipe->second);
  }
  // Through syscall(): glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    started.pidfd.reset(pidfd);
  } else if (errno == ESRCH) {
    // Already ended and reaped by the system (SIGCHLD ignored): its pid may
    // be anyone's now, so it is never signalled; its output is still ours.
    started.reaped_by_system = true;
  } else {
    int error = errno;
    ::killpg(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return fail(spawn_error(error));
  }
  return started;
}

// A child bound to its parent's life (PR_SET_PDEATHSIG, bwrap's
// --die-with-parent) is bound to the thread that forked it, and pool threads
// end when idle: every child is forked from this one thread, which lives as
// long as the program.
class SpawnerThread {
 public:
  static SpawnerThread& instance() {
    // Never destroyed: a caller may still spawn while the program exits.
    static auto* spawner = new SpawnerThread();
    return *spawner;
  }

  void run(const std::function<void()>& job) {
    if (std::this_thread::get_id() == id_) {
      job();
      return;
    }
    Request request{&job};
    std::unique_lock lock(mutex_);
    queue_.push_back(&request);
    wake_.notify_one();
    finished_.wait(lock, [&] { return request.done; });
    if (request.failure) std::rethrow_exception(request.failure);
  }

 private:
  struct Request {
    const std::function<void()>* job;
    bool done = false;
    std::exception_ptr failure{};
  };

  SpawnerThread() {
    try {
      std::thread thread([this] { serve(); });
      id_ = thread.get_id();
      thread.detach();
    } catch (const std::system_error&) {
      fatal_error("failed to spawn thread");
    }
  }

  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return !queue_.empty(); });
      Request* request = queue_.front();
      queue_.pop_front();
      lock.unlock();
      try {
        (*request->job)();
      } catch (...) {
        request->failure = std::current_exception();
      }
      lock.lock();
      request->done = true;
      finished_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable finished_;
  std::deque<Request*> queue_;
  std::thread::id id_;
};

}  // namespace

Result<ChildProcess, SpawnError> ChildProcess::spawn(const ChildOptions& options) {
  bool bad_text = has_nul(options.program) ||
                  std::any_of(options.args.begin(), options.args.end(), has_nul) ||
                  (options.cwd && has_nul(options.cwd->native()));
  std::optional<std::string> child_path;
  for (const auto& [name, value] : options.env) {
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name) || has_nul(value)) bad_text = true;
    if (name == "PATH") child_path = value;
  }
  if (bad_text) return fail(SpawnError{EINVAL, "argument or environment holds a NUL character"});

  auto located = locate_program(options.program, child_path);
  if (!located) return fail(spawn_error(located.error()));
  std::vector<std::string> args{options.program};
  args.insert(args.end(), options.args.begin(), options.args.end());

  UniqueFd fd3;
  if (options.fd3_data) {
    auto made = data_file(*options.fd3_data);
    if (!made) return fail(spawn_error(made.error()));
    fd3 = std::move(made).value();
  }
  // A PID namespace needs privilege; a user namespace of its own gives it.
  // Where neither can be made, the child starts as any other.
  std::vector<unsigned long> tries;
  if (options.own_pid_namespace) {
    if (::geteuid() == 0) tries.push_back(CLONE_NEWPID);
    tries.push_back(CLONE_NEWPID | CLONE_NEWUSER);
  }
  tries.push_back(0);
  for (unsigned long namespaces : tries) {
    std::optional<Result<Started, std::variant<SpawnError, NoNamespace>>> outcome;
    SpawnerThread::instance().run(
        [&] { outcome.emplace(start_child(options, located.value(), args, fd3, namespaces)); });
    auto& started = *outcome;
    if (!started && std::holds_alternative<NoNamespace>(started.error())) continue;
    if (!started) return fail(std::get<SpawnError>(std::move(started).error()));
    Started& made = started.value();
    auto state = std::make_unique<State>();
    state->pid = made.pid;
    state->pidfd = std::move(made.pidfd);
    state->stdin_fd = std::move(made.stdin_fd);
    state->stdout_fd = std::move(made.stdout_fd);
    state->stderr_fd = std::move(made.stderr_fd);
    if (made.reaped_by_system) {
      state->status = ExitStatus{};
      state->reaped = true;
    }
    return ChildProcess(std::move(state));
  }
  return fail(spawn_error(EAGAIN));  // not reached: the last try makes no namespace
}

pid_t ChildProcess::pid() const { return state_->pid; }
UniqueFd ChildProcess::take_stdout() { return std::move(state_->stdout_fd); }
UniqueFd ChildProcess::take_stderr() { return std::move(state_->stderr_fd); }

Status<> ChildProcess::write_stdin(std::string_view data, std::optional<Clock::time_point> deadline) {
  std::lock_guard lock(state_->stdin_mutex);
  if (!state_->stdin_fd) return fail(os_error_text(EBADF));
  // A write to a closed pipe raises SIGPIPE: block it here and take a
  // pending one back, so only this call sees the failure.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  sigset_t previous_mask;
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous_mask);
  sigset_t pending;
  sigpending(&pending);
  bool already_pending = sigismember(&pending, SIGPIPE) == 1;
  int error = 0;
  while (!data.empty()) {
    ssize_t wrote = ::write(state_->stdin_fd.get(), data.data(), data.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (wait_ready(state_->stdin_fd.get(), POLLOUT, deadline)) continue;
        error = ETIMEDOUT;
        break;
      }
      error = errno;
      break;
    }
    data.remove_prefix(static_cast<std::size_t>(wrote));
  }
  if (error == EPIPE && !already_pending) {
    timespec no_wait{};
    while (sigtimedwait(&pipe_signal, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  if (error == ETIMEDOUT) return fail(std::string("timed out"));
  if (error != 0) return fail(os_error_text(error));
  return Done{};
}

void ChildProcess::close_stdin() {
  std::lock_guard lock(state_->stdin_mutex);
  state_->stdin_fd.reset();
}

std::optional<ExitStatus> ChildProcess::exited() {
  std::lock_guard lock(state_->mutex);
  if (state_->status) return state_->status;
  siginfo_t info{};
  // WNOWAIT: the zombie stays until kill() reaps it (see the header).
  int rc;
  do {
    rc = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(state_->pidfd.get()), &info,
                  WEXITED | WNOHANG | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  if (rc == 0 && info.si_pid != 0) state_->status = exit_status_of(info);
  // Reaped behind our back (SIGCHLD ignored): ended, with nothing known.
  if (rc < 0 && errno == ECHILD) state_->status = ExitStatus{};
  return state_->status;
}

std::optional<ExitStatus> ChildProcess::wait(std::optional<std::chrono::milliseconds> timeout) {
  std::optional<Clock::time_point> deadline;
  if (timeout) deadline = Clock::now() + *timeout;
  for (;;) {
    if (auto status = exited()) return status;
    // A pidfd turns readable when the process ends.
    if (!wait_readable(state_->pidfd.get(), deadline)) return exited();
  }
}

void ChildProcess::kill() {
  std::lock_guard lock(state_->mutex);
  if (state_->reaped) return;
  ::killpg(state_->pid, SIGKILL);
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(state_->pidfd.get()), &info, WEXITED);
  } while (rc < 0 && errno == EINTR);
  if (!state_->status) state_->status = rc == 0 ? exit_status_of(info) : ExitStatus{};
  state_->reaped = true;
}

RunOutput ChildProcess::collect(const RunLimits& limits) {
  RunOutput output;
  std::optional<Clock::time_point> deadline;
  if (limits.timeout) deadline = Clock::now() + *limits.timeout;

  std::array<Drain, 2> drains{
      Drain{take_stdout(), &output.stdout_bytes, limits.stdout_cap, &output.stdout_truncated},
      Drain{take_stderr(), &output.stderr_bytes, limits.stderr_cap, &output.stderr_truncated}};
  for (;;) {
    std::array<pollfd, 2> entries{};
    std::array<Drain*, 2> owners{};
    std::size_t count = 0;
    for (auto& drain : drains) {
      if (!drain.fd) continue;
      entries[count] = {drain.fd.get(), POLLIN, 0};
      owners[count++] = &drain;
    }
    if (count == 0) break;
    int ready = ::poll(entries.data(), count, poll_timeout(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      output.timed_out = true;
      break;
    }
    for (std::size_t i = 0; i < count; ++i) {
      if (entries[i].revents != 0) owners[i]->read_once();
    }
  }
  if (!output.timed_out) {
    std::optional<std::chrono::milliseconds> left;
    if (deadline) left = std::chrono::milliseconds(poll_timeout(deadline));
    if (!wait(left)) output.timed_out = true;
  }
  kill();
  output.status = *exited();
  return output;
}

Result<RunOutput, SpawnError> run_to_end(const ChildOptions& options, const RunLimits& limits) {
  auto child = ChildProcess::spawn(options);
  if (!child) return fail(std::move(child).error());
  return child.value().collect(limits);
}

std::optional<std::filesystem::path> find_program(std::string_view name, std::optional<std::string_view> path_value) {
  auto located = locate_program(name, path_value);
  if (!located || !is_executable_file(located.value())) return std::nullopt;
  return std::move(located).value();
}

LineReader::LineReader(UniqueFd fd, Options options) : fd_(std::move(fd)), options_(options) {}

std::optional<std::string> LineReader::next() {
  Read got = read();
  if (got.outcome != Outcome::line) return std::nullopt;
  return std::move(got.line.text);
}

LineReader::Line LineReader::finish_line(std::string_view bytes, bool cut) {
  if (cut) {
    // Cut before a character that would straddle the cap.
    std::size_t end = options_.max_line_bytes;
    auto continuation = [&](std::size_t at) { return (static_cast<unsigned char>(bytes[at]) & 0xC0) == 0x80; };
    std::size_t back = end;
    for (int step = 0; step < 3 && back > 0 && back < bytes.size() && continuation(back); ++step) --back;
    if (back < bytes.size() && !continuation(back)) end = back;
    bytes = bytes.substr(0, end);
  }
  if (options_.strict_utf8) {
    const bool valid = is_valid_utf8(bytes);
    return Line{std::string(bytes), cut, !valid};
  }
  return Line{utf8_lossy(bytes), cut};
}

std::optional<LineReader::Line> LineReader::take_buffered_line() {
  const std::size_t cap = options_.max_line_bytes;
  std::size_t lf = buffer_.find('\n', scan_from_);
  if (lf != std::string::npos) {
    std::string_view bytes(buffer_.data(), lf);
    if (!bytes.empty() && bytes.back() == '\r') bytes.remove_suffix(1);
    Line line = finish_line(bytes, bytes.size() > cap);
    buffer_.erase(0, lf + 1);
    scan_from_ = 0;
    return line;
  }
  scan_from_ = buffer_.size();
  // A CR just past the cap may still turn out to end the line.
  bool only_cr_beyond = buffer_.size() == cap + 1 && buffer_.back() == '\r';
  if (buffer_.size() > cap && !only_cr_beyond) {
    Line line = finish_line(buffer_, true);
    buffer_.clear();
    scan_from_ = 0;
    dropping_ = true;
    return line;
  }
  return std::nullopt;
}

LineReader::Read LineReader::read(std::optional<std::chrono::steady_clock::time_point> deadline) {
  for (;;) {
    if (auto line = take_buffered_line()) return {Outcome::line, std::move(*line)};
    if (at_end_ || !fd_) {
      at_end_ = true;
      if (buffer_.empty()) return {Outcome::end, {}};
      Line last = finish_line(buffer_, false);
      buffer_.clear();
      scan_from_ = 0;
      return {Outcome::line, std::move(last)};
    }
    if (!wait_readable(fd_.get(), deadline)) return {Outcome::timed_out, {}};
    char chunk[kReadChunk];
    ssize_t got = read_some(fd_.get(), chunk, sizeof chunk);
    if (got <= 0) {
      at_end_ = true;
      fd_.reset();
      continue;
    }
    std::string_view bytes(chunk, static_cast<std::size_t>(got));
    if (dropping_) {
      std::size_t lf = bytes.find('\n');
      if (lf == std::string_view::npos) continue;
      dropping_ = false;
      bytes.remove_prefix(lf + 1);
    }
    buffer_.append(bytes);
  }
}

}  // namespace didazur::platform
