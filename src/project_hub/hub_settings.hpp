#pragma once
// What the project hub is configured with: where the environment and the
// clock come from, the hosted lists' time-out and the size caps. The
// defaults are the program's; tests set the environment, the clock and
// shorter limits.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

#include "account/hosted_requests.hpp"
#include "app/device_identity.hpp"
#include "platform/http_client.hpp"
#include "project_hub/bundle_extraction.hpp"
#include "project_hub/project_values.hpp"

namespace didazur::project_hub {

// rename(2) that never replaces what is at `to` (EEXIST instead).
std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

struct ProjectHubSettings {
  // APPDATA, USERPROFILE and HOME, read at each use.
  app::EnvReader env = app::read_process_env;
  EpochClock clock = system_epoch_seconds;
  // The whole of each hosted list request: a service that accepts the
  // connection and never answers would otherwise hold the page's start.
  std::chrono::milliseconds list_timeout{30000};
  std::size_t list_reply_limit = account::hosted_reply_limit;
  // Manifests, active-project.json and brelna.runtime.json are small; a
  // larger one counts as unreadable.
  std::size_t project_file_limit = std::size_t{16} << 20;
  // The proxy variables of the hosted requests.
  platform::EnvLookup proxy_env = platform::process_env;

  // A download: the whole of each of its app, builds and source requests;
  // the archive's connection and the longest pause in its transfer; the
  // largest archive and unpacked bundle taken.
  std::chrono::milliseconds download_request_timeout{30000};
  std::chrono::milliseconds archive_connect_timeout{30000};
  std::chrono::milliseconds archive_stall_timeout{60000};
  std::uint64_t max_archive_bytes = std::uint64_t{8} << 30;
  BundleLimits bundle_limits{};
  // How folders are renamed while a download replaces a project; tests make
  // one step fail.
  std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)> rename_folder =
      rename_no_replace;

  // open_connect_target: the opener program (found on PATH) and how long its
  // exit is awaited.
  std::string opener_program = "gio";
  std::chrono::milliseconds opener_wait_cap{10000};

  // The connect project calls.
  account::AuthorizedRequestOptions connect_requests{};
};

}  // namespace didazur::project_hub
