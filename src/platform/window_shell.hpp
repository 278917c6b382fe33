#pragma once
// The window shell: the one window "main" with its web view, the embedded
// page on the local origin, the page's script API, events, tray and the
// event loop. GTK and WebKitGTK stay behind this header.

#include <functional>
#include <memory>
#include <string>

#include "config/app_context.hpp"
#include "platform/file_picker.hpp"
#include "platform/shell.hpp"

struct _GtkWindow;
struct _WebKitWebView;

namespace didazur::platform {

// What a test program attaches to the window once it exists (the driver of
// the window tests); the shipped program attaches nothing.
class WindowProbe {
 public:
  virtual ~WindowProbe() = default;
  virtual void page_loaded(const char* uri) = 0;
};

using WindowProbeFactory = std::function<std::unique_ptr<WindowProbe>(_GtkWindow* window, _WebKitWebView* view)>;

// The local origin the embedded page is served on.
inline constexpr std::string_view kPageOrigin = "didazur://localhost";

// How the web view is set up. The program always runs with the defaults
// here, chosen by measuring first paint and memory under software rendering;
// test programs can ask for WebKit's own settings to compare against.
struct WebViewSettings {
  // The page is drawn without GPU compositing: under Mesa's software driver
  // that is both faster to first paint and far smaller.
  bool no_hardware_acceleration = true;
  // One document and no history: WebKit's smallest caches, no page cache.
  bool single_document_caches = true;
  // Web and network processes shed caches early instead of growing.
  bool memory_limits = true;
  // WebGL, media, Web Audio, WebRTC, plug-ins and the like: never used by the page.
  bool unused_features_off = true;
};

// WebKit's own settings, none of the above chosen (for comparisons only).
inline constexpr WebViewSettings kWebKitDefaultSettings{false, false, false, false};

struct ShellHooks {
  SetupHook setup;
  CloseRequestHandler close_requested;
  // Every application command, on one command thread, in arrival order.
  InvokeHandler invoke;
  // Test programs only; page console messages then go to standard output.
  WindowProbeFactory probe;
  WebViewSettings web_view;
  // Where a file or folder dialog opens when it is given no folder; the
  // home folder when this names none or no folder.
  std::function<std::optional<std::filesystem::path>()> dialog_folder;
};

struct ShellRun {
  int exit_code = 0;
  std::string fatal_error;  // set when start-up failed; the process must stop with it
};

class WindowShell {
 public:
  explicit WindowShell(config::AppContext context);
  ~WindowShell();
  WindowShell(const WindowShell&) = delete;
  WindowShell& operator=(const WindowShell&) = delete;

  // Usable from any thread for the shell's whole life; window requests and
  // events before the window exists do nothing.
  ShellApp& app();

  // The native dialogs, modal to the main window; usable from any thread but
  // the main one. Before the window exists and after the event loop ends,
  // every dialog answers as cancelled.
  FilePicker& file_picker();

  // Runs on the main thread until the application exits: the command thread
  // is stopped and the window destroyed before it returns.
  ShellRun run(ShellHooks hooks);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Runs the shell and stops the process on a fatal start-up error; returns
// the application's exit code.
int run_shell(WindowShell& shell, ShellHooks hooks);

}  // namespace didazur::platform
