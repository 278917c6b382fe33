// The project hub's reply, its entries and the active project inside it.

#include <gtest/gtest.h>

#include "records/local_project_manifest.hpp"
#include "records/project_hub.hpp"

namespace didazur::records {
namespace {

// Initialised by position, so the values must keep the order in which the struct declares its
// fields. The last one, the error, is left empty to show a null inside an otherwise filled record.
const ConnectProjectBindingState binding{"launch_ready", "godot", "C:/Users/a/Projects/demo", "new_project",
                                         "brelna_starter", "1700000000", std::nullopt};
// The note contains double quotes so that the writer's escaping is exercised.
const ConnectIterationSessionState session{"connect-session-1700000001", "running", "1700000001", "1700000002",
                                           "launch", "Iterating \"now\""};
const ConnectValidationSummaryState validation{"warning", "1700000003", "Two findings", {"a", "b"}};
// The snapshot has no engine, which must be written as null and not dropped.
const ConnectSnapshotState baseline{"snapshot-project_imported-1700000000", "Downloaded project baseline",
                                    "1700000000", "project_imported", std::nullopt, "captured"};

// Written out by hand and not produced by the writer, so a change of key order or spelling shows
// up. It has to be edited together with the record above that it mirrors.
const std::string binding_text =
    "{\"status\":\"launch_ready\",\"engine\":\"godot\",\"localRootPath\":\"C:/Users/a/Projects/demo\","
    "\"connectMode\":\"new_project\",\"projectSource\":\"brelna_starter\",\"lastUpdatedAt\":\"1700000000\","
    "\"lastError\":null}";
// Once the C++ escapes are resolved, the note still has a backslash before each quote, as JSON
// requires.
const std::string session_text =
    "{\"sessionId\":\"connect-session-1700000001\",\"status\":\"running\",\"startedAt\":\"1700000001\","
    "\"updatedAt\":\"1700000002\",\"lastAction\":\"launch\",\"note\":\"Iterating \\\"now\\\"\"}";
const std::string validation_text =
    "{\"status\":\"warning\",\"updatedAt\":\"1700000003\",\"summary\":\"Two findings\",\"details\":[\"a\",\"b\"]}";
const std::string baseline_text =
    "{\"id\":\"snapshot-project_imported-1700000000\",\"label\":\"Downloaded project baseline\","
    "\"createdAt\":\"1700000000\",\"trigger\":\"project_imported\",\"engine\":null,\"status\":\"captured\"}";

// Sets only what the expected text shows as filled. Everything else keeps its initial value, so
// this also checks that a fresh entry writes nulls, a false isActive and an empty snapshot list.
HubProject cloud_entry(std::string id, std::string name) {
  HubProject entry;
  entry.project_id = std::move(id);
  entry.name = std::move(name);
  entry.local_state = "not_installed";
  entry.primary_action = "download";
  entry.summary = "Hosted project";
  return entry;
}

// Must be kept in step with cloud_entry. The id and the name are pasted in without escaping, so
// they may not contain quotes or backslashes.
std::string cloud_entry_text(std::string_view id, std::string_view name) {
  return "{\"projectId\":\"" + std::string(id) + "\",\"buildId\":null,\"name\":\"" + std::string(name) +
         "\",\"generationTier\":null,\"engine\":null,\"deliveryMode\":null,\"connectMode\":null,"
         "\"projectSource\":null,\"templateId\":null,\"buildStatus\":null,\"localState\":\"not_installed\","
         "\"primaryAction\":\"download\",\"localPath\":null,\"previewUrl\":null,\"publicPath\":null,"
         "\"isActive\":false,\"lastUpdatedAt\":null,\"connectProjectBinding\":null,\"connectIterationSession\":null,"
         "\"connectValidationSummary\":null,\"connectSnapshots\":[],\"summary\":\"Hosted project\"}";
}

// The runtime fields and the connect records stay unset; a test that needs one changes its own
// copy.
ActiveProjectContext active_project() {
  ActiveProjectContext active;
  active.project_id = "p1";
  active.name = "Demo";
  active.local_path = "C:/Users/a/Projects/demo";
  active.activated_at_epoch_sec = 1700000009;
  return active;
}

// Stops just before runtimePort, the one key in which the two active project rows differ, so each
// row adds its own ending.
const std::string active_text_start =
    "{\"projectId\":\"p1\",\"buildId\":null,\"name\":\"Demo\",\"generationTier\":null,\"engine\":null,"
    "\"deliveryMode\":null,\"connectMode\":null,\"projectSource\":null,\"templateId\":null,\"starterIntent\":null,"
    "\"localPath\":\"C:/Users/a/Projects/demo\",\"publicPath\":null,\"previewUrl\":null,\"runtimeKind\":null,"
    "\"runtimeStart\":null,";

TEST(ProjectHub, GoldenCompactTexts) {
  // Fills each key of an entry, so no key at the entry's own level is null. Together with the
  // nearly empty cloud entries this shows both sides of the optional fields.
  HubProject local;
  local.project_id = "p1";
  local.build_id = "b7";
  local.name = "Demo";
  local.generation_tier = "game";
  local.engine = "godot";
  local.delivery_mode = "download";
  local.connect_mode = "new_project";
  local.project_source = "brelna_starter";
  local.template_id = "godot-2d";
  local.build_status = "deployed";
  local.local_state = "ready";
  local.primary_action = "continue";
  local.local_path = "C:/Users/a/Projects/demo";
  local.preview_url = "http://127.0.0.1:5173";
  local.public_path = "/p/demo";
  local.is_active = true;
  local.last_updated_at = "1700000004";
  local.connect_project_binding = binding;
  local.connect_iteration_session = session;
  local.connect_validation_summary = validation;
  // A single snapshot is enough to show that list items are written in the same form as the record
  // on its own.
  local.connect_snapshots = {baseline};
  local.summary = "Godot game";

  // Differs from the plain active project in the port alone, which must be written as a bare
  // number and not as a string.
  ActiveProjectContext with_port = active_project();
  with_port.runtime_port = 5173;

  struct Case {
    ProjectHubSnapshot snapshot;
    std::string expected;
  };
  // Each snapshot is given as root, local entries, cloud entries and active project. The key
  // activeProject is written even when there is none, with null. Zed is placed before Ace so that
  // any sorting by the writer would change the text.
  const Case cases[] = {
      {{"C:/Users/a/Documents/Brelna/Projects", {}, {}, std::nullopt},
       "{\"projectsRoot\":\"C:/Users/a/Documents/Brelna/Projects\",\"localProjects\":[],\"cloudProjects\":[],"
       "\"activeProject\":null}"},
      {{"R", {local}, {}, std::nullopt},
       "{\"projectsRoot\":\"R\",\"localProjects\":[{\"projectId\":\"p1\",\"buildId\":\"b7\",\"name\":\"Demo\","
       "\"generationTier\":\"game\",\"engine\":\"godot\",\"deliveryMode\":\"download\","
       "\"connectMode\":\"new_project\",\"projectSource\":\"brelna_starter\",\"templateId\":\"godot-2d\","
       "\"buildStatus\":\"deployed\",\"localState\":\"ready\",\"primaryAction\":\"continue\","
       "\"localPath\":\"C:/Users/a/Projects/demo\",\"previewUrl\":\"http://127.0.0.1:5173\","
       "\"publicPath\":\"/p/demo\",\"isActive\":true,\"lastUpdatedAt\":\"1700000004\",\"connectProjectBinding\":" +
           binding_text + ",\"connectIterationSession\":" + session_text +
           ",\"connectValidationSummary\":" + validation_text + ",\"connectSnapshots\":[" + baseline_text +
           "],\"summary\":\"Godot game\"}],\"cloudProjects\":[],\"activeProject\":null}"},
      // The writer keeps the order it is given.
      {{"R", {}, {cloud_entry("z", "Zed"), cloud_entry("a", "Ace")}, std::nullopt},
       "{\"projectsRoot\":\"R\",\"localProjects\":[],\"cloudProjects\":[" + cloud_entry_text("z", "Zed") + "," +
           cloud_entry_text("a", "Ace") + "],\"activeProject\":null}"},
      {{"R", {}, {}, active_project()},
       "{\"projectsRoot\":\"R\",\"localProjects\":[],\"cloudProjects\":[],\"activeProject\":" + active_text_start +
           "\"runtimePort\":null,\"activatedAtEpochSec\":1700000009,\"connectProjectBinding\":null,"
           "\"connectIterationSession\":null,\"connectValidationSummary\":null,\"connectSnapshots\":[],"
           "\"capabilities\":[]}}"},
      {{"R", {}, {}, with_port},
       "{\"projectsRoot\":\"R\",\"localProjects\":[],\"cloudProjects\":[],\"activeProject\":" + active_text_start +
           "\"runtimePort\":5173,\"activatedAtEpochSec\":1700000009,\"connectProjectBinding\":null,"
           "\"connectIterationSession\":null,\"connectValidationSummary\":null,\"connectSnapshots\":[],"
           "\"capabilities\":[]}}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write_compact(c.snapshot), c.expected);
  }
}

// The workspace snapshot carries the active project under the same key and form.
TEST(ProjectHub, ActiveProjectField) {
  // Writes the field inside an object that already holds another key, so the comma before it is
  // tested too. The helper writes key and value but leaves opening and closing the object to its
  // caller.
  const auto field = [](const std::optional<ActiveProjectContext>& active) {
    json::Writer w(json::Layout::Compact);
    w.begin_object();
    w.key("root");
    w.null();
    serialize_active_project_field(w, "activeProject", active);
    w.end_object();
    // Taken only after the object is closed, so the text is complete JSON.
    return w.take();
  };
  EXPECT_EQ(field(std::nullopt), "{\"root\":null,\"activeProject\":null}");
  ActiveProjectContext active = active_project();
  // A capability is added so that the comparison covers a list that is not empty.
  active.capabilities = {{"run", "Run the game", "Starts the dev server"}};
  EXPECT_EQ(field(active), "{\"root\":null,\"activeProject\":" + write_compact(active) + "}");
  const ProjectHubSnapshot snapshot{"R", {}, {}, active};
  // The extra closing brace after the active project's own text ties it to the end of the reply: a
  // key written after it would put a comma there.
  EXPECT_NE(write_compact(snapshot).find("\"activeProject\":" + write_compact(active) + "}"), std::string::npos);
}

// The connect records of a manifest survive its file (pretty) and a reply
// (compact), and an entry built from them writes the very same texts.
TEST(ProjectHub, ManifestConnectKeysRoundTrip) {
  LocalProjectManifest manifest;
  manifest.manifest_version = 2;
  manifest.project_id = "p1";
  manifest.name = "Demo";
  manifest.local_path = "C:/Users/a/Projects/demo";
  manifest.downloaded_at_epoch_sec = 1700000000;
  manifest.connect_project_binding = binding;
  manifest.connect_iteration_session = session;
  manifest.connect_validation_summary = validation;
  // The second snapshot has an empty label, which must come back as an empty string and not turn
  // into an absent value.
  manifest.connect_snapshots = {baseline, {"snapshot-manual-1", "", "0", "manual", "godot", "failed"}};
  manifest.capabilities = {{"run", "Run", ""}};
  // Copied before the connect records are cleared, so the identity fields stay equal and only the
  // connect keys and capabilities differ.
  LocalProjectManifest empty_connect = manifest;
  empty_connect.connect_project_binding.reset();
  empty_connect.connect_iteration_session.reset();
  // Present but almost empty, which is not the same as absent: it must be written as an object and
  // read back as one, while the binding and the session are null.
  empty_connect.connect_validation_summary = ConnectValidationSummaryState{"unknown", std::nullopt, std::nullopt, {}};
  empty_connect.connect_snapshots.clear();
  empty_connect.capabilities.clear();

  for (const auto& original : {manifest, empty_connect}) {
    const std::string pretty = write_pretty(original);
    // Reads the pretty text in the Bytes form, and the text is added to the failure message
    // because its position refers to a line in it.
    auto from_file = read_json_record<LocalProjectManifest>(pretty, TextForm::Bytes);
    ASSERT_TRUE(from_file.ok()) << from_file.error().display() << "\n" << pretty;
    EXPECT_EQ(from_file.value(), original);
    // The second path goes through a plain JSON value first, so the same record has to come out of
    // both readers.
    auto parsed = parse_json_value(write_compact(original), TextForm::Text);
    ASSERT_TRUE(parsed.ok());
    auto from_value = read_record_value<LocalProjectManifest>(parsed.value());
    ASSERT_TRUE(from_value.ok()) << from_value.error();
    EXPECT_EQ(from_value.value(), original);
  }

  // The entry takes its connect records from the manifest and its other fields from cloud_entry,
  // so only the connect part of the two texts can be compared.
  HubProject entry = cloud_entry("p1", "Demo");
  entry.connect_project_binding = manifest.connect_project_binding;
  entry.connect_iteration_session = manifest.connect_iteration_session;
  entry.connect_validation_summary = manifest.connect_validation_summary;
  entry.connect_snapshots = manifest.connect_snapshots;
  const std::string manifest_text = write_compact(manifest);
  const std::string entry_text = write_compact(entry);
  const auto between = [](const std::string& text, std::string_view from, std::string_view to) {
    // The end is the record's own later key, after any nested key of that name.
    const auto start = text.find(from);
    // Cuts from the first occurrence of from up to the last one of to, leaving the end marker out.
    // Searching backwards matters for the entry: the validation record has a summary key as well,
    // and a forward search would stop there. Both markers must be present, as the results are not
    // checked.
    return text.substr(start, text.rfind(to) - start);
  };
  // The two slices can match only if both records write the four connect keys next to each other
  // and in the same order.
  EXPECT_EQ(between(entry_text, "\"connectProjectBinding\"", ",\"summary\""),
            between(manifest_text, "\"connectProjectBinding\"", ",\"capabilities\""));
}

}  // namespace
}  // namespace didazur::records
