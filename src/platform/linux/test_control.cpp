/*
 * Lets an outside driver steer the shell over a Unix socket with one JSON object per line in each
 * direction. After connecting, a loop on the GLib main context reads a line, handles it and only
 * then asks for the next. Window and bus queries are answered at once, while scripts and snapshots
 * are answered from WebKit callbacks, so replies can come out of order and are matched by the
 * request's id. Visibility changes and page loads are sent unasked as events without an id. The
 * cancellable shared by all pending operations ends them when the object is destroyed.
 */
#include "platform/linux/test_control.hpp"

#include <gio/gunixsocketaddress.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

namespace didazur::platform::linux_shell {

using nlohmann::json;

// The window and the view are borrowed and must outlive this object, whose destructor still
// touches the window. The connection, input stream and cancellable are owned. Signal handlers and
// callbacks hold the plain address, so an Impl must not move.
struct TestControl::Impl {
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  GSocketConnection* connection = nullptr;
  GDataInputStream* input = nullptr;
  GCancellable* cancel = nullptr;

  static void on_visible(GObject* object, GParamSpec*, gpointer data) {
    static_cast<Impl*>(data)->send({{"event", "visible"}, {"value", static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(object)))}});
  }

  // The handler goes first so that no visibility change reaches a dying object. Cancelling makes
  // the pending operations finish with an error later, when this object is gone, which is why
  // their callbacks must not use it after a cancellation.
  ~Impl() {
    g_signal_handlers_disconnect_by_data(window, this);
    g_cancellable_cancel(cancel);
    g_clear_object(&input);
    g_clear_object(&connection);
    g_clear_object(&cancel);
  }

  // Invalid UTF-8, say in a page title, is replaced instead of making dump throw. dump escapes
  // line breaks inside strings, so the added newline is the only one and marks the end of the
  // message. The write blocks, and its failure is ignored.
  void send(const json& message) {
    std::string line = message.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(connection));
    g_output_stream_write_all(out, line.data(), line.size(), nullptr, nullptr, nullptr);
  }

  void read_next() {
    g_data_input_stream_read_line_async(input, G_PRIORITY_DEFAULT, cancel, on_line, this);
  }

  static void on_line(GObject* source, GAsyncResult* result, gpointer data) {
    gsize length = 0;
    GError* error = nullptr;
    char* line = g_data_input_stream_read_line_finish(G_DATA_INPUT_STREAM(source), result, &length, &error);
    // This test must come before data is used: after a cancellation the Impl behind it no longer
    // exists. Returning without another read ends the loop.
    if (line == nullptr) {
      // The driver went away, or the shell is shutting down.
      if (error) g_error_free(error);
      return;
    }
    auto* self = static_cast<Impl*>(data);
    self->handle(line);
    g_free(line);
    self->read_next();
  }

  // What a callback needs to answer its request. It is allocated when the operation starts, and
  // the callback takes it into a unique_ptr, so it is freed on each way out. The path is used by
  // snapshots only.
  struct Pending {
    Impl* self;
    json id;
    std::string path;
  };

  void handle(const char* line) {
    // Parsing with exceptions off gives a discarded value for broken text. That is not an object,
    // so such a line is dropped without a reply, and the loop goes on.
    json request = json::parse(line, nullptr, false);
    if (!request.is_object()) return;
    json id = request.value("id", json());
    std::string op = request.value("op", "");
    if (op == "eval") {
      std::string script = request.value("script", "");
      // The script is run as the body of an async function: it has to return its result, as in
      // "return 1 + 1", and a returned promise is awaited before on_eval is called.
      webkit_web_view_call_async_javascript_function(view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                                     nullptr, nullptr, cancel, on_eval, new Pending{this, id, {}});
    } else if (op == "snapshot") {
      webkit_web_view_get_snapshot(view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, cancel,
                                   on_snapshot, new Pending{this, id, request.value("path", "")});
    } else if (op == "close") {
      // GTK only queues the close request here, so the window is still there for the reply. An ok
      // means the close was asked for, not that it has happened.
      gtk_window_close(window);
      send({{"id", id}, {"ok", true}});
    } else if (op == "window") {
      bool visible = gtk_widget_get_visible(GTK_WIDGET(window));
      GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
      // A window that is not realized yet has no GdkWindow and counts as not iconified.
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
      // The name is copied before the reference is dropped, because the string belongs to the
      // connection. Without a session bus the value is an empty string, still with ok true.
      std::string name = bus ? g_dbus_connection_get_unique_name(bus) : "";
      if (bus) g_object_unref(bus);
      send({{"id", id}, {"ok", true}, {"value", name}});
    } else {
      send({{"id", id}, {"ok", false}, {"error", "unknown op " + op}});
    }
  }

  // A cancelled request belongs to a shell that is going away: no answer.
  static void report_failure(Pending& pending, GError* error) {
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
    // The value stays null when the script returns undefined or something that has no JSON form.
    json reply = {{"id", pending->id}, {"ok", true}, {"value", nullptr}};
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
    // The PNG is written before the reply goes out, so the driver can open the file as soon as it
    // reads ok true.
    bool written = cairo_surface_write_to_png(surface, pending->path.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(surface);
    pending->self->send({{"id", pending->id}, {"ok", written}});
  }
};

TestControl::TestControl(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl.
TestControl::~TestControl() = default;

// Gives null when the variable is unset or empty, and also when connecting fails, which is printed
// but does not stop the shell. The connect blocks the caller.
std::unique_ptr<TestControl> TestControl::from_environment(GtkWindow* window, WebKitWebView* view) {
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
  auto impl = std::make_unique<Impl>();
  impl->window = window;
  impl->view = view;
  impl->connection = connection;
  impl->cancel = g_cancellable_new();
  impl->input = g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(connection)));
  // Needs the input stream and the cancellable, so it comes after both are set. Handing the
  // unique_ptr on below leaves the Impl at the same address, which keeps the pointers given to
  // GLib valid.
  impl->read_next();
  g_signal_connect(window, "notify::visible", G_CALLBACK(Impl::on_visible), impl.get());
  return std::unique_ptr<TestControl>(new TestControl(std::move(impl)));
}

void TestControl::page_loaded(const char* uri) { impl_->send({{"event", "loaded"}, {"uri", uri ? uri : ""}}); }

}  // namespace didazur::platform::linux_shell
