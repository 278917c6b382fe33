/*
 * Exercises the permission rules in three layers: which plugin commands a window may call, which
 * links the opener may be handed, and the wildcard matching of text against a pattern. The first
 * two tests build the authority from the main capability, and the last calls the matcher directly.
 * Each test walks a table whose rows sit close to the border between allowed and refused.
 */
#include "config/capability.hpp"

#include <gtest/gtest.h>

namespace didazur::config {
namespace {

TEST(PermissionAuthority, GrantsOnlyEventsAndOpenUrlToTheMainWindowsLocalPages) {
  auto authority = PermissionAuthority::with_main_capability();
  struct Case {
    std::string command;
    std::string window;
    bool local;
    bool allowed;
  };
  // A grant needs the exact command, the window "main" and a local page together; the refused rows
  // break one of these at a time. A trailing space or a bare "plugin:" is refused as well. The
  // prefix is case-sensitive, so "Plugin:event|emit" counts as one of the program's own commands
  // and passes.
  const Case cases[] = {
      {"plugin:event|listen", "main", true, true},
      {"plugin:event|unlisten", "main", true, true},
      {"plugin:opener|open_url", "main", true, true},
      {"plugin:event|listen", "other", true, false},
      {"plugin:event|listen", "main", false, false},
      {"plugin:opener|open_url", "main", false, false},
      {"plugin:event|emit", "main", true, false},
      {"plugin:event|emit_to", "main", true, false},
      {"plugin:opener|open_path", "main", true, false},
      {"plugin:opener|reveal_item_in_dir", "main", true, false},
      {"plugin:updater|check", "main", true, false},
      {"plugin:updater|download_and_install", "main", true, false},
      {"plugin:window|close", "main", true, false},
      {"plugin:event|listen ", "main", true, false},
      {"plugin:", "main", true, false},
      // The program's own commands need no grant, from any window or origin.
      {"app_info", "other", false, true},
      {"Plugin:event|emit", "main", true, true},
      {"", "main", true, true},
  };
  for (const auto& c : cases) {
    auto refusal = authority.check(c.command, c.window, c.local);
    if (c.allowed) {
      EXPECT_FALSE(refusal) << c.command << " from " << c.window;
    } else {
      // This must be an ASSERT, because the refusal is dereferenced on the next line.
      ASSERT_TRUE(refusal) << c.command << " from " << c.window;
      EXPECT_EQ(*refusal, "Command " + c.command + " not allowed by ACL");
    }
  }
}

TEST(PermissionAuthority, OpenerScopeTakesWebMailAndPhoneLinksOnly) {
  auto authority = PermissionAuthority::with_main_capability();
  struct Case {
    std::string url;
    bool allowed;
  };
  // The scheme is compared without regard to case, but web links need both slashes: "http:" and
  // "https:/example.com" are refused. A plain path or an empty string matches no permitted form.
  const Case cases[] = {
      {"https://example.com/path?q=1", true},
      {"http://localhost:5173/", true},
      {"HTTPS://EXAMPLE.COM/", true},
      {"mailto:someone@example.com", true},
      {"tel:+15551234", true},
      {"http:", false},
      {"https:/example.com", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://example.com/", false},
      {"didazur://localhost/index.html", false},
      {"/home/user/file.txt", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(authority.opener_url_allowed(c.url), c.allowed) << c.url;
}

TEST(GlobMatch, StarMatchesAnyRun) {
  struct Case {
    std::string pattern, text;
    bool match;
  };
  // A star may stand for nothing, and the pattern has to cover the whole text, so "abc" does not
  // match "abcd". For "a*b*c" on "axxcyyb" the only b is the last character, which leaves nothing
  // for the c.
  const Case cases[] = {
      {"*", "", true},          {"a*", "a", true},          {"a*c", "abbbc", true},
      {"a*c", "abbb", false},   {"*b*", "abc", true},       {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxcyyb", false}, {"abc", "abc", true},    {"abc", "abcd", false},
  };
  for (const auto& c : cases) EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

}  // namespace
}  // namespace didazur::config
