// The readiness check through the headless driver: a real child process with
// a temporary HOME, the PowerShell stand-in first on PATH (or not at all).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/child_process.hpp"
#include "records/bridge_status.hpp"
#include "records/record.hpp"
#include "records/temp_folder.hpp"

namespace didazur::pairing {
namespace {

namespace fs = std::filesystem;
using records::BridgeStatus;
using records::testing::TempFolder;

// Runs the whole readiness check in a child process and compares the status it reports with the
// facts it was fed. `stub_output` stores the scripted PowerShell output in `env_`; `run` then
// starts the driver with that environment, `path_` and the temporary HOME, writes commands to its
// input and splits its output into lines. `Output` picks the reply and the bridge events out of
// those lines. `env_`, `path_` and any earlier state file must therefore be set before `run` or
// `refresh`. Each run performs a check at start-up, and `refresh` asks for a second one.
const std::string stub_dir = DIDAZUR_STUB_BIN;
// Everything in an event line before the payload; after the payload only one closing brace
// remains.
constexpr std::string_view bridge_event = R"({"event":"brelna://bridge-updated","payload":)";

// printf %b form of raw bytes: the stand-in prints them back exactly.
std::string printf_b(std::string_view bytes) {
  // Backslashes are doubled, and bytes outside printable ASCII become a backslash, a zero and
  // three octal digits: CR turns into \0015 and 0xff into \0377. The fixed width keeps a digit
  // that follows in the text from being read as part of the escape.
  std::string out;
  // Unsigned, so that bytes from 0x80 up compare as large numbers and print as at most three octal
  // digits.
  for (unsigned char c : bytes) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c >= 0x7f) {
      // Exactly enough: a backslash, the zero, three digits and the terminating NUL.
      char octal[6];
      std::snprintf(octal, sizeof octal, "\\0%03o", c);
      out += octal;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The thirteen facts: a machine with WSL ready and no hardware facts, with
// some values (raw JSON) replaced.
std::string facts(const std::map<std::string, std::string>& changes = {}) {
  // A vector, not a map, so the keys are written in this order. Only these keys are looked up, so
  // a misspelt name in `changes` is silently ignored and the default stays.
  const std::vector<std::pair<std::string, std::string>> defaults = {
      {"hyperVisorPresent", "null"},
      {"hyperVRequirementVirtualizationFirmwareEnabled", "null"},
      {"hyperVRequirementVmMonitorModeExtensions", "null"},
      {"hyperVRequirementSecondLevelAddressTranslation", "null"},
      {"processorVirtualizationFirmwareEnabled", "null"},
      {"processorVmMonitorModeExtensions", "null"},
      {"processorSecondLevelAddressTranslationExtensions", "null"},
      {"wslCommandAvailable", "true"},
      {"wslStatusOk", "true"},
      {"wslStatusOutput", R"("Default Version: 2")"},
      {"wslError", "null"},
      {"lxssManagerStatus", R"("Running")"},
      {"vmcomputeStatus", R"("Running")"},
  };
  std::string text = "{";
  for (const auto& [key, value] : defaults) {
    if (text.size() > 1) text += ',';
    auto changed = changes.find(key);
    // Values go in as raw JSON, so a replacement string must bring its own quotes. That also lets
    // a case put a wrong type or a broken byte in place.
    text += "\"" + key + "\":" + (changed == changes.end() ? value : changed->second);
  }
  // The CR LF at the end means the check has to accept a line break after the object.
  return text + "}\r\n";
}

// The lines one run printed, with access by kind. Its checks use non-fatal failures and return an
// empty value, because the methods return something and gtest's fatal assertions need a void
// function.
struct Output {
  std::vector<std::string> lines;

  // The value of the one reply line.
  std::string reply() const {
    for (const auto& line : lines) {
      // The prefix is 6 characters long and the final brace is dropped too: {"ok":true} has 11
      // characters, and `substr(6, 4)` leaves true.
      if (line.rfind("{\"ok\":", 0) == 0) return line.substr(6, line.size() - 7);
      // An error reply is recorded as a failure with its text, but the search goes on and normally
      // ends in "no reply" as well.
      if (line.rfind("{\"error\":", 0) == 0) ADD_FAILURE() << line;
    }
    ADD_FAILURE() << "no reply";
    return {};
  }
  std::vector<std::string> bridge_events() const {
    std::vector<std::string> payloads;
    for (const auto& line : lines) {
      if (line.rfind(bridge_event, 0) == 0) {
        // Takes what lies between the prefix and the closing brace. With one command there are two
        // entries, the start-up check first.
        payloads.push_back(line.substr(bridge_event.size(), line.size() - bridge_event.size() - 1));
      }
    }
    return payloads;
  }
  // The reply, checked to follow an event that carried the same status.
  BridgeStatus refreshed() const {
    const std::string value = reply();
    bool announced = false;
    for (const auto& line : lines) {
      // Stops at the reply, so an event sent after it does not count as an announcement.
      if (line.rfind("{\"ok\":", 0) == 0) break;
      // The event must carry exactly the reply's text, down to key order and timestamps. The
      // start-up event normally matches too when both checks fall in the same second.
      if (line == std::string(bridge_event) + value + "}") announced = true;
    }
    EXPECT_TRUE(announced) << "the reply's status was not sent as an event before it";
    auto status = records::read_json_record<BridgeStatus>(value, records::TextForm::Text);
    EXPECT_TRUE(status.ok()) << value;
    // The default record lets the caller's comparisons fail one by one instead of ending the test
    // program on a missing value.
    return status.ok() ? status.value() : BridgeStatus{};
  }
};

class ReadinessInvokeTest : public ::testing::Test {
 protected:
  fs::path bridge_file() const { return home_.path() / ".brelna" / "connect" / "bridge-state.json"; }

  // Leaves the state of an earlier session, with times 4 and 5, the error "old" and bridge version
  // "0.0.7", so that a test can tell carried-over fields from rewritten ones. Call it before
  // `run`, since the driver loads the file at start-up.
  void write_previous(const std::string& reachability) {
    fs::create_directories(bridge_file().parent_path());
    std::ofstream(bridge_file()) << R"({"version":1,"setupState":"ready","restartRequired":false,)"
                                    R"("virtualizationStatus":"enabled","diagnostics":{"checkedAtEpochSec":5,)"
                                    R"("virtualizationStatus":"enabled","wslStatus":"ready","requiresPermission":false,)"
                                    R"("restartRequired":false,"wslCommandAvailable":true,"wslStatusOk":true},)"
                                    R"("lastRuntimeReachableAtEpochSec":4,"runtimeReachability":")" +
                                        reachability +
                                        R"(","bridgeVersion":"0.0.7","lastRuntimeError":"old","updatedAtEpochSec":5})";
  }

