/*
 * Runs the application's one GTK window with a WebKit web view and links the page's script to
 * native code. A page message arrives in receive(), which checks it and either answers it on the
 * main thread or posts it to the command queue, whose answer travels back through a PendingReply.
 * In the other direction, emit() and the drag handlers call functions in the page through
 * call_page(). GTK and WebKit work belongs on the main thread, so calls from other threads pass
 * through on_main(), and a shared alive flag drops what is still queued once the shell is gone.
 * run() drives the order: GTK start, hooks, command queue, window, setup hook, main loop,
 * teardown.
 */
#include "platform/window_shell.hpp"

#include <gtk/gtk.h>
#include <sys/random.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/bridge_protocol.hpp"
#include "platform/command_queue.hpp"
#include "platform/locked.hpp"
#include "platform/linux/file_dialogs.hpp"
#include "platform/linux/page_scheme.hpp"
#include "platform/linux/tray.hpp"

namespace didazur::platform {
namespace {

using nlohmann::json;

// Used for the signal detail, the handler registration and the IPC_HANDLER constant in the page
// script; all three have to agree or messages don't arrive.
constexpr const char* kIpcHandler = "__brelna_ipc";
// run() picks the window configuration with this label, and permission checks for plug-in commands
// are made under it.
constexpr const char* kMainLabel = "main";

// Turns 16 random bytes into 32 lowercase hex digits, high half of each byte first: 0xA7 becomes
// "a7". Hex needs no escaping when assemble_page_script() puts the key inside a quoted string.
std::string random_key() {
  unsigned char bytes[16];
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) fatal_error("failed to read random bytes");
  static const char* hex = "0123456789abcdef";
  std::string key;
  for (unsigned char b : bytes) {
    key.push_back(hex[b >> 4]);
    key.push_back(hex[b & 15]);
  }
  return key;
}

bool on_page_origin(const char* uri) {
  if (uri == nullptr) return false;
  std::string_view text(uri);
  return text.substr(0, kPageOrigin.size()) == kPageOrigin &&
         (text.size() == kPageOrigin.size() || text[kPageOrigin.size()] == '/');
}

bool is_external_scheme(std::string_view uri) {
  for (std::string_view scheme : {"http:", "https:", "mailto:", "tel:"}) {
    if (uri.size() >= scheme.size() && g_ascii_strncasecmp(uri.data(), scheme.data(), scheme.size()) == 0) return true;
  }
  return false;
}

// Memory limits for the web and network processes: under the conservative
// threshold nothing changes; above it WebKit drops caches it can rebuild,
// more eagerly above the strict one. Nothing is ever killed.
WebKitMemoryPressureSettings* memory_limits() {
  // The caller owns the result and must free it. The thresholds are fractions of the limit: 0.33
  // of 192 MB is about 63 MB, 0.5 is 96 MB. The conservative one has to stay below the strict one.
  WebKitMemoryPressureSettings* limits = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(limits, 192);  // MB
  webkit_memory_pressure_settings_set_conservative_threshold(limits, 0.33);
  webkit_memory_pressure_settings_set_strict_threshold(limits, 0.5);
  // Zero turns killing off.
  webkit_memory_pressure_settings_set_kill_threshold(limits, 0);
  webkit_memory_pressure_settings_set_poll_interval(limits, 10);
  return limits;
}

// Returns a context that the caller must unref. The memory settings can only be given at
// construction, hence the g_object_new() call in place of the plain constructor.
WebKitWebContext* new_web_context(WebKitWebsiteDataManager* data, const WebViewSettings& tuning) {
  WebKitWebContext* context = nullptr;
  if (tuning.memory_limits) {
    WebKitMemoryPressureSettings* limits = memory_limits();
    context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                              "memory-pressure-settings", limits, nullptr));
    // The property holds a boxed value that the context copies, so this one is still ours to free.
    webkit_memory_pressure_settings_free(limits);
  } else {
    context = webkit_web_context_new_with_website_data_manager(data);
  }
  // One document that never navigates: no history, no page cache.
  if (tuning.single_document_caches) webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_set_spell_checking_enabled(context, FALSE);
  return context;
}

