/*
 * Holds one project's manifest as plain data and ties each member to its JSON key. The struct
 * carries the values, and describe lists the key, the member and how the key is treated, so code
 * working from the description needs no manifest-specific reading or writing. The order of that
 * list also fixes the numbers that manifest_field_index returns, which makes it part of the
 * contract and not a matter of style.
 */
#pragma once
// The per-project manifest: "project.json" in the project's ".brelna-connect"
// folder, written pretty by the project hub with all 22 keys.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "records/connect_sub_records.hpp"
#include "records/record.hpp"

namespace didazur::records {

struct LocalProjectManifest {
  // Eight bits wide, so the member can hold 0 to 255; a new manifest starts at 0 until a version
  // is set.
  std::uint8_t manifest_version = 0;
  std::string project_id;
  std::optional<std::string> build_id;
  std::string name;
  std::optional<std::string> generation_tier;
  std::optional<std::string> engine;
  std::optional<std::string> delivery_mode;
  std::optional<std::string> connect_mode;
  std::optional<std::string> project_source;
  std::optional<std::string> template_id;
  std::optional<std::string> starter_intent;
  std::string local_path;
  std::optional<std::string> public_path;
  std::optional<std::string> deployed_url;
  std::optional<std::string> user_launch_url;
  std::int64_t downloaded_at_epoch_sec = 0;
  // Kept apart from a time of zero: an empty optional means no launch time is recorded.
  std::optional<std::int64_t> last_launched_at_epoch_sec;
  std::optional<ConnectProjectBindingState> connect_project_binding;
  std::optional<ConnectIterationSessionState> connect_iteration_session;
  std::optional<ConnectValidationSummaryState> connect_validation_summary;
  // A plain vector, not an optional: having no snapshots is the empty list, and there is no
  // separate absent state.
  std::vector<ConnectSnapshotState> connect_snapshots;
  std::vector<ProjectCapability> capabilities;
  bool operator==(const LocalProjectManifest&) const = default;
};

// The argument carries only the type, so the description is built without constructing a manifest.
// A new member needs an entry here as well, or the description does not know it.
constexpr auto describe(std::type_identity<LocalProjectManifest>) {
  using R = LocalProjectManifest;
  // Position counts: buildId is 2 and name is 3, so an entry put between them would move name to 4
  // and shift all later ones. The compiler checks neither spelling nor pairing: two keys whose
  // members share a type can be swapped and still build.
  return record<R>("LocalProjectManifest",
                   required("manifestVersion", &R::manifest_version),
                   required("projectId", &R::project_id),
                   optional("buildId", &R::build_id),
                   required("name", &R::name),
                   optional("generationTier", &R::generation_tier),
                   optional("engine", &R::engine),
                   optional_with_default("deliveryMode", &R::delivery_mode),
                   optional_with_default("connectMode", &R::connect_mode),
                   optional_with_default("projectSource", &R::project_source),
                   optional_with_default("templateId", &R::template_id),
                   optional_with_default("starterIntent", &R::starter_intent),
                   required("localPath", &R::local_path),
                   optional("publicPath", &R::public_path),
                   optional("deployedUrl", &R::deployed_url),
                   optional("userLaunchUrl", &R::user_launch_url),
                   required("downloadedAtEpochSec", &R::downloaded_at_epoch_sec),
                   optional("lastLaunchedAtEpochSec", &R::last_launched_at_epoch_sec),
                   optional_with_default("connectProjectBinding", &R::connect_project_binding),
                   optional_with_default("connectIterationSession", &R::connect_iteration_session),
                   optional_with_default("connectValidationSummary", &R::connect_validation_summary),
                   defaulted("connectSnapshots", &R::connect_snapshots),
                   required("capabilities", &R::capabilities));
}

// `manifestVersion` 0 to `capabilities` 21; 22 for any other key.
std::size_t manifest_field_index(std::string_view key) noexcept;

}  // namespace didazur::records
