#pragma once
// Everything the window shell runs the program under, built once at start.

#include <array>
#include <optional>
#include <string_view>

#include "config/app_config.hpp"
#include "config/capability.hpp"
#include "config/embedded_assets.hpp"

namespace didazur::config {

struct AppContext {
  AppConfig config;
  const EmbeddedAssets* assets = nullptr;
  std::optional<WindowIcon> default_window_icon;
  PackageInfo package;
  PermissionAuthority authority;
  // The script interface of the page, in this order: the shell's own, the
  // opener plug-in's and the updater plug-in's.
  std::array<std::string_view, 3> scripts;
};

AppContext build_app_context(const EmbeddedAssets& assets);

// Builds the context on a thread of its own with an 8 MiB stack and joins
// it; a thread that cannot start is fatal.
AppContext build_app_context_on_context_thread(const EmbeddedAssets& assets);

// The three script texts (generated from src/config/scripts).
std::string_view shell_script();
std::string_view opener_script();
std::string_view updater_script();

}  // namespace didazur::config
