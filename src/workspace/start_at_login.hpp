#pragma once
// Start at login: the XDG autostart entry BrelnaConnect.desktop, naming the
// program's own executable, in $XDG_CONFIG_HOME/autostart (~/.config when
// that is unset or relative).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/device_identity.hpp"
#include "records/result.hpp"
#include "workspace/agent_settings.hpp"

namespace didazur::workspace {

records::Result<std::filesystem::path, std::string> autostart_entry_path(const app::EnvReader& env);

// The path as one argument of an Exec line, by the Desktop Entry rules:
// quoted, with '"', '`', '$' and '\' escaped inside, '%' doubled, then the
// value's own escapes ("\\", "\n", "\t", "\r").
std::string desktop_exec_value(std::string_view path);

// The entry as it stands, to put it back: none when there is no file.
struct AutostartEntry {
  std::filesystem::path path;
  std::optional<std::string> contents;
};

// Writes the entry (on) or removes it (off; a missing file counts as done),
// and gives what stood there before. Errors: "Could not determine Rivedar
// Ererera executable path: {}", "Failed to write {}: {}", "Failed to remove {}: {}".
records::Result<AutostartEntry, std::string> set_start_at_login(const app::EnvReader& env,
                                                                const AgentSettings& settings, bool on);

// Puts an entry back as it was; errors are dropped.
void restore_autostart_entry(const AutostartEntry& previous);

}  // namespace didazur::workspace
