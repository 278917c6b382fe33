#pragma once
// What the project hub is configured with: where the environment and the
// clock come from, the hosted lists' time-out and the size caps. The
// defaults are the program's; tests set the environment, the clock and
// shorter limits.

#include <chrono>
#include <cstddef>

#include "account/hosted_requests.hpp"
#include "app/device_identity.hpp"
#include "platform/http_client.hpp"
#include "project_hub/project_values.hpp"

namespace didazur::project_hub {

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
};

}  // namespace didazur::project_hub
