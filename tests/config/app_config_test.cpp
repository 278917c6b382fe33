/*
 * Checks the values built into the program: the content security policy, the main window, the
 * updater key, the fallback icon, and the context that gathers such parts for the running app. The
 * expected policy is assembled from the same origins the build uses, so the test pins order and
 * structure and not particular hosts. The last test builds the context on its separate thread and
 * samples the parts that come back.
 */
#include "config/app_config.hpp"

#include <gtest/gtest.h>

#include "config/app_context.hpp"
#include "platform/bridge_protocol.hpp"

namespace didazur::config {
namespace {

TEST(AppConfig, PolicyListsItsDirectivesInOrderWithTheBuildsOrigins) {
  auto o = policy_origins();
  for (const auto& origin : {o.api, o.supabase, o.font_style, o.font_file}) {
    // The search starts behind "://", so the slashes of the scheme do not count and even a lone
    // trailing slash fails the check.
    EXPECT_EQ(origin.find('/', origin.find("://") + 3), std::string::npos) << origin << " has a path";
  }
  // The socket origin is the API origin with its scheme swapped: https becomes wss, everything
  // else becomes ws, and host and port stay as they are.
  const std::string socket = (o.api.rfind("https://", 0) == 0 ? "wss://" : "ws://") + o.api.substr(o.api.find("://") + 3);
  EXPECT_EQ(content_security_policy(),
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline' " + o.font_style +
                "; img-src 'self' data: blob:; font-src 'self' " + o.font_style + " " + o.font_file +
                "; connect-src 'self' " + o.api + " " + o.supabase + " " + socket);
  std::string_view hashes[] = {"'sha256-a'", "'sha256-b'"};
  // Extra hashes belong directly after 'self' inside script-src, in the order given.
  EXPECT_NE(content_security_policy(hashes).find("; script-src 'self' 'sha256-a' 'sha256-b'; "), std::string::npos);
}

TEST(AppConfig, OneMainWindowAndAMinisignUpdaterKey) {
  AppConfig config = app_config();
  ASSERT_EQ(config.windows.size(), 1u);
  const WindowConfig& w = config.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Brelna Didazur");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.width, 1040);
  EXPECT_EQ(w.height, 760);
  EXPECT_EQ(config.identifier, "com.brelna.connect");
  EXPECT_EQ(config.updater.windows_install_mode, "passive");

  // 152 base64 characters hold the 113 bytes that the checks below add up to: 113 bytes make 38
  // groups of 3, and 38 * 4 = 152.
  ASSERT_EQ(config.updater.pubkey.size(), 152u);
  auto key = platform::decode_base64(config.updater.pubkey);
  ASSERT_TRUE(key);
  std::string text(key->begin(), key->end());
  const std::string comment = "untrusted comment: minisign public key ";
  ASSERT_EQ(text.substr(0, comment.size()), comment);
  auto nl = text.find('\n');
  // The comment prefix is 39 characters and the key id 16, so the line ends at index 55.
  EXPECT_EQ(nl, comment.size() + 16);
  // After the newline come 56 base64 characters of key and a final newline: 55 + 1 + 56 + 1 = 113.
  EXPECT_EQ(text.size(), nl + 1 + 56 + 1);
}

TEST(AppConfig, DefaultIconIsADarkSquareWithAGoldRimAndSoftCorners) {
  WindowIcon icon = default_window_icon();
  ASSERT_EQ(icon.width, 16);
  ASSERT_EQ(icon.height, 16);
  ASSERT_EQ(icon.rgba.size(), 1024u);
  // Pixels are stored row by row with four bytes each, so (8, 0) starts at byte 32 and (15, 15) at
  // 1020. Index 3 of a pixel is its alpha.
  auto px = [&](int x, int y) { return &icon.rgba[static_cast<size_t>((y * 16 + x) * 4)]; };
  EXPECT_LT(px(0, 0)[3], 255);
  EXPECT_LT(px(15, 15)[3], 255);
  EXPECT_EQ(px(8, 0)[3], 255);
  EXPECT_GT(px(8, 0)[0], px(8, 8)[0] + 64) << "rim brighter than the inside";
  EXPECT_LT(px(8, 8)[0] + px(8, 8)[1] + px(8, 8)[2], 96) << "nearly black inside";
}

TEST(AppContext, BuiltOnItsOwnThreadWithEveryPart) {
  // The context refers to the assets by address, as the next check shows, so they are static and
  // outlive it.
  static const EmbeddedAssets none{};
  AppContext context = build_app_context_on_context_thread(none);
  EXPECT_EQ(context.assets, &none);
  EXPECT_EQ(context.package.package_name, "brelna-connect-desktop");
  EXPECT_EQ(context.package.description, "Brelna Didazur lightweight desktop wrapper");
  ASSERT_TRUE(context.default_window_icon);
  // check() returns the refusal, so an empty result means that the command is allowed.
  EXPECT_FALSE(context.authority.check("plugin:event|listen", "main", true));
  for (auto script : context.scripts) EXPECT_FALSE(script.empty());
  EXPECT_NE(context.scripts[0].find("function invoke"), std::string_view::npos);
  EXPECT_NE(context.scripts[1].find("plugins.opener"), std::string_view::npos);
  EXPECT_NE(context.scripts[2].find("plugins.updater"), std::string_view::npos);
}

}  // namespace
}  // namespace didazur::config
