// Drags files onto a point of the screen the way a file manager does: a small
// window offers the paths as text/uri-list, and XTest moves the pointer from
// it to the target with the button held.
//   didazur-drag-source X Y PATH...
// Exits 0 once the drop was taken, 1 when it was refused or nothing happened.
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Drag {
  int target_x = 0;
  int target_y = 0;
  std::vector<std::string> uris;
  bool mapped = false;
  GdkDragContext* context = nullptr;
  bool failed = false;
  int step = 0;
  gint64 hover_since = 0;
  gint64 accepted_since = 0;
  gint64 released_at = 0;
  int result = 1;
};

constexpr int kSourceX = 1120;
constexpr int kSourceY = 40;
constexpr int kSteps = 30;
constexpr int kMinHoverTicks = 5;
// A loaded machine answers late: hover until the target accepts or this
// passes (a target that refuses never does), then wait this long for the drop.
constexpr gint64 kHoverLimitUs = 3 * G_USEC_PER_SEC;
constexpr gint64 kSettleUs = G_USEC_PER_SEC / 2;
constexpr gint64 kDropLimitUs = 20 * G_USEC_PER_SEC;

void fake_motion(int x, int y) {
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
  XFlush(display);
}

void fake_button(bool press) {
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  XTestFakeButtonEvent(display, 1, press, CurrentTime);
  XFlush(display);
}

bool target_accepts(const Drag& drag) {
  return drag.context != nullptr && gdk_drag_context_get_selected_action(drag.context) != 0;
}

// One pointer step per tick, so both toolkits see every stage of the drag.
gboolean tick(gpointer data) {
  auto* drag = static_cast<Drag*>(data);
  if (!drag->mapped) return G_SOURCE_CONTINUE;  // the press must land on the source window
  const gint64 now = g_get_monotonic_time();
  const int s = drag->step;
  if (s == 0) {
    fake_motion(kSourceX + 30, kSourceY + 30);
  } else if (s == 1) {
    fake_button(true);
  } else if (s < 2 + kSteps) {
    double t = static_cast<double>(s - 1) / kSteps;
    fake_motion(static_cast<int>(kSourceX + 30 + (drag->target_x - kSourceX - 30) * t),
                static_cast<int>(kSourceY + 30 + (drag->target_y - kSourceY - 30) * t));
  } else if (drag->released_at == 0) {
    // Hover until the target has accepted for a while (a web view's page
    // decides on later motions than the first answer), then let go.
    if (drag->hover_since == 0) drag->hover_since = now;
    if (drag->accepted_since == 0 && target_accepts(*drag)) drag->accepted_since = now;
    const bool hovered = s >= 2 + kSteps + kMinHoverTicks;
    const bool settled = drag->accepted_since != 0 && now - drag->accepted_since >= kSettleUs;
    if (hovered && (settled || now - drag->hover_since >= kHoverLimitUs)) {
      fake_button(false);
      drag->released_at = now;
    } else {
      fake_motion(drag->target_x + (s % 2), drag->target_y);
    }
  } else if (now - drag->released_at > kDropLimitUs) {
    drag->failed = true;  // the drop never finished
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  drag->step++;
  return G_SOURCE_CONTINUE;
}

void on_drag_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer user) {
  auto* drag = static_cast<Drag*>(user);
  std::vector<gchar*> uris;
  for (auto& u : drag->uris) uris.push_back(u.data());
  uris.push_back(nullptr);
  gtk_selection_data_set_uris(data, uris.data());
}

void on_drag_end(GtkWidget*, GdkDragContext*, gpointer user) {
  auto* drag = static_cast<Drag*>(user);
  drag->result = drag->failed ? 1 : 0;
  gtk_main_quit();
}

gboolean on_drag_failed(GtkWidget*, GdkDragContext*, GtkDragResult, gpointer user) {
  static_cast<Drag*>(user)->failed = true;
  return FALSE;
}

void on_drag_data_delete(GtkWidget*, GdkDragContext*, gpointer) {}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc < 4) {
    g_printerr("usage: didazur-drag-source X Y PATH...\n");
    return 2;
  }
  Drag drag;
  drag.target_x = std::atoi(argv[1]);
  drag.target_y = std::atoi(argv[2]);
  for (int i = 3; i < argc; ++i) {
    char* uri = g_filename_to_uri(argv[i], nullptr, nullptr);
    if (uri == nullptr) return 2;
    drag.uris.emplace_back(uri);
    g_free(uri);
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_move(GTK_WINDOW(window), kSourceX, kSourceY);
  gtk_window_set_default_size(GTK_WINDOW(window), 60, 60);
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(window), box);
  GtkTargetEntry targets[] = {{const_cast<gchar*>("text/uri-list"), 0, 0}};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, targets, 1, GDK_ACTION_COPY);
  g_signal_connect(box, "drag-data-get", G_CALLBACK(on_drag_data_get), &drag);
  g_signal_connect(box, "drag-end", G_CALLBACK(on_drag_end), &drag);
  g_signal_connect(box, "drag-failed", G_CALLBACK(on_drag_failed), &drag);
  g_signal_connect(box, "drag-data-delete", G_CALLBACK(on_drag_data_delete), &drag);
  g_signal_connect(box, "drag-begin", G_CALLBACK(+[](GtkWidget*, GdkDragContext* context, gpointer user) {
                     static_cast<Drag*>(user)->context = context;
                   }),
                   &drag);
  g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer user) -> gboolean {
                     static_cast<Drag*>(user)->mapped = true;
                     return FALSE;
                   }),
                   &drag);
  gtk_widget_show_all(window);
  g_timeout_add(20, tick, &drag);
  gtk_main();
  return drag.result;
}
