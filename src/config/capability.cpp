/*
 * Decides which plug-in commands a page may call and which URLs the opener accepts. A command with
 * the plug-in prefix is refused unless a grant covers both the calling window and the kind of
 * origin, and a matching denial wins over a matching grant. Commands without the prefix pass
 * without a look at the lists.
 */
#include "config/capability.hpp"

#include <algorithm>
#include <cctype>

namespace didazur::config {
namespace {

// A single grant must match both origin and label; two grants that match half each do not add up.
// An empty grant list applies nowhere.
bool applies(const std::vector<Grant>& grants, std::string_view window_label, bool local_origin) {
  return std::any_of(grants.begin(), grants.end(), [&](const Grant& g) {
    return g.local == local_origin &&
           std::find(g.windows.begin(), g.windows.end(), window_label) != g.windows.end();
  });
}

// Stops at the first entry for a command, so all its grants must sit in that one entry.
const ResolvedCommand* find_command(const std::vector<ResolvedCommand>& list, std::string_view command) {
  for (const auto& entry : list) {
    if (entry.command == command) return &entry;
  }
  return nullptr;
}

}  // namespace

PermissionAuthority PermissionAuthority::with_main_capability() {
  PermissionAuthority authority;
  Grant main_local{{"main"}, true};
  for (const char* command : {"plugin:event|listen", "plugin:event|unlisten", "plugin:opener|open_url"}) {
    authority.allowed_.push_back(ResolvedCommand{command, {main_local}});
  }
  authority.opener_url_scope_ = {"mailto:*", "tel:*", "http://*", "https://*"};
  return authority;
}

bool PermissionAuthority::is_plugin_command(std::string_view command) {
  return command.substr(0, 7) == "plugin:";
}

std::optional<std::string> PermissionAuthority::check(std::string_view command, std::string_view window_label,
                                                      bool local_origin) const {
  if (!is_plugin_command(command)) return std::nullopt;
  const std::string refusal = "Command " + std::string(command) + " not allowed by ACL";
  if (const auto* denied = find_command(denied_, command); denied && applies(denied->grants, window_label, local_origin)) {
    return refusal;
  }
  if (const auto* allowed = find_command(allowed_, command); allowed && applies(allowed->grants, window_label, local_origin)) {
    return std::nullopt;
  }
  return refusal;
}

bool PermissionAuthority::opener_url_allowed(std::string_view url) const {
  // Schemes are case-insensitive; the patterns are written in lower case.
  std::string normalized(url);
  auto colon = normalized.find(':');
  if (colon == std::string::npos) return false;
  std::transform(normalized.begin(), normalized.begin() + static_cast<std::ptrdiff_t>(colon), normalized.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::any_of(opener_url_scope_.begin(), opener_url_scope_.end(),
                     [&](const std::string& pattern) { return glob_match(pattern, normalized); });
}

// Remembers only the last star. On a mismatch that star takes one more character and matching
// resumes after it. For "a*bc" on "abbc", the star first takes nothing and the second b fails
// against c; then the star takes the first b, and "bc" matches the rest.
bool glob_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace didazur::config
