/*
 * Runs a program as a child and exchanges JSON lines with it over its standard input and output.
 * send() writes a command and next() reads lines through buffer_, which keeps whatever lies beyond
 * the line handed out; call() joins the two and collects the events on the way. Lines that next()
 * passes over are gone for later reads. pid_ is -1 once the child has been reaped.
 */
#include "invoke_driver/invoke_driver.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

extern char** environ;

namespace didazur::testing {

using nlohmann::json;

std::vector<json> InvokeExchange::payloads(const std::string& event) const {
  std::vector<json> found;
  for (const auto& line : events) {
    if (line.value("event", "") == event) found.push_back(line["payload"]);
  }
  return found;
}

namespace {

// The inherited environment with the given entries set over it; built before
// fork, since the child of a threaded process may only exec.
std::vector<std::string> child_environment(const std::vector<std::string>& overrides) {
  std::vector<std::string> entries = overrides;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    // Whole names are compared: an override PATH=/x drops the inherited PATH=/usr/bin but leaves
    // PATH_EXTRA=1 alone.
    for (const auto& o : overrides) replaced = replaced || o.substr(0, o.find('=')) == name;
    if (!replaced) entries.push_back(entry);
  }
  return entries;
}

// The pointers lead into texts, which must stay alive and unchanged until the exec; the closing
// null ends the list for execve.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

InvokeDriver::InvokeDriver(const std::string& program, const InvokeOptions& options) {
  std::vector<std::string> argv_texts{program};
  argv_texts.insert(argv_texts.end(), options.args.begin(), options.args.end());
  std::vector<std::string> env_texts = child_environment(options.env);
  std::vector<char*> argv = pointers(argv_texts);
  std::vector<char*> envp = pointers(env_texts);

  int in[2];
  int out[2];
  // The copies dup2 puts on 0 and 1 survive the exec, the originals do not. A child still holding
  // in[1] would never see its input end.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  to_ = in[1];
  from_ = out[0];
}

// Kills a child that is still running without waiting for it to finish; a test that wants the exit
// status calls wait_exit() first.
InvokeDriver::~InvokeDriver() {
  close_input();
  if (from_ >= 0) ::close(from_);
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void InvokeDriver::send(const std::string& command, const json& args) {
  // dump() escapes line breaks inside strings, so a command always fills exactly one line.
  const std::string line = json{{"command", command}, {"args", args}}.dump() + "\n";
  std::size_t written = 0;
  while (to_ >= 0 && written < line.size()) {
    const ssize_t n = ::write(to_, line.data() + written, line.size() - written);
    if (n <= 0) throw std::runtime_error("didazur-invoke took no more input");
    written += static_cast<std::size_t>(n);
  }
}

void InvokeDriver::close_input() {
  if (to_ >= 0) ::close(to_);
  // Makes a second call harmless, as when the destructor follows wait_exit().
  to_ = -1;
}

std::optional<json> InvokeDriver::next(const std::function<bool(const json&)>& wanted,
                                       std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Lines already buffered are used up before polling, since poll() only knows of bytes still in
    // the pipe.
    for (auto end = buffer_.find('\n'); end != std::string::npos; end = buffer_.find('\n')) {
      // Text that is not JSON becomes a discarded value, for which contains() is false, so the
      // reply tests skip it.
      json line = json::parse(buffer_.substr(0, end), nullptr, false);
      buffer_.erase(0, end + 1);
      if (wanted(line)) return line;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{from_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char chunk[8192];
    const ssize_t n = ::read(from_, chunk, sizeof chunk);
    // At the end of the output, a last line without its line break is not handed out.
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::optional<json> InvokeDriver::next_reply() {
  return next([](const json& line) { return line.contains("ok") || line.contains("error"); });
}

InvokeExchange InvokeDriver::call(const std::string& command, const json& args, std::chrono::milliseconds timeout) {
  send(command, args);
  InvokeExchange exchange;
  auto reply = next(
      [&](const json& line) {
        // Returning false keeps next() reading after the event is stored, so events gathered
        // before a timeout are returned as well.
        if (line.contains("event")) {
          exchange.events.push_back(line);
          return false;
        }
        return line.contains("ok") || line.contains("error");
      },
      timeout);
  if (reply) exchange.reply = std::move(*reply);
  return exchange;
}

void InvokeDriver::kill_hard() {
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  // Keeps the destructor from signalling a process id the system may have given to another
  // process.
  pid_ = -1;
}

// The input is closed first because a program that reads to its end would otherwise not exit. An
// exit code of 3 gives 3, an end by signal gives -1.
int InvokeDriver::wait_exit() {
  close_input();
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace didazur::testing
