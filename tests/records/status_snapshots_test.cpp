// The status snapshots: one compact text each, the command reply and the
// event payload alike, so these texts are what the page reads.

#include <gtest/gtest.h>

#include "records/auth_status.hpp"
#include "records/bridge_status.hpp"
#include "records/pair_status.hpp"
#include "records/qa_status.hpp"

namespace didazur::records {
namespace {

// One row of a table: the text a record was written as, and the literal it must equal. The whole
// text is compared, so key order, key spelling, the absence of white space and the writing of
// unset values as null are pinned together; renaming or reordering a key breaks the row.
struct Case {
  std::string written;
  std::string expected;
};

TEST(StatusSnapshots, PairStatus) {
  // Members not assigned here keep the defaults of the record, and the first expected text spells
  // those out: false for the flags, null for the optional members and an empty array, not null,
  // for the models.
  PairStatus fresh;
  fresh.device_id = "dev-1";
  fresh.device_name = "Desk";
  fresh.provider_base_url = "http://127.0.0.1:11434";
  // Filled by position, so the values must follow the member order of the record. That order
  // matches the key order of the expected text, and a member inserted in the middle would shift
  // the values after it. The last two flags differ (true, false), which shows heartbeatRunning and
  // cloudflaredRunning swapped.
  PairStatus paired{true, "dev-1", "Desk", true, 1700000000, "Heartbeat failed: 502", "https://tunnel",
                    {"llama3", "qwen"}, "http://127.0.0.1:11434", true, "http://127.0.0.1:8788", true, false};
  // The texts are written while this array is built, so the records must be complete before this
  // point; a later assignment would not reach the rows.
  const Case cases[] = {
      {write_compact(fresh),
       "{\"paired\":false,\"deviceId\":\"dev-1\",\"deviceName\":\"Desk\",\"tunnelSecretPresent\":false,"
       "\"lastPairedAtEpochSec\":null,\"lastError\":null,\"serverTunnelUrl\":null,\"models\":[],"
       "\"providerBaseUrl\":\"http://127.0.0.1:11434\",\"providerApiKeyPresent\":false,\"relayLocalUrl\":null,"
       "\"heartbeatRunning\":false,\"cloudflaredRunning\":false}"},
      {write_compact(paired),
       "{\"paired\":true,\"deviceId\":\"dev-1\",\"deviceName\":\"Desk\",\"tunnelSecretPresent\":true,"
       "\"lastPairedAtEpochSec\":1700000000,\"lastError\":\"Heartbeat failed: 502\","
       "\"serverTunnelUrl\":\"https://tunnel\",\"models\":[\"llama3\",\"qwen\"],"
       "\"providerBaseUrl\":\"http://127.0.0.1:11434\",\"providerApiKeyPresent\":true,"
       "\"relayLocalUrl\":\"http://127.0.0.1:8788\",\"heartbeatRunning\":true,\"cloudflaredRunning\":false}"},
  };
  // EXPECT_EQ does not stop the test, so a mismatch in the first row still lets the second one be
  // compared.
  for (const auto& c : cases) {
    EXPECT_EQ(c.written, c.expected);
  }
}

TEST(StatusSnapshots, QaStatus) {
  // The loop attempt count is left alone and comes out as 0, a plain number, while the unset run
  // members come out as null.
  QaStatus defaults;
  defaults.status = "idle";
  defaults.auto_fix_mode = "ask-first";
  defaults.confidence_threshold = "medium";
  defaults.run_mode = "manual";
  defaults.notifications = "passive";
  defaults.max_fix_attempts = 3;
  // The values sit at edges. 255, the top of an unsigned eight-bit range, must be written as
  // digits, and -5 must keep its sign. The false followed by std::nullopt separates two states of
  // the last fix: lastAutoFixQueued is known to be false and is written as false, whereas
  // lastAutoFixBuildId is unknown and is written as null.
  QaStatus after_run{true, "completed", "auto-apply", "high", "on-publish", "full-report", 10, 255,
                     "Loop guard reached", "qa-1", -5, 1700000100, "2 issues", "T-1", false, std::nullopt,
                     "low confidence"};
  const Case cases[] = {
      {write_compact(defaults),
       "{\"enabled\":false,\"status\":\"idle\",\"autoFixMode\":\"ask-first\",\"confidenceThreshold\":\"medium\","
       "\"runMode\":\"manual\",\"notifications\":\"passive\",\"maxFixAttempts\":3,\"loopAttemptCount\":0,"
       "\"lastError\":null,\"lastRunId\":null,\"lastRunStartedAtEpochSec\":null,"
       "\"lastRunFinishedAtEpochSec\":null,\"lastSummary\":null,\"lastTicketId\":null,"
       "\"lastAutoFixQueued\":null,\"lastAutoFixBuildId\":null,\"lastAutoFixReason\":null}"},
      {write_compact(after_run),
       "{\"enabled\":true,\"status\":\"completed\",\"autoFixMode\":\"auto-apply\",\"confidenceThreshold\":\"high\","
       "\"runMode\":\"on-publish\",\"notifications\":\"full-report\",\"maxFixAttempts\":10,"
       "\"loopAttemptCount\":255,\"lastError\":\"Loop guard reached\",\"lastRunId\":\"qa-1\","
       "\"lastRunStartedAtEpochSec\":-5,\"lastRunFinishedAtEpochSec\":1700000100,\"lastSummary\":\"2 issues\","
       "\"lastTicketId\":\"T-1\",\"lastAutoFixQueued\":false,\"lastAutoFixBuildId\":null,"
       "\"lastAutoFixReason\":\"low confidence\"}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.written, c.expected);
  }
}

TEST(StatusSnapshots, AuthStatus) {
  AuthStatus fresh;
  fresh.login_status = "login_required";
  fresh.callback_url = "http://127.0.0.1:38965/auth/callback";
  fresh.callback_port = 38965;
  fresh.session_persistence = "os-keychain (fallback memory)";
  // Starts as a copy, so the callback address, port 38965 and the persistence text carry over
  // without being set again. Changing one of them in the fresh record changes what both rows must
  // expect.
  AuthStatus signed_in = fresh;
  signed_in.has_session = true;
  signed_in.login_status = "authenticated";
  signed_in.user_id = "u-1";
  signed_in.email = "ada@example.com";
  signed_in.expires_at_epoch_sec = 1700003600;
  signed_in.received_at_epoch_sec = 1700000000;
  signed_in.pending_email = "ada@example.com";
  signed_in.last_error = "Session expired or unauthorized. Sign in again.";
  signed_in.last_event = "Auth error";
  // Ready is set together with a callback error, and a session together with a last error. The
  // writer does not reconcile such pairs: both values appear in the text as they were set.
  signed_in.callback_ready = true;
  signed_in.callback_last_error = "Address in use";
  const Case cases[] = {
      {write_compact(fresh),
       "{\"hasSession\":false,\"loginStatus\":\"login_required\",\"userId\":null,\"email\":null,"
       "\"expiresAtEpochSec\":null,\"receivedAtEpochSec\":null,\"pendingEmail\":null,\"lastError\":null,"
       "\"lastEvent\":null,\"callbackUrl\":\"http://127.0.0.1:38965/auth/callback\",\"callbackReady\":false,"
       "\"callbackPort\":38965,\"callbackLastError\":null,\"sessionPersistence\":\"os-keychain (fallback memory)\"}"},
      {write_compact(signed_in),
       "{\"hasSession\":true,\"loginStatus\":\"authenticated\",\"userId\":\"u-1\",\"email\":\"ada@example.com\","
       "\"expiresAtEpochSec\":1700003600,\"receivedAtEpochSec\":1700000000,\"pendingEmail\":\"ada@example.com\","
       "\"lastError\":\"Session expired or unauthorized. Sign in again.\",\"lastEvent\":\"Auth error\","
       "\"callbackUrl\":\"http://127.0.0.1:38965/auth/callback\",\"callbackReady\":true,\"callbackPort\":38965,"
       "\"callbackLastError\":\"Address in use\",\"sessionPersistence\":\"os-keychain (fallback memory)\"}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.written, c.expected);
  }
}

TEST(StatusSnapshots, BridgeStatus) {
  BridgeStatus unknown_facts;
  unknown_facts.setup_state = "checking";
  unknown_facts.virtualization_status = "unknown";
  // A check time of 0 is written as 0, not as null, unlike lastRuntimeReachableAtEpochSec, which
  // is null until it is set.
  unknown_facts.diagnostics.checked_at_epoch_sec = 0;
  // The virtualization status exists twice, on the record and inside its diagnostics, and
  // restartRequired does too. Neither copy is filled from the other here, so a test has to set
  // both.
  unknown_facts.diagnostics.virtualization_status = "unknown";
  unknown_facts.diagnostics.wsl_status = "missing";
  unknown_facts.runtime_reachability = "unknown";
  unknown_facts.bridge_version = "0.1.0";
  BridgeStatus ready = unknown_facts;
  ready.setup_state = "ready";
  ready.restart_required = true;
  ready.virtualization_status = "enabled";
  // Assigning the braced list replaces the whole nested record, so nothing of the copied
  // diagnostics survives. The values go by position: five leading members, then eight flags in a
  // row from requiresPermission to wslStatusOk, then four texts. The firmware flag is a known
  // false, written as false where the first row has null. The quotes in the last text must come
  // out escaped inside the JSON string.
  ready.diagnostics = {1700000000, "enabled", "Hyper-V", "ready", "WSL 2", false, true, true, false, true, true,
                       true, true, "Default Version: 2", "Running", "Stopped", "probe \"slow\""};
  ready.runtime_reachability = "reachable";
  ready.last_runtime_reachable_at_epoch_sec = 1700000005;
  ready.last_runtime_error = "timed out";
  ready.runtime_version = "2.1";
  ready.relay_started = true;
  ready.cloudflared_tunnel_url = "https://x.trycloudflare.com";
  // The first row separates two kinds of unset flag: hypervisorPresent and the three after it can
  // be unknown and are null, while wslCommandAvailable and wslStatusOk are plain flags and are
  // false.
  const Case cases[] = {
      {write_compact(unknown_facts),
       "{\"setupState\":\"checking\",\"restartRequired\":false,\"virtualizationStatus\":\"unknown\","
       "\"diagnostics\":{\"checkedAtEpochSec\":0,\"virtualizationStatus\":\"unknown\",\"virtualizationDetail\":null,"
       "\"wslStatus\":\"missing\",\"wslDetail\":null,\"requiresPermission\":false,\"restartRequired\":false,"
       "\"hypervisorPresent\":null,\"virtualizationFirmwareEnabled\":null,\"vmMonitorModeExtensions\":null,"
       "\"secondLevelAddressTranslation\":null,\"wslCommandAvailable\":false,\"wslStatusOk\":false,"
       "\"wslStatusOutput\":null,\"lxssManagerStatus\":null,\"vmcomputeStatus\":null,\"detectionError\":null},"
       "\"runtimeReachability\":\"unknown\",\"lastRuntimeReachableAtEpochSec\":null,\"lastRuntimeError\":null,"
       "\"bridgeVersion\":\"0.1.0\",\"runtimeVersion\":null,\"relayStarted\":false,\"cloudflaredTunnelUrl\":null}"},
      {write_compact(ready),
       "{\"setupState\":\"ready\",\"restartRequired\":true,\"virtualizationStatus\":\"enabled\","
       "\"diagnostics\":{\"checkedAtEpochSec\":1700000000,\"virtualizationStatus\":\"enabled\","
       "\"virtualizationDetail\":\"Hyper-V\",\"wslStatus\":\"ready\",\"wslDetail\":\"WSL 2\","
       "\"requiresPermission\":false,\"restartRequired\":true,\"hypervisorPresent\":true,"
       "\"virtualizationFirmwareEnabled\":false,\"vmMonitorModeExtensions\":true,"
       "\"secondLevelAddressTranslation\":true,\"wslCommandAvailable\":true,\"wslStatusOk\":true,"
       "\"wslStatusOutput\":\"Default Version: 2\",\"lxssManagerStatus\":\"Running\",\"vmcomputeStatus\":\"Stopped\","
       "\"detectionError\":\"probe \\\"slow\\\"\"},\"runtimeReachability\":\"reachable\","
       "\"lastRuntimeReachableAtEpochSec\":1700000005,\"lastRuntimeError\":\"timed out\",\"bridgeVersion\":\"0.1.0\","
       "\"runtimeVersion\":\"2.1\",\"relayStarted\":true,\"cloudflaredTunnelUrl\":\"https://x.trycloudflare.com\"}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.written, c.expected);
  }
}

}  // namespace
}  // namespace didazur::records
