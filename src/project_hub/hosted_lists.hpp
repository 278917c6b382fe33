#pragma once
// The session gate of the hosted project calls and the one authorized list
// request they share. The caller builds the client (and so its time-out).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "app/desktop_state.hpp"
#include "platform/http_client.hpp"
#include "records/hosted_project_lists.hpp"
#include "records/result.hpp"

namespace didazur::project_hub {

inline constexpr const char* projects_login_required = "Login required before loading projects";

// A copy of the stored session's access token, or projects_login_required.
// The lock is held only for the copy.
records::Result<std::string> require_access_token(const app::SharedDesktopState& state);

// GET of the URL with the bearer token; the 2xx body, or "Failed to contact
// Brelna API: {}", read_api_error's text (the sign-in status is left alone,
// also for a 401), or "Invalid Brelna API response: {}" for a body that did
// not arrive whole or is longer than reply_limit.
records::Result<std::string> fetch_api_list_body(const platform::HttpClient& client, const std::string& url,
                                                 std::string_view access_token, std::size_t reply_limit);

// "Invalid Brelna API response: {}" with the reader's message.
std::string invalid_list_reply(std::string_view cause);

// The items of the list reply, in the order sent.
template <class Item>
records::Result<std::vector<Item>> fetch_api_list(const platform::HttpClient& client, const std::string& url,
                                                  std::string_view access_token, std::size_t reply_limit) {
  auto body = fetch_api_list_body(client, url, access_token, reply_limit);
  if (!body) return records::fail(std::move(body).error());
  auto list = records::read_json_record<records::ApiListResponse<Item>>(body.value(), records::TextForm::Bytes);
  if (!list) return records::fail(invalid_list_reply(list.error().display()));
  return std::move(list).value().items;
}

}  // namespace didazur::project_hub
