/*
 * Starts a window program as a child process and talks with it over a Unix socket, one JSON
 * message per line. The constructor listens first, spawns the program with the socket's path in
 * its environment, and waits for it to connect. After that, answers and events arrive mixed on one
 * stream: request picks out the answer with its own id and queues the events it meets, while
 * wait_event searches that queue before reading on. Nothing reads in the background and nothing is
 * locked, so a driver belongs to one thread at a time. The destructor ends the program and removes
 * the temporary folders.
 */
#include "shell_demo/shell_driver.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>

extern char** environ;

namespace didazur::testing {
namespace {

using Clock = std::chrono::steady_clock;

std::string make_temp_dir(const char* prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp replaces the six X's inside pattern itself, so the string returned is the real path.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Clamped to 0 because poll takes a negative time-out as "wait forever".
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

ShellDriver::ShellDriver(Options options) {
  home_ = options.home;
  if (home_.empty()) {
    home_ = make_temp_dir("didazur-home-");
    own_home_ = true;
  }
  // A fresh folder for each driver keeps the socket path unique when several run side by side.
  socket_dir_ = make_temp_dir("didazur-ctl-");
  std::string socket_path = socket_dir_ + "/control.sock";

  // Bound and listening before the program starts, so it can connect at any moment. SOCK_CLOEXEC
  // keeps the descriptor out of the child.
  listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listen_fd_, 1) != 0) {
    throw std::runtime_error("cannot listen on " + socket_path);
  }

