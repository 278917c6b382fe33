/*
 * Starts real programs through ChildProcess and run_to_end and checks the captured bytes, the exit
 * code or signal, the error text of a failed start, and what becomes of processes a child leaves
 * behind. Many cases wrap a script with shell() and collect it with run_ok(). Those that must act
 * while the child lives hold the ChildProcess, take its stdout into a LineReader, then write, wait
 * or kill. started_as() lets the ChildStarts cases repeat a check over several ways of starting.
 * The LineReader cases at the end need no child, just a pipe.
 */
#include "platform/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "records/temp_folder.hpp"
#include "support/proc/process_table.hpp"

namespace didazur::platform {
namespace {

using namespace std::chrono_literals;
using records::testing::TempFolder;

// The script travels as one argument, so the started sh does the quoting, redirection and
// backgrounding, and stays the direct child that gets waited for.
ChildOptions shell(std::string script) { return {.program = "sh", .args = {"-c", std::move(script)}}; }

// A failed start is recorded as a test failure, and the caller goes on with an empty RunOutput.
// EXPECT is used because ASSERT returns without a value, which a function with a result cannot do.
RunOutput run_ok(const ChildOptions& options, const RunLimits& limits = {}) {
  auto result = run_to_end(options, limits);
  EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().message);
  return result.ok() ? std::move(result).value() : RunOutput{};
}

// The temporary stream closes at the end of its statement, so the text is on file before the mode
// changes. Linux refuses to execute a file that is still open for writing.
void write_script(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), 0755);
}

