/*
 * Builds the values the window shell starts with: window settings, package data, icon and content
 * security policy. The policy is assembled from the build's origins, once without extra script
 * sources for the configuration, and again with a page's script hashes whenever an HTML asset is
 * served.
 */
#include "config/app_config.hpp"

namespace didazur::config {
namespace {

// A dark, nearly black square with a thin brown-gold rim; the corner pixels
// are partly transparent.
constexpr std::array<std::uint8_t, 16 * 16 * 4> make_icon() {
  std::array<std::uint8_t, 16 * 16 * 4> px{};
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      bool rim = x == 0 || y == 0 || x == 15 || y == 15;
      bool corner = (x == 0 || x == 15) && (y == 0 || y == 15);
      auto* p = &px[static_cast<std::size_t>((y * 16 + x) * 4)];
      p[0] = rim ? 0xA8 : 0x14;
      p[1] = rim ? 0x7E : 0x12;
      p[2] = rim ? 0x3A : 0x10;
      p[3] = corner ? 0x60 : 0xFF;
    }
  }
  return px;
}

// Needs static storage: default_window_icon() hands out a span over these bytes, which would
// dangle over a local array.
constexpr auto kIcon = make_icon();

}  // namespace

AppConfig app_config() {
  WindowConfig main;
  // Permission grants are matched against this label; under another one, the plug-in commands
  // granted to "main" in capability.cpp would be refused.
  main.label = "main";
  main.title = std::string(kProductName);
  main.url = "index.html";
  main.width = 1040;
  main.height = 760;

  AppConfig config;
  config.product_name = std::string(kProductName);
  config.version = std::string(kVersion);
  config.identifier = std::string(kIdentifier);
  config.windows.push_back(main);
  config.content_security_policy = content_security_policy();
  config.with_global_script_api = true;
  config.frontend_dist = "../ui/dist";
  config.updater.pubkey = DIDAZUR_UPDATER_PUBKEY;
  config.updater.windows_install_mode = "passive";
  return config;
}

// The version is spelled out again here as numbers and must change together with kVersion.
PackageInfo package_info() {
  return PackageInfo{std::string(kProductName), SemanticVersion{0, 1, 0}, "Brelna",
                     "Brelna Didazur lightweight desktop wrapper", "brelna-connect-desktop"};
}

WindowIcon default_window_icon() { return WindowIcon{16, 16, kIcon}; }

PolicyOrigins policy_origins() {
  return PolicyOrigins{DIDAZUR_API_ORIGIN, DIDAZUR_SUPABASE_ORIGIN, DIDAZUR_FONT_STYLE_ORIGIN, DIDAZUR_FONT_FILE_ORIGIN};
}

// The hosted API's socket origin: wss for https, ws for plain http.
std::string socket_origin(const std::string& origin) {
  // Searching back from position 0 makes rfind a pure prefix test; 8 and 7 are the prefix lengths
  // cut off, and host and port carry over.
  if (origin.rfind("https://", 0) == 0) return "wss://" + origin.substr(8);
  if (origin.rfind("http://", 0) == 0) return "ws://" + origin.substr(7);
  return origin;
}

// Extra sources are appended verbatim, so a hash source must arrive with its single quotes already
// around it.
std::string content_security_policy(std::span<const std::string_view> extra_script_sources) {
  PolicyOrigins o = policy_origins();
  std::string script_src = "'self'";
  for (auto source : extra_script_sources) {
    script_src += ' ';
    script_src += source;
  }
  const std::string directives[] = {
      "default-src 'self'",
      "script-src " + script_src,
      "style-src 'self' 'unsafe-inline' " + o.font_style,
      "img-src 'self' data: blob:",
      "font-src 'self' " + o.font_style + " " + o.font_file,
      "connect-src 'self' " + o.api + " " + o.supabase + " " + socket_origin(o.api),
  };
  std::string policy;
  for (const auto& d : directives) {
    if (!policy.empty()) policy += "; ";
    policy += d;
  }
  return policy;
}

}  // namespace didazur::config
