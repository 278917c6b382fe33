/*
 * Lets a test drive a GTK window and its WebKit view over a Unix socket, with one JSON object per
 * line in both directions. connect_test_control opens the socket, fills a TestControl and starts
 * the first read; a line that arrives goes from on_line to handle, and the next read starts when
 * handle returns. Simple ops reply at once, scripts and snapshots reply from their completion
 * callbacks, and file dialogs from a repeating timer, so replies may come out of order and are
 * matched by id. The callbacks hold raw pointers to the TestControl, whose destructor stops them.
 */
#include "shell_demo/test_control.hpp"

#include <gio/gunixsocketaddress.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace didazur::testing {
namespace {

using nlohmann::json;

// Borrows the window and the view, and owns references to the connection, the input stream and the
// cancellable. Its address is handed to callbacks as plain data, so it must not move once reading
// has begun.
struct TestControl {
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  GSocketConnection* connection = nullptr;
  GDataInputStream* input = nullptr;
  GCancellable* cancel = nullptr;

  static void on_visible(GObject* object, GParamSpec*, gpointer data) {
    static_cast<TestControl*>(data)->send({{"event", "visible"}, {"value", static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(object)))}});
  }

  // The order matters: timers go first because their data points here, then the signal handler,
  // which needs the window to be still alive. Cancelled reads, scripts and snapshots finish later
  // from the main loop with an error, and on_line and report_failure then return without touching
  // this object.
  ~TestControl() {
    for (DialogAnswer* pending : dialog_answers) {
      g_source_remove(pending->source);
      delete pending;
    }
    g_signal_handlers_disconnect_by_data(window, this);
    g_cancellable_cancel(cancel);
    g_clear_object(&input);
    g_clear_object(&connection);
    g_clear_object(&cancel);
  }

  void send(const json& message) {
    // Compact output holds no raw newline, since those inside strings are escaped, so the added
    // one ends the message. The replace handler puts U+FFFD for invalid UTF-8, where the default
    // would throw.
    std::string line = message.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(connection));
    g_output_stream_write_all(out, line.data(), line.size(), nullptr, nullptr, nullptr);
  }

  // Keeps one read outstanding: GIO refuses a second operation on a stream while one is pending.
  void read_next() {
    g_data_input_stream_read_line_async(input, G_PRIORITY_DEFAULT, cancel, on_line, this);
  }

  static void on_line(GObject* source, GAsyncResult* result, gpointer data) {
    gsize length = 0;
    GError* error = nullptr;
    char* line = g_data_input_stream_read_line_finish(G_DATA_INPUT_STREAM(source), result, &length, &error);
    if (line == nullptr) {
      // The driver went away, or the shell is shutting down.
      if (error) g_error_free(error);
      return;
    }
    // Cast and used after the null check: a cancelled read can complete when the object behind
    // data is already destroyed.
    auto* self = static_cast<TestControl*>(data);
    self->handle(line);
    g_free(line);
    self->read_next();
  }

  // Carries a request through an asynchronous WebKit call. It is allocated in handle and freed by
  // the callback, which takes it into a unique_ptr; path is filled for snapshots alone.
  struct Pending {
    TestControl* self;
    json id;
    std::string path;
  };

  void handle(const char* line) {
    // With exceptions off, bad JSON gives a discarded value, which is not an object, so it is
    // dropped without a reply just as a bare number would be.
    json request = json::parse(line, nullptr, false);
    if (!request.is_object()) return;
    json id = request.value("id", json());
    std::string op = request.value("op", "");
    if (op == "eval") {
      std::string script = request.value("script", "");
      // WebKit runs the text as the body of an async function: the script needs a return statement
      // to hand back a value, and a returned promise is awaited before on_eval is called.
      webkit_web_view_call_async_javascript_function(view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                                     nullptr, nullptr, cancel, on_eval, new Pending{this, id, {}});
    } else if (op == "snapshot") {
      webkit_web_view_get_snapshot(view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, cancel,
                                   on_snapshot, new Pending{this, id, request.value("path", "")});
    } else if (op == "close") {
      // GTK delivers the close as a delete event from the main loop, so ok means that closing was
      // requested, not that the window is gone.
      gtk_window_close(window);
      send({{"id", id}, {"ok", true}});
    } else if (op == "window") {
      bool visible = gtk_widget_get_visible(GTK_WIDGET(window));
      GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
      bool iconified = gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED);
      int width = 0, height = 0;
      gtk_window_get_size(window, &width, &height);
      send({{"id", id},
            {"ok", true},
            {"value",
             {{"visible", visible},
              {"iconified", iconified},
              {"title", gtk_window_get_title(window) ? gtk_window_get_title(window) : ""},
              {"width", width},
              {"height", height},
              {"uri", webkit_web_view_get_uri(view) ? webkit_web_view_get_uri(view) : ""}}}});
    } else if (op == "bus") {
      GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
      std::string name = bus ? g_dbus_connection_get_unique_name(bus) : "";
      if (bus) g_object_unref(bus);
      send({{"id", id}, {"ok", true}, {"value", name}});
    } else if (op == "file_dialog") {
      auto* pending = new DialogAnswer;
      pending->self = this;
      pending->id = id;
      pending->choose = request.value("choose", json::array());
      pending->cancel = request.value("cancel", false);
      pending->type = request.value("type", "");
      // Monotonic time is in microseconds, so this is ten seconds from now; at one poll each 20 ms
      // that is about 500 tries.
      pending->deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
      pending->source = g_timeout_add(20, answer_file_dialog, pending);
      dialog_answers.push_back(pending);
    } else {
      send({{"id", id}, {"ok", false}, {"error", "unknown op " + op}});
    }
  }

  // Answers the file dialog that is open (or opens within the time limit) as
  // a user would: cancels it, or selects the given paths and accepts once
  // the dialog has taken them. Replies with what the dialog showed.
  struct DialogAnswer {
    TestControl* self = nullptr;
    json id;
    json choose;
    bool cancel = false;
    std::string type;  // typed into the dialog (ASCII, "\n" for Return), which then closes itself
    bool typed = false;
    gint64 deadline = 0;
    gint64 found_at = 0;
    guint source = 0;
    GtkFileChooserDialog* dialog = nullptr;
    // Null until the dialog has been described, which also marks whether the first step on it has
    // been taken.
    json shown;
  };
  std::vector<DialogAnswer*> dialog_answers;

  static GtkFileChooserDialog* open_file_dialog() {
    GtkFileChooserDialog* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w != nullptr; w = w->next) {
      if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data))) {
        found = GTK_FILE_CHOOSER_DIALOG(w->data);
      }
    }
    g_list_free(windows);
    return found;
  }

  static GtkWidget* find_tree_view(GtkWidget* widget) {
    if (GTK_IS_TREE_VIEW(widget)) return widget;
    if (!GTK_IS_CONTAINER(widget)) return nullptr;
    GtkWidget* found = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* c = children; c != nullptr && found == nullptr; c = c->next) found = find_tree_view(GTK_WIDGET(c->data));
    g_list_free(children);
    return found;
  }

  // Selects the paths in the dialog's file list as a user would with
  // Ctrl-click, once its folder has been read; false until all are there.
  // (The chooser's own select call moves the cursor and so drops the
  // selection made before it.)
  static bool select_in_list(GtkFileChooser* chooser, const std::vector<std::string>& paths) {
    auto* list = reinterpret_cast<GtkTreeView*>(find_tree_view(GTK_WIDGET(chooser)));
    GtkTreeModel* model = list ? gtk_tree_view_get_model(list) : nullptr;
    // The model's column order belongs to GTK, so the file column is found by its type.
    int file_column = -1;
    for (int c = 0; model != nullptr && c < gtk_tree_model_get_n_columns(model) && file_column < 0; ++c) {
      if (gtk_tree_model_get_column_type(model, c) == G_TYPE_FILE) file_column = c;
    }
    if (file_column < 0) return false;
    gtk_widget_grab_focus(GTK_WIDGET(list));
    GtkTreeSelection* selection = gtk_tree_view_get_selection(list);
    gtk_tree_selection_unselect_all(selection);
    std::size_t found = 0;
    GtkTreeIter iter;
    for (bool more = gtk_tree_model_get_iter_first(model, &iter); more; more = gtk_tree_model_iter_next(model, &iter)) {
      GFile* file = nullptr;
      gtk_tree_model_get(model, &iter, file_column, &file, -1);
      char* path = file ? g_file_get_path(file) : nullptr;
      if (path != nullptr && std::find(paths.begin(), paths.end(), path) != paths.end()) {
        gtk_tree_selection_select_iter(selection, &iter);
        ++found;
      }
      g_free(path);
      if (file) g_object_unref(file);
    }
    // Two paths with one row listed so far gives 1 against 2, thus false. A path given twice would
    // match one row and be counted once.
    return found == paths.size();
  }

  // One key pressed and released in the dialog, as the keyboard sends it.
  static void send_key(GtkWidget* dialog, char c) {
    GdkWindow* window = gtk_widget_get_window(dialog);
    GdkDisplay* display = gdk_window_get_display(window);
    const guint keyval =
        c == '\n' ? GDK_KEY_Return : gdk_unicode_to_keyval(static_cast<guint32>(static_cast<unsigned char>(c)));
    GdkKeymapKey* keys = nullptr;
    gint count = 0;
    gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &count);
    for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
      GdkEvent* event = gdk_event_new(type);
      // gdk_event_free releases the window and the string, so the event needs its own reference
      // and a heap copy.
      event->key.window = GDK_WINDOW(g_object_ref(window));
      event->key.send_event = TRUE;
      event->key.time = GDK_CURRENT_TIME;
      event->key.keyval = keyval;
      event->key.string = c == '\n' ? g_strdup("\r") : g_strndup(&c, 1);
      event->key.length = 1;
      if (count > 0) {
        event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
        event->key.group = static_cast<guint8>(keys[0].group);
      }
      gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
      gtk_main_do_event(event);
      gdk_event_free(event);
    }
    g_free(keys);
  }

  static std::vector<std::string> chosen_paths(GtkFileChooser* chooser) {
    std::vector<std::string> paths;
    GSList* names = gtk_file_chooser_get_filenames(chooser);
    for (GSList* n = names; n != nullptr; n = n->next) paths.emplace_back(static_cast<char*>(n->data));
    g_slist_free_full(names, g_free);
    return paths;
  }

  // Runs on a 20 ms timer as a small state machine kept in DialogAnswer: find the dialog, describe
  // it, then cancel, type or choose, and on later ticks check the outcome. Returning
  // G_SOURCE_CONTINUE asks for another tick; finish replies and ends the timer.
  static gboolean answer_file_dialog(gpointer data) {
    auto* pending = static_cast<DialogAnswer*>(data);
    TestControl* self = pending->self;
    // Must be the last step of a tick, since it frees pending. The entry leaves dialog_answers
    // too, or the destructor would remove a dead source and free it twice.
    auto finish = [&](json reply) {
      reply["id"] = pending->id;
      self->send(reply);
      std::erase(self->dialog_answers, pending);
      delete pending;
      return G_SOURCE_REMOVE;
    };
    if (g_get_monotonic_time() > pending->deadline) {
      if (pending->dialog == nullptr) return finish({{"ok", false}, {"error", "no file dialog opened"}});
      return finish({{"ok", false},
                     {"error", "the dialog did not take the paths; it holds " +
                                   json(chosen_paths(GTK_FILE_CHOOSER(pending->dialog))).dump()}});
    }
    if (pending->dialog == nullptr) {
      pending->dialog = open_file_dialog();
      if (pending->dialog == nullptr) return G_SOURCE_CONTINUE;
      pending->found_at = g_get_monotonic_time();
    }
    if (pending->shown.is_null()) {
      GtkWindow* window = GTK_WINDOW(pending->dialog);
      GtkFileChooser* chooser = GTK_FILE_CHOOSER(pending->dialog);
      // The dialog takes its starting folder in the background.
      char* folder = gtk_file_chooser_get_current_folder(chooser);
      // Waits up to a second for a folder; after that the dialog is described with currentFolder
      // null.
      if (folder == nullptr && g_get_monotonic_time() < pending->found_at + G_USEC_PER_SEC) return G_SOURCE_CONTINUE;
      const char* title = gtk_window_get_title(window);
      pending->shown = {{"title", title ? title : ""},
                        {"modal", static_cast<bool>(gtk_window_get_modal(window))},
                        {"transientForMain", gtk_window_get_transient_for(window) == self->window},
                        {"folderOnly", gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER},
                        {"multiple", static_cast<bool>(gtk_file_chooser_get_select_multiple(chooser))},
                        {"currentFolder", folder ? json(folder) : json()}};
      g_free(folder);
      // Cancel wins over type, and type over choose. The response runs its handlers at once and
      // they may destroy the dialog, so the reply is made from the description taken before.
      if (pending->cancel) {
        gtk_dialog_response(GTK_DIALOG(pending->dialog), GTK_RESPONSE_CANCEL);
        return finish({{"ok", true}, {"value", pending->shown}});
      }
      if (!pending->type.empty()) {
        gtk_window_present(window);
        for (char c : pending->type) send_key(GTK_WIDGET(pending->dialog), c);
        pending->typed = true;
        return G_SOURCE_CONTINUE;
      }
      if (!pending->choose.empty()) {
        // For /a/b.txt the dialog is sent to /a. select_in_list sees that one folder, so paths
        // from different folders are not all found and the request runs into its deadline.
        const std::string first = pending->choose.front().get<std::string>();
        char* parent = g_path_get_dirname(first.c_str());
        gtk_file_chooser_set_current_folder(chooser, parent);
        g_free(parent);
      }
      return G_SOURCE_CONTINUE;
    }
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(pending->dialog);
    if (pending->typed) {
      if (open_file_dialog() == pending->dialog) return G_SOURCE_CONTINUE;
      return finish({{"ok", true}, {"value", pending->shown}});
    }
    std::vector<std::string> expected = pending->choose.get<std::vector<std::string>>();
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> selected = chosen_paths(chooser);
    std::sort(selected.begin(), selected.end());
    if (selected != expected) {
      // The result is ignored: the next tick asks the chooser itself what it holds, and acceptance
      // waits until that equals the request.
      select_in_list(chooser, expected);
      return G_SOURCE_CONTINUE;
    }
    gtk_dialog_response(GTK_DIALOG(pending->dialog), GTK_RESPONSE_ACCEPT);
    return finish({{"ok", true}, {"value", pending->shown}});
  }

  // A cancelled request belongs to a shell that is going away: no answer.
  static void report_failure(Pending& pending, GError* error) {
    // Tests the error before touching pending.self, which may be gone after a cancellation. A null
    // error does not match and is reported as failed.
    if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      pending.self->send({{"id", pending.id}, {"ok", false}, {"error", error ? error->message : "failed"}});
    }
    if (error) g_error_free(error);
  }

  static void on_eval(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (value == nullptr) {
      report_failure(*pending, error);
      return;
    }
    json reply = {{"id", pending->id}, {"ok", true}, {"value", nullptr}};
    // undefined has no JSON form, so the reply keeps its null value, as it does when the
    // conversion yields no text.
    if (!jsc_value_is_undefined(value)) {
      char* text = jsc_value_to_json(value, 0);
      if (text) reply["value"] = json::parse(text, nullptr, false);
      g_free(text);
    }
    g_object_unref(value);
    pending->self->send(reply);
  }

  static void on_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    GError* error = nullptr;
    cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (surface == nullptr) {
      report_failure(*pending, error);
      return;
    }
    // Written before the reply, so the driver can open the file as soon as ok is true; a failed
    // write gives ok false without an error text.
    bool written = cairo_surface_write_to_png(surface, pending->path.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(surface);
    pending->self->send({{"id", pending->id}, {"ok", written}});
  }
};