  // Appends to `env_` without replacing anything, so a loop over cases must clear `env_` first or
  // the variables pile up.
  void stub_output(std::string_view stdout_bytes, std::string_view stderr_bytes = {}, int exit_code = 0) {
    env_.push_back({"DIDAZUR_STUB_PS_STDOUT", printf_b(stdout_bytes)});
    env_.push_back({"DIDAZUR_STUB_PS_STDERR", printf_b(stderr_bytes)});
    env_.push_back({"DIDAZUR_STUB_PS_EXIT", std::to_string(exit_code)});
  }

  // Starts the driver through env, which removes APPDATA and USERPROFILE first, so values from the
  // test machine cannot reach it. Extra arguments land after the driver's own options. An empty
  // `input` gives a run with only the start-up check.
  Output run(const std::string& input, std::vector<std::string> args = {}) {
    std::vector<std::string> command = {"-u", "APPDATA", "-u", "USERPROFILE", DIDAZUR_INVOKE,
                                        "--auth-callback-port", "0"};
    command.insert(command.end(), args.begin(), args.end());
    // A copy, so HOME and PATH do not collect in `env_` when a test runs the driver several times.
    auto env = env_;
    env.push_back({"HOME", home_.path().string()});
    env.push_back({"PATH", path_});
    // No keyring is needed: the session store is simply unavailable.
    env.push_back({"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"});
    auto child = platform::ChildProcess::spawn(
        {.program = "/usr/bin/env", .args = command, .stdin_mode = platform::ChildStdin::pipe, .env = env});
    EXPECT_TRUE(child.ok());
    // A plain return after the soft check, because a fatal gtest assertion cannot be used in a
    // function that returns a value.
    if (!child.ok()) return {};
    EXPECT_TRUE(child.value().write_stdin(input).ok());
    // End of input tells the driver that no more commands will come. Without it the driver could
    // wait for more, and the collection below would run into its 60 seconds.
    child.value().close_stdin();
    auto ran = child.value().collect({.timeout = std::chrono::seconds(60)});
    EXPECT_FALSE(ran.timed_out);
    EXPECT_EQ(ran.status.code, 0) << ran.stderr_bytes;
    Output output;
    std::string line;
    for (char c : ran.stdout_bytes) {
      // A line counts only once its newline has arrived, so unfinished text at the end is dropped.
      // The exchange hands the line over and leaves an empty one for the next.
      if (c != '\n') {
        line += c;
      } else {
        output.lines.push_back(std::exchange(line, {}));
      }
    }
    return output;
  }

