/*
 * Reads a program's tray menu from the session bus with blocking calls, and sums up PNG files by
 * their pixels. The TrayMenu constructor gets the icon name and the menu's object path, then the
 * layout found at that path, and keeps the ids of the labelled top-level items; click looks up
 * such an id and sends it back as an event. Without a bus, a menu path or a layout the constructor
 * stops early and ids stays empty, so click returns false. analyse_png is independent of the menu.
 */
#include "shell_demo/tray_menu.hpp"

#include <cairo.h>

#include <cstdint>
#include <set>

namespace didazur::testing {
namespace {

constexpr const char* kItemPath = "/org/ayatana/NotificationItem/com_brelna_connect";

// Null when the call fails or takes over five seconds. The reply wraps the value in a variant; the
// caller gets the inner one and must unref it.
GVariant* get_property(GDBusConnection* bus, const std::string& owner, const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(bus, owner.c_str(), kItemPath, "org.freedesktop.DBus.Properties", "Get",
                                                g_variant_new("(ss)", "org.kde.StatusNotifierItem", name),
                                                G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (reply == nullptr) return nullptr;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

}  // namespace

TrayMenu::TrayMenu(const std::string& bus_name) : owner_(bus_name) {
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus_ == nullptr) return;
  if (GVariant* icon = get_property(bus_, owner_, "IconName")) {
    icon_name_ = g_variant_get_string(icon, nullptr);
    g_variant_unref(icon);
  }
  GVariant* menu = get_property(bus_, owner_, "Menu");
  if (menu == nullptr) return;
  menu_path_ = g_variant_get_string(menu, nullptr);
  g_variant_unref(menu);

  const char* no_properties[] = {nullptr};
  // Parent 0 is the root, depth -1 asks for the whole tree and the empty name list for all
  // properties.
  GVariant* layout = g_dbus_connection_call_sync(bus_, owner_.c_str(), menu_path_.c_str(), "com.canonical.dbusmenu",
                                                 "GetLayout", g_variant_new("(ii^as)", 0, -1, no_properties),
                                                 G_VARIANT_TYPE("(u(ia{sv}av))"), G_DBUS_CALL_FLAGS_NONE, 5000,
                                                 nullptr, nullptr);
  if (layout == nullptr) return;
  GVariant* root = g_variant_get_child_value(layout, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* item = g_variant_get_variant(boxed);
    gint32 id = 0;
    g_variant_get_child(item, 0, "i", &id);
    GVariant* props = g_variant_get_child_value(item, 1);
    const char* label = nullptr;
    // Entries without a label, such as separators, are left out, and of two equal labels the later
    // id stays. label points into props, so the map must copy it before the unref.
    if (g_variant_lookup(props, "label", "&s", &label)) ids_[label] = id;
    g_variant_unref(props);
    g_variant_unref(item);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(layout);
}

TrayMenu::~TrayMenu() {
  if (bus_ != nullptr) g_object_unref(bus_);
}

bool TrayMenu::click(const std::string& label) {
  auto it = ids_.find(label);
  if (it == ids_.end()) return false;
  GDBusMessage* message =
      g_dbus_message_new_method_call(owner_.c_str(), menu_path_.c_str(), "com.canonical.dbusmenu", "Event");
  g_dbus_message_set_body(message, g_variant_new("(isvu)", it->second, "clicked", g_variant_new_int32(0), 0u));
  g_dbus_message_set_flags(message, G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
  bool sent = g_dbus_connection_send_message(bus_, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
  g_object_unref(message);
  // Sending merely queues the message; the flush waits until it is written out, so true means
  // sent, not acted on.
  return sent && g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
}

SnapshotStats analyse_png(const std::string& path) {
  SnapshotStats stats;
  cairo_surface_t* image = cairo_image_surface_create_from_png(path.c_str());
  if (cairo_surface_status(image) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(image);
    return stats;
  }
  stats.loaded = true;
  stats.width = cairo_image_surface_get_width(image);
  stats.height = cairo_image_surface_get_height(image);
  int stride = cairo_image_surface_get_stride(image);
  const unsigned char* data = cairo_image_surface_get_data(image);
  auto pixel = [&](int x, int y) { return *reinterpret_cast<const std::uint32_t*>(data + y * stride + x * 4); };
  std::uint32_t background = pixel(0, 0);
  std::set<std::uint32_t> colours;
  long differing = 0;
  for (int y = 0; y < stats.height; ++y) {
    for (int x = 0; x < stats.width; ++x) {
      std::uint32_t px = pixel(x, y);
      colours.insert(px);
      differing += px != background;
    }
  }
  cairo_surface_destroy(image);
  stats.colours = colours.size();
  long pixels = static_cast<long>(stats.width) * stats.height;
  // With 500 differing pixels in a 100 by 50 image this is 0.1.
  stats.non_background = pixels > 0 ? static_cast<double>(differing) / static_cast<double>(pixels) : 0;
  return stats;
}

}  // namespace didazur::testing
