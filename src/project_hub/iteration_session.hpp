#pragma once
// The iteration controls of a local game project: pause, resume, patch,
// validate and snapshot. Each records intent and state in the project's
// manifest (and active-project.json when the project is active); no engine
// is driven.

#include <string>

#include "app/desktop_state.hpp"
#include "project_hub/hub_settings.hpp"
#include "records/local_project_manifest.hpp"
#include "records/project_hub.hpp"
#include "records/result.hpp"

namespace didazur::project_hub {

inline constexpr const char* not_game_project_message = "Iteration controls are only available for Game projects";
inline constexpr const char* unsupported_action_message = "Unsupported iteration action";

// Fills the missing connect records and applies the action (trimmed, any
// ASCII case) to a game-tier manifest in memory; unsupported_action_message
// for any other action.
records::Status<> apply_iteration_action(records::LocalProjectManifest& manifest, const std::string& action,
                                         const EpochClock& clock);

records::Result<records::ProjectHubSnapshot> update_game_iteration_session(const app::SharedDesktopState& state,
                                                                           const std::string& api_base_url,
                                                                           const std::string& project_id,
                                                                           const std::string& action,
                                                                           const ProjectHubSettings& settings);

}  // namespace didazur::project_hub
