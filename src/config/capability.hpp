#pragma once
// The permission authority: which commands of the shell's modules and
// plug-ins the page may call. The program's own commands need no grant.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace didazur::config {

// Where a grant applies.
struct Grant {
  std::vector<std::string> windows;  // window or web view labels
  bool local = true;                 // local pages (true) or remote URLs
};

struct ResolvedCommand {
  std::string command;  // "plugin:<module>|<command>"
  std::vector<Grant> grants;
};

class PermissionAuthority {
 public:
  // The one capability: window "main", local pages, event listen/unlisten
  // and the opener's open_url within its default URL scope.
  static PermissionAuthority with_main_capability();

  static bool is_plugin_command(std::string_view command);

  // Nothing when the call may go on; otherwise the refusal text for the page.
  std::optional<std::string> check(std::string_view command, std::string_view window_label,
                                   bool local_origin) const;

  // The opener's URL scope.
  bool opener_url_allowed(std::string_view url) const;

  const std::vector<ResolvedCommand>& allowed() const { return allowed_; }

 private:
  std::vector<ResolvedCommand> allowed_;
  std::vector<ResolvedCommand> denied_;
  std::vector<std::string> opener_url_scope_;
};

// Glob match where "*" stands for any run of characters.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace didazur::config
