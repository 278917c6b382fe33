#pragma once
// The rules that turn one readiness check's output into the diagnostics and
// the setup state, and the rules of the pairing gate and of a runtime
// reachability report. Pure functions over records.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/bridge_persisted_state.hpp"

namespace didazur::pairing {

namespace readiness_text {
inline constexpr std::string_view tools =
    "This computer still needs the local sandbox tools (the Debian package \"bubblewrap\") installed before the "
    "runtime can start.";
inline constexpr std::string_view features =
    "This computer still needs local sandbox features (unprivileged user namespaces) enabled before the runtime can "
    "start.";
inline constexpr std::string_view restart = "This computer needs a restart before local sandbox setup can continue.";
inline constexpr std::string_view hardware =
    "Local sandbox setup needs one hardware setting enabled in the firmware before continuing.";
inline constexpr std::string_view unsupported =
    "This computer does not report the virtualization support required for the local sandbox path.";
inline constexpr std::string_view not_finished =
    "Brelna Agent could not finish checking this computer's local sandbox readiness.";
inline constexpr std::string_view permission = "This computer still needs permission to enable the local sandbox path.";
inline constexpr std::string_view runtime_error = "Local sandbox setup hit a bubblewrap runtime error.";
}  // namespace readiness_text

// NULs removed, CR LF made LF, White_Space trimmed; nothing when empty.
std::optional<std::string> clean_command_output(std::string_view text);

// The present texts, in their order.
std::vector<std::string> collect_present_strings(std::initializer_list<std::optional<std::string>> texts);

// What the readiness process left behind.
struct ReadinessOutput {
  std::string stdout_bytes;
  std::string stderr_bytes;
  bool exit_ok = false;  // ended with exit code 0
  // The Linux facts: a missing sandbox program is a fault of the machine
  // that no permission mends, so it degrades instead of blocking the page.
  bool linux_check = false;
};

// The diagnostics of a check whose process ran (to its end or not).
records::BridgeDiagnosticsSnapshot diagnostics_from_output(const ReadinessOutput& output,
                                                           std::int64_t checked_at_epoch_sec);

// The diagnostics of a check whose process could not start or finish.
records::BridgeDiagnosticsSnapshot diagnostics_not_finished(std::string detection_error,
                                                            std::int64_t checked_at_epoch_sec);

// The setup state after a check, from its diagnostics and the reachability
// the record held before.
std::string setup_state_after_probe(const records::BridgeDiagnosticsSnapshot& diagnostics,
                                    std::string_view previous_reachability);

// The record after a check: new diagnostics and setup state, runtime fields kept.
records::BridgePersistedState record_after_probe(const records::BridgePersistedState& previous,
                                                 records::BridgeDiagnosticsSnapshot diagnostics,
                                                 std::int64_t now_epoch_sec);

// The sentence that stops a pairing, or nothing when the record lets it go on.
std::optional<std::string> sandbox_gate_error(const records::BridgePersistedState& record);

// The record after a runtime reachability report.
records::BridgePersistedState record_after_reachability(const records::BridgePersistedState& previous, bool reachable,
                                                        std::optional<std::string> error,
                                                        std::int64_t now_epoch_sec);

}  // namespace didazur::pairing
