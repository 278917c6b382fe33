#pragma once
// A driver for end-to-end tests and benchmarks: when DIDAZUR_TEST_CONTROL
// names a Unix socket, the shell connects to it and answers one JSON line
// per request: run a script in the page, take a snapshot, close the window,
// answer an open file dialog, report the window's state or the session-bus
// name; it also reports page loads. Without that variable nothing of this runs.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>

namespace didazur::platform::linux_shell {

class TestControl {
 public:
  static std::unique_ptr<TestControl> from_environment(GtkWindow* window, WebKitWebView* view);
  ~TestControl();

  void page_loaded(const char* uri);

  struct Impl;

 private:
  explicit TestControl(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace didazur::platform::linux_shell
