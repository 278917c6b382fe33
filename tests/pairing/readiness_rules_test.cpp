/*
 * Table tests for three functions that turn their arguments into a result: cleaning a command's
 * raw output, naming what blocks sandbox setup, and building the record that follows a
 * reachability report. The last two start from a record that blocks nothing, and each case hands
 * over a small change that spoils it in one or two fields. When a case breaks two conditions at
 * once, the expected answer shows which one is looked at first. Failures print the case's label or
 * input, since all cases of a table share one assertion.
 */
#include "pairing/readiness_rules.hpp"

#include <gtest/gtest.h>

namespace didazur::pairing {
namespace {

using records::BridgePersistedState;

TEST(CleanCommandOutput, DropsNulsAndCarriageReturnsBeforeLineFeedsThenTrims) {
  struct Case {
    std::string input;
    std::optional<std::string> cleaned;
  };
  // The explicit lengths keep the NULs, because building a string from a plain literal would stop
  // at the first one. Dropping NULs has to come first: in the first case they sit between CR and
  // LF, and only once they are gone do the two form the pair that shrinks to a single line feed. A
  // carriage return with no line feed after it stays, so "a\rb\r\n" ends as "a\rb". Input with
  // nothing left gives nullopt, not an empty string.
  const Case cases[] = {
      // UTF-16 output read as bytes: a NUL after every letter.
      {std::string("W\0S\0L\0\r\0\n\0o\0k\0", 14), "WSL\nok"},
      {"a\rb\r\n", "a\rb"},
      {"\xE3\x80\x80 text\t\n", "text"},  // ideographic space is White_Space too
      {std::string(" \0\r\n ", 5), std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_command_output(c.input), c.cleaned) << c.input;
}

// The change runs last, so it can override any default set here. It is a plain function pointer,
// which means the lambdas in the tables cannot capture anything.
BridgePersistedState record_with(void (*change)(BridgePersistedState&)) {
  BridgePersistedState record = records::initial_bridge_state(100);
  record.setup_state = "configuring_runtime";
  // The status is stored twice. The gate cases change the top-level copy and the reachability
  // cases the one in diagnostics, so both have to start out as "enabled".
  record.virtualization_status = record.diagnostics.virtualization_status = "enabled";
  record.diagnostics.wsl_status = "ready";
  change(record);
  return record;
}

TEST(SandboxGate, BlocksOnTheFirstMatchingCondition) {
  struct Case {
    const char* label;
    void (*change)(BridgePersistedState&);
    std::optional<std::string> error;
  };
  // Three cases fix the order of the checks by breaking two rules: unsupported wins over a
  // restart, disabled over missing permission, and missing permission over a WSL error.
  const Case cases[] = {
      {"unsupported", [](BridgePersistedState& r) { r.virtualization_status = "unsupported"; r.restart_required = true; },
       "This computer does not report the virtualization support required for the local sandbox path."},
      {"disabled", [](BridgePersistedState& r) { r.virtualization_status = "disabled"; r.setup_state = "needs_permission"; },
       "Local sandbox setup needs one hardware setting enabled in the firmware before continuing."},
      {"restart flag", [](BridgePersistedState& r) { r.restart_required = true; },
       "This computer needs a restart before local sandbox setup can continue."},
      {"restart state", [](BridgePersistedState& r) { r.setup_state = "restart_required"; },
       "This computer needs a restart before local sandbox setup can continue."},
      {"permission", [](BridgePersistedState& r) { r.setup_state = "needs_permission"; r.diagnostics.wsl_status = "error"; },
       "This computer still needs permission to enable the local sandbox path."},
      {"wsl error with detail",
       [](BridgePersistedState& r) {
         // Both details are set here, and the WSL one is reported. The virtualization detail is
         // used when the WSL one is absent, and the fixed sentence when neither is there.
         r.diagnostics.wsl_status = "error";
         r.diagnostics.wsl_detail = "wsl.exe failed";
         r.diagnostics.virtualization_detail = "other";
       },
       "wsl.exe failed"},
      {"wsl error, virtualization detail only",
       [](BridgePersistedState& r) { r.diagnostics.wsl_status = "error"; r.diagnostics.virtualization_detail = "other"; },
       "other"},
      {"wsl error without detail", [](BridgePersistedState& r) { r.diagnostics.wsl_status = "error"; },
       "Local sandbox setup hit a bubblewrap runtime error."},
      {"ready", [](BridgePersistedState&) {}, std::nullopt},
      {"degraded by a runtime error", [](BridgePersistedState& r) { r.setup_state = "degraded"; }, std::nullopt},
      {"checking system", [](BridgePersistedState& r) { r.setup_state = "checking_system"; r.diagnostics.wsl_status = "unknown"; },
       std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sandbox_gate_error(record_with(c.change)), c.error) << c.label;
}

TEST(RuntimeReachability, UpdatesRuntimeFieldsAndKeepsBlockingStates) {
  struct Case {
    const char* label;
    void (*change)(BridgePersistedState&);
    bool reachable;
    const char* setup_state;
  };
  // The first four cases report the runtime as reachable and still expect a blocking state, so a
  // good report cannot hide a condition the user has to resolve.
  const Case cases[] = {
      {"unsupported", [](BridgePersistedState& r) { r.diagnostics.virtualization_status = "unsupported"; }, true,
       "setup_failed"},
      {"disabled", [](BridgePersistedState& r) { r.diagnostics.virtualization_status = "disabled"; }, true,
       "needs_setup"},
      {"restart", [](BridgePersistedState& r) { r.restart_required = true; }, true, "restart_required"},
      {"permission", [](BridgePersistedState& r) { r.diagnostics.requires_permission = true; }, true,
       "needs_permission"},
      {"reachable", [](BridgePersistedState&) {}, true, "ready"},
      {"failed", [](BridgePersistedState& r) { r.setup_state = "ready"; }, false, "degraded"},
  };
  for (const auto& c : cases) {
    BridgePersistedState before = record_with(c.change);
    // The old values differ from anything the report brings, which makes keeping and overwriting
    // distinguishable: a failure at 200 must leave 50 in place, a success must replace it with
    // 200.
    before.last_runtime_reachable_at_epoch_sec = 50;
    before.last_runtime_error = "Heartbeat failed: timeout";
    before.bridge_version = "0.0.1";
    // Stays empty for a reachable runtime, so the later comparison also proves that success clears
    // the old heartbeat error.
    std::optional<std::string> error;
    if (!c.reachable) error = "Local runtime session disconnected.";
    const BridgePersistedState after = record_after_reachability(before, c.reachable, error, 200);
    EXPECT_EQ(after.setup_state, c.setup_state) << c.label;
    EXPECT_EQ(after.runtime_reachability, c.reachable ? "reachable" : "error") << c.label;
    EXPECT_EQ(after.last_runtime_reachable_at_epoch_sec, c.reachable ? 200 : 50) << c.label;
    EXPECT_EQ(after.last_runtime_error, error) << c.label;
    EXPECT_EQ(after.runtime_version, "desktop-bridge");
    EXPECT_EQ(after.bridge_version, "0.1.0");
    EXPECT_EQ(after.updated_at_epoch_sec, 200);
    // What a report never touches.
    EXPECT_EQ(after.diagnostics, before.diagnostics);
    EXPECT_EQ(after.virtualization_status, before.virtualization_status);
    EXPECT_EQ(after.restart_required, before.restart_required);
  }
}

}  // namespace
}  // namespace didazur::pairing
