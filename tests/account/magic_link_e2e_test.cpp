// The whole magic-link road with real parts: didazur-invoke runs the program's
// start-up and callback server, headless chromium follows the sign-in
// service's verify link to the callback page, which posts the capture; a
// second didazur-invoke then finds the session in the keyring. Runs under
// tests/support/with-keyring.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "headless_browser/headless_browser.hpp"
#include "invoke_driver/invoke_driver.hpp"
#include "support/fakes/fake_signin_service.hpp"

namespace didazur::account {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

using testing::InvokeDriver;

// didazur-invoke with a free callback port, against the session's keyring.
class Invoke : public InvokeDriver {
 public:
  Invoke() : InvokeDriver(DIDAZUR_INVOKE, {.args = {"--auth-callback-port", "0"}}) {}

  std::optional<json> next_auth_event(const std::function<bool(const json&)>& wanted) {
    return next([&](const json& line) {
      return line.value("event", "") == "brelna://auth-updated" && wanted(line["payload"]);
    });
  }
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

  // Before any link was sent the page refuses every address.
  ASSERT_TRUE(browser->navigate(callback + "#access_token=planted"));
  auto unasked = browser->wait_for(kPageOutcome, 20s);
  ASSERT_TRUE(unasked);
  EXPECT_EQ((*unasked)["text"],
            "Login callback failed: No sign-in is waiting for this link. Send a new magic link from Brelna Didazur.");
  EXPECT_EQ((*unasked)["href"], callback);

  auto send_link = [&] {
    first.send("auth_send_magic_link", {{"supabaseUrl", signin.base_url()}, {"supabaseAnonKey", signin.anon_key()},
                                        {"email", email}});
    auto sent = first.next_reply();
    ASSERT_TRUE(sent);
    ASSERT_TRUE(sent->contains("ok")) << sent->dump();
    EXPECT_EQ((*sent)["ok"]["callbackUrl"], callback);
  };
  send_link();

  // A hostile callback address while a link waits: its message is shown as
  // text, and the fragment leaves the address bar. It ends that link.
  ASSERT_TRUE(browser->navigate("about:blank"));  // a new document, not a jump within this one
  ASSERT_TRUE(browser->navigate(callback + "#error_description=" +
                                "%3Cimg%20src%3Dx%20onerror%3D%22document.title%3D1%22%3E"));
  auto refused = browser->wait_for(kPageOutcome, 20s);
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["text"], "Login callback failed: <img src=x onerror=\"document.title=1\">");
  EXPECT_EQ((*refused)["className"], "fail");
  EXPECT_EQ((*refused)["images"], 0);
  EXPECT_EQ((*refused)["href"], callback);

  send_link();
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
  // The session was confirmed with the service before it was kept.
  const auto asked = signin.requests_to("GET", "/auth/v1/user");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].header("authorization"), "Bearer " + issued[0].access_token);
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