class ControlProbe : public platform::WindowProbe {
 public:
  explicit ControlProbe(std::unique_ptr<TestControl> control) : control_(std::move(control)) {}
  void page_loaded(const char* uri) override { control_->send({{"event", "loaded"}, {"uri", uri ? uri : ""}}); }

 private:
  std::unique_ptr<TestControl> control_;
};

std::unique_ptr<platform::WindowProbe> connect_test_control(GtkWindow* window, WebKitWebView* view) {
  const char* path = std::getenv("DIDAZUR_TEST_CONTROL");
  if (path == nullptr || *path == '\0') return nullptr;
  GSocketClient* client = g_socket_client_new();
  GSocketAddress* address = g_unix_socket_address_new(path);
  GError* error = nullptr;
  GSocketConnection* connection = g_socket_client_connect(client, G_SOCKET_CONNECTABLE(address), nullptr, &error);
  g_object_unref(address);
  g_object_unref(client);
  if (connection == nullptr) {
    g_printerr("test control: cannot connect to %s: %s\n", path, error->message);
    g_error_free(error);
    return nullptr;
  }
  auto control = std::make_unique<TestControl>();
  control->window = window;
  control->view = view;
  control->connection = connection;
  control->cancel = g_cancellable_new();
  control->input = g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(connection)));
  // Needs input and cancel set. Moving the unique_ptr below leaves the object where it is, so the
  // pointers given to GLib stay valid.
  control->read_next();
  g_signal_connect(window, "notify::visible", G_CALLBACK(TestControl::on_visible), control.get());
  return std::make_unique<ControlProbe>(std::move(control));
}

}  // namespace

platform::WebViewSettings web_view_settings_from_args(int argc, char** argv) {
  platform::WebViewSettings settings;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.substr(0, 11) != "--web-view=") continue;
    // Commas at both ends let whole names match: caches,memory becomes ,caches,memory, which holds
    // ,memory, but not ,mem, as a name.
    std::string list = "," + std::string(arg.substr(11)) + ",";
    auto named = [&](const char* name) { return list.find("," + std::string(name) + ",") != std::string::npos; };
    // Each matching argument starts from WebKit's defaults again, so the last one wins; without
    // one the default-constructed settings are returned.
    settings = platform::kWebKitDefaultSettings;
    settings.no_hardware_acceleration = named("hardware");
    settings.single_document_caches = named("caches");
    settings.memory_limits = named("memory");
    settings.unused_features_off = named("features");
  }
  return settings;
}

platform::WindowProbeFactory test_control_from_environment() {
  return [](_GtkWindow* window, _WebKitWebView* view) { return connect_test_control(window, view); };
}

}  // namespace didazur::testing