// Each flag only switches something off; a flag that is false leaves WebKit's default in place.
void apply_settings(WebKitSettings* settings, const WebViewSettings& tuning) {
  if (tuning.no_hardware_acceleration) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  if (tuning.single_document_caches) webkit_settings_set_enable_page_cache(settings, FALSE);
  if (tuning.unused_features_off) {
    // The page draws with HTML and CSS alone and plays nothing; it keeps
    // local storage, the web fonts and drag and drop.
    webkit_settings_set_enable_webgl(settings, FALSE);
    webkit_settings_set_enable_webaudio(settings, FALSE);
    webkit_settings_set_enable_media(settings, FALSE);
    webkit_settings_set_enable_mediasource(settings, FALSE);
    webkit_settings_set_enable_media_stream(settings, FALSE);
    webkit_settings_set_enable_media_capabilities(settings, FALSE);
    webkit_settings_set_enable_encrypted_media(settings, FALSE);
    webkit_settings_set_enable_webrtc(settings, FALSE);
    webkit_settings_set_enable_html5_database(settings, FALSE);
    webkit_settings_set_enable_fullscreen(settings, FALSE);
  }
}

// The page's script API: the shell's script and the two plug-ins' scripts in
// one closure that holds this run's key.
std::string assemble_page_script(const config::AppContext& context, const std::string& key) {
  // The key is a constant inside the closure, so other scripts in the page can't read it as a
  // global. The parts are joined in list order and share that scope; publish() is called last,
  // when all of them have run.
  std::string script = "(() => {\n'use strict';\nconst IPC_KEY = \"" + key + "\";\nconst IPC_HANDLER = \"" +
                       kIpcHandler + "\";\n";
  for (auto part : context.scripts) {
    script.append(part);
    script.push_back('\n');
  }
  script += "publish();\n})();\n";
  return script;
}

// Work handed to the main thread; dropped once the shell is gone.
struct MainTask {
  // Shared rather than a pointer into the shell, so the flag can still be read after the shell is
  // destroyed.
  std::shared_ptr<std::atomic<bool>> alive;
  std::function<void()> work;
};

// Runs once: G_SOURCE_REMOVE ends the source, and GLib then calls free_main_task() whether or not
// the work was run.
gboolean run_main_task(gpointer data) {
  auto* task = static_cast<MainTask*>(data);
  if (task->alive->load()) task->work();
  return G_SOURCE_REMOVE;
}

void free_main_task(gpointer data) { delete static_cast<MainTask*>(data); }

}  // namespace

// The shell's state and its ShellApp side. GTK callbacks get a raw pointer to this object, so it
// must stay at one address and outlive the signal connections and emission hooks that carry it.
struct WindowShell::Impl final : ShellApp {
  config::AppContext context;
  std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
  // Set by run() before running becomes true; on_main_thread() reads it only after seeing running.
  std::thread::id main_thread;
  // True from just before the window is created until run() has torn it down. Outside that span
  // emit() returns false and on_main() queues its work even when called on the main thread.
  std::atomic<bool> running{false};
  ShellHooks hooks;
  std::unique_ptr<CommandQueue> commands;
  std::string ipc_key = random_key();

  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // Starts as the configured visibility. The setup hook can change it through show_window() or
  // hide_window(), and run() reads it once after setup.
  bool show_after_setup = true;
  int exit_code = 0;
  std::unique_ptr<linux_shell::Tray> tray;
  std::unique_ptr<WindowProbe> control;
  // The hooks are in place before the command thread that asks for dialogs starts.
  linux_shell::FileDialogs dialogs{
      [this](std::function<void()> work) { on_main(std::move(work)); },
      [this] { return window != nullptr ? GTK_WINDOW(window) : nullptr; },
      [this]() -> std::optional<std::filesystem::path> {
        return hooks.dialog_folder ? hooks.dialog_folder() : std::nullopt;
      }};

