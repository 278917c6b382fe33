/*
 * Reads the API origin and the signing key from the build's configuration at each call.
 */
#include "desktop_updates/desktop_update_settings.hpp"

#include "config/app_config.hpp"

namespace didazur::desktop_updates {

std::string default_api_base() { return config::policy_origins().api; }

std::string default_updater_pubkey() { return config::app_config().updater.pubkey; }

}  // namespace didazur::desktop_updates
