/*
 * Builds the loopback callback address by placing the decimal port between a fixed host and path.
 */
#include "account/account_settings.hpp"

namespace didazur::account {

std::string callback_url_for_port(std::uint16_t port) {
  return "http://127.0.0.1:" + std::to_string(port) + "/auth/callback";
}

}  // namespace didazur::account