  // emit() may look up a count on any thread while the main thread changes it.
  std::mutex listeners_mutex;
  std::map<std::string, int, std::less<>> listeners;  // event name -> listening handlers

  explicit Impl(config::AppContext c) : context(std::move(c)) {}

  // Dialogs close first, so a command waiting on one can end. The flag drops before the command
  // queue stops, so answers and tasks still on their way are discarded instead of reaching a
  // half-destroyed shell. After a normal run() the window pointer is already null.
  ~Impl() override {
    dialogs.close_all();
    alive->store(false);
    if (commands) commands->stop();
    control.reset();
    tray.reset();
    if (window != nullptr) gtk_widget_destroy(window);
  }

  bool on_main_thread() const { return running && std::this_thread::get_id() == main_thread; }

  // Runs at once on the main thread, else queued to it.
  void on_main(std::function<void()> work) {
    if (on_main_thread()) {
      work();
      return;
    }
    // g_idle_add_full() may be called from any thread. The default priority puts the work level
    // with ordinary events instead of behind them, and tasks of equal priority run in the order
    // they were queued. The source owns the MainTask.
    g_idle_add_full(G_PRIORITY_DEFAULT, run_main_task, new MainTask{alive, std::move(work)}, free_main_task);
  }

  // ---- AppHandle ----

  bool emit(std::string_view event, std::string_view payload_json) override {
    if (!running) return false;
    {
      std::lock_guard lock(listeners_mutex);
      auto it = listeners.find(event);
      if (it == listeners.end() || it->second <= 0) return true;  // nobody listens: nothing to deliver
    }
    // The views may point at memory that is gone by the time a queued task runs, so both texts are
    // copied.
    on_main([this, name = std::string(event), payload = std::string(payload_json)] {
      call_page("window.__BRELNA_IPC__.deliver(event, payload);", {{"event", name}, {"payload", payload}});
    });
    return true;
  }

  void show_window() override {
    on_main([this] {
      if (window == nullptr) return;
      show_after_setup = true;
      // Before the main loop only the wish is recorded, and run() shows the window after setup.
      if (running_loop) {
        gtk_widget_show(window);
        gtk_window_present(GTK_WINDOW(window));
      }
    });
  }

  void hide_window() override {
    on_main([this] {
      if (window == nullptr) return;
      show_after_setup = false;
      gtk_widget_hide(window);
    });
  }

  void unminimize_window() override {
    on_main([this] {
      if (window != nullptr) gtk_window_deiconify(GTK_WINDOW(window));
    });
  }

  void focus_window() override {
    on_main([this] {
      // gtk_window_present() would also show a hidden window, so a hidden one is left alone.
      if (window != nullptr && gtk_widget_get_visible(window)) gtk_window_present(GTK_WINDOW(window));
    });
  }