  Output refresh(std::vector<std::string> args = {}) {
    return run("{\"command\":\"bridge_refresh_readiness\"}\n", std::move(args));
  }

  // Binary mode keeps the bytes as they are. A file that cannot be opened reads as an empty
  // string, so a missing file shows up as a failed comparison.
  std::string read_file(const fs::path& path) const {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // One folder for the whole test: the state file from one run is loaded by the next unless the
  // test removes it.
  TempFolder home_;
  std::string path_ = stub_dir + ":" + std::getenv("PATH");
  std::vector<std::pair<std::string, std::string>> env_;
};

namespace text {
// The messages are compared word for word with the status details, so a change of wording in the
// program has to be repeated here.
const std::string tools =
    "This computer still needs the local sandbox tools (the Debian package \"bubblewrap\") installed before the "
    "runtime can start.";
const std::string features =
    "This computer still needs local sandbox features (unprivileged user namespaces) enabled before the runtime can "
    "start.";
const std::string restart = "This computer needs a restart before local sandbox setup can continue.";
const std::string hardware =
    "Local sandbox setup needs one hardware setting enabled in the firmware before continuing.";
const std::string unsupported =
    "This computer does not report the virtualization support required for the local sandbox path.";
const std::string not_finished = "Brelna Agent could not finish checking this computer's local sandbox readiness.";
}  // namespace text

// One row of input facts and the status they must lead to. `facts` holds only the differences from
// the defaults. An empty `previous_reachability` means no earlier state file, and an empty detail
// means the status must have none.
struct RuleCase {
  const char* label;
  std::map<std::string, std::string> facts;
  std::optional<std::string> previous_reachability;
  const char* virtualization;
  std::optional<std::string> virtualization_detail;
  const char* wsl;
  std::optional<std::string> wsl_detail;
  bool permission;
  bool restart;
  const char* setup_state;
};

TEST_F(ReadinessInvokeTest, EveryRuleOfTheCheckThroughTheRefreshCommand) {
  // With nothing to complain about, the WSL output itself serves as the detail, for virtualization
  // as well.
  const std::optional<std::string> ready_detail = "Default Version: 2";
  // Virtualization takes over the WSL detail unless it is "unsupported" or "disabled", which have
  // texts of their own. Those two also decide the setup state: a machine without monitor
  // extensions is "setup_failed" even though WSL is missing and permission is required. Mention of
  // a restart outranks a good status, as "restart alone" shows with `wslStatusOk` still true. In
  // the NUL case the zero bytes go, CR LF becomes LF and the end is trimmed, leaving "Def", a line
  // break and "x".
  const RuleCase cases[] = {
      // Virtualization.
      {"hypervisor beats false processor facts",
       {{"hyperVisorPresent", "true"},
        {"processorVirtualizationFirmwareEnabled", "false"},
        {"processorVmMonitorModeExtensions", "false"},
        {"processorSecondLevelAddressTranslationExtensions", "false"}},
       {}, "enabled", ready_detail, "ready", ready_detail, false, false, "configuring_runtime"},
      {"a Hyper-V requirement beats the processor fact",
       {{"hyperVRequirementVirtualizationFirmwareEnabled", "true"}, {"processorVirtualizationFirmwareEnabled", "false"}},
       {}, "enabled", ready_detail, "ready", ready_detail, false, false, "configuring_runtime"},
      {"no VM monitor extensions, whatever WSL says",
       {{"processorVmMonitorModeExtensions", "false"}, {"wslCommandAvailable", "false"}},
       {}, "unsupported", text::unsupported, "missing", text::tools, true, false, "setup_failed"},
      {"firmware off",
       {{"hyperVRequirementVirtualizationFirmwareEnabled", "false"}, {"processorVmMonitorModeExtensions", "true"}},
       {}, "disabled", text::hardware, "ready", ready_detail, false, false, "needs_setup"},
      {"no hardware facts", {}, {}, "unknown", ready_detail, "ready", ready_detail, false, false,
       "configuring_runtime"},
      // WSL.
      {"wsl.exe missing", {{"hyperVisorPresent", "true"}, {"wslCommandAvailable", "false"}, {"wslStatusOk", "false"}},
       {}, "enabled", text::tools, "missing", text::tools, true, false, "needs_permission"},
      {"reboot for a feature, in capitals",
       {{"wslStatusOk", "false"}, {"wslStatusOutput", R"("Please REBOOT to enable the Virtual Machine Platform.")"}},
       {}, "unknown", text::restart, "feature_missing", text::restart, true, true, "restart_required"},
      {"restart alone", {{"wslStatusOutput", R"("A restart is pending.")"}},
       {}, "unknown", text::restart, "unknown", text::restart, false, true, "restart_required"},
      {"a feature hint in the error",
       {{"wslStatusOk", "false"}, {"wslStatusOutput", "null"}, {"wslError", R"("HCS_E_HYPERV_NOT_INSTALLED")"}},
       {}, "unknown", text::features, "feature_missing", text::features, true, false, "needs_permission"},
      {"status with NULs and CR LF",
       {{"wslStatusOutput", R"("D\u0000e\u0000f\u0000\r\u0000\n\u0000x\u0000\r\n")"}},
       {}, "unknown", "Def\nx", "ready", "Def\nx", false, false, "configuring_runtime"},
      {"an error running wsl.exe",
       {{"wslStatusOk", "false"}, {"wslStatusOutput", "null"}, {"wslError", R"("  The service cannot be started.\r\n")"}},
       {}, "unknown", "The service cannot be started.", "error", "The service cannot be started.", false, false,
       "degraded"},
      {"nothing to go on, blank output", {{"wslStatusOk", "false"}, {"wslStatusOutput", R"("  \r\n")"}},
       {}, "unknown", std::nullopt, "unknown", std::nullopt, false, false, "checking_system"},
      // Setup state after an earlier reachability report.
      {"ready after a reachable runtime", {{"hyperVisorPresent", "true"}}, "reachable", "enabled", ready_detail,
       "ready", ready_detail, false, false, "ready"},
      {"ready after a runtime error", {{"hyperVisorPresent", "true"}}, "error", "enabled", ready_detail, "ready",
       ready_detail, false, false, "degraded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Every run saves a state file, so without this a case would inherit the reachability of the
    // one before.
    fs::remove_all(home_.path() / ".brelna");
    if (c.previous_reachability) write_previous(*c.previous_reachability);
    env_.clear();
    stub_output(facts(c.facts));
    // The reply comes from the second check of the run; the first, at start-up, has already saved
    // a record from the same facts.
    const BridgeStatus status = refresh().refreshed();
    EXPECT_EQ(status.virtualization_status, c.virtualization);
    EXPECT_EQ(status.diagnostics.virtualization_status, c.virtualization);
    EXPECT_EQ(status.diagnostics.virtualization_detail, c.virtualization_detail);
    EXPECT_EQ(status.diagnostics.wsl_status, c.wsl);
    EXPECT_EQ(status.diagnostics.wsl_detail, c.wsl_detail);
    EXPECT_EQ(status.diagnostics.requires_permission, c.permission);
    EXPECT_EQ(status.diagnostics.restart_required, c.restart);
    // The restart flag and the virtualization status each appear twice, at the top and in the
    // diagnostics, and the copies have to agree.
    EXPECT_EQ(status.restart_required, c.restart);
    EXPECT_EQ(status.setup_state, c.setup_state);
    // Reachability is not measured by this check: it is carried over from the earlier file, or
    // "unknown" without one. That value is what separates "ready", "degraded" and
    // "configuring_runtime" when the facts are good.
    EXPECT_EQ(status.runtime_reachability, c.previous_reachability.value_or("unknown"));
    EXPECT_EQ(status.runtime_version, "desktop-bridge");
    EXPECT_EQ(status.diagnostics.detection_error, std::nullopt);
  }
}

TEST_F(ReadinessInvokeTest, RunsTheScriptAndWritesTheWholeRecord) {
  // The earlier "reachable" makes "ready" possible and supplies the old fields expected in the
  // file below.
  write_previous("reachable");
  const fs::path log = home_.path() / "arguments.log";
  env_.push_back({"DIDAZUR_STUB_PS_LOG", log.string()});
  stub_output(facts({{"hyperVisorPresent", "true"}, {"processorVmMonitorModeExtensions", "true"}}),
              "WARNING: something\r\n", 0);
  const Output output = refresh();
  const BridgeStatus status = output.refreshed();
  EXPECT_EQ(status.diagnostics.lxss_manager_status, "Running");
  EXPECT_EQ(status.diagnostics.detection_error, std::nullopt);  // stderr with exit code 0

  // Once at start-up and once for the command, each with the script as one argument.
  std::ifstream in(log);
  std::vector<std::string> args;
  // Entries are lines of the log, not arguments: a script argument that spans several lines fills
  // several entries. That is why the script can be counted by its last line further down.
  for (std::string line; std::getline(in, line);) args.push_back(line);
  ASSERT_GE(args.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 4),
            (std::vector<std::string>{"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command"}));
  EXPECT_EQ(std::count(args.begin(), args.end(), "-NoProfile"), 2);
  EXPECT_EQ(std::count(args.begin(), args.end(), "} | ConvertTo-Json -Compress"), 2);

  // The file holds the last check's record.
  const auto events = output.bridge_events();
  // Stops here if a check was not announced, before `back()` is used on the list.
  ASSERT_EQ(events.size(), 2u);
  auto last = records::read_json_record<BridgeStatus>(events.back(), records::TextForm::Text).value();
  // The time is the one part that differs between runs. Using a single value for both places also
  // demands that the check time and the update time are equal.
  const std::string t = std::to_string(last.diagnostics.checked_at_epoch_sec);
  // Compared as text, which fixes the key order, the two-space indent, explicit nulls and the lack
  // of a final newline. Time 4, "reachable" and "old" come from the earlier file, while the bridge
  // version has moved from "0.0.7" to "0.1.0".
  EXPECT_EQ(read_file(bridge_file()), R"({
  "version": 1,
  "setupState": "ready",
  "restartRequired": false,
  "virtualizationStatus": "enabled",
  "diagnostics": {
    "checkedAtEpochSec": )" + t + R"(,
    "virtualizationStatus": "enabled",
    "virtualizationDetail": "Default Version: 2",
    "wslStatus": "ready",
    "wslDetail": "Default Version: 2",
    "requiresPermission": false,
    "restartRequired": false,
    "hypervisorPresent": true,
    "virtualizationFirmwareEnabled": null,
    "vmMonitorModeExtensions": true,
    "secondLevelAddressTranslation": null,
    "wslCommandAvailable": true,
    "wslStatusOk": true,
    "wslStatusOutput": "Default Version: 2",
    "lxssManagerStatus": "Running",
    "vmcomputeStatus": "Running",
    "detectionError": null
  },
  "lastRuntimeReachableAtEpochSec": 4,
  "runtimeReachability": "reachable",
  "bridgeVersion": "0.1.0",
  "runtimeVersion": "desktop-bridge",
  "lastRuntimeError": "old",
  "updatedAtEpochSec": )" + t + "\n}");
}