  // In a map a later assignment replaces the inherited value, so no variable is passed twice.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  env["HOME"] = home_;
  // Inherited XDG folders would take precedence over HOME and lead the program to the user's real
  // data.
  env.erase("XDG_DATA_HOME");
  env.erase("XDG_CONFIG_HOME");
  env.erase("XDG_CACHE_HOME");
  env["DIDAZUR_TEST_CONTROL"] = socket_path;
  env["GDK_BACKEND"] = "x11";
  env["NO_AT_BRIDGE"] = "1";
  // Applied last, so a test can override even the settings above.
  for (const auto& [k, v] : options.env) env[k] = v;

  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // The pointers refer into env_strings, so they are taken only once it is complete; growing it
  // later could move the strings. The same holds for arg_strings below.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_strings{options.program};
  arg_strings.insert(arg_strings.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& s : arg_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  started_at_ = Clock::now();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.quiet) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  } else if (!options.output.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, options.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // stderr shares stdout's open file and its offset, so neither stream overwrites the other.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  // File actions run in order: the output file is opened before the directory changes, so a
  // relative output path counts from the driver's own folder.
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  own_group_ = options.own_group;
  if (own_group_) {
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group whose id is the child's pid, which is why the destructor can
    // signal -pid_.
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  int spawned = posix_spawn(&pid_, options.program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("cannot start " + options.program);
  // A pidfd becomes readable when the process ends, so poll can wait for an exit with a time
  // limit.
  pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  // The program connects once its window exists.
  pollfd p[2] = {{listen_fd_, POLLIN, 0}, {pidfd_, POLLIN, 0}};
  // The second entry wakes the wait early if the program dies before connecting; then the
  // listening socket is not readable and this throws without using up the 20 seconds.
  if (poll(p, 2, 20000) <= 0 || !(p[0].revents & POLLIN)) {
    throw std::runtime_error(options.program + " did not connect to its control socket");
  }
  fd_ = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

ShellDriver::~ShellDriver() {
  // A negative pid makes kill signal the whole process group.
  const pid_t target = own_group_ ? -pid_ : pid_;
  // Once exit_code_ is set the process has been reaped and its pid may belong to another, so it is
  // not signalled here. Otherwise it gets five seconds to end by itself before SIGKILL.
  if (pid_ > 0 && !exit_code_) {
    kill(target, SIGTERM);
    if (!wait_exit(std::chrono::seconds(5))) {
      kill(target, SIGKILL);
      wait_exit(std::chrono::seconds(5));
    }
  }
  // What the group's leader left behind goes with it.
  if (own_group_ && pid_ > 0) kill(target, SIGKILL);
  if (fd_ >= 0) close(fd_);
  if (pidfd_ >= 0) close(pidfd_);
  if (listen_fd_ >= 0) close(listen_fd_);
  std::error_code ec;
  std::filesystem::remove_all(socket_dir_, ec);
  if (own_home_) std::filesystem::remove_all(home_, ec);
}

// Gives one line without its newline, from buffered text first. If one read brings "a\nb\nc", two
// calls return a and b, and c stays in buffer_ until its newline arrives. False means time-out,
// closed connection or read error.
bool ShellDriver::read_line(std::string& line, Clock::time_point deadline) {
  for (;;) {
    auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return true;
    }
    pollfd p{fd_, POLLIN, 0};
    // Each pass waits only for what is left, so a slow trickle of bytes cannot stretch the
    // deadline.
    if (poll(&p, 1, remaining_ms(deadline)) <= 0) return false;
    char chunk[65536];
    ssize_t n = read(fd_, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

void ShellDriver::handle_event(const nlohmann::json& message) {
  // Only the first load sets the time; a reload leaves loaded_at_ as it was. The event is queued
  // in either case, so wait_event can still find "loaded" after wait_loaded.
  if (message.value("event", "") == "loaded" && !loaded_) {
    loaded_ = true;
    loaded_at_ = Clock::now();
  }
  events_.push_back(message);
}

std::optional<nlohmann::json> ShellDriver::wait_event(const std::string& name, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    for (auto it = events_.begin(); it != events_.end(); ++it) {
      if (it->value("event", "") == name) {
        // Copied before the erase, which invalidates the iterator. A returned event is consumed,
        // while events with other names stay queued in order.
        nlohmann::json found = *it;
        events_.erase(it);
        return found;
      }
    }
    std::string line;
    if (!read_line(line, deadline)) return std::nullopt;
    auto message = nlohmann::json::parse(line, nullptr, false);
    // Other messages are dropped here; such a line can be the late answer to a request that
    // already timed out.
    if (message.contains("event")) handle_event(message);
  }
}

bool ShellDriver::wait_loaded(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  std::string line;
  while (!loaded_) {
    if (!read_line(line, deadline)) return false;
    handle_event(nlohmann::json::parse(line, nullptr, false));
  }
  return true;
}

ShellDriver::Result ShellDriver::request(nlohmann::json request, std::chrono::milliseconds timeout) {
  long id = next_id_++;
  request["id"] = id;
  // The newline ends the message; dump() escapes newlines within strings, so a script of several
  // lines still travels as one.
  std::string text = request.dump() + "\n";
  // No SIGPIPE: a program that died must fail this request, not end the test.
  if (::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) {
    return Result{false, nullptr, "cannot write to the program"};
  }
  auto deadline = Clock::now() + timeout;
  std::string line;
  while (read_line(line, deadline)) {
    auto message = nlohmann::json::parse(line, nullptr, false);
    if (message.contains("event")) {
      handle_event(message);
      continue;
    }
    // Skips answers to earlier requests: if request 3 timed out, its late answer may arrive while
    // request 4 waits.
    if (message.value("id", -1L) != id) continue;
    return Result{message.value("ok", false), message.value("value", nlohmann::json()), message.value("error", "")};
  }
  return Result{false, nullptr, "no answer from the program"};
}

ShellDriver::Result ShellDriver::eval(const std::string& script, std::chrono::milliseconds timeout) {
  return request({{"op", "eval"}, {"script", script}}, timeout);
}

bool ShellDriver::wait_visible(bool visible, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  // Each pass takes the oldest "visible" event and passes on only the time left. Events with the
  // other value are used up on the way, and a state that was never reported as an event is not
  // noticed.
  while (auto event = wait_event("visible", std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()))) {
    if ((*event)["value"] == visible) return true;
  }
  return false;
}

nlohmann::json ShellDriver::settle(const std::string& call, std::chrono::milliseconds timeout) {
  // The catch turns a rejected call into a normal result with an error key, so result.ok is false
  // only when the script could not be run or answered. For the call f(1) the page runs return {ok:
  // await f(1)}.
  auto result = eval("try { return {ok: await " + call + "}; } catch (e) { return {error: e}; }", timeout);
  if (!result.ok) return {{"driver", result.error}};
  return result.value;
}

std::optional<int> ShellDriver::wait_exit(std::chrono::milliseconds timeout) {
  // A process can be reaped only once, so later calls get the stored code.
  if (exit_code_) return exit_code_;
  pollfd p{pidfd_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  int status = 0;
  if (waitpid(pid_, &status, 0) != pid_) return std::nullopt;
  // Death by a signal is reported as shells do, 128 plus its number: SIGKILL, 9, gives 137.
  exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return exit_code_;
}

}  // namespace didazur::testing