// True once the process is gone or a zombie, within a few seconds.
bool ends_soon(pid_t pid) {
  // 500 tries 10 ms apart give about five seconds.
  for (int i = 0; i < 500; ++i) {
    if (didazur::testing::process_gone(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(ChildProcess, GivesBothStreamsAndTheExitCodeOrSignal) {
  // A non-zero exit is still a successful run: run_ok() passes and the 3 arrives in status.
  RunOutput exited = run_ok(shell("printf out; printf err >&2; exit 3"));
  EXPECT_EQ(exited.stdout_bytes, "out");
  EXPECT_EQ(exited.stderr_bytes, "err");
  EXPECT_EQ(exited.status.code, 3);
  EXPECT_FALSE(exited.status.signal);
  EXPECT_FALSE(exited.timed_out);

  // $$ is the shell's own pid, so sh itself dies of the signal; status then holds a signal and no
  // code.
  RunOutput killed = run_ok(shell("kill -TERM $$"));
  EXPECT_FALSE(killed.status.code);
  EXPECT_EQ(killed.status.signal, SIGTERM);
}

TEST(ChildProcess, KeepsEachStreamUpToItsCapAndDrainsTheRest) {
  // Both streams far beyond a pipe's buffer: only a concurrent drain lets it end.
  RunOutput output = run_ok(shell("yes e | head -c 3000000 >&2; yes | head -c 3000000"),
                            {.stdout_cap = 1000, .stderr_cap = 10, .timeout = 20s});
  EXPECT_FALSE(output.timed_out);
  // The script's status is that of its last head, which reaches 0 once all its 3000000 bytes have
  // been taken. Had reading stopped at the cap of 1000, head would have stayed blocked on a full
  // pipe.
  EXPECT_EQ(output.status.code, 0);
  EXPECT_EQ(output.stdout_bytes.size(), 1000u);
  EXPECT_EQ(output.stdout_bytes.substr(0, 6), "y\ny\ny\n");
  // Ten bytes are five lines of "e\n"; the two caps count separately.
  EXPECT_EQ(output.stderr_bytes, "e\ne\ne\ne\ne\n");
  EXPECT_TRUE(output.stdout_truncated);
  EXPECT_TRUE(output.stderr_truncated);

  // Truncated means that bytes were dropped. Five bytes under a cap of five lose nothing, so the
  // flag stays false at the exact limit.
  RunOutput small = run_ok(shell("printf 12345"), {.stdout_cap = 5});
  EXPECT_EQ(small.stdout_bytes, "12345");
  EXPECT_FALSE(small.stdout_truncated);
}

TEST(ChildProcess, DeadlineKillsTheGroupEvenWhenAGrandchildHoldsThePipe) {
  // sh puts the sleep in the background, prints its pid through $! and ends at once. The sleep
  // still holds the inherited stdout, so no end of file comes and collecting runs into the
  // deadline.
  auto child = ChildProcess::spawn(shell("sleep 60 & echo $!"));
  ASSERT_TRUE(child.ok());
  auto started = std::chrono::steady_clock::now();
  RunOutput output = child.value().collect({.timeout = 300ms});
  // Ten seconds leaves room for a slow machine yet is far below the sleep's 60, so passing shows
  // that the deadline ended the call and not the sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_TRUE(output.timed_out);
  EXPECT_EQ(output.status.code, 0);  // the shell itself had ended
  // Asserted because std::stoi throws on empty text. The output is the pid and a newline, where
  // stoi stops.
  ASSERT_FALSE(output.stdout_bytes.empty());
  EXPECT_TRUE(ends_soon(std::stoi(output.stdout_bytes)));
}

TEST(ChildProcess, ADeadlineAlsoCoversAChildThatClosedItsOutput) {
  // The exec closes the shell's own stdout and stderr, so both pipes reach end of file while the
  // process lives on. The time limit therefore has to hold for the wait after the streams have
  // ended too.
  RunOutput output = run_ok(shell("exec >&- 2>&-; sleep 60"), {.timeout = 200ms});
  EXPECT_TRUE(output.timed_out);
  EXPECT_EQ(output.status.signal, SIGKILL);
}

TEST(ChildProcess, AFailedStartGivesTheOsText) {
  TempFolder folder;
  // The file exists and may be executed, but its interpreter does not exist. The system reports
  // that with the same text as for a missing program.
  write_script(folder.path() / "orphan", "#!/nonexistent/interpreter\n");
  // Written as 0755 and then set to 0644, so the search through PATH meets a file that may not be
  // executed.
  write_script(folder.path() / "plain", "");
  ::chmod((folder.path() / "plain").c_str(), 0644);
  struct Case {
    ChildOptions options;
    std::string message;
  };
  // The strings with a NUL are built with an explicit length, as a plain literal would end at the
  // NUL. Arguments and environment reach a program as C strings, so "a\0b" would arrive as "a";
  // spawn() must refuse it with a text of its own. The case for "plain" also shows that the PATH
  // in the child's env decides where the program is searched for.
  const Case cases[] = {
      {{.program = "didazur-no-such-program"}, "No such file or directory"},
      {{.program = (folder.path() / "orphan").string()}, "No such file or directory"},
      {{.program = "plain", .env = {{"PATH", folder.path().string()}}}, "Permission denied"},
      {{.program = "sh", .cwd = folder.path() / "missing"}, "No such file or directory"},
      {{.program = "echo", .args = {std::string("a\0b", 3)}}, "argument or environment holds a NUL character"},
      {{.program = "env", .env = {{"A", std::string("\0", 1)}}}, "argument or environment holds a NUL character"},
  };
  for (const auto& c : cases) {
    auto result = ChildProcess::spawn(c.options);
    ASSERT_FALSE(result.ok()) << c.options.program;
    EXPECT_EQ(result.error().message, c.message) << c.options.program;
  }
}

TEST(ChildProcess, InheritsOnlyTheThreeStandardStreams) {
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately not close-on-exec
  // Below 3 it would be a standard stream and prove nothing. If the child inherited it as 3, ls
  // would open the folder as 4 and the set would hold a fifth entry.
  ASSERT_GE(leaked, 3);
  RunOutput output = run_ok({.program = "ls", .args = {"/proc/self/fd"}});
  ::close(leaked);
  std::set<std::string> fds;
  std::istringstream lines(output.stdout_bytes);
  for (std::string line; std::getline(lines, line);) fds.insert(line);
  // 3 is the listing's own handle on the folder.
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2", "3"}));
}

TEST(ChildProcess, TakesArgumentsEnvironmentFolderAndPathAsGiven) {
  TempFolder folder;
  write_script(folder.path() / "greet", "#!/bin/sh\necho \"[$1] $GREETING $(pwd)\"\ncat\n");
  // The argument holds a space, a semicolon and $( ), and must arrive whole as $1 because no shell
  // stands between. PATH names the temporary folder to find greet, and the system folders because
  // the script itself calls cat.
  RunOutput output = run_ok({.program = "greet",
                             .args = {"two words; $(no shell)"},
                             .env = {{"PATH", folder.path().string() + ":/usr/bin:/bin"}, {"GREETING", "hello"}},
                             .cwd = folder.path()});
  // stdin is /dev/null, so cat ends at once.
  EXPECT_EQ(output.stdout_bytes, "[two words; $(no shell)] hello " + folder.path().string() + "\n");
  // The script's status is that of cat, its last command.
  EXPECT_EQ(output.status.code, 0);
}

TEST(ChildProcess, PipedStdinFeedsTheChildAndABrokenPipeIsAnError) {
  auto child = ChildProcess::spawn({.program = "cat", .stdin_mode = ChildStdin::pipe});
  ASSERT_TRUE(child.ok());
  LineReader lines(child.value().take_stdout());
  ASSERT_TRUE(child.value().write_stdin("one\ntwo").ok());
  // A line is handed over as soon as its newline arrives, while cat is still running. "two" has no
  // newline yet and stays buffered.
  EXPECT_EQ(lines.next(), "one");
  // Gives cat its end of file. Without this the next read would block, since nothing else
  // completes the unfinished line; cat's exit closes stdout and releases "two".
  child.value().close_stdin();
  EXPECT_EQ(lines.next(), "two");
  EXPECT_EQ(lines.next(), std::nullopt);
  EXPECT_EQ(child.value().wait()->code, 0);

  auto gone = ChildProcess::spawn({.program = "true", .stdin_mode = ChildStdin::pipe});
  ASSERT_TRUE(gone.ok());
  // Waiting first makes sure the reading end of the stdin pipe has closed; a write before that
  // could still land in the pipe's buffer and succeed.
  gone.value().wait();
  // The failure has to come back as an error value. A SIGPIPE with its default action would end
  // the whole test program.
  auto written = gone.value().write_stdin("nobody reads this");
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), "Broken pipe");
}

TEST(ChildProcess, AWriteToAChildThatStopsReadingEndsAtItsDeadline) {
  auto child = ChildProcess::spawn({.program = "sleep", .args = {"60"}, .stdin_mode = ChildStdin::pipe});
  ASSERT_TRUE(child.ok());
  const std::string big(1024 * 1024, 'x');  // far beyond a pipe's buffer
  // The limit is a point on the steady clock, not a duration. The sleep reads nothing, so the
  // write fills the pipe and then waits until that point.
  auto written = child.value().write_stdin(big, std::chrono::steady_clock::now() + 100ms);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), "timed out");
}

