#pragma once
// The small pure helpers that turn a text from the page, the hosted service
// or a project file into one of the known values of a local game project, a
// folder or id fragment, or a time stamp. The vocabularies live only here.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "records/json/value.hpp"
#include "records/local_project_manifest.hpp"
#include "records/result.hpp"

namespace didazur::project_hub {

// Seconds since the Unix epoch as the clock reads them, negative before
// 1970. A parameter so that tests can set the time.
using EpochClock = std::function<std::int64_t()>;

// The system clock.
std::int64_t system_epoch_seconds();

// The clock's whole seconds, 0 when it reads before 1970.
std::int64_t epoch_seconds(const EpochClock& clock);

// epoch_seconds as decimal text: the time texts of the connect records.
std::string now_epoch_text(const EpochClock& clock);

// The vocabularies, in their order; the first is not always the fallback.
inline constexpr std::array<std::string_view, 4> engine_values = {"ue5", "sbox", "godot", "threejs"};
inline constexpr std::array<std::string_view, 2> delivery_mode_values = {"hosted", "connect"};
inline constexpr std::array<std::string_view, 2> connect_mode_values = {"new_project", "import_existing"};
inline constexpr std::array<std::string_view, 3> project_source_values = {"brelna_starter", "local_existing",
                                                                                  "template"};
inline constexpr std::string_view default_delivery_mode = "hosted";
inline constexpr std::string_view default_connect_mode = "new_project";
inline constexpr std::string_view default_project_source = "brelna_starter";

inline constexpr const char* unknown_engine_message =
    "Select Godot, ThreeJS, UE5, or S&Box for this Rivedar Ererera slice";

// The text with its ASCII letters lower-cased, nothing else changed.
std::string ascii_lower(std::string_view text);

// Trimmed of Unicode white space and ASCII-lower-cased.
std::string trim_lower(std::optional<std::string_view> text);

// True when the tier, trimmed, is "game" in any ASCII letter case.
bool is_game_tier(const std::optional<std::string>& generation_tier);

// Lower-case ASCII letters and digits with single "-" between runs; the
// fallback unchanged when nothing is left.
std::string slugify(std::string_view text, std::string_view fallback);

// "ue5", "sbox", "godot" or "threejs", or unknown_engine_message.
records::Result<std::string> normalize_engine(std::string_view text);

// For a game-tier project the previous manifest's value, else the game
// configuration's string member, limited to the vocabulary (never absent);
// for any other tier the manifest's value exactly as stored, or none.
std::optional<std::string> normalize_delivery_mode(const std::optional<std::string>& generation_tier,
                                                   const records::LocalProjectManifest* previous,
                                                   const records::json::Value* game_config);
std::optional<std::string> normalize_connect_mode(const std::optional<std::string>& generation_tier,
                                                  const records::LocalProjectManifest* previous,
                                                  const records::json::Value* game_config);
std::optional<std::string> normalize_project_source(const std::optional<std::string>& generation_tier,
                                                    const records::LocalProjectManifest* previous,
                                                    const records::json::Value* game_config);

// The member `key` of a JSON object when it is a string that is not blank,
// trimmed; none for any other value.
std::optional<std::string> game_config_text(const records::json::Value* game_config, std::string_view key);

}  // namespace didazur::project_hub
