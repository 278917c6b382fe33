// Enumerated values, slugs and time texts of local game projects.

#include "project_hub/project_values.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "records/json/reader.hpp"
#include "records/unicode_text.hpp"

namespace didazur::project_hub {
namespace {

using records::json::Value;

// The parse result is unwrapped without a check, so the literals passed in must be well-formed
// JSON.
Value parse(std::string_view text) { return records::parse_json_value(text, records::TextForm::Text).value(); }

TEST(ProjectValues, PickAllowedValueTrimsAndLowerCasesAsciiOnly) {
  struct Case {
    std::optional<std::string> value;
    std::string fallback;
    std::string expected;
  };
  // Trimming covers Unicode spaces such as U+00A0 and U+3000, while case folding stops at ASCII.
  // The whole word has to match, so "hostedx" misses, and a miss hands back the fallback
  // untouched, capitals and trailing space included.
  const std::vector<Case> cases = {
      {" Hosted ", "hosted", "hosted"},
      {"HOSTED\t", "hosted", "hosted"},
      {std::nullopt, "connect", "connect"},
      {"hosted ", "connect", "hosted"},
      {"\u00a0connect\u3000", "hosted", "connect"},
      // Only ASCII letters fold: a capital dotted I stays unmatched.
      {"\u0130mport", "x", "x"},
      {"hostedx", "Not Normalised ", "Not Normalised "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(records::pick_allowed_value(c.value, delivery_mode_values, c.fallback), c.expected)
        << c.value.value_or("<absent>");
  }
}

TEST(ProjectValues, Slugify) {
  struct Case {
    std::string text;
    std::string fallback;
    std::string expected;
  };
  // Letters are lower-cased, a run of other characters becomes one hyphen, and hyphens at the ends
  // go. In the second row the leading Ü vanishes, n stays, ï turns into the hyphen and "code"
  // follows, giving "n-code". When nothing is left, the fallback comes back as given, without
  // being slugified.
  const std::vector<Case> cases = {
      {"  My Cool_Game!! ", "f", "my-cool-game"},
      {"\u00dcn\u00efcode", "f", "n-code"},
      {"\u65e5\u672c", "Fall Back", "Fall Back"},
      {"---", "f", "f"},
      {"--A--B--", "f", "a-b"},
      {"a_b c", "f", "a-b-c"},
      {"", "Keep ME", "Keep ME"},
      {"Space Race 2", "f", "space-race-2"},
  };
  for (const auto& c : cases) EXPECT_EQ(slugify(c.text, c.fallback), c.expected) << c.text;
}

TEST(ProjectValues, NormalizeEngine) {
  EXPECT_EQ(normalize_engine(" ThreeJS ").value(), "threejs");
  EXPECT_EQ(normalize_engine("UE5").value(), "ue5");
  EXPECT_EQ(normalize_engine("\tsBox\n").value(), "sbox");
  // Ids are matched, not the labels in the message: "sBox" folds to "sbox", but the ampersand in
  // "S&Box" remains and finds no match.
  for (std::string_view refused : {"S&Box", "unreal", "", "godot4"}) {
    auto engine = normalize_engine(refused);
    ASSERT_FALSE(engine.ok()) << refused;
    EXPECT_EQ(engine.error(), "Select Godot, ThreeJS, UE5, or S&Box for this Rivedar Ererera slice");
  }
}

TEST(ProjectValues, ModesFollowTheTierTheManifestAndTheGameConfig) {
  records::LocalProjectManifest with_modes;
  // Mixed case, a trailing space and an empty text make it visible whether a stored value was
  // normalised or passed through.
  with_modes.connect_mode = "Import_Existing ";
  with_modes.project_source = "Template";
  with_modes.delivery_mode = "";
  records::LocalProjectManifest without_modes;
  const Value connect = parse(R"({"deliveryMode":"CONNECT","connectMode":"import_existing"})");
  const Value number = parse(R"({"deliveryMode":5})");
  const Value spaces = parse(R"({"deliveryMode":"   "})");
  const Value not_object = parse(R"(["connect"])");
  const std::optional<std::string> game = "Game", web = "web", none;

  // The manifest wins over the game configuration, then the value is limited.
  EXPECT_EQ(normalize_connect_mode(game, &with_modes, &connect), "import_existing");
  // A stored empty text counts as held and falls back.
  EXPECT_EQ(normalize_delivery_mode(game, &with_modes, &connect), "hosted");
  EXPECT_EQ(normalize_delivery_mode(std::string("game"), nullptr, &connect), "connect");
  // A manifest whose field is unset gives way to the configuration, unlike the held empty text
  // above.
  EXPECT_EQ(normalize_delivery_mode(std::string(" GAME "), &without_modes, &connect), "connect");
  // A value that is not a string, a blank one and a configuration that is not an object end in the
  // default, not in an error.
  EXPECT_EQ(normalize_delivery_mode(game, nullptr, &number), "hosted");
  EXPECT_EQ(normalize_delivery_mode(game, nullptr, &spaces), "hosted");
  EXPECT_EQ(normalize_delivery_mode(game, nullptr, &not_object), "hosted");
  EXPECT_EQ(normalize_project_source(game, nullptr, nullptr), "brelna_starter");
  EXPECT_EQ(normalize_connect_mode(game, nullptr, nullptr), "new_project");

  // Any other tier: the stored value as it stands, or none.
  EXPECT_EQ(normalize_project_source(web, &with_modes, &connect), "Template");
  EXPECT_EQ(normalize_project_source(none, &with_modes, nullptr), "Template");
  EXPECT_EQ(normalize_project_source(web, nullptr, &connect), std::nullopt);
  // "games" is not the game tier, so the configuration's "CONNECT" is ignored and the unset
  // manifest field yields none.
  EXPECT_EQ(normalize_delivery_mode(std::string("games"), &without_modes, &connect), std::nullopt);
}

TEST(ProjectValues, TimeTextsAndGameTier) {
  // The clock is passed in as a callable, so fixed seconds can be tested; a time before the epoch
  // is clamped to 0.
  EXPECT_EQ(now_epoch_text([] { return std::int64_t{-5}; }), "0");
  EXPECT_EQ(now_epoch_text([] { return std::int64_t{1700000000}; }), "1700000000");
  // The system clock is after 2020.
  EXPECT_GT(std::stoll(now_epoch_text(system_epoch_seconds)), 1600000000);
  EXPECT_TRUE(is_game_tier(std::string("\u2003gAmE\n")));
  EXPECT_FALSE(is_game_tier(std::string("game tier")));
  EXPECT_FALSE(is_game_tier(std::nullopt));
}

}  // namespace
}  // namespace didazur::project_hub