  std::string open_with_default_handler(std::string_view target) override {
    std::string uri(target);
    if (!uri.empty() && uri.front() == '/') {
      char* file_uri = g_filename_to_uri(uri.c_str(), nullptr, nullptr);
      if (file_uri == nullptr) return "Failed to open " + uri + ": not a valid path";
      uri = file_uri;
      g_free(file_uri);
    }
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
      std::string text = "Failed to open " + std::string(target) + ": " + (error ? error->message : "unknown error");
      if (error) g_error_free(error);
      return text;
    }
    return {};
  }

  void exit(int code) override {
    on_main([this, code] {
      exit_code = code;
      // gtk_main_quit() is valid only while a main loop runs; run() returns the stored code once
      // the loop ends.
      if (running_loop) gtk_main_quit();
    });
  }

  // Returns an empty string on success, otherwise the error that Tray::create() filled in. The new
  // result replaces any earlier tray, even when creation failed.
  std::string create_tray(TraySpec spec) override {
    std::string error;
    tray = linux_shell::Tray::create(context.config.identifier, context.default_window_icon, std::move(spec), error);
    return tray ? std::string() : error;
  }

  // ---- the page's messages ----

  // `context` is the message's own: a JavaScript context of our own in this
  // process would stall the web view's loads.
  static void answer_now(WebKitScriptMessageReply* reply, JSCContext* context, const Reply& answer) {
    // Errors also go back as a normal return value; the envelope carries the difference, so the
    // page's script has to look inside it.
    std::string envelope = reply_envelope(answer);
    JSCValue* value = jsc_value_new_string(context, envelope.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  }

  // The one answer to one page invocation; answers "not found" if the
  // application drops it unanswered.
  struct PendingReply {
    Impl* shell;
    // A reply function can outlive the shell, so answer() tests this copy before it touches the
    // shell pointer.
    std::shared_ptr<std::atomic<bool>> alive;
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    std::string command;
    // Answers may come from different threads; the exchange in answer() lets the first one win and
    // ignores the rest.
    std::atomic<bool> answered{false};

    void answer(Reply r) {
      if (answered.exchange(true) || !alive->load()) return;
      // Captures the pointers and not this object, which may be destroyed before a queued task
      // runs. The work takes over the two references made in make_reply() and releases them after
      // answering.
      auto work = [target = reply, context = context, r = std::move(r)] {
        answer_now(target, context, r);
        webkit_script_message_reply_unref(target);
        g_object_unref(context);
      };
      if (shell->on_main_thread()) {
        work();
      } else {
        g_idle_add_full(G_PRIORITY_DEFAULT, run_main_task, new MainTask{alive, std::move(work)}, free_main_task);
      }
    }

    ~PendingReply() {
      // Reached when the last copy of the reply function goes away.
      if (!answered) answer(Reply::error("Command " + command + " not found"));
    }
  };

  // The references keep the reply and its context valid after the signal handler has returned. The
  // state is shared because the function object can be copied, and only the end of the last copy
  // may trigger the "not found" answer.
  ReplyFn make_reply(WebKitScriptMessageReply* reply, JSCContext* js, const std::string& command) {
    auto pending = std::make_shared<PendingReply>();
    pending->shell = this;
    pending->alive = alive;
    pending->reply = webkit_script_message_reply_ref(reply);
    pending->context = JSC_CONTEXT(g_object_ref(js));
    pending->command = command;
    return [pending](Reply r) { pending->answer(std::move(r)); };
  }

  // Checks in order: message form, key, page address, then the kind of command. Plug-in commands
  // are permission-checked and answered here on the main thread; all others go to the command
  // queue and are answered later.
  void receive(JSCValue* value, WebKitScriptMessageReply* reply) {
    JSCContext* js = jsc_value_get_context(value);
    // A value that isn't a string leaves raw null and ends as an invalid message; g_free() accepts
    // null.
    char* raw = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
    std::optional<BridgeMessage> message = raw ? parse_bridge_message(raw) : std::nullopt;
    g_free(raw);
    if (!message) {
      answer_now(reply, js, Reply::error("Invalid command message"));
      return;
    }
    // Only the script API in the app's own page holds this run's key.
    if (message->key != ipc_key || !on_page_origin(webkit_web_view_get_uri(view))) {
      answer_now(reply, js, Reply::error("Command " + message->command + " refused: not sent by the app's own page"));
      return;
    }
    if (config::PermissionAuthority::is_plugin_command(message->command)) {
      if (auto refusal = context.authority.check(message->command, kMainLabel, true)) {
        answer_now(reply, js, Reply::error(*refusal));
        return;
      }
      answer_now(reply, js, run_plugin_command(message->command, message->payload));
      return;
    }
    // The command is copied, not moved, because make_reply() reads it later in the same list.
    commands->post(Invocation{message->command, std::move(message->payload), make_reply(reply, js, message->command)});
  }

  Reply run_plugin_command(const std::string& command, const InvokePayload& payload) {
    const std::string* text = std::get_if<std::string>(&payload);
    // Parsing without exceptions yields a discarded value on bad JSON. That value, like the null
    // used for a payload that isn't text, is no object, so text_arg() finds nothing and the
    // command is refused for a missing argument.
    json args = text ? json::parse(*text, nullptr, false) : json();
    auto text_arg = [&](const char* key) -> std::optional<std::string> {
      if (!args.is_object() || !args.contains(key) || !args[key].is_string()) return std::nullopt;
      return args[key].get<std::string>();
    };
    auto missing = [&](const char* key) {
      return Reply::error("Command " + command + " needs the text argument " + key);
    };
    if (command == "plugin:event|listen" || command == "plugin:event|unlisten") {
      auto event = text_arg("event");
      if (!event) return missing("event");
      // The page's own handler number comes back as the event id and is later sent as eventId.
      // Only a count per event is kept: listen with handler 7 makes the count 1 and answers 7,
      // unlisten with eventId 7 makes it 0, and emit() then skips the event.
      const char* id_key = command == "plugin:event|listen" ? "handler" : "eventId";
      if (!args.contains(id_key) || !args[id_key].is_number_integer()) {
        return Reply::error("Command " + command + " needs the number argument " + id_key);
      }
      std::lock_guard lock(listeners_mutex);
      int& count = listeners[*event];
      if (command == "plugin:event|listen") {
        ++count;
        return Reply::value(args[id_key].dump());
      }
      // A surplus unlisten, such as one for a handler counted before the counts were cleared, must
      // not push the count below zero, or the next listen would go unnoticed by emit().
      if (count > 0) --count;
      return Reply::value("null");
    }
    if (command == "plugin:opener|open_url") {
      auto url = text_arg("url");
      if (!url) return missing("url");
      // The address has to pass the opener's own rule as well as the command check made in
      // receive().
      if (!context.authority.opener_url_allowed(*url)) return Reply::error("Not allowed to open url " + *url);
      std::string error = open_with_default_handler(*url);
      return error.empty() ? Reply::value("null") : Reply::error(error);
    }
    return Reply::error("Command " + command + " not found");
  }

  // ---- window and web view ----

  bool running_loop = false;

  // Also covers the reload after a crash. Counts left over from the old document would make emit()
  // call into a page that has no such handlers.
  void page_load_changed(WebKitLoadEvent event) {
    if (event == WEBKIT_LOAD_STARTED) {
      // A new document has no listeners yet.
      std::lock_guard lock(listeners_mutex);
      listeners.clear();
    } else if (event == WEBKIT_LOAD_FINISHED && control) {
      control->page_loaded(webkit_web_view_get_uri(view));
    }
  }

  // Navigation stays on the app's own origin; links the user follows away
  // from it open with the system's default handler.
  bool decide_navigation(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      // False leaves the decision to WebKit's default; true means it was settled here.
      return false;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // Only navigation in place may stay in the view. A request for a new window is ignored even
    // for the app's own origin.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && on_page_origin(uri)) return false;
    webkit_policy_decision_ignore(decision);
    // Without the user gesture condition, a script could start outside programs by navigating on
    // its own.
    if (uri != nullptr && is_external_scheme(uri) && webkit_navigation_action_is_user_gesture(action)) {
      open_with_default_handler(uri);
    }
    return true;
  }

  // Runs a function body in the page with string arguments (WebKit passes
  // strings, numbers and dictionaries only). Its failures are dropped.
  void call_page(const char* body, std::initializer_list<std::pair<const char*, std::string>> args) {
    // Must run on the main thread. The values travel as named arguments, not as pieces of script,
    // so quotes or line breaks in them need no escaping; the names in the list are the variables
    // that the body uses. Does nothing once the window is destroyed.
    if (view == nullptr) return;
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    for (const auto& [name, value] : args) g_variant_dict_insert(&dict, name, "s", value.c_str());
    // A length of -1 means the body ends at its null byte.
    webkit_web_view_call_async_javascript_function(view, body, -1, g_variant_dict_end(&dict), nullptr, nullptr,
                                                   nullptr, nullptr, nullptr);
  }

  // A drag from outside that carries a URI list is taken for files.
  void drag_moved(GdkDragContext* drag) {
    // Motion signals repeat for as long as the pointer moves, and the page needs to hear of a drag
    // once. The stored pointer is only compared, not followed, so it may go stale.
    if (drag == current_drag) return;
    current_drag = drag;
    bool files = false;
    for (GList* t = gdk_drag_context_list_targets(drag); t != nullptr; t = t->next) {
      char* name = gdk_atom_name(GDK_POINTER_TO_ATOM(t->data));
      files = files || g_strcmp0(name, "text/uri-list") == 0;
      g_free(name);
    }
    call_page("window.__BRELNA_IPC__.dragging(files === 'yes');", {{"files", files ? "yes" : "no"}});
  }

  // Sends the page a JSON array of local paths. URIs that don't name a local file are skipped, so
  // the array can be empty; data without URIs sends nothing.
  void dropped_uris(GtkSelectionData* data) {
    gchar** uris = gtk_selection_data_get_uris(data);
    if (uris == nullptr) return;
    std::string paths = "[";
    for (gchar** uri = uris; *uri != nullptr; ++uri) {
      char* path = g_filename_from_uri(*uri, nullptr, nullptr);
      if (path == nullptr) continue;
      // A size above 1 means that a path already follows the opening bracket: "/a" and "/b" give
      // ["/a","/b"].
      if (paths.size() > 1) paths += ',';
      paths += json_string(path);
      g_free(path);
    }
    g_strfreev(uris);
    paths += ']';
    call_page("window.__BRELNA_IPC__.dropped(JSON.parse(paths));", {{"paths", paths}});
  }

  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self) {
    static_cast<Impl*>(self)->receive(value, reply);
    // TRUE tells WebKit that the reply is taken care of, even if the answer comes later through
    // the reference that make_reply() holds.
    return TRUE;
  }

  // TRUE keeps the window open. With no hook, or when the hook returns false, GTK destroys the
  // window and on_destroy() ends the main loop.
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    return self->hooks.close_requested && self->hooks.close_requested(*self) ? TRUE : FALSE;
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // Tasks that run later test these pointers, so they are cleared before the widgets are gone.
    self->window = nullptr;
    self->view = nullptr;
    if (self->running_loop) gtk_main_quit();
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self) {
    return static_cast<Impl*>(self)->decide_navigation(decision, type) ? TRUE : FALSE;
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    static_cast<Impl*>(self)->page_load_changed(event);
  }

  static gboolean on_web_process_terminated(WebKitWebView* web_view, WebKitWebProcessTerminationReason reason, gpointer) {
    // A crashed page would leave the window blank: load it again.
    if (reason == WEBKIT_WEB_PROCESS_CRASHED) webkit_web_view_reload(web_view);
    return FALSE;
  }

  // Emission hooks run before the web view's own drag handlers, so the page
  // learns of the files before the drag's DOM events that they belong to.
  static gboolean on_drag_signal(GSignalInvocationHint* hint, guint, const GValue* params, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // The hooks see these signals for all widgets in the process, so other widgets are passed
    // over. Returning TRUE keeps the hook installed; FALSE would remove it.
    if (self->view == nullptr || g_value_get_object(&params[0]) != self->view) return TRUE;
    auto* drag = GDK_DRAG_CONTEXT(g_value_get_object(&params[1]));
    if (hint->signal_id == self->drag_signals[0]) {
      self->drag_moved(drag);
    } else if (hint->signal_id == self->drag_signals[1]) {
      // The parameters of drag-data-received are the widget, the drag context, x, y and then the
      // selection data, hence index 4.
      self->dropped_uris(static_cast<GtkSelectionData*>(g_value_get_boxed(&params[4])));
    } else if (hint->signal_id == self->drag_signals[2]) {
      // GTK leaves the view just before a drop as well: wait whether one follows.
      if (self->drag_leave_timer == 0) self->drag_leave_timer = g_timeout_add(0, on_drag_left, self);
    } else if (self->drag_leave_timer != 0) {
      g_source_remove(self->drag_leave_timer);
      self->drag_leave_timer = 0;
      self->current_drag = nullptr;
    }
    return TRUE;
  }

  static gboolean on_drag_left(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // Returning G_SOURCE_REMOVE ends this source, so the stored id must not be used to remove it
    // again.
    self->drag_leave_timer = 0;
    self->current_drag = nullptr;
    self->call_page("window.__BRELNA_IPC__.dragging(files === 'yes');", {{"files", "no"}});
    return G_SOURCE_REMOVE;
  }

  // drag-motion, drag-data-received, drag-leave, drag-drop
  guint drag_signals[4] = {};
  gulong drag_hooks[4] = {};
  guint drag_leave_timer = 0;
  GdkDragContext* current_drag = nullptr;

  // Call it after the web view exists: g_signal_lookup() finds the signals only once the widget
  // class has been initialised.
  void hook_drag_signals() {
    const char* names[] = {"drag-motion", "drag-data-received", "drag-leave", "drag-drop"};
    for (int i = 0; i < 4; ++i) {
      drag_signals[i] = g_signal_lookup(names[i], GTK_TYPE_WIDGET);
      drag_hooks[i] = g_signal_add_emission_hook(drag_signals[i], 0, on_drag_signal, this, nullptr);
    }
  }

  // The hooks belong to the process, not to the window, so destroying the window would leave them
  // calling into this object. Ids are set to zero, which makes a second call harmless and covers a
  // run with drag and drop disabled.
  void unhook_drag_signals() {
    for (int i = 0; i < 4; ++i) {
      if (drag_hooks[i] != 0) g_signal_remove_emission_hook(drag_signals[i], drag_hooks[i]);
      drag_hooks[i] = 0;
    }
    if (drag_leave_timer != 0) g_source_remove(drag_leave_timer);
    drag_leave_timer = 0;
  }

  // Builds the objects in order of dependence: data manager, web context, content manager,
  // settings, view, window. The window stays hidden here; run() shows it after the setup hook.
  void create_window(const config::WindowConfig& config) {
    const WebViewSettings& tuning = hooks.web_view;
    std::string data_dir = std::string(g_get_user_data_dir()) + "/" + context.config.identifier;
    std::string cache_dir = std::string(g_get_user_cache_dir()) + "/" + context.config.identifier;
    if (tuning.memory_limits) {
      // Read when the network process starts: before the first data manager.
      WebKitMemoryPressureSettings* limits = memory_limits();
      webkit_website_data_manager_set_memory_pressure_settings(limits);
      webkit_memory_pressure_settings_free(limits);
    }
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
    WebKitWebContext* web_context = new_web_context(data, tuning);
    g_object_unref(data);
    // The scheme has to be known to the context before the first page load at the end of this
    // method.
    linux_shell::register_page_scheme(web_context, context.assets);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Connected before the handler is registered, so no message can arrive with nobody listening.
    g_signal_connect(content, (std::string("script-message-with-reply-received::") + kIpcHandler).c_str(),
                     G_CALLBACK(on_script_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kIpcHandler, nullptr);
    // The script holds the key, so it is injected only into the top frame of pages on the app's
    // origin, and before the page's own scripts run.
    std::string page_pattern = std::string(kPageOrigin) + "/*";
    const char* allow[] = {page_pattern.c_str(), nullptr};
    WebKitUserScript* script = webkit_user_script_new(
        assemble_page_script(context, ipc_key).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, config.devtools);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // Page errors on standard output help when a test drives the window.
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, static_cast<bool>(hooks.probe));
    apply_settings(settings, tuning);

    // The context and the content manager can be set only at construction. The view keeps its own
    // references, so ours are released right after.
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                        content, "settings", settings, nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    g_object_unref(web_context);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
    if (config.drag_drop_enabled) hook_drag_signals();

    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
    gtk_window_set_resizable(GTK_WINDOW(window), config.resizable);
    gtk_window_set_decorated(GTK_WINDOW(window), config.decorations);
    gtk_window_set_deletable(GTK_WINDOW(window), config.closable);
    gtk_window_set_keep_above(GTK_WINDOW(window), config.always_on_top);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), config.skip_taskbar);
    if (config.center) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    if (config.maximized) gtk_window_maximize(GTK_WINDOW(window));
    if (context.default_window_icon) {
      const auto& icon = *context.default_window_icon;
      // The pixbuf borrows the icon's pixels without copying, so the icon in the context must
      // outlive it. Pixels are four bytes each with no row padding: a 32 pixel wide icon has rows
      // of 128 bytes.
      GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                   icon.height, icon.width * 4, nullptr, nullptr);
      gtk_window_set_icon(GTK_WINDOW(window), pixbuf);
      g_object_unref(pixbuf);
    }
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));
    // Set before the setup hook runs, so a show or hide made there wins over the configuration.
    show_after_setup = config.visible;

    // Comes last, when the signal handlers and the page script are in place.
    webkit_web_view_load_uri(view, (std::string(kPageOrigin) + "/" + config.url).c_str());
  }
};

