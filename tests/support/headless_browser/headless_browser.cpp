/*
 * Starts a chromium child with a temporary profile of its own and drives it with NUL-terminated
 * JSON messages over two pipes. launch() forks the browser, finds or opens a page and attaches to
 * it, which yields the session id that page commands carry. Commands go through call(), which
 * writes one message and then reads with read_message() until the answer with its own id turns up.
 * Bytes read past a message stay in pending_ for the next read, so calls on one object must follow
 * one another. The destructor ends the process before it deletes the profile.
 */
#include "headless_browser/headless_browser.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <vector>

namespace didazur::testing {

using nlohmann::json;

std::unique_ptr<HeadlessBrowser> HeadlessBrowser::launch(const std::string& chromium) {
  char pattern[] = "/tmp/didazur-chromium-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return nullptr;
  const std::string profile = pattern;

  int commands[2];
  int answers[2];
  // Close-on-exec keeps the parent's ends out of the browser; holding the write end of its own
  // command pipe, it would never see that pipe end.
  if (::pipe2(commands, O_CLOEXEC) != 0) return nullptr;
  if (::pipe2(answers, O_CLOEXEC) != 0) return nullptr;

  std::vector<std::string> args = {chromium,
                                   "--headless",
                                   "--disable-gpu",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--user-data-dir=" + profile,
                                   "--remote-debugging-pipe"};
  // Chromium refuses to run as root with its sandbox on.
  if (::geteuid() == 0) args.push_back("--no-sandbox");
  args.push_back("about:blank");

  const pid_t pid = ::fork();
  if (pid == 0) {
    // fd 3 reads the commands, fd 4 writes the answers. Moved out of the way
    // first, since the pipe itself may sit on 3 or 4; dup2 clears CLOEXEC.
    const int in = ::fcntl(commands[0], F_DUPFD, 10);
    // F_DUPFD takes the lowest free number from 10 up, so neither copy can sit on 3 or 4 and be
    // overwritten by the dup2 calls.
    const int out = ::fcntl(answers[1], F_DUPFD, 10);
    ::dup2(in, 3);
    ::dup2(out, 4);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(commands[0]);
  ::close(answers[1]);
  if (pid < 0) {
    ::close(commands[1]);
    ::close(answers[0]);
    return nullptr;
  }
  // From here on an early return destroys the object, which also ends the child and removes the
  // profile.
  std::unique_ptr<HeadlessBrowser> browser(new HeadlessBrowser(pid, commands[1], answers[0], profile));

  // The one page target, attached with its own session.
  auto targets = browser->call("Target.getTargets", json::object(), false);
  if (!targets) return nullptr;
  std::string target_id;
  for (const auto& info : (*targets)["targetInfos"]) {
    if (info.value("type", "") == "page") target_id = info.value("targetId", "");
  }
  if (target_id.empty()) {
    auto created = browser->call("Target.createTarget", {{"url", "about:blank"}}, false);
    if (!created) return nullptr;
    target_id = created->value("targetId", "");
  }
  // With flatten the page's session shares this pipe, and a command reaches it by the top-level
  // sessionId that call() adds for in_page.
  auto attached = browser->call("Target.attachToTarget", {{"targetId", target_id}, {"flatten", true}}, false);
  if (!attached) return nullptr;
  browser->session_id_ = attached->value("sessionId", "");
  return browser;
}

HeadlessBrowser::HeadlessBrowser(pid_t pid, int to_browser, int from_browser, std::string profile)
    : pid_(pid), to_browser_(to_browser), from_browser_(from_browser), profile_(std::move(profile)) {}

// After SIGTERM the browser gets about five seconds (100 tries, 50 ms apart) before SIGKILL.
HeadlessBrowser::~HeadlessBrowser() {
  ::close(to_browser_);
  ::close(from_browser_);
  ::kill(pid_, SIGTERM);
  // A browser that ignores the request is ended after a while.
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      // Marks the child as reaped, so the SIGKILL below is skipped.
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // The overload with an error code does not throw for a file it cannot remove, which matters in a
  // destructor.
  std::error_code ignored;
  std::filesystem::remove_all(profile_, ignored);
}

// Hands out one message and keeps the rest: with {"id":1}, NUL, {"id" in pending_, the first
// object is returned and {"id" waits for more bytes. False means the time ran out, the pipe ended
// or failed, or the text was not JSON.
bool HeadlessBrowser::read_message(json& message, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (auto end = pending_.find('\0'); end != std::string::npos) {
      message = json::parse(pending_.substr(0, end), nullptr, false);
      pending_.erase(0, end + 1);
      return !message.is_discarded();
    }
    // Worked out anew each round, so a message arriving in pieces cannot stretch the wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{from_browser_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[65536];
    const ssize_t n = ::read(from_browser_, buffer, sizeof buffer);
    if (n <= 0) return false;
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

std::optional<json> HeadlessBrowser::call(const std::string& method, json params, bool in_page,
                                          std::chrono::milliseconds timeout) {
  const int id = next_id_++;
  json command = {{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (in_page) command["sessionId"] = session_id_;
  std::string text = command.dump();
  // dump() escapes control characters inside strings, so this NUL is the only one and marks the
  // end of the message.
  text.push_back('\0');
  for (std::size_t sent = 0; sent < text.size();) {
    const ssize_t n = ::write(to_browser_, text.data() + sent, text.size() - sent);
    if (n <= 0) return std::nullopt;
    sent += static_cast<std::size_t>(n);
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  json message;
  while (read_message(message, deadline)) {
    // Events have no id and count as -1, which never matches since ids start at 1. A late answer
    // to an earlier call that timed out is dropped here too.
    if (message.value("id", -1) != id) continue;  // events and other answers
    if (message.contains("error")) return std::nullopt;
    return message.value("result", json::object());
  }
  return std::nullopt;
}

// A failed load is still answered, with errorText in the result, so both are checked. True does
// not mean the page has finished loading; wait_for() is for that.
bool HeadlessBrowser::navigate(const std::string& url) {
  auto result = call("Page.navigate", {{"url", url}}, true);
  return result && !result->contains("errorText");
}

std::optional<json> HeadlessBrowser::evaluate(const std::string& expression) {
  auto result = call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}}, true);
  if (!result || result->contains("exceptionDetails")) return std::nullopt;
  const json& value = (*result)["result"];
  // An expression that gives undefined comes back without a value field and becomes JSON null,
  // distinct from the empty optional of a failure.
  return value.contains("value") ? value["value"] : json();
}

std::optional<json> HeadlessBrowser::wait_for(const std::string& expression, std::chrono::milliseconds timeout) {
  // The page itself watches its document for the change and answers once it
  // is there, or with null when the time runs out.
  const std::string watcher =
      "new Promise(function (resolve) {"
      "  var check = function () { var v = (" + expression + "); if (v) { resolve(v); return true; } return false; };"
      "  if (check()) return;"
      "  var observer = new MutationObserver(function () { if (check()) observer.disconnect(); });"
      "  observer.observe(document, {subtree: true, childList: true, characterData: true, attributes: true});"
      "  setTimeout(function () { observer.disconnect(); resolve(null); }, " + std::to_string(timeout.count()) + ");"
      "})";
  // The page's own timer ends the wait; the call gets ten seconds more so that its null can still
  // arrive. This deadline only decides whether a failed evaluation is tried again.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    // An evaluation fails while a navigation replaces the document: once more then.
    auto result = call("Runtime.evaluate", {{"expression", watcher}, {"awaitPromise", true}, {"returnByValue", true}}, true,
                       timeout + std::chrono::seconds(10));
    if (result && !result->contains("exceptionDetails")) {
      const json& value = (*result)["result"];
      if (!value.contains("value") || value["value"].is_null()) return std::nullopt;
      return value["value"];
    }
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

}  // namespace didazur::testing
