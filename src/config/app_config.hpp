#pragma once
// The fixed configuration the window shell runs the program under. Every
// value is fixed when the program is built.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace didazur::config {

inline constexpr std::string_view kProductName = "Brelna Didazur";
inline constexpr std::string_view kVersion = "0.1.0";
inline constexpr std::string_view kIdentifier = "com.brelna.connect";

struct SemanticVersion {
  int major = 0;
  int minor = 0;
  int patch = 0;
};

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// The one window's settings; the shell's and the system's defaults apply to
// everything not listed.
struct WindowConfig {
  std::string label;
  std::string title;
  std::string url;  // relative to the local origin
  int width = 0;
  int height = 0;
  bool center = false;
  bool create = true;
  bool visible = true;
  bool focus = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool fullscreen = false;
  bool maximized = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool drag_drop_enabled = true;
  bool zoom_hotkeys_enabled = false;
  bool devtools = false;
};

struct UpdaterSettings {
  std::string pubkey;  // a minisign public key file, base64-encoded whole
  std::string windows_install_mode;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  std::string content_security_policy;
  bool with_global_script_api = true;
  std::string frontend_dist;
  UpdaterSettings updater;
};

// 16 x 16 pixels, 8-bit RGBA, row by row from the top.
struct WindowIcon {
  int width = 0;
  int height = 0;
  std::span<const std::uint8_t> rgba;
};

AppConfig app_config();
PackageInfo package_info();
WindowIcon default_window_icon();

// The origins (scheme://host[:port]) the page may reach beyond its own:
// settings of the build, the same the page is built with.
struct PolicyOrigins {
  std::string api;
  std::string supabase;
  std::string font_style;
  std::string font_file;
};
PolicyOrigins policy_origins();

// The content security policy, its script sources extended by the given
// hash sources.
std::string content_security_policy(std::span<const std::string_view> extra_script_sources = {});

}  // namespace didazur::config