WindowShell::WindowShell(config::AppContext context) : impl_(std::make_unique<Impl>(std::move(context))) {}

// Defined here because the unique_ptr can delete Impl only where its full type is known.
WindowShell::~WindowShell() = default;

ShellApp& WindowShell::app() { return *impl_; }

FilePicker& WindowShell::file_picker() { return impl_->dialogs; }

// Blocks until the main loop ends and must be called on the thread that is to own GTK. A failure
// before the loop returns exit code 1 with an error text.
ShellRun WindowShell::run(ShellHooks hooks) {
  Impl& s = *impl_;
  if (!gtk_init_check(nullptr, nullptr)) {
    return ShellRun{1, "error while running Brelna Rivedar Ererera: failed to initialize GTK (no display)"};
  }
  const config::WindowConfig* main_window = nullptr;
  for (const auto& w : s.context.config.windows) {
    // The search doesn't stop at a match, so with duplicate labels the last one is used.
    if (w.label == kMainLabel) main_window = &w;
  }
  if (main_window == nullptr || s.context.assets == nullptr) {
    return ShellRun{1, "error while running Brelna Rivedar Ererera: the configuration has no main window"};
  }
  s.hooks = std::move(hooks);
  s.main_thread = std::this_thread::get_id();
  // Without an invoke hook each command is dropped, and the end of its reply function answers the
  // page with "not found".
  s.commands = std::make_unique<CommandQueue>(s.hooks.invoke ? s.hooks.invoke : [](Invocation) {});
  s.running = true;
  s.create_window(*main_window);
  // Made before the loop starts, so it hears of the first finished page load.
  if (s.hooks.probe) s.control = s.hooks.probe(GTK_WINDOW(s.window), s.view);

  if (s.hooks.setup) {
    std::string error = s.hooks.setup(s);
    if (!error.empty()) return ShellRun{1, "Failed to setup app: " + error};
  }
  if (s.show_after_setup && s.window != nullptr) {
    gtk_widget_show(s.window);
    gtk_window_present(GTK_WINDOW(s.window));
  }
  s.running_loop = true;
  // Returns after exit() or after the window has been destroyed.
  gtk_main();
  s.running_loop = false;
  // A command waiting on a dialog must end before the command thread can.
  s.dialogs.close_all();
  s.commands->stop();
  s.control.reset();
  s.unhook_drag_signals();
  if (s.window != nullptr) {
    // The handlers are disconnected and the members cleared first, so on_destroy() isn't run for
    // this planned teardown and later code sees no window.
    GtkWidget* window = s.window;
    g_signal_handlers_disconnect_by_data(window, &s);
    s.window = nullptr;
    s.view = nullptr;
    gtk_widget_destroy(window);
  }
  s.running = false;
  return ShellRun{s.exit_code, {}};
}

// Hands a startup or setup error to fatal_error(); otherwise the result is the code given to
// exit(), or 0.
int run_shell(WindowShell& shell, ShellHooks hooks) {
  ShellRun result = shell.run(std::move(hooks));
  if (!result.fatal_error.empty()) fatal_error(result.fatal_error);
  return result.exit_code;
}

}  // namespace didazur::platform