TEST(ChildProcess, KillEndsTheGroupAndWakesAWaiter) {
  auto child = ChildProcess::spawn(shell("sleep 60 & sleep 60"));
  ASSERT_TRUE(child.ok());
  LineReader out(child.value().take_stdout());
  // exited() looks without waiting, and wait() with a limit gives nothing when the time runs out.
  // Neither may disturb the running child.
  EXPECT_FALSE(child.value().exited());
  EXPECT_FALSE(child.value().wait(50ms));
  std::optional<ExitStatus> seen;
  // The kill may come before or after this thread has entered wait(); both orders must yield
  // SIGKILL. The result is read after join(), so it needs no lock.
  std::thread waiter([&] { seen = child.value().wait(); });
  child.value().kill();
  waiter.join();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->signal, SIGKILL);
  // The status must still be there after another thread has already collected it.
  EXPECT_EQ(child.value().exited()->signal, SIGKILL);
  // The background sleep held stdout too: its end shows the group is gone.
  EXPECT_EQ(out.read(std::chrono::steady_clock::now() + 10s).outcome, LineReader::Outcome::end);
  child.value().kill();  // again: nothing left to do
}

TEST(ChildProcess, DestructorKillsTheGroup) {
  // Declared outside the block so that the reader outlives the child object. Both sleeps hold the
  // other end of its pipe, so end of file arrives once both are gone.
  std::optional<LineReader> out;
  {
    auto child = ChildProcess::spawn(shell("sleep 60 & sleep 60"));
    ASSERT_TRUE(child.ok());
    out.emplace(child.value().take_stdout());
  }
  // Ten seconds is well short of the 60 the sleeps would last, so an end seen here comes from the
  // destructor.
  EXPECT_EQ(out->read(std::chrono::steady_clock::now() + 10s).outcome, LineReader::Outcome::end);
}

TEST(ChildProcess, EndsEvenWhenTheSystemReapsChildrenItself) {
  // While SIGCHLD is ignored, Linux discards the status of an ended child and waiting for it
  // fails. The run must still finish, with its output complete and with neither code nor signal.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  // The disposition belongs to the whole process, so the old one is kept and put back; later tests
  // need their exit codes.
  struct sigaction previous {};
  ::sigaction(SIGCHLD, &ignore, &previous);
  RunOutput output = run_ok(shell("echo done"), {.timeout = 20s});
  ::sigaction(SIGCHLD, &previous, nullptr);
  EXPECT_EQ(output.stdout_bytes, "done\n");
  // Would be true if the vanished child were waited for until the 20 seconds had passed.
  EXPECT_FALSE(output.timed_out);
  EXPECT_FALSE(output.status.code);
  EXPECT_FALSE(output.status.signal);
}

