#pragma once
// The tray icon and its menu, exported on the session bus (StatusNotifier
// and dbusmenu); without a session bus it only warns.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/app_config.hpp"
#include "platform/shell.hpp"

namespace didazur::platform::linux_shell {

class Tray {
 public:
  // Nothing and an error text when the icon cannot be created.
  static std::unique_ptr<Tray> create(const std::string& identifier, const std::optional<config::WindowIcon>& icon,
                                      TraySpec spec, std::string& error);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  struct Item;

 private:
  Tray() = default;
  TraySpec spec_;
  void* indicator_ = nullptr;  // AppIndicator
  void* menu_ = nullptr;       // GtkMenu
  std::vector<std::unique_ptr<Item>> items_;
};

}  // namespace didazur::platform::linux_shell
