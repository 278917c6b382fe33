#pragma once
// Child processes started with posix_spawn (by clone and exec when they take
// a restriction or a PID namespace of their own): a program and its
// arguments one by one (never a shell line), in a process group of its own,
// inheriting no descriptor but its three standard streams (and descriptor 3
// when given data for it). stdout and stderr are always piped; the caller
// drains them (run/collect, or a LineReader per stream).
//
// The exited leader is kept as a zombie until kill() or the destructor reaps
// it, so its group id can never be handed to another process while we may
// still signal the group.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records/result.hpp"

namespace didazur::platform {

// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

enum class ChildStdin {
  null,     // /dev/null
  pipe,     // the caller writes through write_stdin and ends it with close_stdin
  inherit,  // the program's own standard input
};

// A restriction the child takes on itself between fork and exec: plain
// system calls only (the child of a threaded program may do nothing else).
// Gives 0, or the errno that made it fail; the start then fails with
// "{failure}: {OS text}" and the program never runs.
struct BeforeExec {
  int (*take)() noexcept = nullptr;
  const char* failure = "";
};

struct ChildOptions {
  // A name without "/" is looked up on the PATH the child gets (env may set it).
  std::string program{};
  std::vector<std::string> args{};
  ChildStdin stdin_mode = ChildStdin::null;
  // Set in the child on top of this process's environment.
  std::vector<std::pair<std::string, std::string>> env{};
  std::optional<std::filesystem::path> cwd{};
  // Bytes the child reads from its descriptor 3, for a program that takes
  // data from a descriptor number (bwrap's --seccomp).
  std::optional<std::string> fd3_data{};
  std::optional<BeforeExec> before_exec{};
  // Started as the first process of a PID namespace of its own (inside a
  // user namespace that maps our own user and group to themselves where we
  // may not make one without), so that ending it ends every descendant, also
  // one that left its process group or session, and all of them die with
  // this process, even when it is killed. Its exit
  // status, streams, folder, environment, network and file system stay as
  // they would be; inside, its own pid is 1, orphans become its children,
  // and it gets no signal of its namespace it has not set a handler for.
  // Where no such namespace can be made it starts as any other child.
  bool own_pid_namespace = false;
};

// Why a child could not be started: the OS error and its text
// ("No such file or directory").
struct SpawnError {
  int os_error = 0;
  std::string message;
};

struct ExitStatus {
  std::optional<int> code{};    // set when the process exited
  std::optional<int> signal{};  // set when a signal ended it
  bool success() const { return code == 0; }
};

struct RunLimits {
  // Bytes kept of each stream; the rest is read and dropped.
  std::size_t stdout_cap = 1024 * 1024;
  std::size_t stderr_cap = 1024 * 1024;
  // Past it the group is killed and reading stops.
  std::optional<std::chrono::milliseconds> timeout{};
};

struct RunOutput {
  ExitStatus status{};
  std::string stdout_bytes{};
  std::string stderr_bytes{};
  bool timed_out = false;
  bool stdout_truncated = false;
  bool stderr_truncated = false;
};

class ChildProcess {
 public:
  static records::Result<ChildProcess, SpawnError> spawn(const ChildOptions& options);

  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  // Kills the group and reaps the leader.
  ~ChildProcess();

  pid_t pid() const;

  // The read ends of stdout and stderr, handed out once (then empty).
  UniqueFd take_stdout();
  UniqueFd take_stderr();

  // Writes all of data to a piped stdin; fails with the OS text (a child
  // that closed its end gives "Broken pipe", never SIGPIPE), or with
  // "timed out" when the child stops reading and the deadline passes (the
  // part already written stays written).
  records::Status<> write_stdin(std::string_view data,
                                std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
  void close_stdin();

  // The status once the leader has ended, without waiting.
  std::optional<ExitStatus> exited();
  // Waits for the leader to end; with a timeout, nothing when it ran out.
  std::optional<ExitStatus> wait(std::optional<std::chrono::milliseconds> timeout = std::nullopt);

  // SIGKILL to the whole group, then reaps the leader (a child in its own
  // PID namespace is reaped once every process in it has gone). Safe from
  // any thread, also while another waits; a no-op once reaped.
  void kill();

  // Drains stdout and stderr (those not taken) side by side up to their caps,
  // then waits for the leader. At the deadline the group is killed.
  RunOutput collect(const RunLimits& limits);

 private:
  struct State;
  explicit ChildProcess(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Starts the program and collects it to the end.
records::Result<RunOutput, SpawnError> run_to_end(const ChildOptions& options, const RunLimits& limits = {});

// The path execution would take for name on the given PATH value (the
// process's own when absent): nothing unless an executable regular file is found.
std::optional<std::filesystem::path> find_program(std::string_view name,
                                                  std::optional<std::string_view> path_value = std::nullopt);

// Splits a child's output stream into lines: 8 KiB reads, LF ends a line, a
// CR before it is dropped, bytes that are not UTF-8 become U+FFFD (or, in
// strict mode, mark the line), a line longer than the cap is cut there (the
// rest up to its LF dropped). The last line needs no LF.
class LineReader {
 public:
  struct Options {
    std::size_t max_line_bytes = 64 * 1024;
    // For peers whose lines must be UTF-8: a line that is not keeps its bytes
    // and comes back with not_utf8 set.
    bool strict_utf8 = false;
  };

  struct Line {
    std::string text{};
    bool cut = false;
    bool not_utf8 = false;  // strict mode only
  };

  enum class Outcome { line, end, timed_out };
  struct Read {
    Outcome outcome = Outcome::end;
    Line line{};  // set for Outcome::line
  };

  explicit LineReader(UniqueFd fd) : LineReader(std::move(fd), Options{}) {}
  LineReader(UniqueFd fd, Options options);

  // The next line, or nothing at the end of the stream.
  std::optional<std::string> next();
  // The next line, the end, or timed_out once the deadline passes; a partly
  // read line is kept for the next call.
  Read read(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
  // True once the stream has ended and every line has been read.
  bool ended() const { return at_end_ && buffer_.empty(); }

 private:
  std::optional<Line> take_buffered_line();
  Line finish_line(std::string_view bytes, bool cut);

  UniqueFd fd_;
  Options options_;
  std::string buffer_;
  std::size_t scan_from_ = 0;
  bool dropping_ = false;  // inside the dropped tail of a cut line
  bool at_end_ = false;
};

}  // namespace didazur::platform
