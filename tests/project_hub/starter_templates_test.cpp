// The starter files of each engine, byte for byte where their texts are
// fixed, read back by the engines' own rules where the name goes in.

#include "project_hub/starter_templates.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "hub_test_support.hpp"
#include "records/json/reader.hpp"
#include "records/record.hpp"

namespace didazur::project_hub {
namespace {

using testing::HubHome;
using testing::read_file;
using testing::write_file;

// The parameters take the engine before the name so that the name can have a default, but the
// struct is filled by position with the name first. Swapping the two in the braces would still
// compile, as both are strings.
StarterRequest request(const fs::path& folder, std::string engine, std::string name = "Space Run") {
  return {folder, std::move(name), std::move(engine), "new_project", "brelna_starter", std::nullopt, std::nullopt};
}

// Every file below the folder, relative, "/"-separated.
std::set<std::string> files_under(const fs::path& folder) {
  std::set<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    // Folders are skipped, so an empty folder left by the writer would not show up. The set sorts
    // the paths, which makes the comparison independent of the iterator's unspecified order.
    if (entry.is_regular_file()) files.insert(fs::relative(entry.path(), folder).generic_string());
  }
  return files;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// config/name="..." read back by Godot's string escapes.
std::string godot_config_name(const std::string& project) {
  for (const auto& line : lines_of(project)) {
    // rfind with position 0 can match only at the start of the line, so it works as a prefix test.
    if (line.rfind("config/name=\"", 0) != 0) continue;
    std::string name;
    // The prefix config/name=" is 13 characters long, so reading starts just behind the opening
    // quote; the bound i + 1 leaves out the closing quote.
    for (std::size_t i = 13; i + 1 < line.size(); ++i) {
      if (line[i] == '\\') ++i;
      name += line[i];
    }
    return name;
  }
  return "(none)";
}

// Parses the file with a second, independent JSON reader, so that a mistake shared by the
// project's own writer and reader would still show. json.load raises on bad input, which makes
// python3 exit with a non-zero status; a machine without python3 fails the check too.
bool python_reads_json(const fs::path& file) {
  const std::string command = "python3 -c 'import json,sys; json.load(open(sys.argv[1], encoding=\"utf-8\"))' '" +
                              file.string() + "'";
  return std::system(command.c_str()) == 0;
}

records::json::Value our_json(const fs::path& file) {
  auto value = records::parse_json_value(read_file(file), records::TextForm::Text);
  EXPECT_TRUE(value.ok()) << file;
  // EXPECT_TRUE lets the test go on after a parse failure, so an empty value is returned instead
  // of unwrapping an error.
  return value.ok() ? std::move(value).value() : records::json::Value();
}

TEST(StarterTemplates, EachEngineGetsItsFilesAndRuntimeKind) {
  struct Case {
    std::string engine;
    std::set<std::string> files;
    std::string runtime;
  };
  const std::vector<Case> cases = {
      {"ue5", {"README.connect.md", "Config/DefaultGame.ini", "brelna.runtime.json"}, "ue5-project"},
      {"sbox",
       {"README.connect.md", ".sbproj", "Code/Assembly.cs", "Code/BrelnaPlayer.cs", "Code/BrelnaGameManager.cs",
        "Assets/scenes/minimal.scene", "brelna.runtime.json"},
       "sbox-project"},
      {"godot", {"README.connect.md", "project.godot", "scenes/Main.tscn", "brelna.runtime.json"}, "godot-2d"},
      {"threejs", {"README.connect.md", "index.html", "styles.css", "src/main.js", "brelna.runtime.json"},
       "static-site"},
  };
  HubHome home;
  for (const auto& c : cases) {
    // Neither "new" nor the engine's folder is created here, so the writer has to make the missing
    // parents itself.
    const fs::path folder = home.home() / "new" / c.engine;
    ASSERT_TRUE(write_starter_template(request(folder, c.engine)).ok()) << c.engine;
    // Comparing whole sets catches a surplus file as well as a missing one.
    EXPECT_EQ(files_under(folder), c.files) << c.engine;
    EXPECT_EQ(read_file(folder / "brelna.runtime.json"), "{\n  \"runtime\": \"" + c.runtime + "\"\n}") << c.engine;
  }
}

TEST(StarterTemplates, TheFixedTextsHaveTheirSizes) {
  HubHome home;
  const fs::path sbox = home.home() / "sbox";
  const fs::path godot = home.home() / "godot";
  const fs::path three = home.home() / "three";
  ASSERT_TRUE(write_starter_template(request(sbox, "sbox")).ok());
  ASSERT_TRUE(write_starter_template(request(godot, "godot")).ok());
  ASSERT_TRUE(write_starter_template(request(three, "threejs")).ok());
  // The counts are in bytes, so a changed line ending or a lost final newline fails here even
  // where the text looks the same. Whoever edits one of these templates has to update its number.
  const std::vector<std::pair<fs::path, std::size_t>> sizes = {
      {sbox / "Code/Assembly.cs", 135},       {sbox / "Code/BrelnaPlayer.cs", 268},
      {sbox / "Code/BrelnaGameManager.cs", 176}, {sbox / "Assets/scenes/minimal.scene", 323},
      {godot / "scenes/Main.tscn", 54},       {three / "styles.css", 314},
      {three / "src/main.js", 1044},
  };
  for (const auto& [file, size] : sizes) EXPECT_EQ(read_file(file).size(), size) << file;

  for (const auto& file : {sbox / "Code/Assembly.cs", sbox / "Code/BrelnaPlayer.cs", three / "src/main.js"}) {
    const std::string text = read_file(file);
    EXPECT_EQ(text.find('\r'), std::string::npos) << file;
    EXPECT_EQ(text.back(), '\n') << file;
  }
  // The style sheet is the exception: its text ends without a newline, and that is part of its 314
  // bytes.
  EXPECT_NE(read_file(three / "styles.css").back(), '\n');
  EXPECT_EQ(lines_of(read_file(godot / "scenes/Main.tscn")),
            (std::vector<std::string>{"[gd_scene format=3]", "", "[node name=\"Main\" type=\"Node2D\"]"}));
  // The script's text has the module address written into it, so this ties it to the
  // three_module_url constant; changing one without the other fails.
  EXPECT_NE(read_file(three / "src/main.js").find("from \"" + std::string(three_module_url) + "\""),
            std::string::npos);

  ASSERT_TRUE(python_reads_json(sbox / "Assets/scenes/minimal.scene"));
  const auto scene = our_json(sbox / "Assets/scenes/minimal.scene");
  // The scene names the player component by its type as a string, so renaming BrelnaPlayer has to
  // reach this file as well.
  EXPECT_EQ(scene["GameObjects"][0]["Components"][1]["Type"], "BrelnaPlayer");
}

TEST(StarterTemplates, TheReadmeAndTheEngineFilesCarryTheName) {
  HubHome home;
  const fs::path godot = home.home() / "godot";
  const fs::path ue5 = home.home() / "ue5";
  ASSERT_TRUE(write_starter_template(request(godot, "godot")).ok());
  auto with_both = request(ue5, "ue5");
  // The spaces around the template id are deliberate input: the README must show them unchanged,
  // which is why the expected line below has three spaces after its colon, one from the label and
  // two from the value.
  with_both.template_id = "  3d.city ";
  with_both.starter_intent = "Build a city";
  ASSERT_TRUE(write_starter_template(with_both).ok());

  const std::vector<std::string> tail = {
      "",
      "## Current slice",
      "",
      "This repo-aware starter gives Didazur a real local project root, binding state, snapshot history, and "
      "validation shell.",
      "Engine-specific patch execution and live runtime automation are still follow-up work."};
  // Without a template id or intent, their two lines are left out altogether and the tail follows
  // the project source directly.
  std::vector<std::string> plain = {"# Space Run",
                                    "",
                                    "Created by Brelna Rivedar Ererera as the first local game-iteration shell.",
                                    "",
                                    "- Engine: Godot",
                                    "- Didazur mode: new_project",
                                    "- Project source: brelna_starter"};
  plain.insert(plain.end(), tail.begin(), tail.end());
  EXPECT_EQ(lines_of(read_file(godot / "README.connect.md")), plain);

  std::vector<std::string> both = plain;
  both[4] = "- Engine: Unreal Engine 5";
  // Indexes 0 to 6 hold the title through the project source, so the two optional lines go in at
  // 7, before the blank line that opens the tail.
  both.insert(both.begin() + 7, {"- Template/reference:   3d.city ", "- Starter intent: Build a city"});
  EXPECT_EQ(lines_of(read_file(ue5 / "README.connect.md")), both);

  EXPECT_EQ(lines_of(read_file(godot / "project.godot")),
            (std::vector<std::string>{"; Brelna Rivedar Ererera starter", "config_version=5", "", "[application]",
                                      "config/name=\"Space Run\"", "run/main_scene=\"res://scenes/Main.tscn\"", "",
                                      "[rendering]", "renderer/rendering_method=\"gl_compatibility\""}));
  EXPECT_EQ(lines_of(read_file(ue5 / "Config/DefaultGame.ini")),
            (std::vector<std::string>{"[/Script/EngineSettings.GeneralProjectSettings]", "ProjectName=Space Run",
                                      "Description=Brelna Rivedar Ererera UE5 starter shell"}));
}

TEST(StarterTemplates, ANameWithQuotesBackslashesAndMarkupReadsBack) {
  HubHome home;
  // One name carries what the three formats treat specially: quotes and backslashes for JSON and
  // Godot strings, angle brackets and an ampersand for HTML.
  const std::string name = R"(Say "hi" \o/ <b>&)";
  for (const char* engine : {"sbox", "godot", "threejs"}) {
    ASSERT_TRUE(write_starter_template(request(home.home() / engine, engine, name)).ok()) << engine;
  }
  const fs::path sbproj = home.home() / "sbox" / ".sbproj";
  ASSERT_TRUE(python_reads_json(sbproj));
  const auto project = our_json(sbproj);
  EXPECT_EQ(project["Title"], name);
  // The ident is the slug of the name behind "brelna.": quotes, slashes and brackets collapse into
  // single hyphens and the trailing ones go, leaving say-hi-o-b. The title above keeps the name as
  // typed.
  EXPECT_EQ(project["Ident"], "brelna.say-hi-o-b");
  EXPECT_EQ(project["Metadata"]["MapList"], records::json::Value::array({"facepunch.flatgrass"}));
  // The parsed value says nothing about layout, so the raw text is searched too: the array has to
  // stay on one line, indented by four spaces.
  EXPECT_NE(read_file(sbproj).find("\n    \"MapList\": [\"facepunch.flatgrass\"],\n"), std::string::npos);

  EXPECT_EQ(godot_config_name(read_file(home.home() / "godot" / "project.godot")), name);
  // Quotes and backslashes have no special meaning in the text of an HTML element, so here just
  // the brackets and the ampersand are escaped.
  EXPECT_NE(read_file(home.home() / "threejs" / "index.html")
                .find("    <title>Say \"hi\" \\o/ &lt;b&gt;&amp;</title>\n"),
            std::string::npos);

  // This name has no letter or digit, so its slug is empty and the ident takes the fixed fallback,
  // while the title still shows the name.
  ASSERT_TRUE(write_starter_template(request(home.home() / "sbox2", "sbox", "@@ !!")).ok());
  const auto fallback = our_json(home.home() / "sbox2" / ".sbproj");
  EXPECT_EQ(fallback["Ident"], "brelna.sbox-starter");
  EXPECT_EQ(fallback["Title"], "@@ !!");
}

TEST(StarterTemplates, ARerunReplacesTheStarterAndLeavesOtherFiles) {
  HubHome home;
  const fs::path folder = home.home() / "again";
  write_file(folder / "project.godot", "old");
  write_file(folder / "notes.txt", "mine");
  ASSERT_TRUE(write_starter_template(request(folder, "godot")).ok());
  // The second run meets files written by the first one and has to overwrite them, so the new name
  // must win over "Space Run".
  ASSERT_TRUE(write_starter_template(request(folder, "godot", "Second")).ok());
  EXPECT_EQ(godot_config_name(read_file(folder / "project.godot")), "Second");
  EXPECT_EQ(read_file(folder / "notes.txt"), "mine");
}

TEST(StarterTemplates, AFailureStopsThereAndWritesNoRuntimeFile) {
  HubHome home;
  // A folder where the file must go, and a file where a folder must go.
  const fs::path sbox = home.home() / "sbox";
  // A folder already sits at the path of the second code file, so opening it for writing fails in
  // the middle of the run.
  fs::create_directories(sbox / "Code" / "BrelnaPlayer.cs");
  auto failed = write_starter_template(request(sbox, "sbox"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Failed to write starter Code/BrelnaPlayer.cs: Is a directory");
  // The files written before the failure stay and the later ones are missing, so this set also
  // fixes the order of writing: README, project file, then Assembly.cs. Reordering the sbox files
  // changes it.
  EXPECT_EQ(files_under(sbox), (std::set<std::string>{"README.connect.md", ".sbproj", "Code/Assembly.cs"}));

  const fs::path three = home.home() / "three";
  write_file(three / "src", "not a folder");
  failed = write_starter_template(request(three, "threejs"));
  ASSERT_FALSE(failed.ok());
  // Just the start of the message is compared, because the rest is the system's own error text.
  EXPECT_EQ(failed.error().rfind("Failed to create " + (three / "src").string() + ": ", 0), 0u) << failed.error();
  // The runtime file comes after the step that failed, so a folder left half-written has none.
  EXPECT_FALSE(fs::exists(three / "brelna.runtime.json"));

  const fs::path blocked = home.home() / "blocked";
  fs::create_directories(blocked / "README.connect.md");
  failed = write_starter_template(request(blocked, "godot"));
  ASSERT_FALSE(failed.ok());
  // The README has its own message, without the word "starter" that the engine files' message
  // carries.
  EXPECT_EQ(failed.error(), "Failed to write README.connect.md: Is a directory");
}

}  // namespace
}  // namespace didazur::project_hub
