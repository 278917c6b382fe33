// The workspace settings and the bridge state: records, loads with their
// fallbacks, and saving over files that did not read.

#include <sys/stat.h>

#include <iterator>

#include <gtest/gtest.h>

#include "records/bridge_persisted_state.hpp"
#include "records/config_dir.hpp"
#include "records/file_store.hpp"
#include "records/outcome.hpp"
#include "records/temp_folder.hpp"
#include "records/workspace_settings.hpp"

namespace didazur::records {
namespace {

namespace fs = std::filesystem;
using testing::read_outcome;
using testing::TempFolder;

// A row pairs an input text with what must come of it. In the reading tests the expected string is
// the whole outcome line: "ok " and the compact record, or "error " and the message with its
// position. The load tests hold the compact record there, or just the word "ok" or "initial",
// because a load hands back a record even when the file does not read.
struct Case {
  std::string text;
  std::string expected;
};

// Two of the flags, trayKeepsRunning and askOnMachineScope, are true here, so a record with all
// its flags cleared would not pass for the fallback.
const std::string fallback_settings =
    "{\"activeLocalRoot\":null,\"customRoots\":[],\"globalApproveAll\":false,\"trayKeepsRunning\":true,"
    "\"askOnProjectScope\":false,\"askOnMachineScope\":true,\"runAtStartup\":false,\"startMinimized\":false,"
    "\"allowHardwareParticipation\":false}";

// Leaves out the last three keys. Each flag is the opposite of its fallback value, so a load that
// wrongly fell back cannot match by chance.
const std::string six_keys =
    "{\"activeLocalRoot\":\"C:/p\",\"customRoots\":[\"C:/p\",\"D:/q\"],\"globalApproveAll\":true,"
    "\"trayKeepsRunning\":false,\"askOnProjectScope\":true,\"askOnMachineScope\":false}";
// The three keys absent from the input come out as false, and the written form still carries all
// nine.
const std::string six_keys_read =
    "{\"activeLocalRoot\":\"C:/p\",\"customRoots\":[\"C:/p\",\"D:/q\"],\"globalApproveAll\":true,"
    "\"trayKeepsRunning\":false,\"askOnProjectScope\":true,\"askOnMachineScope\":false,\"runAtStartup\":false,"
    "\"startMinimized\":false,\"allowHardwareParticipation\":false}";

// The reader takes an object or an array in field order, and the same record must come from both.
// Messages are compared word for word with line and column, so a change in the order of checks
// shows up here as well as a change in the values.
TEST(WorkspaceSettingsFile, Reading) {
  // The first six fields must be present in an array, though the message speaks of nine: six
  // elements pass, five fail at the closing bracket in column 26. A tenth element is trailing
  // text, found at its first character in column 50. In an object, activeLocalRoot may be absent,
  // so "{}" complains about customRoots first. Absent is not the same as null: runAtStartup may be
  // left out but refuses null. A repeated key fails at its closing quote, column 43, before its
  // value is read.
  const Case cases[] = {
      {six_keys, "ok " + six_keys_read},
      {"[\"C:/p\",[\"C:/p\",\"D:/q\"],true,false,true,false]", "ok " + six_keys_read},
      {"[null,[],false,true,false,true,true]",
       "ok {\"activeLocalRoot\":null,\"customRoots\":[],\"globalApproveAll\":false,\"trayKeepsRunning\":true,"
       "\"askOnProjectScope\":false,\"askOnMachineScope\":true,\"runAtStartup\":true,\"startMinimized\":false,"
       "\"allowHardwareParticipation\":false}"},
      {"[null,[],false,true,false]",
       "error invalid length 5, expected struct WorkspaceSettings with 9 elements at line 1 column 26"},
      {"[null,[],false,true,false,true,false,false,false,true]", "error trailing characters at line 1 column 50"},
      {"[null,[],false,true,false,true,null]", "error invalid type: null, expected a boolean at line 1 column 35"},
      {"{}", "error missing field `customRoots` at line 1 column 2"},
      {"{\"customRoots\":[]}", "error missing field `globalApproveAll` at line 1 column 18"},
      {"{\"customRoots\":null}", "error invalid type: null, expected a sequence at line 1 column 19"},
      {"{\"runAtStartup\":null}", "error invalid type: null, expected a boolean at line 1 column 20"},
      {"{\"trayKeepsRunning\":true,\"trayKeepsRunning\":true}",
       "error duplicate field `trayKeepsRunning` at line 1 column 43"},
      {"{\"customRoots\":[],\"globalApproveAll\":false,\"TrayKeepsRunning\":true}",
       "error missing field `trayKeepsRunning` at line 1 column 67"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_outcome<WorkspaceSettings>(c.text, TextForm::Text), c.expected) << c.text;

  // Known keys map to 0 through 8 in field order. Anything else, including a key that differs in
  // case, gives 9, one past the last field, and the reader skips such a key.
  EXPECT_EQ(workspace_settings_field_index("activeLocalRoot"), 0u);
  EXPECT_EQ(workspace_settings_field_index("allowHardwareParticipation"), 8u);
  EXPECT_EQ(workspace_settings_field_index("startminimized"), 9u);
  EXPECT_EQ(workspace_settings_field_index(""), 9u);
}

// Loading has no error result: whatever goes wrong, the caller gets the fallback record and the
// file stays as it was.
TEST(WorkspaceSettingsFile, LoadWithFallback) {
  // Pretty-printed text with a nested value under an unknown key. The load must step over that
  // value whole and still accept the rest.
  const std::string all_nine =
      "{\n  \"activeLocalRoot\": null,\n  \"customRoots\": [],\n  \"globalApproveAll\": false,\n"
      "  \"trayKeepsRunning\": false,\n  \"askOnProjectScope\": true,\n  \"askOnMachineScope\": false,\n"
      "  \"runAtStartup\": true,\n  \"startMinimized\": true,\n  \"allowHardwareParticipation\": true,\n"
      "  \"futureKey\": {\"a\": [1, 2]}\n}\n";
  // Six of the nine values differ from the fallback, and futureKey leaves no trace in the record.
  const std::string all_nine_read =
      "{\"activeLocalRoot\":null,\"customRoots\":[],\"globalApproveAll\":false,\"trayKeepsRunning\":false,"
      "\"askOnProjectScope\":true,\"askOnMachineScope\":false,\"runAtStartup\":true,\"startMinimized\":true,"
      "\"allowHardwareParticipation\":true}";
  // Each rejected row breaks a different rule: a leading byte order mark, a missing last brace, no
  // text, valid JSON that is not a record, text after the record, and a byte that is not UTF-8
  // inside a string. The UTF-8 row has every required key, so the bad byte alone causes the
  // fallback.
  const Case cases[] = {
      {six_keys, six_keys_read},
      {all_nine, all_nine_read},
      {"\xEF\xBB\xBF" + six_keys, fallback_settings},
      {six_keys.substr(0, six_keys.size() - 1), fallback_settings},
      {"", fallback_settings},
      {"null", fallback_settings},
      {six_keys + " x", fallback_settings},
      {"{\"customRoots\":[\"\xFF\"],\"globalApproveAll\":false,\"trayKeepsRunning\":false,"
       "\"askOnProjectScope\":false,\"askOnMachineScope\":false}",
       fallback_settings},
      // One bad value discards the whole file.
      {"{\"customRoots\":[\"C:/p\"],\"globalApproveAll\":true,\"trayKeepsRunning\":false,"
       "\"askOnProjectScope\":true,\"askOnMachineScope\":false,\"runAtStartup\":null}",
       fallback_settings},
  };
  for (const auto& c : cases) {
    // A new folder for each row keeps one row's file from answering for the next.
    TempFolder folder;
    folder.write(workspace_settings_file_name, c.text);
    EXPECT_EQ(write_compact(load_workspace_settings(folder.path())), c.expected) << c.text;
    // The text must survive a failed load, because the next save decides from the file on disk
    // whether to set it aside.
    EXPECT_EQ(folder.read(workspace_settings_file_name), c.text) << "a load never writes";
  }

  // No file, no folder and no configured folder at all are ordinary first-run cases and give the
  // same record as a damaged file.
  TempFolder empty;
  EXPECT_EQ(write_compact(load_workspace_settings(empty.path())), fallback_settings);
  EXPECT_EQ(write_compact(load_workspace_settings(empty.path() / "missing")), fallback_settings);
  EXPECT_EQ(write_compact(load_workspace_settings(std::nullopt)), fallback_settings);
  // A directory under the settings file's name exists but cannot be read as text, so existence
  // alone must not count as success.
  fs::create_directory(empty.path() / workspace_settings_file_name);
  EXPECT_EQ(write_compact(load_workspace_settings(empty.path())), fallback_settings);
}

// The time passed in lands in updatedAtEpochSec, while checkedAtEpochSec stays 0 because no check
// has run. Passing a fixed 7 lets the whole record be compared as text.
const std::string initial_state_at_7 =
    "{\"version\":1,\"setupState\":\"checking_system\",\"restartRequired\":false,\"virtualizationStatus\":\"unknown\","
    "\"diagnostics\":{\"checkedAtEpochSec\":0,\"virtualizationStatus\":\"unknown\",\"virtualizationDetail\":null,"
    "\"wslStatus\":\"unknown\",\"wslDetail\":null,\"requiresPermission\":false,\"restartRequired\":false,"
    "\"hypervisorPresent\":null,\"virtualizationFirmwareEnabled\":null,\"vmMonitorModeExtensions\":null,"
    "\"secondLevelAddressTranslation\":null,\"wslCommandAvailable\":false,\"wslStatusOk\":false,"
    "\"wslStatusOutput\":null,\"lxssManagerStatus\":null,\"vmcomputeStatus\":null,\"detectionError\":null},"
    "\"lastRuntimeReachableAtEpochSec\":null,\"runtimeReachability\":\"unknown\",\"bridgeVersion\":\"0.1.0\","
    "\"runtimeVersion\":null,\"lastRuntimeError\":null,\"updatedAtEpochSec\":7}";

// Holds just the seven required keys of the seventeen. The time of -1 shows that the field is
// signed.
const std::string diagnostics_required =
    "{\"checkedAtEpochSec\":-1,\"virtualizationStatus\":\"enabled\",\"wslStatus\":\"ready\","
    "\"requiresPermission\":false,\"restartRequired\":true,\"wslCommandAvailable\":true,\"wslStatusOk\":true}";

// Builds a state with its required keys, each top-level value different from the initial state's.
// The extra text goes in after the last value, so it must start with its own comma.
std::string state_with(std::string_view diagnostics, std::string_view extra = "") {
  return "{\"version\":3,\"setupState\":\"anything\",\"restartRequired\":true,\"virtualizationStatus\":\"odd\","
         "\"diagnostics\":" +
         std::string(diagnostics) + ",\"runtimeReachability\":\"reachable\",\"bridgeVersion\":\"9.9\","
         "\"updatedAtEpochSec\":42" + std::string(extra) + "}";
}

TEST(BridgeStateFile, Reading) {
  // Without its closing brace the text can take more keys, and each row that uses it adds the
  // brace again.
  const std::string d = diagnostics_required.substr(0, diagnostics_required.size() - 1);
  // Rows that expect a bare "ok " check acceptance and not the values. The array form needs all
  // seventeen elements, with null for the optional ones; sixteen fail even though the last field
  // is optional. That is stricter than the settings array, which may stop after six. A key counts
  // as seen even if its value was null, so a second wslDetail is a duplicate. When several keys
  // are missing, the first in field order is named: wslStatus, not wslStatusOk.
  const Case diagnostics[] = {
      {"{}", "error missing field `checkedAtEpochSec` at line 1 column 2"},
      {diagnostics_required,
       "ok {\"checkedAtEpochSec\":-1,\"virtualizationStatus\":\"enabled\",\"virtualizationDetail\":null,"
       "\"wslStatus\":\"ready\",\"wslDetail\":null,\"requiresPermission\":false,\"restartRequired\":true,"
       "\"hypervisorPresent\":null,\"virtualizationFirmwareEnabled\":null,\"vmMonitorModeExtensions\":null,"
       "\"secondLevelAddressTranslation\":null,\"wslCommandAvailable\":true,\"wslStatusOk\":true,"
       "\"wslStatusOutput\":null,\"lxssManagerStatus\":null,\"vmcomputeStatus\":null,\"detectionError\":null}"},
      {"{\"checkedAtEpochSec\":1,\"virtualizationStatus\":\"x\",\"WslStatus\":\"y\",\"requiresPermission\":false,"
       "\"restartRequired\":false,\"wslCommandAvailable\":false}",
       "error missing field `wslStatus` at line 1 column 145"},
      {d + ",\"hypervisorPresent\":null}", "ok "},
      {d + ",\"wslStatusOk\":null}", "error duplicate field `wslStatusOk` at line 1 column 186"},
      {"{\"wslStatusOk\":null}", "error invalid type: null, expected a boolean at line 1 column 19"},
      {"{\"checkedAtEpochSec\":1.5}", "error invalid type: floating point `1.5`, expected i64 at line 1 column 24"},
      {"{\"wslDetail\":null,\"wslDetail\":null}", "error duplicate field `wslDetail` at line 1 column 29"},
      {"[1,\"a\",null,\"b\",null,false,false,null,null,null,null,true,true,null,null,null,null]", "ok "},
      {"[1,\"a\",null,\"b\",null,false,false,null,null,null,null,true,true,null,null,null]",
       "error invalid length 16, expected struct BridgeDiagnosticsSnapshot with 17 elements at line 1 column 78"},
  };
  for (const auto& c : diagnostics) {
    const std::string outcome = read_outcome<BridgeDiagnosticsSnapshot>(c.text, TextForm::Text);
    // For a bare "ok " the outcome is cut to three characters before comparing. An error then
    // starts with "err" and still fails; any other expectation is compared in full.
    EXPECT_EQ(c.expected == "ok " ? outcome.substr(0, 3) : outcome, c.expected) << c.text;
  }

  // The version must fit 0 to 255, so 256 and -1 are refused as soon as they are read, before
  // missing keys are considered. The diagnostics may be an object or an array inside either form
  // of the state, but not null. The state array needs all eleven elements, as the last row shows
  // with ten.
  const Case states[] = {
      {"{}", "error missing field `version` at line 1 column 2"},
      {state_with(diagnostics_required), "ok "},
      {state_with(diagnostics_required,
                  ",\"lastRuntimeReachableAtEpochSec\":null,\"runtimeVersion\":null,\"lastRuntimeError\":null,"
                  "\"extra\":[{}]"),
       "ok "},
      {"{\"version\":256}", "error invalid value: integer `256`, expected u8 at line 1 column 14"},
      {"{\"version\":-1}", "error invalid value: integer `-1`, expected u8 at line 1 column 13"},
      {"{\"diagnostics\":null}",
       "error invalid type: null, expected struct BridgeDiagnosticsSnapshot at line 1 column 19"},
      // The inner fault comes out unchanged, with its own position.
      {"{\"version\":1,\n\"diagnostics\":{\"checkedAtEpochSec\":1,\"virtualizationStatus\":\"x\",\"wslStatus\":\"y\","
       "\"requiresPermission\":false,\"restartRequired\":false,\"wslCommandAvailable\":false}}",
       "error missing field `wslStatusOk` at line 2 column 159"},
      {"[1,\"s\",false,\"v\"," + diagnostics_required + ",null,\"r\",\"b\",null,null,5]", "ok "},
      {"[1,\"s\",false,\"v\",[1,\"a\",null,\"b\",null,false,false,null,null,null,null,true,true,null,null,null,null],"
       "null,\"r\",\"b\",null,null]",
       "error invalid length 10, expected struct BridgePersistedState with 11 elements at line 1 column 124"},
  };
  for (const auto& c : states) {
    const std::string outcome = read_outcome<BridgePersistedState>(c.text, TextForm::Text);
    EXPECT_EQ(c.expected == "ok " ? outcome.substr(0, 3) : outcome, c.expected) << c.text;
  }

  // The not-found results are the field counts, 17 for the diagnostics and 11 for the state, so
  // adding a field to either record moves them.
  EXPECT_EQ(bridge_diagnostics_field_index("checkedAtEpochSec"), 0u);
  EXPECT_EQ(bridge_diagnostics_field_index("detectionError"), 16u);
  EXPECT_EQ(bridge_diagnostics_field_index("WslStatus"), 17u);
  EXPECT_EQ(bridge_state_field_index("version"), 0u);
  EXPECT_EQ(bridge_state_field_index("diagnostics"), 4u);
  EXPECT_EQ(bridge_state_field_index("updatedAtEpochSec"), 10u);
  EXPECT_EQ(bridge_state_field_index(""), 11u);
}

// Start-up gets a usable state in every row: the stored one when the file reads, otherwise a new
// one stamped with the given time.
TEST(BridgeStateFile, StartUpLoad) {
  EXPECT_EQ(write_compact(initial_bridge_state(7)), initial_state_at_7);
  EXPECT_EQ(write_compact(load_bridge_state(std::nullopt, 7)), initial_state_at_7);
  TempFolder empty;
  EXPECT_EQ(write_compact(load_bridge_state(empty.path(), 7)), initial_state_at_7);

  const std::string good = state_with(diagnostics_required);
  // The first twelve characters of the good text are {"version":3, so the substr(12) row swaps the
  // 3 for 256 and leaves the rest intact. A fault in the nested diagnostics drops the whole state,
  // not just that part. In the last row \xC3 opens a two-byte character, but \x28 cannot continue
  // it.
  const Case cases[] = {
      {good, "ok"},
      {"\xEF\xBB\xBF" + good, "initial"},
      {good + "\n{}", "initial"},
      {good.substr(0, good.size() / 2), "initial"},
      {"{\"version\":256" + good.substr(12), "initial"},
      {state_with("{\"checkedAtEpochSec\":0}"), "initial"},
      {"{\"version\":1,\"setupState\":\"\xC3\x28\"}", "initial"},
  };
  for (const auto& c : cases) {
    TempFolder folder;
    folder.write(bridge_state_file_name, c.text);
    const BridgePersistedState loaded = load_bridge_state(folder.path(), 7);
    if (c.expected == "initial") {
      EXPECT_EQ(write_compact(loaded), initial_state_at_7) << c.text;
    } else {
      // Every value as in the file, except the bridge's own version.
      BridgePersistedState expected = read_json_record<BridgePersistedState>(good, TextForm::Text).value();
      // Makes sure the file really names another version, or the replacement below would prove
      // nothing.
      EXPECT_EQ(expected.bridge_version, "9.9");
      expected.bridge_version = "0.1.0";
      // The comparison includes updatedAtEpochSec, which stays 42 as in the file; the 7 passed to
      // the load does not touch a state that was read.
      EXPECT_EQ(loaded, expected);
      // The expected record came through the same reader, so two values are also checked against
      // literals. They also show that setupState takes any string, not a fixed set.
      EXPECT_EQ(loaded.setup_state, "anything");
      EXPECT_EQ(loaded.diagnostics.checked_at_epoch_sec, -1);
    }
    EXPECT_EQ(folder.read(bridge_state_file_name), c.text) << "the load never writes";
  }

  const BridgePersistedState original = initial_bridge_state(3);
  BridgePersistedState copy = clone_bridge_state(original);
  EXPECT_EQ(copy, original);
  // Changing a nested field of the copy must leave the original alone, so the clone cannot share
  // its diagnostics.
  copy.diagnostics.wsl_detail = "changed";
  EXPECT_FALSE(original.diagnostics.wsl_detail.has_value());
}

// Picks the folder from three optional settings, tried in the order they are listed.
TEST(ConfigDir, Resolution) {
  struct DirCase {
    ConfigEnvironment env;
    std::optional<fs::path> expected;
  };
  // The first setting that is present wins, and present includes empty: an empty first value
  // yields a relative path instead of moving on to the second. With none set there is no folder,
  // which the loads accept as std::nullopt.
  const DirCase cases[] = {
      {{"/a", "/u", "/h"}, fs::path("/a/Brelna/Didazur")},
      {{"", "/u", "/h"}, fs::path("Brelna/Didazur")},
      {{std::nullopt, "/u", "/h"}, fs::path("/u/.brelna/connect")},
      {{std::nullopt, std::nullopt, "/h"}, fs::path("/h/.brelna/connect")},
      {{std::nullopt, std::nullopt, std::nullopt}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_config_dir(c.env), c.expected);
}

// One file goes through a first save, a replacement and two damaged states. The steps build on
// each other, so their order matters.
TEST(FileStore, WritesWholeAndKeepsUnreadableFiles) {
  TempFolder folder;
  // Neither folder level exists yet, so the save has to create both.
  const fs::path file = folder.path() / "deep" / "er" / workspace_settings_file_name;

  // A first save creates the folders; no temporary file is left behind.
  auto saved = save_record_file(file, workspace_settings_fallback());
  // Stops the test here on failure, since the next line reads the value of the result.
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_FALSE(saved.value().kept_unreadable);
  EXPECT_EQ(folder.read(file), write_pretty(workspace_settings_fallback()));
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);

  // A readable file is replaced in place, its permissions kept.
  ::chmod(file.c_str(), 0640);
  // Differs from the fallback in one field, enough to tell a saved record from a load that fell
  // back.
  WorkspaceSettings changed = workspace_settings_fallback();
  changed.custom_roots = {"C:/games"};
  ASSERT_TRUE(save_record_file(file, changed).ok());
  EXPECT_EQ(load_workspace_settings(file.parent_path()), changed);
  // The word struct is needed because stat is also the name of the function called below.
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // The mask drops the file type bits, which st_mode holds together with the permissions.
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  // The += adds the suffix straight to the name of a temporary copy, where / would have added a
  // path component.
  EXPECT_FALSE(fs::exists(fs::path(file) += ".unreadable"));

  // A file that does not read loads as the fallback, and the next save keeps it.
  const std::string damaged = "{\"customRoots\":[\"C:/my work\"], \"globalApproveAll\": tru";
  // Cut off in the middle of true. The folder listed in it is what an overwrite would lose.
  folder.write(file, damaged);
  EXPECT_EQ(load_workspace_settings(file.parent_path()), workspace_settings_fallback());
  saved = save_record_file(file, changed);
  ASSERT_TRUE(saved.ok()) << saved.error();
  const fs::path kept = fs::path(file) += ".unreadable";
  // The result names the kept copy, so a caller can tell the user where the old text went.
  EXPECT_EQ(saved.value().kept_unreadable, kept);
  EXPECT_EQ(folder.read(kept), damaged);
  EXPECT_EQ(load_workspace_settings(file.parent_path()), changed);

  // A second damaged file does not replace the first kept copy.
  folder.write(file, "\xFF");
  // The name .unreadable is already taken here, so the save has to find another one.
  saved = save_record_file(file, changed);
  ASSERT_TRUE(saved.ok());
  // The number starts at 2 for the second copy; the first has no number.
  EXPECT_EQ(saved.value().kept_unreadable, fs::path(file) += ".unreadable.2");
  EXPECT_EQ(folder.read(kept), damaged);
  EXPECT_EQ(folder.read(fs::path(file) += ".unreadable.2"), "\xFF");

  // The bridge state is kept by the same rule: a file of the wrong record counts as unreadable.
  const fs::path bridge = folder.path() / bridge_state_file_name;
  // Valid JSON, but settings and not a bridge state. The save judges the old file by the record
  // type it is about to write.
  folder.write(bridge, write_pretty(changed));
  saved = save_record_file(bridge, initial_bridge_state(7));
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved.value().kept_unreadable, fs::path(bridge) += ".unreadable");
  // Loading with 9 and getting 7 back proves that the state came from the file; a new one would
  // carry 9.
  EXPECT_EQ(write_compact(load_bridge_state(folder.path(), 9)), initial_state_at_7);
  // Pretty, and no line break after the closing brace.
  EXPECT_EQ(folder.read(bridge).substr(0, 17), "{\n  \"version\": 1,");
  EXPECT_EQ(folder.read(bridge).back(), '}');
}

// The permissions argument applies when the file is created. Later writes keep what the file
// already has.
TEST(FileStore, NewFilesTakeTheGivenPermissionsAndOldFilesKeepTheirs) {
  TempFolder folder;
  const fs::path file = folder.path() / "secrets.json";
  // Reads the permissions from disk on each call, so the checks see the state after each write.
  const auto mode = [&] { return fs::status(file).permissions() & fs::perms::all; };
  ASSERT_TRUE(write_file_whole(file, "{}", fs::perms::owner_read | fs::perms::owner_write).ok());
  EXPECT_EQ(mode(), fs::perms::owner_read | fs::perms::owner_write);
  // The user's own choice of permissions survives the next save.
  fs::permissions(file, fs::perms(0640));
  // Passes the owner-only permissions again, so the 0640 checked next can only have come from the
  // existing file.
  ASSERT_TRUE(write_file_whole(file, "{\"a\":1}", fs::perms::owner_read | fs::perms::owner_write).ok());
  EXPECT_EQ(mode(), fs::perms(0640));
  EXPECT_EQ(folder.read("secrets.json"), "{\"a\":1}");
  // Nothing but the file is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);
}

TEST(FileStore, Failures) {
  TempFolder folder;
  // An ordinary file in the place of a folder makes creating anything beneath it fail.
  folder.write("plain", "x");
  const fs::path under_file = folder.path() / "plain" / "sub" / "settings.json";
  auto saved = save_record_file(under_file, workspace_settings_fallback());
  ASSERT_FALSE(saved.ok());
  // A find at position 0 is a prefix test. The text after the colon comes from the system and is
  // left open.
  EXPECT_EQ(saved.error().rfind("Failed to create " + (folder.path() / "plain" / "sub").string() + ": ", 0), 0u)
      << saved.error();

  // Unlike save_record_file, this function does not create the missing folder and reports the
  // system's message without a prefix.
  auto written = write_file_whole(folder.path() / "missing" / "x.json", "{}");
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), "No such file or directory");

  EXPECT_EQ(read_text_file(folder.path() / "none").error(), "No such file or directory");
  EXPECT_EQ(read_text_file(folder.path()).error(), "Is a directory");
  // The byte \xE9 is an accented letter in Latin-1. In UTF-8 it opens a three-byte character, and
  // here the text ends right after it.
  folder.write("latin1", "caf\xE9");
  EXPECT_EQ(read_text_file(folder.path() / "latin1").error(), "stream did not contain valid UTF-8");
  EXPECT_EQ(read_text_file(folder.path() / "plain").value(), "x");
}

}  // namespace
}  // namespace didazur::records
