/*
 * Turns start at login on or off by writing or deleting one desktop entry in the user's autostart
 * folder. set_start_at_login finds the entry's path from the environment, keeps the text it holds,
 * makes the change and hands the old state back. A caller whose later step fails gives that state
 * to restore_autostart_entry to undo the change.
 */
#include "workspace/start_at_login.hpp"

#include <system_error>

#include "platform/display_path.hpp"
#include "records/file_store.hpp"
#include "workspace/config_folder.hpp"

namespace didazur::workspace {
namespace {

namespace fs = std::filesystem;
using records::fail;

constexpr std::string_view entry_name = "BrelnaConnect.desktop";

std::optional<std::string> read_entry(const fs::path& path) {
  std::error_code error;
  if (!fs::exists(fs::symlink_status(path, error))) return std::nullopt;
  auto text = records::read_text_file(path);
  // An entry that does not read as text is put back as nothing.
  return text.ok() ? std::optional(std::move(text).value()) : std::nullopt;
}

records::Status<std::string> write_entry(const fs::path& path, std::string_view contents) {
  auto failed = [&](const std::string& why) { return fail("Failed to write " + platform::display_path(path) + ": " + why); };
  std::error_code error;
  fs::create_directories(path.parent_path(), error);
  if (error) return failed(error.message());
  if (auto written = records::write_file_whole(path, contents); !written.ok()) return failed(written.error());
  return records::Done{};
}

records::Status<std::string> remove_entry(const fs::path& path) {
  std::error_code error;
  fs::remove(path, error);
  if (error && error != std::errc::no_such_file_or_directory) {
    return fail("Failed to remove " + platform::display_path(path) + ": " + error.message());
  }
  return records::Done{};
}

}  // namespace

records::Result<fs::path, std::string> autostart_entry_path(const app::EnvReader& env) {
  // A relative value such as "conf" is passed over like an empty one, since it would name another
  // folder in each working directory. HOME decides then.
  if (auto config = env("XDG_CONFIG_HOME"); config && !config->empty() && config->front() == '/') {
    return fs::path(*config) / "autostart" / entry_name;
  }
  const auto home = env("HOME");
  if (!home || home->empty()) return fail(std::string(no_home_folder_text));
  return fs::path(*home) / ".config" / "autostart" / entry_name;
}

std::string desktop_exec_value(std::string_view path) {
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
    if (c == '%') quoted += '%';
  }
  quoted += '"';
  std::string value;
  // The second pass has to follow the quoting, as it also doubles the backslashes added there: a$b
  // becomes "a\$b" in the first pass and "a\\$b" here, and one backslash in the path ends up as
  // four.
  for (char c : quoted) {
    switch (c) {
      case '\\': value += "\\\\"; break;
      case '\n': value += "\\n"; break;
      case '\t': value += "\\t"; break;
      case '\r': value += "\\r"; break;
      default: value += c;
    }
  }
  return value;
}

records::Result<AutostartEntry, std::string> set_start_at_login(const app::EnvReader& env,
                                                                const AgentSettings& settings, bool on) {
  auto path = autostart_entry_path(env);
  if (!path.ok()) return fail(std::move(path).error());
  // Read before either branch touches the file, because the old text cannot be had afterwards.
  AutostartEntry previous{.path = path.value(), .contents = read_entry(path.value())};
  if (!on) {
    if (auto removed = remove_entry(previous.path); !removed.ok()) return fail(std::move(removed).error());
    return previous;
  }
  // Looked up only when switching on, so an unknown executable path does not keep the entry from
  // being removed.
  auto executable = settings.executable_path();
  if (!executable.ok()) return fail("Could not determine Rivedar Ererera executable path: " + executable.error());
  const std::string contents = "[Desktop Entry]\nType=Application\nName=Brelna Didazur\nExec=" +
                               desktop_exec_value(executable.value().string()) + "\n";
  if (auto written = write_entry(previous.path, contents); !written.ok()) return fail(std::move(written).error());
  return previous;
}

void restore_autostart_entry(const AutostartEntry& previous) {
  // With no stored text there is nothing to write back, so the entry is removed, including one
  // that set_start_at_login has just created.
  if (previous.contents) {
    (void)write_entry(previous.path, *previous.contents);
  } else {
    (void)remove_entry(previous.path);
  }
}

}  // namespace didazur::workspace
