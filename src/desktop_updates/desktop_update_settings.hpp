#pragma once
// What the update commands are configured with at start-up. The defaults
// are the program's own build settings; the install target is set by the
// program (its own executable) and by the headless driver when asked, so
// nothing else ever replaces itself.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/task_runtime.hpp"
#include "platform/updater.hpp"

namespace didazur::desktop_updates {

// The hosted API base when the page gives none: the origin the page is built with.
std::string default_api_base();
// The release signing key: a minisign public key file, base64-encoded whole.
std::string default_updater_pubkey();

struct DesktopUpdateSettings {
  std::string default_api_base = desktop_updates::default_api_base();
  std::string pubkey = default_updater_pubkey();
  std::optional<std::filesystem::path> install_target;
  std::chrono::milliseconds check_timeout{20000};
  std::chrono::milliseconds stall_timeout{20000};
  std::uint64_t package_limit = 512ull * 1024 * 1024;
  platform::UpdaterBuilder build_updater = platform::build_updater;
  // Runs the downloads; must outlive every command.
  platform::TaskRuntime* runtime = nullptr;
};

}  // namespace didazur::desktop_updates
