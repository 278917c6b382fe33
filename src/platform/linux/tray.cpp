/*
 * Builds the tray icon and its menu and passes a chosen entry's id to the callback in the
 * TraySpec. The menu is made first, then the icon is written to a file, and last the indicator is
 * created, given the menu and made active. Menu signals carry plain pointers into the Tray, so it
 * has to stay at one address for as long as the menu can fire.
 */
#include "platform/linux/tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>

namespace didazur::platform::linux_shell {

// Points to the callback inside the Tray's own spec_ instead of copying it, so an Item is of use
// only while its Tray lives.
struct Tray::Item {
  const std::function<void(std::string_view)>* on_menu;
  std::string id;
};

namespace {

void on_item_activate(GtkMenuItem*, gpointer data) {
  auto* item = static_cast<Tray::Item*>(data);
  // An empty std::function would throw when called, so a tray without a callback ignores the
  // click.
  if (*item->on_menu) (*item->on_menu)(item->id);
}

// The indicator takes its icon from a file: the default window icon is
// written once to the user's runtime folder.
std::string write_icon_file(const std::string& identifier, const config::WindowIcon& icon) {
  std::filesystem::path dir = std::filesystem::path(g_get_user_runtime_dir()) / identifier;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::string path = (dir / "tray-icon.png").string();
  // The pixbuf only borrows the RGBA bytes, four per pixel in rows without padding, so icon must
  // outlive it; both pixbufs are released before returning.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
                                               icon.width * 4, nullptr, nullptr);
  // Scaled up so panels that draw it larger keep a crisp edge.
  GdkPixbuf* scaled = gdk_pixbuf_scale_simple(pixbuf, 64, 64, GDK_INTERP_NEAREST);
  // Written under another name and then renamed, so a panel never reads a half-written PNG.
  std::string tmp = path + ".tmp";
  bool saved = gdk_pixbuf_save(scaled, tmp.c_str(), "png", nullptr, nullptr);
  g_object_unref(scaled);
  g_object_unref(pixbuf);
  // A failure gives an empty path rather than an error, and the tray is then made without an icon
  // file. A folder that could not be created shows up here as a failed save.
  if (!saved) return {};
  std::filesystem::rename(tmp, path, ec);
  return ec ? std::string() : path;
}

}  // namespace

std::unique_ptr<Tray> Tray::create(const std::string& identifier, const std::optional<config::WindowIcon>& icon,
                                   TraySpec spec, std::string& error) {
  // Owned from the start, so each early return below releases what has been built so far.
  std::unique_ptr<Tray> tray(new Tray());
  tray->spec_ = std::move(spec);
  GtkWidget* menu = gtk_menu_new();
  // A new menu has a floating reference; sinking it makes it ours, to be dropped in the
  // destructor.
  g_object_ref_sink(menu);
  tray->menu_ = menu;
  for (const auto& entry : tray->spec_.items) {
    GtkWidget* widget = gtk_menu_item_new_with_label(entry.text.c_str());
    if (widget == nullptr) {
      error = "Failed to create tray menu item " + entry.id;
      return nullptr;
    }
    // Each Item has its own allocation, so the address given to the signal stays valid while
    // items_ grows.
    auto item = std::make_unique<Item>(Item{&tray->spec_.on_menu, entry.id});
    g_signal_connect(widget, "activate", G_CALLBACK(on_item_activate), item.get());
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    gtk_widget_show(widget);
    tray->items_.push_back(std::move(item));
  }
  std::string icon_path = icon ? write_icon_file(identifier, *icon) : std::string();
  AppIndicator* indicator =
      app_indicator_new(identifier.c_str(), icon_path.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (indicator == nullptr) {
    error = "Failed to create the tray icon";
    return nullptr;
  }
  tray->indicator_ = indicator;
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  return tray;
}

// The indicator uses the menu and is released before it. The Items are members and go after this
// body, when our menu reference has been dropped.
Tray::~Tray() {
  if (indicator_ != nullptr) g_object_unref(indicator_);
  if (menu_ != nullptr) g_object_unref(menu_);
}

}  // namespace didazur::platform::linux_shell
