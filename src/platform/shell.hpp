#pragma once
// What the window shell hands to the application, and what the application
// asks of the shell. The GTK/WebKit shell implements it; tests and the
// headless driver implement it without a window.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace didazur::platform {

// The one answer to one invocation: the JSON text of the result, or one
// message string that the page's promise rejects with.
struct Reply {
  bool ok = false;
  std::string text;

  static Reply value(std::string json) { return Reply{true, std::move(json)}; }
  static Reply error(std::string message) { return Reply{false, std::move(message)}; }
};

// Must be called exactly once per invocation, from any thread.
using ReplyFn = std::function<void(Reply)>;

// Normally the argument object as JSON text; a caller may send raw bytes.
using InvokePayload = std::variant<std::string, std::vector<std::uint8_t>>;

struct Invocation {
  std::string command;
  InvokePayload payload;
  ReplyFn reply;
};

using InvokeHandler = std::function<void(Invocation)>;

// Broadcasts one named event with a JSON payload to the page. Callable from
// any thread; returns false when the emission failed (callers ignore it).
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual bool emit(std::string_view event, std::string_view payload_json) = 0;
};

// The running application as command handlers reach it: events, the main
// window's requests, the opener plug-in and exit.
class AppHandle : public EventSink {
 public:
  virtual void show_window() = 0;
  virtual void hide_window() = 0;
  virtual void unminimize_window() = 0;
  virtual void focus_window() = 0;
  // Opens a URL or path with the system's default handler; an error text on failure.
  virtual std::string open_with_default_handler(std::string_view target) = 0;
  virtual void exit(int code) = 0;
};

// A click, press or pointer event on the tray icon.
struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  enum class Button { Left, Right, Middle };
  enum class ButtonState { Up, Down };
  Kind kind = Kind::Click;
  Button button = Button::Left;
  ButtonState state = ButtonState::Up;
};

struct TrayMenuItem {
  std::string id;
  std::string text;
};

// The tray icon with its menu; the icon is the default window icon.
struct TraySpec {
  std::vector<TrayMenuItem> items;
  std::function<void(std::string_view item_id)> on_menu;
  std::function<void(const TrayIconEvent&)> on_icon;
};

// The application as the setup hook sees it: the handle plus the tray.
class ShellApp : public AppHandle {
 public:
  // An empty text on success, else the error. The tray lives until the
  // process ends.
  virtual std::string create_tray(TraySpec spec) = 0;
};

// Runs once on the main thread after the main window exists; an error text
// stops start-up.
using SetupHook = std::function<std::string(ShellApp&)>;

// A close request of the main window, on the main thread; true cancels it.
using CloseRequestHandler = std::function<bool(AppHandle&)>;

}  // namespace didazur::platform