// The ways to start a child: each keeps what the program sees the same.
enum class Start { plain, before_exec, own_pid_namespace };

// The hook's result is an errno value: 0 lets the start go on, while refuse() gives EPERM and
// stops it.
int take_nothing() noexcept { return 0; }
int refuse() noexcept { return EPERM; }

// before_exec is set for its own start value and otherwise left as the caller gave it.
// own_pid_namespace is assigned for each value, so whatever the caller put there is replaced.
ChildOptions started_as(ChildOptions options, Start start) {
  if (start == Start::before_exec) options.before_exec = BeforeExec{.take = take_nothing, .failure = "no restriction"};
  options.own_pid_namespace = start == Start::own_pid_namespace;
  return options;
}

TEST(ChildStarts, EachKeepsArgumentsEnvironmentFolderStreamsAndExitCode) {
  TempFolder folder;
  write_script(folder.path() / "greet",
               "#!/bin/sh\necho \"[$1] $GREETING $(pwd) $(id -u):$(id -g)\"; cat; ls /proc/self/fd >&2; exit 7\n");
  // id -u and id -g print effective ids, hence geteuid() and getegid(). Inside a user namespace,
  // ids without a mapping show up as different numbers, so this catches a start that changes who
  // the program thinks it is.
  const std::string ids = std::to_string(::geteuid()) + ":" + std::to_string(::getegid());
  for (Start start : {Start::plain, Start::before_exec, Start::own_pid_namespace}) {
    auto child = ChildProcess::spawn(started_as({.program = "greet",
                                                 .args = {"two words"},
                                                 .stdin_mode = ChildStdin::pipe,
                                                 .env = {{"PATH", folder.path().string() + ":/usr/bin:/bin"},
                                                         {"GREETING", "hello"}},
                                                 .cwd = folder.path()},
                                                start));
    ASSERT_TRUE(child.ok()) << child.error().message;
    ASSERT_TRUE(child.value().write_stdin("fed\n").ok());
    // The script's cat reads until end of file; without the close it would not get to the ls and
    // the exit 7, and collecting would hit its time limit.
    child.value().close_stdin();
    RunOutput output = child.value().collect({.timeout = 20s});
    EXPECT_EQ(output.stdout_bytes, "[two words] hello " + folder.path().string() + " " + ids + "\nfed\n")
        << static_cast<int>(start);
    // The listing's own handle on the folder is the fourth.
    EXPECT_EQ(output.stderr_bytes, "0\n1\n2\n3\n") << static_cast<int>(start);
    EXPECT_EQ(output.status.code, 7) << static_cast<int>(start);
  }
}

