#pragma once
// The connect state of a project: its binding, iteration session,
// validation summary, snapshots and capabilities. A game-tier project shows
// the state of its local manifest, else what the hosted gameConfig holds,
// else the defaults, limited to the allowed values; any other project shows
// its manifest's state as stored. Pure apart from the clock.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "project_hub/project_values.hpp"
#include "records/connect_sub_records.hpp"
#include "records/json/value.hpp"
#include "records/local_project_manifest.hpp"

namespace didazur::project_hub {

inline constexpr std::array<std::string_view, 5> binding_status_values = {"unbound", "pending", "bound",
                                                                                  "launch_ready", "error"};
inline constexpr std::array<std::string_view, 7> iteration_status_values = {
    "idle", "launching", "running", "paused", "patching", "validating", "failed"};
inline constexpr std::array<std::string_view, 4> validation_status_values = {"unknown", "passed", "warning",
                                                                                     "failed"};
inline constexpr std::array<std::string_view, 5> snapshot_trigger_values = {
    "project_created", "project_imported", "before_patch", "manual", "validation"};
inline constexpr std::array<std::string_view, 3> snapshot_status_values = {"captured", "restored", "failed"};
inline constexpr std::size_t max_connect_snapshots = 12;

// Status "launch_ready" when a local root path is given (even blank), else
// "unbound"; engine and path trimmed (blank: none); modes limited.
records::ConnectProjectBindingState default_project_binding(std::optional<std::string_view> engine,
                                                            std::optional<std::string_view> local_root_path,
                                                            std::optional<std::string_view> connect_mode,
                                                            std::optional<std::string_view> project_source,
                                                            const EpochClock& clock);
records::ConnectIterationSessionState default_iteration_session(const EpochClock& clock);
records::ConnectValidationSummaryState default_validation_summary(const EpochClock& clock);

std::optional<records::ConnectProjectBindingState> resolve_project_binding(
    const std::optional<std::string>& generation_tier, const records::LocalProjectManifest* manifest,
    const records::json::Value* game_config, const std::optional<std::string>& engine,
    const std::optional<std::string>& local_root_path, const EpochClock& clock);
std::optional<records::ConnectIterationSessionState> resolve_iteration_session(
    const std::optional<std::string>& generation_tier, const records::LocalProjectManifest* manifest,
    const records::json::Value* game_config, const EpochClock& clock);
std::optional<records::ConnectValidationSummaryState> resolve_validation_summary(
    const std::optional<std::string>& generation_tier, const records::LocalProjectManifest* manifest,
    const records::json::Value* game_config, const EpochClock& clock);

// The readable elements of gameConfig's "connectSnapshots" array, in order.
std::vector<records::ConnectSnapshotState> collect_connect_snapshots(const records::json::Value* game_config);

// None for an entry whose id or label is blank; else trigger and status limited.
std::optional<records::ConnectSnapshotState> normalize_snapshot_entry(records::ConnectSnapshotState entry);

// Never absent, not shortened.
std::vector<records::ConnectSnapshotState> project_snapshots(const std::optional<std::string>& generation_tier,
                                                             const records::LocalProjectManifest* manifest,
                                                             const records::json::Value* game_config);

// Puts a new snapshot first and keeps the newest max_connect_snapshots. Its
// id's slug comes from the trigger as given, before it is limited.
void push_connect_snapshot(std::vector<records::ConnectSnapshotState>& snapshots,
                           std::optional<std::string_view> engine, std::string_view trigger, std::string_view label,
                           std::string_view status, const EpochClock& clock);

// Always three entries, the third chosen by tier and engine.
std::vector<records::ProjectCapability> project_capabilities(std::optional<std::string_view> generation_tier,
                                                             std::optional<std::string_view> engine);

}  // namespace didazur::project_hub
