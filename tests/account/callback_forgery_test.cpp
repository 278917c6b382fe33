// A page of another loopback origin tries to plant a session of its own
// through the callback page, in a real browser: by framing the page, and by
// sending the browser to it with a forged token.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "account/auth_callback_server.hpp"
#include "account/stored_session.hpp"
#include "account_test_support.hpp"
#include "headless_browser/headless_browser.hpp"
#include "platform/loopback_server.hpp"

namespace didazur::account {
namespace {

using namespace std::chrono_literals;
using platform::LoopbackRequest;
using platform::LoopbackResponse;

constexpr const char* kPageOutcome =
    "(function () { var s = document.getElementById('status');"
    "  return s && s.className ? s.textContent : null; })()";

class CallbackForgery : public ::testing::Test, public AccountFixture {
 protected:
  void SetUp() override {
    callback_ = serve([this](const LoopbackRequest& request) {
      if (request.method == "POST" && request.path() == "/auth/capture") ++captures_;
      LoopbackResponse response = answer_auth_callback_request(app, state, settings(), callback_port_, request);
      if (without_frame_headers_) {
        std::erase_if(response.headers, [](const platform::HttpHeader& h) {
          return h.name == "Content-Security-Policy" || h.name == "X-Frame-Options";
        });
      }
      return response;
    });
    callback_port_ = callback_->port();
    attacker_ = serve([this](const LoopbackRequest& request) {
      return LoopbackResponse{200, {{"Content-Type", "text/html; charset=utf-8"}}, attacker_page(request.path())};
    });
    browser_ = testing::HeadlessBrowser::launch();
    ASSERT_TRUE(browser_) << "chromium could not be started";
  }

  static std::unique_ptr<platform::LoopbackServer> serve(platform::LoopbackHandler handler) {
    auto bound = platform::LoopbackServer::bind({}, std::move(handler));
    auto server = std::move(bound.value());
    server->start();
    return server;
  }

  std::string callback_origin() const { return "http://127.0.0.1:" + std::to_string(callback_port_); }

  // /frame holds the callback page in a frame and, once the frame has
  // loaded, asks the callback server for /health: the server answers in
  // arrival order, so any capture the frame sent is handled by then.
  // /navigate sends the browser itself to the callback page.
  std::string attacker_page(std::string_view path) const {
    const std::string target = callback_origin() + "/auth/callback#access_token=" + forged_ + "&token_type=bearer";
    if (path == "/frame") {
      return "<!doctype html><iframe id=\"f\" src=\"" + target +
             "\"></iframe><script>"
             "document.getElementById('f').addEventListener('load', function () {"
             "  var done = function () { document.title = 'framed'; };"
             "  fetch('" + callback_origin() + "/health', {mode: 'no-cors'}).then(done, done); });"
             "</script>";
    }
    return "<!doctype html><script>location.href = '" + target + "';</script>";
  }

  std::string attacker_url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(attacker_->port()) + path;
  }

  void set_scene(bool signed_in, std::optional<std::string> pending) {
    state->with([&](app::DesktopState& s) {
      s.auth.session.reset();
      if (signed_in) s.auth.session = build_auth_session({.access_token = "own", .email = "ada@example.com"}, 1);
      s.auth.pending_link.reset();
      if (pending) s.auth.pending_link = link_sent_by(signin_, std::move(*pending));
    });
    captures_ = 0;
  }

  std::optional<std::string> stored_token() const {
    return state->with([](app::DesktopState& s) {
      return s.auth.session ? std::optional(s.auth.session->access_token) : std::nullopt;
    });
  }

  testing::FakeSigninService signin_;
  std::string forged_;
  bool without_frame_headers_ = false;
  std::atomic<int> captures_{0};
  std::uint16_t callback_port_ = 0;
  std::unique_ptr<platform::LoopbackServer> callback_;
  std::unique_ptr<platform::LoopbackServer> attacker_;
  std::unique_ptr<testing::HeadlessBrowser> browser_;
};

TEST_F(CallbackForgery, AFrameNeverShowsTheCallbackPage) {
  // The worst moment: a link waits, and the planted session is one the
  // sign-in service confirms for its e-mail.
  forged_ = issued_token(signin_, "user-ada", "ada@example.com");
  struct Case {
    std::string name;
    bool signed_in;
    std::optional<std::string> pending;
    bool without_frame_headers;
  };
  const std::vector<Case> cases = {
      {"signed out, a link pending", false, "ada@example.com", false},
      {"signed in", true, std::nullopt, false},
      // Without the headers the same frame would sign the attacker in: the
      // case shows that the frame really gets the chance.
      {"without the frame headers", false, "ada@example.com", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_scene(c.signed_in, c.pending);
    const auto before = stored_token();
    without_frame_headers_ = c.without_frame_headers;
    ASSERT_TRUE(browser_->navigate(attacker_url("/frame")));
    ASSERT_TRUE(browser_->wait_for("document.title === 'framed' ? document.title : null", 20s));
    if (c.without_frame_headers) {
      EXPECT_EQ(captures_, 1);
      EXPECT_EQ(stored_token(), forged_);
    } else {
      EXPECT_EQ(captures_, 0);
      EXPECT_EQ(stored_token(), before);
      EXPECT_EQ(status().pending_email, c.pending);
    }
    ASSERT_TRUE(browser_->navigate("about:blank"));
  }
}

TEST_F(CallbackForgery, ASentBrowserIsToldNoSignInWaits) {
  const std::string mallory = issued_token(signin_, "user-m", "mallory@example.com");
  // Claims of the attacker's choosing, under a signature the service rejects.
  const std::string forged = token_with_payload(R"({"sub":"evil","email":"ada@example.com","exp":9999999999})");
  struct Case {
    std::string name;
    bool signed_in;
    std::optional<std::string> pending;
    std::string token;
  };
  const std::vector<Case> cases = {
      {"signed out", false, std::nullopt, mallory},
      {"signed in", true, std::nullopt, mallory},
      {"a link pending for another account", false, "ada@example.com", mallory},
      {"a forged token for the pending e-mail", false, "ada@example.com", forged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    forged_ = c.token;
    set_scene(c.signed_in, c.pending);
    const auto before = status();
    const auto events_before = app.events().size();
    ASSERT_TRUE(browser_->navigate(attacker_url("/navigate")));
    auto shown = browser_->wait_for(kPageOutcome, 20s);
    ASSERT_TRUE(shown);
    EXPECT_EQ(*shown,
              "Login callback failed: No sign-in is waiting for this link. Send a new magic link from Brelna Didazur.");
    EXPECT_EQ(captures_, 1);
    EXPECT_EQ(status(), before);
    EXPECT_EQ(app.events().size(), events_before);
    EXPECT_EQ(stored_entry(), std::nullopt);
    ASSERT_TRUE(browser_->navigate("about:blank"));
  }
}

}  // namespace
}  // namespace didazur::account
