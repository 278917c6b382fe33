// The workspace runtime's logs and events, the dev-server detection and the
// running-tools records.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_service.hpp"
#include "runtime_support.hpp"
#include "records/json/reader.hpp"
#include "recording_app/recording_app.hpp"
#include "workspace/running_tools.hpp"
#include "workspace/runtime_detection.hpp"
#include "workspace/workspace_runtime.hpp"
#include "workspace_fixture.hpp"

namespace didazur::workspace {
namespace {

using namespace std::chrono_literals;
using records::json::Value;
using testing::WorkspaceHome;

// For literals known to be valid JSON; the result is unwrapped without a check.
Value json_of(const std::string& text) { return records::parse_json_value(text, records::TextForm::Text).value(); }

TEST(WorkspaceRuntimeLogs, PreviewLogKeepsTheLast300LinesAndAnnouncesEach) {
  auto runtime = new_shared_workspace_runtime();
  didazur::testing::RecordingApp app;
  for (int i = 1; i <= 301; ++i) append_preview_log(runtime, app, "line " + std::to_string(i));
  auto lines = runtime->state.with([](WorkspaceRuntime& s) { return collect_log_lines(s.preview_log); });
  ASSERT_EQ(lines.size(), 300u);
  EXPECT_EQ(lines.front(), "line 2");
  EXPECT_EQ(lines.back(), "line 301");
  // Appending announces even when it pushes an old line out: 301 events for 300 kept lines.
  EXPECT_EQ(app.events().size(), 301u);
  EXPECT_EQ(app.events().front().name, "brelna://workspace-updated");
}

TEST(WorkspaceRuntimeLogs, InstallLogAnnouncesAtMostOncePer400Ms) {
  auto runtime = new_shared_workspace_runtime();
  const auto start = std::chrono::steady_clock::now();
  auto now = start;
  // The clock reads the local variable by reference, so the test moves time by assigning to now
  // and needs no sleeping.
  runtime->monotonic_now = [&] { return now; };
  didazur::testing::RecordingApp app;
  // The line at 0 ms is announced; 100 and 399 fall within 400 ms of it and stay silent; 450 is
  // past the window and announced again. That makes two events, while all four lines are stored.
  for (auto at : {0ms, 100ms, 399ms, 450ms}) {
    now = start + at;
    append_install_log(runtime, app, "step");
  }
  EXPECT_EQ(app.events().size(), 2u);
  // Finishing announces at once, though the clock still stands at 450 ms, right after the last
  // event. Otherwise the outcome could go unseen.
  finish_agent_install(runtime, app, std::string("failed"));
  EXPECT_EQ(app.events().size(), 3u);
  runtime->state.with([](WorkspaceRuntime& s) {
    EXPECT_EQ(s.install_log.lines().size(), 4u);
    EXPECT_EQ(s.install_error, "failed");
    // Clearing the time lets the first line of the next install be announced without waiting out
    // the old window.
    EXPECT_FALSE(s.install_log_emitted_at);
  });
  for (int i = 0; i < 201; ++i) append_install_log(runtime, app, std::to_string(i));
  runtime->state.with([](WorkspaceRuntime& s) {
    EXPECT_EQ(s.install_log.lines().size(), 200u);
    EXPECT_EQ(s.install_log.lines().front(), "1");
  });
}

// One project folder and what detection must report for it. An empty optional means that the field
// has to be absent, not that it goes unchecked.
struct DetectionCase {
  const char* name;
  // File name to raw bytes; the bytes may be damaged on purpose.
  std::map<std::string, std::string> files;
  std::string kind;
  std::optional<std::string> manager;
  std::optional<std::string> command;
  std::string source;
  std::optional<std::uint16_t> port;
};

// A readable run settings file decides kind, command and port, even when it is empty. The package
// manager still comes from package.json or a lock file, with npm where there is no lock file, so
// it can be set next to a custom command.
TEST(RuntimeDetection, ReadsTheRunSettingsFileThenPackageJson) {
  // No known framework is listed as a dependency, so these scripts give the kind vite and its port
  // 5173.
  const std::string dev_scripts = R"({"scripts": {"dev": "vite"}})";
  // A port that is negative, fractional, text, 0 or above 65535 is dropped, while the start
  // command beside it is kept. Valid JSON of the wrong shape, such as [1], still counts as the run
  // settings, just without a command. A file that is cut short, not UTF-8 or too large is passed
  // over for package.json; the large one has 14 bytes of JSON and 1 MiB of spaces.
  const std::vector<DetectionCase> cases = {
      {"run settings win over package.json",
       {{"brelna.runtime.json", R"({"runtime": "godot-web", "start": "  make serve  ", "port": 8080})"},
        {"package.json", dev_scripts}},
       "godot-web", "npm", "make serve", "brelna.runtime.json", 8080},
      {"empty run settings", {{"brelna.runtime.json", "{}"}, {"package.json", dev_scripts}}, "custom", "npm",
       std::nullopt, "brelna.runtime.json", std::nullopt},
      {"negative port", {{"brelna.runtime.json", R"({"start": "x", "port": -1})"}}, "custom", std::nullopt, "x",
       "brelna.runtime.json", std::nullopt},
      {"fractional port", {{"brelna.runtime.json", R"({"start": "x", "port": 8.5})"}}, "custom", std::nullopt, "x",
       "brelna.runtime.json", std::nullopt},
      {"port as text", {{"brelna.runtime.json", R"({"start": "x", "port": "8080"})"}}, "custom", std::nullopt, "x",
       "brelna.runtime.json", std::nullopt},
      {"port past 65535", {{"brelna.runtime.json", R"({"start": "x", "port": 65536})"}}, "custom", std::nullopt, "x",
       "brelna.runtime.json", std::nullopt},
      {"port 0", {{"brelna.runtime.json", R"({"start": "x", "port": 0})"}}, "custom", std::nullopt, "x",
       "brelna.runtime.json", std::nullopt},
      {"run settings not an object", {{"brelna.runtime.json", "[1]"}}, "custom", std::nullopt, std::nullopt,
       "brelna.runtime.json", std::nullopt},
      {"damaged run settings fall through",
       {{"brelna.runtime.json", "{\"start\": "}, {"package.json", dev_scripts}}, "vite", "npm",
       "npm run dev -- --host 127.0.0.1 --port 5173", "package.json", 5173},
      {"non-UTF-8 run settings fall through",
       {{"brelna.runtime.json", "{\"start\": \"\xff\"}"}, {"package.json", dev_scripts}}, "vite", "npm",
       "npm run dev -- --host 127.0.0.1 --port 5173", "package.json", 5173},
      {"huge run settings fall through",
       {{"brelna.runtime.json", "{\"start\": \"x\"}" + std::string(1024 * 1024, ' ')}, {"package.json", dev_scripts}},
       "vite", "npm", "npm run dev -- --host 127.0.0.1 --port 5173", "package.json", 5173},
      {"next in devDependencies with pnpm",
       {{"package.json", R"({"devDependencies": {"next": "1"}, "scripts": {"dev": "next dev"}})"},
        {"pnpm-lock.yaml", ""}},
       "next", "pnpm", "pnpm run dev -- --host 127.0.0.1 --port 3000", "package.json", 3000},
      {"dev not a text uses start",
       {{"package.json", R"({"dependencies": {"astro": "1"}, "scripts": {"dev": 1, "start": "astro"}})"},
        {"yarn.lock", ""}},
       "astro", "yarn", "yarn start --host 127.0.0.1 --port 4321", "package.json", 4321},
      {"bun start", {{"package.json", R"({"scripts": {"start": "x"}})"}, {"bun.lock", ""}}, "vite", "bun",
       "bun run start -- --host 127.0.0.1 --port 5173", "package.json", 5173},
      {"no scripts", {{"package.json", R"({"dependencies": {"react-scripts": "5"}})"}}, "react-scripts", "npm",
       std::nullopt, "package.json", 3000},
      {"lock file alone", {{"yarn.lock", ""}}, "unknown", "yarn", std::nullopt, "none", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh home for each case keeps one case's lock or settings file from changing the next
    // result.
    WorkspaceHome home;
    const auto folder = home.folder("project");
    for (const auto& [name, bytes] : c.files) home.file(folder / name, bytes);
    const auto detection = detect_project_runtime(folder, std::nullopt);
    EXPECT_EQ(detection.runtime_kind, c.kind);
    EXPECT_EQ(detection.package_manager, c.manager);
    EXPECT_EQ(detection.command, c.command);
    EXPECT_EQ(detection.source, c.source);
    EXPECT_EQ(detection.port, c.port);
    EXPECT_EQ(detection.root_path, folder.string());
    // No project context is passed in these cases, and without one nothing is hostable.
    EXPECT_FALSE(detection.hostable);
  }
}

TEST(RuntimeDetection, NotesAndHostableTier) {
  WorkspaceHome home;
  const auto folder = home.folder("project");
  home.file(folder / "package.json", "{}");
  records::ActiveProjectContext project;
  project.generation_tier = " Advanced ";
  // The tier is matched without regard to case or surrounding spaces, so " Advanced " counts.
  auto detection = detect_project_runtime(folder, project);
  EXPECT_TRUE(detection.hostable);
  // package.json alone is enough to avoid the note, although it has no scripts and the command
  // stays null.
  EXPECT_TRUE(detection.notes.empty());
  // Pins the key order and shows that a missing command is written as null rather than left out.
  // The port is not part of the written record.
  EXPECT_EQ(records::write_compact(detection),
            "{\"rootPath\":\"" + folder.string() +
                "\",\"runtimeKind\":\"vite\",\"packageManager\":\"npm\",\"command\":null,\"source\":\"package.json\","
                "\"hostable\":true,\"notes\":[]}");
  project.generation_tier = "pro";
  EXPECT_FALSE(detect_project_runtime(folder, project).hostable);
  EXPECT_EQ(detect_project_runtime(home.folder("empty"), std::nullopt).notes,
            std::vector<std::string>{"No supported local run command was detected yet."});
}

TEST(RunningTools, ParsesProcessObjects) {
  // Three of the six are dropped: the one without an Id, the one with a negative Id and the one
  // with a blank name.
  const auto apps = collect_running_apps({
      json_of(R"({"ProcessName": " Ollama ", "Id": 7, "Path": " /usr/bin/ollama ", "MainWindowTitle": "  "})"),
      json_of(R"({"ProcessName": "NoId"})"),
      json_of(R"({"ProcessName": "Negative", "Id": -1})"),
      json_of(R"({"ProcessName": "   ", "Id": 3})"),
      json_of(R"({"ProcessName": "Blank", "Id": 4, "Path": "", "MainWindowTitle": " Title "})"),
      json_of(R"({"ProcessName": "Typed", "Id": 5, "Path": 3})"),
  });
  ASSERT_EQ(apps.size(), 3u);
  // Name, path and title are trimmed. A title of spaces becomes absent, whereas an empty path, in
  // the next record, stays an empty string.
  EXPECT_EQ(apps[0], (RunningApp{"ollama", "Ollama", 7, "/usr/bin/ollama", std::nullopt}));
  EXPECT_EQ(apps[1], (RunningApp{"blank", "Blank", 4, "", "Title"}));
  // A path that is not text costs the record its path but not its place in the list.
  EXPECT_EQ(apps[2].path, std::nullopt);
}

TEST(RunningTools, MatchesConnectorsInTheirOrder) {
  // Builds a record as the probe would, with the lower-case name for sorting and matching and the
  // original spelling for display.
  auto app = [](std::string name, std::uint64_t id) {
    return RunningApp{[&] {
                        std::string lower = name;
                        // tolower is undefined for negative values, which a plain char can hold,
                        // hence the cast to unsigned char.
                        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                        return lower;
                      }(),
                      name, id, std::nullopt, std::nullopt};
  };
  std::vector<RunningApp> apps = {app("discord", 1),      app("slack-discord", 2), app("ollama-blender", 3),
                                  app("UnrealEditor", 4), app("UE4Editor", 5),     app("ue5", 6),
                                  app("Discord", 7)};
  // Sorting comes first because the connectors list their processes in the order they are given.
  sort_running_apps(apps);
  const auto items = collect_connectors(match_connectors(apps), 0);
  // Each process goes to one connector, the first that matches. "ollama-blender" goes to the model
  // provider and leaves Blender not running; "slack-discord" goes to Discord and leaves Slack
  // without a process.
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0].id, "model_provider");
  EXPECT_EQ(items[0].detail, "0 models available via local provider.");
  EXPECT_EQ(items[0].process_names, std::vector<std::string>{"ollama-blender"});
  EXPECT_EQ(items[1].id, "ue5");
  // The process named just "ue5" is not matched, although the connector has that id.
  EXPECT_EQ(items[1].process_names, (std::vector<std::string>{"UE4Editor", "UnrealEditor"}));
  EXPECT_EQ(items[2].status, "not_running");
  EXPECT_EQ(items[2].detail, "Build, import, and render local Blender scenes.");
  EXPECT_EQ(items[3].process_names, (std::vector<std::string>{"discord", "Discord", "slack-discord"}));
  EXPECT_EQ(items[3].detail, "3 active processes");
  EXPECT_FALSE(items[4].running);

