// The real window shell with a tiny command table, for end-to-end tests and
// benchmarks before (and beside) the program's own dispatcher.
//   didazur-shell-demo [--tray-keeps-running=0|1] [--start-minimized] [--web-view=LIST]
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "app/close_to_tray.hpp"
#include "app/setup_hook.hpp"
#include "config/app_context.hpp"
#include "platform/window_shell.hpp"
#include "shell_demo/test_control.hpp"

namespace didazur::config {
// Passed to the context builder in main; the definition has to be linked into this program.
const EmbeddedAssets& shell_demo_assets();
}

namespace {

using namespace didazur;
using nlohmann::json;

// start_minimized has an effect only while tray_keeps_running is true; main combines the two.
struct Flags {
  bool tray_keeps_running = true;
  bool start_minimized = false;
};

// Arguments it does not know are skipped, since --web-view is read by another function from the
// same argv. A later flag overrides an earlier one: =0 followed by =1 leaves tray_keeps_running
// true.
Flags read_flags(int argc, char** argv) {
  Flags flags;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--tray-keeps-running=0") flags.tray_keeps_running = false;
    if (arg == "--tray-keeps-running=1") flags.tray_keeps_running = true;
    if (arg == "--start-minimized") flags.start_minimized = true;
  }
  return flags;
}

// app_info: who we are; echo: the arguments back; emit: broadcasts
// {event, payload}; sleep: holds the command thread for {ms}; later: answers
// from another thread after {ms}; main_thread: whether commands run on the
// window's thread. Any other name is left unanswered.
void handle(platform::AppHandle& app, const config::AppContext& context, std::thread::id window_thread,
            platform::Invocation inv) {
  const std::string* text = std::get_if<std::string>(&inv.payload);
  // With exceptions turned off, malformed text parses to a discarded value instead of throwing
  // here.
  json args = text ? json::parse(*text, nullptr, false) : json();
  if (inv.command == "app_info") {
    inv.reply(platform::Reply::value(
        json{{"productName", context.config.product_name}, {"version", context.config.version}}.dump()));
  } else if (inv.command == "echo") {
    if (!text) {
      inv.reply(platform::Reply::error("echo needs a JSON argument object"));
    } else {
      // The text goes back as it came, not parsed and written again, so number formats and key
      // order survive.
      inv.reply(platform::Reply::value(*text));
    }
  } else if (inv.command == "emit") {
    std::string event = args.value("event", "");
    // A missing payload is broadcast as null. The answer is what emit returned, so the page can
    // tell whether the broadcast succeeded.
    bool sent = app.emit(event, args.value("payload", json()).dump());
    inv.reply(platform::Reply::value(sent ? "true" : "false"));
  } else if (inv.command == "sleep") {
    std::this_thread::sleep_for(std::chrono::milliseconds(args.value("ms", 0)));
    inv.reply(platform::Reply::value("null"));
  } else if (inv.command == "later") {
    // The lambda owns the delay and the reply function, because inv is gone once handle returns.
    // Detaching lets the command return at once, whereas sleep keeps its thread busy until it
    // answers.
    std::thread([ms = args.value("ms", 0), reply = std::move(inv.reply)] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      reply(platform::Reply::value("\"later\""));
    }).detach();
  } else if (inv.command == "main_thread") {
    inv.reply(platform::Reply::value(std::this_thread::get_id() == window_thread ? "true" : "false"));
  } else if (inv.command == "fail") {
    inv.reply(platform::Reply::error(args.value("message", "failed")));
  }
}

}  // namespace

int main(int argc, char** argv) {
  Flags flags = read_flags(argc, argv);
  // The shell is built from this context and the invoke hook refers to it, so it is declared
  // before both and outlives them.
  config::AppContext context = config::build_app_context_on_context_thread(config::shell_demo_assets());
  platform::WindowShell shell(context);
  app::CloseToTray close_to_tray;
  app::SetupServices services;
  // Both flags are needed: --start-minimized with --tray-keeps-running=0 still asks for a visible
  // start. This lambda and the hooks below capture locals of main by reference, which stay alive
  // until run_shell returns.
  services.should_start_hidden = [&] { return flags.tray_keeps_running && flags.start_minimized; };

  platform::AppHandle& handle_ref = shell.app();
  // Taken on the thread that later calls run_shell; the main_thread command compares its own
  // thread with this one.
  std::thread::id window_thread = std::this_thread::get_id();
  platform::ShellHooks hooks;
  hooks.setup = [&](platform::ShellApp& app) { return app::setup_app(app, services); };
  hooks.close_requested = [&](platform::AppHandle& app) {
    return close_to_tray.handle_window_close_request(app, flags.tray_keeps_running);
  };
  hooks.invoke = [&](platform::Invocation inv) { handle(handle_ref, context, window_thread, std::move(inv)); };
  hooks.probe = testing::test_control_from_environment();
  hooks.web_view = testing::web_view_settings_from_args(argc, argv);
  return platform::run_shell(shell, std::move(hooks));
}
