/*
 * Turns loose text into the fixed values the hub stores, and clock readings into time stamps. Most
 * functions first trim and lower-case through the same helpers, so the engine check and the tier
 * check treat spacing and letter case alike. The three mode normalisers differ only in the
 * manifest field, the configuration key, the vocabulary and the fallback they pass to one shared
 * function. Letter case is handled for ASCII only and without the locale, so results are the same
 * on every machine.
 */
#include "project_hub/project_values.hpp"

#include <chrono>
#include <span>

#include "records/unicode_text.hpp"

namespace didazur::project_hub {
namespace {

bool is_ascii_alnum_lower(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

using Field = std::optional<std::string> records::LocalProjectManifest::*;

// The one rule behind the three mode normalisers.
std::optional<std::string> normalize_mode(const std::optional<std::string>& generation_tier,
                                          const records::LocalProjectManifest* previous,
                                          const records::json::Value* game_config, Field field,
                                          std::string_view key, std::span<const std::string_view> allowed,
                                          std::string_view fallback) {
  // Null when there is no previous manifest. With one, the optional it points to may still be
  // empty, which is why the tests below check both levels.
  const std::optional<std::string>* stored = previous ? &(previous->*field) : nullptr;
  if (!is_game_tier(generation_tier)) {
    // Outside the game tier a stored value is handed back without a look at the vocabulary, so
    // rewriting such a manifest does not alter it.
    if (stored && *stored) return **stored;
    return std::nullopt;
  }
  // The configuration is read only when the manifest has no value. A stored "connect" wins over a
  // configured "hosted", and a stored value outside the vocabulary does not make the configuration
  // count either.
  std::optional<std::string> candidate = (stored && *stored) ? **stored : game_config_text(game_config, key);
  return records::pick_allowed_value(candidate, allowed, fallback);
}

}  // namespace

std::int64_t system_epoch_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // floor rounds towards the past, so half a second before 1970 reads as -1, where a plain
  // duration cast would cut it to 0.
  return std::chrono::floor<std::chrono::seconds>(since).count();
}

std::int64_t epoch_seconds(const EpochClock& clock) {
  // An empty clock means the system clock; calling an empty std::function would throw.
  const std::int64_t seconds = clock ? clock() : system_epoch_seconds();
  return seconds < 0 ? 0 : seconds;
}

std::string now_epoch_text(const EpochClock& clock) { return std::to_string(epoch_seconds(clock)); }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

std::string trim_lower(std::optional<std::string_view> text) {
  // An absent text is treated as an empty one, so callers need no test of their own.
  return ascii_lower(records::trim_unicode_whitespace(text.value_or("")));
}

bool is_game_tier(const std::optional<std::string>& generation_tier) {
  // An absent tier is not the game tier, while " Game " is.
  return generation_tier && trim_lower(*generation_tier) == "game";
}

std::string slugify(std::string_view text, std::string_view fallback) {
  // Every byte of a multi-byte character is a separator, and separators
  // collapse, so a character gives one "-" as it should.
  std::string slug;
  // A separator is only remembered here and written once a further letter or digit follows. "Sky
  // -- Run!" therefore becomes "sky-run": the run of separators gives one dash, and the closing
  // "!" leaves none at the end.
  bool pending_dash = false;
  for (char c : records::trim_unicode_whitespace(text)) {
    c = lower(c);
    if (!is_ascii_alnum_lower(c)) {
      pending_dash = true;
      continue;
    }
    if (pending_dash && !slug.empty()) slug += '-';
    pending_dash = false;
    slug += c;
  }
  // The fallback is returned as given, not slugified, so the caller must pass one that already
  // fits.
  if (slug.empty()) return std::string(fallback);
  return slug;
}

records::Result<std::string> normalize_engine(std::string_view text) {
  std::string engine = trim_lower(text);
  for (std::string_view allowed : engine_values) {
    // Returns the cleaned text, so " UE5 " is stored as "ue5", the form the starter table is
    // searched by. Blank text matches no value and ends in the error.
    if (engine == allowed) return engine;
  }
  return records::fail(unknown_engine_message);
}

std::optional<std::string> normalize_delivery_mode(const std::optional<std::string>& generation_tier,
                                                   const records::LocalProjectManifest* previous,
                                                   const records::json::Value* game_config) {
  return normalize_mode(generation_tier, previous, game_config, &records::LocalProjectManifest::delivery_mode,
                        "deliveryMode", delivery_mode_values, default_delivery_mode);
}

std::optional<std::string> normalize_connect_mode(const std::optional<std::string>& generation_tier,
                                                  const records::LocalProjectManifest* previous,
                                                  const records::json::Value* game_config) {
  return normalize_mode(generation_tier, previous, game_config, &records::LocalProjectManifest::connect_mode,
                        "connectMode", connect_mode_values, default_connect_mode);
}

std::optional<std::string> normalize_project_source(const std::optional<std::string>& generation_tier,
                                                    const records::LocalProjectManifest* previous,
                                                    const records::json::Value* game_config) {
  return normalize_mode(generation_tier, previous, game_config, &records::LocalProjectManifest::project_source,
                        "projectSource", project_source_values, default_project_source);
}

std::optional<std::string> game_config_text(const records::json::Value* game_config, std::string_view key) {
  // Testing for an object first keeps find away from arrays, numbers and null, which count as
  // having no such text.
  if (game_config == nullptr || !game_config->is_object()) return std::nullopt;
  auto member = game_config->find(key);
  if (member == game_config->end() || !member->is_string()) return std::nullopt;
  // The view refers to the string inside the JSON value, so the text is copied before it is
  // returned.
  std::string_view trimmed = records::trim_unicode_whitespace(member->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace didazur::project_hub