  const auto idle = collect_connectors({}, 1);
  // The wording depends on whether a provider process runs: without one, the same count reads as
  // local models.
  EXPECT_EQ(idle[0].detail, "1 local model");
  EXPECT_EQ(records::write_compact(idle[4]),
            R"({"id":"slack","label":"Slack","status":"not_running","detail":"Drive desktop Slack workflows and bot/API handoffs.","running":false,"processNames":[]})");
}

TEST(RunningTools, CountsOllamaModelsAndFallsBackToZero) {
  testing::ScriptedService ollama;
  RuntimeSettings settings;
  settings.ollama_tags_url = ollama.base_url() + "/api/tags";
  // Answered in turn.
  ollama.on("GET", "/api/tags", {200, R"({"models": [{"name": "llama3"}]})"});
  // Answers for the same route are used up in order, one for each call below. This one fails on
  // its status and body, the next has an object where the list belongs, and the last comes 3 s
  // late.
  ollama.on("GET", "/api/tags", {500, "not json"});
  ollama.on("GET", "/api/tags", {200, R"({"models": {}})"});
  ollama.on("GET", "/api/tags", {200, R"({"models": []})", {}, 3s});
  EXPECT_EQ(ollama_model_count(settings), 1u);
  EXPECT_EQ(ollama_model_count(settings), 0u);
  EXPECT_EQ(ollama_model_count(settings), 0u);
  // Shortened just before the fourth call, so the 3 s answer runs into the timeout. Every failure
  // here gives 0 rather than an error.
  settings.ollama_timeout = 200ms;
  EXPECT_EQ(ollama_model_count(settings), 0u);
  settings.ollama_tags_url = "http://127.0.0.1:1/api/tags";
  EXPECT_EQ(ollama_model_count(settings), 0u);
}

}  // namespace
}  // namespace didazur::workspace
