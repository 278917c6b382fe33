/*
 * Checks the input for three requests about one connected project and sends them: reading its
 * context, creating an attachment and creating a binding to a local folder. Each command first
 * passes its base address and app id through project_call, which turns down empty values and puts
 * the path together. The result goes to authorized_json_request, whose answer is returned as it
 * comes. Input errors are therefore reported before a request is made.
 */
#include "project_hub/connect_project_commands.hpp"

#include <string>

#include "platform/encoding.hpp"
#include "records/unicode_text.hpp"

namespace didazur::project_hub {
namespace {

struct ProjectCall {
  std::string api_base;
  std::string path;
};

std::string trimmed(std::string_view text) { return std::string(records::trim_unicode_whitespace(text)); }

// The checks that come before the login gate, and the endpoint's path.
records::Result<ProjectCall> project_call(std::string_view api_base_url, std::string_view app_id,
                                          std::string_view endpoint) {
  ProjectCall call{account::trim_base_url(api_base_url), {}};
  if (call.api_base.empty()) return records::fail("apiBaseUrl is required");
  // Trimming comes before the test for empty, so an id of nothing but blanks counts as missing.
  const std::string id = trimmed(app_id);
  if (id.empty()) return records::fail("appId is required");
  // For the id " a/b " and the endpoint "context" the path is /connect/projects/a%2Fb/context: the
  // id is trimmed, then encoded so that its slash does not split the segment.
  call.path = "/connect/projects/" + platform::percent_encode_path_segment(id) + "/" + std::string(endpoint);
  return call;
}

}  // namespace

records::Result<records::json::Value> connect_project_context(platform::EventSink& app,
                                                              const app::SharedDesktopState& state,
                                                              std::string_view api_base_url, std::string_view app_id,
                                                              const account::AuthorizedRequestOptions& options) {
  auto call = project_call(api_base_url, app_id, "context");
  if (!call) return records::fail(std::move(call).error());
  return account::authorized_json_request(app, state, call.value().api_base, call.value().path, "GET", std::nullopt,
                                          options);
}

records::Result<records::json::Value> connect_create_project_attachment(
    platform::EventSink& app, const app::SharedDesktopState& state, std::string_view api_base_url,
    std::string_view app_id, const account::AuthorizedRequestOptions& options) {
  auto call = project_call(api_base_url, app_id, "attachment");
  if (!call) return records::fail(std::move(call).error());
  // This POST carries an empty JSON object, while the GET above passes no body at all.
  return account::authorized_json_request(app, state, call.value().api_base, call.value().path, "POST",
                                          records::json::Value::object(), options);
}

records::Result<records::json::Value> connect_create_local_project_binding(
    platform::EventSink& app, const app::SharedDesktopState& state, const LocalBindingRequest& request,
    const account::AuthorizedRequestOptions& options) {
  // The fields are checked one at a time and the first missing one is named, in the order base
  // address, app, agent, local folder.
  auto call = project_call(request.api_base_url, request.app_id, "bindings");
  if (!call) return records::fail(std::move(call).error());
  const std::string agent = trimmed(request.agent_installation_id);
  if (agent.empty()) return records::fail("agentInstallationId is required");
  const std::string root = trimmed(request.local_root_path);
  if (root.empty()) return records::fail("localRootPath is required");
  std::string kind = request.connector_kind ? trimmed(*request.connector_kind) : std::string();
  // An absent connector kind and a blank one both end as the default, so the field is sent either
  // way.
  if (kind.empty()) kind = default_connector_kind;

  records::json::Value body = records::json::Value::object();
  body["agentInstallationId"] = agent;
  body["connectorKind"] = kind;
  body["localRootPath"] = root;
  return account::authorized_json_request(app, state, call.value().api_base, call.value().path, "POST", body,
                                          options);
}

}  // namespace didazur::project_hub