TEST(ChildStarts, ARefusedRestrictionMeansTheProgramNeverRuns) {
  TempFolder folder;
  // touch would create this file, so its absence shows that the program did not run, not merely
  // that an error came back.
  const auto marker = folder.path() / "ran";
  auto refused = ChildProcess::spawn(
      {.program = "touch", .args = {marker.string()}, .before_exec = BeforeExec{.take = refuse, .failure = "locked"}});
  ASSERT_FALSE(refused.ok());
  // The hook's failure text comes first, then the system's text for the errno value it returned.
  EXPECT_EQ(refused.error().message, "locked: Operation not permitted");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(ChildStarts, DescriptorThreeCarriesTheGivenBytes) {
  for (Start start : {Start::plain, Start::before_exec}) {
    // cat has to meet end of file on descriptor 3, or the script would hang. The count of 5 is 0,
    // 1, 2, the given 3, and the handle ls opens on the folder. The data holds a NUL, so its
    // length of 12 is spelled out.
    RunOutput output = run_ok(started_as({.program = "sh",
                                          .args = {"-c", "cat <&3; ls /proc/self/fd | wc -l"},
                                          .fd3_data = std::string("filter\0bytes", 12)},
                                         start));
    EXPECT_EQ(output.stdout_bytes, std::string("filter\0bytes", 12) + "5\n") << static_cast<int>(start);
  }
}

TEST(ChildStarts, InItsOwnPidNamespaceEveryDescendantEndsWithTheChild) {
  // One that left for a session of its own, one whose parent has gone.
  auto child = ChildProcess::spawn(started_as(
      shell("setsid sleep 977.25 </dev/null >/dev/null 2>&1 & "
            "sh -c 'sleep 977.5 </dev/null >/dev/null 2>&1 &'; echo started; exec sleep 977.75"),
      Start::own_pid_namespace));
  ASSERT_TRUE(child.ok()) << child.error().message;
  LineReader out(child.value().take_stdout());
  // The shell prints this after launching both background commands, but they may not have become
  // sleeps yet, which is why the loop below polls.
  ASSERT_EQ(out.next(), "started");
  // The odd durations make each command line recognisable in the process table.
  for (const char* left : {"sleep 977.25", "sleep 977.5"}) {
    bool seen = false;
    for (int i = 0; i < 500 && !seen; ++i) {
      seen = didazur::testing::process_running(left);
      if (!seen) std::this_thread::sleep_for(10ms);
    }
    // Without having been seen running, a process missing after the kill would prove nothing.
    ASSERT_TRUE(seen) << left;
  }
  // The exec made the 977.75 sleep the child itself. The setsid one has left its process group, so
  // a signal to the group alone would miss it; the end of the namespace takes it along.
  child.value().kill();
  // kill() returns once the namespace has gone, so nothing is left to wait for.
  for (const char* left : {"sleep 977.25", "sleep 977.5", "sleep 977.75"}) {
    EXPECT_FALSE(didazur::testing::process_running(left)) << left;
  }
}

// Pool threads end when idle; a child they started, bound to its parent's
// life, must not end with them.
TEST(ChildStarts, AChildOutlivesTheThreadThatStartedIt) {
  // bwrap's --die-with-parent binds the same way.
  const ChildOptions bound = {.program = "bwrap", .args = {"--dev-bind", "/", "/", "--die-with-parent", "sleep", "30"}};
  for (Start start : {Start::plain, Start::own_pid_namespace}) {
    // Lives outside the thread, because destroying a ChildProcess kills its group and the child
    // has to be examined after the thread is gone.
    std::optional<ChildProcess> child;
    // Joined within the same statement, so the starting thread has ended before the checks. On
    // Linux a parent-death signal follows the thread that created the child, not the whole
    // process.
    std::thread([&] {
      auto made = ChildProcess::spawn(started_as(start == Start::plain ? bound : shell("exec sleep 30"), start));
      ASSERT_TRUE(made.ok()) << made.error().message;
      child.emplace(std::move(made).value());
    }).join();
    // The ASSERT inside the lambda returns from the lambda alone, so a failed start shows up here
    // as an empty optional.
    ASSERT_TRUE(child);
    // Gives a parent-death signal time to arrive before the child is looked at.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(child->exited(), std::nullopt) << static_cast<int>(start);
    child->kill();
  }
}

TEST(FindProgram, FindsOnlyExecutableFiles) {
  TempFolder folder;
  write_script(folder.path() / "tool", "#!/bin/sh\n");
  write_script(folder.path() / "data", "");
  ::chmod((folder.path() / "data").c_str(), 0644);
  // A folder normally carries execute bits as well, so a check of the mode alone would accept it.
  std::filesystem::create_directory(folder.path() / "dir");
  std::string path = "/nonexistent:" + folder.path().string();
  EXPECT_EQ(find_program("tool", path), folder.path() / "tool");
  EXPECT_FALSE(find_program("data", path));
  EXPECT_FALSE(find_program("dir", path));
  // The given path does not hold sh, and the search must not fall back on the test's own PATH.
  EXPECT_FALSE(find_program("sh", path));
  EXPECT_EQ(find_program("sh", std::string_view("/bin")), std::filesystem::path("/bin/sh"));
}

// Feeds bytes through a real pipe, as a child's output would arrive.
std::vector<LineReader::Line> split(std::string_view bytes, LineReader::Options options = {}) {
  int ends[2];
  EXPECT_EQ(::pipe(ends), 0);
  // Writing needs its own thread: input larger than the pipe's buffer would block before the
  // reader had started. The thread refers to bytes, so it is joined before split() returns.
  std::thread writer([&, fd = ends[1]] {
    std::string_view rest = bytes;
    while (!rest.empty()) {
      // Pieces of at most 3000 bytes spread long input over many writes, so lines and characters
      // can straddle reads.
      ssize_t wrote = ::write(fd, rest.data(), std::min<std::size_t>(rest.size(), 3000));
      if (wrote <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(wrote));
    }
    ::close(fd);
  });
  LineReader reader(UniqueFd(ends[0]), options);
  std::vector<LineReader::Line> lines;
  for (auto got = reader.read(); got.outcome == LineReader::Outcome::line; got = reader.read()) {
    lines.push_back(got.line);
  }
  writer.join();
  return lines;
}

TEST(LineReader, SplitsCleansAndCutsLines) {
  struct Case {
    std::string input;
    std::size_t cap;
    std::vector<std::string> lines;
    std::vector<bool> cut;
  };
  // A carriage return goes away directly before a newline, and before the cap is applied:
  // "12345678\r\n" fits 8 uncut. Past the cap the rest of the line is dropped, so "0123456789"
  // gives "01234567" and no line "89". In the straddling case \xC3 is byte 8 and \xA9 byte 9, so
  // the cut falls back to 7 bytes. A last line without a newline still counts, but empty input
  // gives none.
  const Case cases[] = {
      {"a\r\nb\n\nc", 64, {"a", "b", "", "c"}, {false, false, false, false}},
      {"lone\rcr\n", 64, {"lone\rcr"}, {false}},
      {"bad \xff\xfe end\n", 64, {"bad \xEF\xBF\xBD\xEF\xBF\xBD end"}, {false}},
      {"0123456789\nxy\n", 8, {"01234567", "xy"}, {true, false}},
      {"12345678\r\n", 8, {"12345678"}, {false}},
      // A character straddling the cap is not split.
      {"1234567\xC3\xA9tail\nz", 8, {"1234567", "z"}, {true, false}},
      {"", 64, {}, {}},
  };
  for (const auto& c : cases) {
    auto lines = split(c.input, {.max_line_bytes = c.cap});
    std::vector<std::string> texts;
    std::vector<bool> cuts;
    for (const auto& line : lines) {
      texts.push_back(line.text);
      cuts.push_back(line.cut);
    }
    EXPECT_EQ(texts, c.lines) << c.input;
    EXPECT_EQ(cuts, c.cut) << c.input;
  }
}

TEST(LineReader, StrictModeMarksLinesThatAreNotUtf8AndKeepsTheirBytes) {
  // The lone \xC3 is the start of a two-byte character whose second byte is missing; the newline
  // ends the line and must not be swallowed as that byte.
  auto lines = split("ok \xC3\xA9\nbad \xff\n\xC3\nafter\n", {.strict_utf8 = true});
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_FALSE(lines[0].not_utf8);
  EXPECT_EQ(lines[0].text, "ok \xC3\xA9");
  EXPECT_TRUE(lines[1].not_utf8);
  EXPECT_EQ(lines[1].text, "bad \xff");
  EXPECT_TRUE(lines[2].not_utf8);
  EXPECT_FALSE(lines[3].not_utf8);
  EXPECT_EQ(lines[3].text, "after");
}

TEST(LineReader, CutsAtTheDefaultCapAcrossManyReads) {
  // 204800 bytes against a cap of 65536: the other 139264 must be discarded across many reads
  // before "next" can begin. The third line is exactly as long as the cap and so counts as uncut.
  std::string long_line(200 * 1024, 'x');
  auto lines = split(long_line + "\nnext\n" + std::string(65536, 'y') + "\n");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].text.size(), 65536u);
  EXPECT_TRUE(lines[0].cut);
  EXPECT_EQ(lines[1].text, "next");
  EXPECT_EQ(lines[2].text.size(), 65536u);
  EXPECT_FALSE(lines[2].cut);
}

TEST(LineReader, ADeadlineKeepsThePartialLine) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  // Stays open through the test; if it closed, the reader would meet end of file and not its
  // deadline.
  UniqueFd write_end(ends[1]);
  LineReader reader{UniqueFd(ends[0])};
  ASSERT_EQ(::write(write_end.get(), "par", 3), 3);
  EXPECT_EQ(reader.read(std::chrono::steady_clock::now() + 20ms).outcome, LineReader::Outcome::timed_out);
  ASSERT_EQ(::write(write_end.get(), "tial\n", 5), 5);
  // The "par" read before the deadline must still be buffered, so that "tial\n" completes it.
  auto got = reader.read(std::chrono::steady_clock::now() + 10s);
  EXPECT_EQ(got.outcome, LineReader::Outcome::line);
  EXPECT_EQ(got.line.text, "partial");
}

}  // namespace
}  // namespace didazur::platform
