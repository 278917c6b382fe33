#pragma once
// The program's tray menu as the session bus shows it (StatusNotifierItem
// and dbusmenu), for tests that click its items.

#include <gio/gio.h>

#include <map>
#include <string>

namespace didazur::testing {

class TrayMenu {
 public:
  // Finds the menu that the program owning `bus_name` exports; `ids` stays
  // empty when there is none.
  explicit TrayMenu(const std::string& bus_name);
  ~TrayMenu();
  TrayMenu(const TrayMenu&) = delete;
  TrayMenu& operator=(const TrayMenu&) = delete;

  // Item ids by label, in the order the menu holds them.
  const std::map<std::string, int>& ids() const { return ids_; }
  // The StatusNotifierItem's icon: a file for our tray.
  const std::string& icon_name() const { return icon_name_; }

  // Sends a click without waiting for an answer: Quit may end the program
  // before it answers. False when there is no such item.
  bool click(const std::string& label);

 private:
  GDBusConnection* bus_ = nullptr;
  std::string owner_;
  std::string menu_path_;
  std::string icon_name_;
  std::map<std::string, int> ids_;
};

// Summary of a PNG snapshot: enough to tell a drawn window from a blank one.
struct SnapshotStats {
  bool loaded = false;
  int width = 0;
  int height = 0;
  std::size_t colours = 0;
  double non_background = 0;  // share of pixels unlike the top-left one
};
SnapshotStats analyse_png(const std::string& path);

}  // namespace didazur::testing