TEST_F(ReadinessInvokeTest, OutputThatGivesNoFactsStillGivesARecord) {
  struct Case {
    const char* label;
    std::string stdout_bytes;
    std::string stderr_bytes;
    int exit_code;
    const char* setup_state;
    std::optional<std::string> detection_error;
  };
  // Output without usable facts is treated as if WSL were missing, hence "needs_permission". The
  // exit code alone does not discard facts: the last case exits with 2 and still gets
  // "configuring_runtime". The error text needs both a failing exit and something on stderr, so
  // exit code 3 in silence leaves none. It is trimmed, and the invalid byte 0xff becomes U+FFFD.
  const Case cases[] = {
      {"not JSON, failing", "Get-ComputerInfo : not recognized", "boom\r\n", 1, "needs_permission", "boom"},
      {"an array", "[true,false]", "", 0, "needs_permission", std::nullopt},
      {"facts of the wrong types", R"({"hyperVisorPresent":"true","wslCommandAvailable":1,"wslStatusOk":"yes"})", "",
       0, "needs_permission", std::nullopt},
      {"a NUL outside the text", facts().insert(1, std::string(1, '\0')), "", 0, "needs_permission", std::nullopt},
      {"empty, failing without a word", "", "", 3, "needs_permission", std::nullopt},
      {"facts after a failing exit", facts(), "\xff partial\r\n", 2, "configuring_runtime", "\xEF\xBF\xBD partial"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    env_.clear();
    stub_output(c.stdout_bytes, c.stderr_bytes, c.exit_code);
    const BridgeStatus status = refresh().refreshed();
    EXPECT_EQ(status.setup_state, c.setup_state);
    EXPECT_EQ(status.diagnostics.detection_error, c.detection_error);
    // The view makes this a comparison of text; two `const char*` values would compare addresses.
    if (std::string_view(c.setup_state) == "needs_permission") {
      EXPECT_EQ(status.diagnostics.wsl_status, "missing");
      EXPECT_EQ(status.diagnostics.virtualization_detail, text::tools);
      // A fact of the wrong type is dropped, not converted: the string "true" in one of the cases
      // must not turn into a true hypervisor fact.
      EXPECT_EQ(status.diagnostics.hypervisor_present, std::nullopt);
    }
  }

  env_.clear();
  // Here the bad byte sits inside a JSON string. Only that byte is replaced, and the facts around
  // it are still read.
  stub_output(facts({{"wslStatusOutput", "\"bad \xff byte\""}}));
  EXPECT_EQ(refresh().refreshed().diagnostics.wsl_status_output, "bad \xEF\xBF\xBD byte");
}

TEST_F(ReadinessInvokeTest, ACheckThatCannotStartOrFinishLetsThePageThrough) {
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, std::string>> env;
    std::string detection_error;
  };
  // Silence and a flood of output must end in the same way: the time limit applies even while data
  // keeps arriving.
  const Case cases[] = {
      {"never ends", {{"DIDAZUR_STUB_PS_SLEEP", "30"}}, "Readiness check did not finish within 300 ms"},
      {"endless output", {{"DIDAZUR_STUB_PS_ENDLESS", "1"}}, "Readiness check did not finish within 300 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Assigned whole, so no scripted output from `stub_output` is present.
    env_ = c.env;
    const auto started = std::chrono::steady_clock::now();
    const BridgeStatus status = refresh({"--readiness-timeout-ms", "300"}).refreshed();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    // An unfinished check gives "checking_system" and "unknown", not the "missing" that unusable
    // output gives, so the user is not asked to install anything.
    EXPECT_EQ(status.setup_state, "checking_system");
    EXPECT_EQ(status.virtualization_status, "unknown");
    EXPECT_EQ(status.diagnostics.wsl_status, "unknown");
    EXPECT_EQ(status.diagnostics.virtualization_detail, text::not_finished);
    EXPECT_EQ(status.diagnostics.detection_error, c.detection_error);
  }

  // A stand-in whose interpreter is missing cannot start.
  TempFolder bin;
  std::ofstream(bin.path() / "powershell.exe") << "#!/nonexistent/interpreter\n";
  ::chmod((bin.path() / "powershell.exe").c_str(), 0755);
  // Leaves out `stub_dir`, so the broken file is the powershell.exe that is found first.
  path_ = bin.path().string() + ":/usr/bin:/bin";
  env_.clear();
  const BridgeStatus status = refresh().refreshed();
  EXPECT_EQ(status.setup_state, "checking_system");
  EXPECT_EQ(status.diagnostics.virtualization_detail, text::not_finished);
  // The system reports the missing interpreter with this text even though the script file itself
  // exists and is executable.
  EXPECT_EQ(status.diagnostics.detection_error, "No such file or directory");
  EXPECT_EQ(status.diagnostics.wsl_command_available, false);
}

TEST_F(ReadinessInvokeTest, StartUpCheckIsAnnouncedAndKeepsABadFileAtItsFirstSave) {
  struct Case {
    const char* label;
    bool folder;
    std::string text;
  };
  // Two ways in which the state file cannot be loaded: an object that repeats a key, and a
  // directory where the file should be.
  const Case cases[] = {
      {"repeated key", false, R"({"version":1,"version":1})"},
      {"a folder in its place", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(home_.path() / ".brelna");
    // The driver normally creates these folders itself; here they must exist beforehand to hold
    // the bad entry.
    fs::create_directories(bridge_file().parent_path());
    if (c.folder) {
      fs::create_directory(bridge_file());
    } else {
      std::ofstream(bridge_file()) << c.text;
    }
    env_.clear();
    stub_output(facts({{"hyperVisorPresent", "true"}}));
    // Without commands only the start-up check runs, so exactly one event is expected and there is
    // no reply to read.
    const Output output = run("");
    const auto events = output.bridge_events();
    ASSERT_EQ(events.size(), 1u);
    // Loaded as the initial record, so the runtime is still unknown.
    auto status = records::read_json_record<BridgeStatus>(events[0], records::TextForm::Text).value();
    EXPECT_EQ(status.setup_state, "configuring_runtime");
    EXPECT_EQ(status.runtime_reachability, "unknown");
    // `+=` adds to the file name without a separator, giving "bridge-state.json.unreadable" next
    // to the original.
    const fs::path kept = fs::path(bridge_file()) += ".unreadable";
    if (c.folder) {
      // The old entry must survive under the new name in its own form: a directory stays a
      // directory, and a file keeps its exact text.
      EXPECT_TRUE(fs::is_directory(kept));
    } else {
      EXPECT_EQ(read_file(kept), c.text);
    }
    // The first 17 characters run up to the comma after the version, enough to show that a new
    // record has taken the old name.
    EXPECT_EQ(read_file(bridge_file()).substr(0, 17), "{\n  \"version\": 1,");
  }
}

TEST_F(ReadinessInvokeTest, WithoutPowerShellTheLinuxCheckFindsAWorkingSandbox) {
  path_ = std::getenv("PATH");
  const BridgeStatus status = refresh().refreshed();
  EXPECT_EQ(status.diagnostics.wsl_status, "ready");
  EXPECT_TRUE(status.diagnostics.wsl_command_available);
  // Fatal, because the next line dereferences the optional.
  ASSERT_TRUE(status.diagnostics.wsl_status_output);
  // `rfind` with position 0 only tests the beginning, as the text after "Linux " differs between
  // machines.
  EXPECT_EQ(status.diagnostics.wsl_status_output->rfind("Linux ", 0), 0u);
  EXPECT_EQ(status.setup_state, "configuring_runtime");
  // The service states come only with the PowerShell facts, so they stay empty here.
  EXPECT_EQ(status.diagnostics.lxss_manager_status, std::nullopt);
}

TEST_F(ReadinessInvokeTest, ALinuxSandboxThatFailsOnlyDegrades) {
  struct Case {
    const char* label;
    const char* bwrap;
    const char* wsl_status;
    std::optional<std::string> wsl_detail;
    const char* setup_state;
  };
  // A sandbox that starts but fails leaves the status "unknown", with its stderr as the detail;
  // one that cannot be started or is not installed counts as an "error" and degrades the setup.
  const Case cases[] = {
      {"user namespaces off", "#!/bin/sh\necho 'bwrap: No permissions to create a new namespace' >&2\nexit 1\n",
       "unknown", "bwrap: No permissions to create a new namespace", "checking_system"},
      {"cannot start", "#!/nonexistent/interpreter\n", "error", "No such file or directory", "degraded"},
      // Debian's bwrap is in /usr/bin: a PATH of the empty folder alone has none.
      {"not installed", nullptr, "error", text::tools, "degraded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempFolder bin;
    if (c.bwrap != nullptr) {
      std::ofstream(bin.path() / "bwrap") << c.bwrap;
      ::chmod((bin.path() / "bwrap").c_str(), 0755);
      // The broken bwrap comes before the system folders and hides an installed one.
      path_ = bin.path().string() + ":/usr/bin:/bin";
    } else {
      // Nothing can be found by name on this path. `run` still works because it names /usr/bin/env
      // in full.
      path_ = bin.path().string();
    }
    const BridgeStatus status = refresh().refreshed();
    EXPECT_EQ(status.diagnostics.wsl_status, c.wsl_status);
    EXPECT_EQ(status.diagnostics.wsl_detail, c.wsl_detail);
    EXPECT_FALSE(status.diagnostics.wsl_status_ok);
    // Even with the tool not installed no permission is requested, unlike the PowerShell route,
    // where the same text comes with "needs_permission".
    EXPECT_FALSE(status.diagnostics.requires_permission);
    // The command counts as available when the file is found, even if it cannot be started; only
    // the case without a bwrap reports false.
    EXPECT_EQ(status.diagnostics.wsl_command_available, c.bwrap != nullptr);
    EXPECT_EQ(status.setup_state, c.setup_state);
  }
}

}  // namespace
}  // namespace didazur::pairing
