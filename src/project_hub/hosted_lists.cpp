/*
 * Copies the session's token out of the shared state and performs the authorized GET behind the
 * hosted lists, turning transport, status and body failures into error texts. The header's
 * template passes the body on to the record reader and words its failures through the same
 * invalid-reply helper.
 */
#include "project_hub/hosted_lists.hpp"

#include <utility>

#include "account/hosted_requests.hpp"

namespace didazur::project_hub {

records::Result<std::string> require_access_token(const app::SharedDesktopState& state) {
  auto token = account::session_access_token(state);
  if (!token) return records::fail(projects_login_required);
  return std::move(*token);
}

std::string invalid_list_reply(std::string_view cause) {
  return "Invalid Brelna API response: " + std::string(cause);
}

records::Result<std::string> fetch_api_list_body(const platform::HttpClient& client, const std::string& url,
                                                 std::string_view access_token, std::size_t reply_limit) {
  platform::HttpRequest request;
  request.url = url;
  request.headers.push_back({"authorization", "Bearer " + std::string(access_token)});
  auto response = account::send_with_body_limit(client, request, reply_limit);
  if (!response) return records::fail("Failed to contact Brelna API: " + response.error());
  platform::HttpResponse& answer = response.value();
  // The status is judged before body_error, so a 500 whose body broke off is reported as an API
  // error, not as an invalid reply.
  if (answer.status < 200 || answer.status > 299) return records::fail(account::read_api_error(answer));
  if (answer.body_error) return records::fail(invalid_list_reply(*answer.body_error));
  return std::move(answer.body);
}

}  // namespace didazur::project_hub
