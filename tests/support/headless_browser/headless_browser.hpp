#pragma once
// Debian's chromium, headless, driven over the DevTools protocol on a pipe
// (--remote-debugging-pipe: commands on fd 3, answers on fd 4), so a test
// can open a page and read what it shows without any port or extra package.
//
//   auto browser = HeadlessBrowser::launch();
//   browser->navigate("http://127.0.0.1:1234/page");
//   auto text = browser->wait_for("document.title === 'x' ? document.title : null", 10s);

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace didazur::testing {

class HeadlessBrowser {
 public:
  // Nothing when chromium cannot be started.
  static std::unique_ptr<HeadlessBrowser> launch(const std::string& chromium = "/usr/bin/chromium");
  ~HeadlessBrowser();
  HeadlessBrowser(const HeadlessBrowser&) = delete;
  HeadlessBrowser& operator=(const HeadlessBrowser&) = delete;

  // Opens the address in the one page; false when the browser refused.
  bool navigate(const std::string& url);
  // The value of a script expression in the page (returned by value), or
  // nothing when it threw or the browser did not answer.
  std::optional<nlohmann::json> evaluate(const std::string& expression);
  // Waits until the expression gives a truthy value (it is checked again on
  // every change of the document) and gives that; nothing when the time ran out.
  std::optional<nlohmann::json> wait_for(const std::string& expression, std::chrono::milliseconds timeout);

 private:
  HeadlessBrowser(pid_t pid, int to_browser, int from_browser, std::string profile);
  std::optional<nlohmann::json> call(const std::string& method, nlohmann::json params, bool in_page,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(30));
  bool read_message(nlohmann::json& message, std::chrono::steady_clock::time_point deadline);

  pid_t pid_;
  int to_browser_;
  int from_browser_;
  std::string profile_;
  std::string pending_;
  std::string session_id_;
  int next_id_ = 1;
};

}  // namespace didazur::testing
