// The whole magic-link road with real parts: didazur-invoke runs the program's
// start-up and callback server, headless chromium follows the sign-in
// service's verify link to the callback page, which posts the capture; a
// second didazur-invoke then finds the session in the keyring. Runs under
// tests/support/with-keyring.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "headless_browser/headless_browser.hpp"
#include "support/fakes/fake_signin_service.hpp"

namespace didazur::account {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// didazur-invoke as a child: JSON lines in, JSON lines out.
class Invoke {
 public:
  Invoke() {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execl(DIDAZUR_INVOKE, DIDAZUR_INVOKE, "--auth-callback-port", "0", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Invoke() {
    close_input();
    if (from_ >= 0) ::close(from_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  void send(const std::string& command, const json& args = json::object()) {
    const std::string line = json{{"command", command}, {"args", args}}.dump() + "\n";
    ASSERT_EQ(::write(to_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  void close_input() {
    if (to_ >= 0) ::close(to_);
    to_ = -1;
  }

  // The next output line that satisfies the test, skipping the others.
  std::optional<json> next(const std::function<bool(const json&)>& wanted, std::chrono::milliseconds timeout = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      for (auto end = buffer_.find('\n'); end != std::string::npos; end = buffer_.find('\n')) {
        json line = json::parse(buffer_.substr(0, end), nullptr, false);
        buffer_.erase(0, end + 1);
        if (wanted(line)) return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd ready{from_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[8192];
      const ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  std::optional<json> next_reply() {
    return next([](const json& line) { return line.contains("ok") || line.contains("error"); });
  }
  std::optional<json> next_auth_event(const std::function<bool(const json&)>& wanted) {
    return next([&](const json& line) {
      return line.value("event", "") == "brelna://auth-updated" && wanted(line["payload"]);
    });
  }
  int wait_exit() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buffer_;
};

// A fresh start of didazur-invoke for one command: the value of its reply.
json single_reply(const std::string& command) {
  Invoke invoke;
  invoke.send(command);
  invoke.close_input();
  auto reply = invoke.next_reply();
  EXPECT_EQ(invoke.wait_exit(), 0) << command;
  if (!reply || !reply->contains("ok")) {
    ADD_FAILURE() << command << ": " << (reply ? reply->dump() : "no reply");
    return json();
  }
  return (*reply)["ok"];
}

// The page's status line, once the capture has been answered.
constexpr const char* kPageOutcome =
    "(function () { var s = document.getElementById('status');"
    "  if (!s || !s.className) return null;"
    "  return {text: s.textContent, className: s.className, href: location.href,"
    "          images: document.getElementsByTagName('img').length}; })()";

TEST(MagicLinkEndToEnd, TheBrowserCompletesTheSignInAndARestartRestoresIt) {
  testing::FakeSigninService signin;
  const std::string email = "ada@example.com";

  Invoke first;
  const auto ready = first.next_auth_event([](const json& s) { return s.value("callbackReady", false); });
  ASSERT_TRUE(ready) << "the callback server did not report ready";
  const int port = (*ready)["payload"]["callbackPort"].get<int>();
  ASSERT_GT(port, 0);
  const std::string callback = "http://127.0.0.1:" + std::to_string(port) + "/auth/callback";

  auto browser = testing::HeadlessBrowser::launch();
  ASSERT_TRUE(browser) << "chromium could not be started";

  // A hostile callback address: its message is shown as text, and the
  // fragment leaves the address bar.
  ASSERT_TRUE(browser->navigate(callback + "#error_description=" +
                                "%3Cimg%20src%3Dx%20onerror%3D%22document.title%3D1%22%3E"));
  auto refused = browser->wait_for(kPageOutcome, 20s);
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["text"], "Login callback failed: <img src=x onerror=\"document.title=1\">");
  EXPECT_EQ((*refused)["className"], "fail");
  EXPECT_EQ((*refused)["images"], 0);
  EXPECT_EQ((*refused)["href"], callback);

  first.send("auth_send_magic_link", {{"supabaseUrl", signin.base_url()}, {"supabaseAnonKey", signin.anon_key()},
                                      {"email", email}});
  auto sent = first.next_reply();
  ASSERT_TRUE(sent);
  ASSERT_TRUE(sent->contains("ok")) << sent->dump();
  EXPECT_EQ((*sent)["ok"]["callbackUrl"], callback);
  const auto link = signin.magic_link(email);
  ASSERT_TRUE(link);

  ASSERT_TRUE(browser->navigate(*link));
  auto done = browser->wait_for(kPageOutcome, 20s);
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["text"], "Login complete. Return to Brelna Rivedar Ererera.");
  EXPECT_EQ((*done)["className"], "ok");
  EXPECT_EQ((*done)["href"], callback);

  const auto issued = signin.issued_sessions();
  ASSERT_EQ(issued.size(), 1u);
  first.send("auth_status");
  auto status = first.next_reply();
  ASSERT_TRUE(status);
  const json& s = (*status)["ok"];
  EXPECT_EQ(s["hasSession"], true) << status->dump();
  EXPECT_EQ(s["loginStatus"], "authenticated");
  EXPECT_EQ(s["email"], email);
  EXPECT_EQ(s["userId"], issued[0].user_id);
  EXPECT_EQ(s["lastEvent"], "Magic link login completed");
  EXPECT_EQ(s["lastError"], nullptr);
  first.close_input();
  EXPECT_EQ(first.wait_exit(), 0);

  const json restored = single_reply("auth_status");
  EXPECT_EQ(restored["hasSession"], true) << restored.dump();
  EXPECT_EQ(restored["email"], email);
  EXPECT_EQ(restored["userId"], issued[0].user_id);
  EXPECT_EQ(restored["expiresAtEpochSec"], issued[0].expires_at);
  EXPECT_EQ(restored["lastEvent"], "Session restored from keychain");

  // Sign-out removes the entry for the next start.
  EXPECT_EQ(single_reply("auth_sign_out")["hasSession"], false);
  EXPECT_EQ(single_reply("auth_status")["hasSession"], false);
}

}  // namespace
}  // namespace didazur::account
