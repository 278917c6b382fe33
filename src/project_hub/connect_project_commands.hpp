#pragma once
// The hosted connect endpoints of one project: its connect context, a new
// attachment and a local binding. Each is one authorized JSON call whose
// parsed reply goes to the page as it is; nothing is kept locally.

#include <optional>
#include <string_view>

#include "account/hosted_requests.hpp"
#include "app/desktop_state.hpp"
#include "platform/shell.hpp"
#include "records/json/value.hpp"
#include "records/result.hpp"

namespace didazur::project_hub {

inline constexpr std::string_view default_connector_kind = "brelna_project";

// GET "/connect/projects/{appId}/context".
records::Result<records::json::Value> connect_project_context(platform::EventSink& app,
                                                              const app::SharedDesktopState& state,
                                                              std::string_view api_base_url, std::string_view app_id,
                                                              const account::AuthorizedRequestOptions& options = {});

// POST "/connect/projects/{appId}/attachment" with {}.
records::Result<records::json::Value> connect_create_project_attachment(
    platform::EventSink& app, const app::SharedDesktopState& state, std::string_view api_base_url,
    std::string_view app_id, const account::AuthorizedRequestOptions& options = {});

struct LocalBindingRequest {
  std::string_view api_base_url;
  std::string_view app_id;
  std::string_view agent_installation_id;
  std::string_view local_root_path;
  std::optional<std::string_view> connector_kind{};
};

// POST "/connect/projects/{appId}/bindings" with agentInstallationId,
// connectorKind (default_connector_kind when absent or blank) and
// localRootPath, trimmed.
records::Result<records::json::Value> connect_create_local_project_binding(
    platform::EventSink& app, const app::SharedDesktopState& state, const LocalBindingRequest& request,
    const account::AuthorizedRequestOptions& options = {});

}  // namespace didazur::project_hub
