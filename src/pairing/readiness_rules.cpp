/*
 * Turns the raw output of a readiness check into diagnostics, and diagnostics into the setup state
 * shown to the user. diagnostics_from_output reads the JSON facts, settles the virtualization
 * status first and the WSL status second, then picks the detail text. record_after_probe and
 * record_after_reachability each build a new record from the previous one, and sandbox_gate_error
 * reads such a record to decide whether pairing may go on. Times come in as arguments and nothing
 * is kept between calls. The order of the tests matters throughout, since the first match wins.
 */
#include "pairing/readiness_rules.hpp"

#include "app/name_order.hpp"
#include "records/json/reader.hpp"
#include "records/unicode_text.hpp"

namespace didazur::pairing {

using records::BridgeDiagnosticsSnapshot;
using records::BridgePersistedState;

namespace {

constexpr std::string_view runtime_version = "desktop-bridge";

// The check's facts: the keys of one JSON object; anything else gives none.
class Facts {
 public:
  explicit Facts(std::string_view stdout_bytes) {
    auto parsed = records::parse_json_value(records::utf8_lossy(stdout_bytes), records::TextForm::Text);
    // When parsing fails the member stays an empty object, so the lookups below need no check of
    // their own.
    if (parsed.ok() && parsed.value().is_object()) object_ = std::move(parsed).value();
  }

  // A fact of the wrong JSON type counts as absent.
  std::optional<bool> flag(const char* key) const {
    auto it = object_.find(key);
    if (it == object_.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
  }
  std::optional<std::string> text(const char* key) const {
    auto it = object_.find(key);
    if (it == object_.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  }
  std::optional<std::string> cleaned(const char* key) const {
    auto value = text(key);
    return value ? clean_command_output(*value) : std::nullopt;
  }

 private:
  records::json::Value object_ = records::json::Value::object();
};

// Chooses by presence, not by truth: a preferred false wins over a fallback true, and the fallback
// counts only when the preferred fact is absent.
std::optional<bool> first_flag(std::optional<bool> preferred, std::optional<bool> fallback) {
  return preferred ? preferred : fallback;
}

// An absent fact equals neither true nor false, so it matches no test here. A running hypervisor
// settles the matter before the processor facts are looked at. A missing processor extension is
// tested before the firmware switch: firmware false with address translation false gives
// "unsupported", since enabling the switch would not be enough.
std::string virtualization_status_of(const BridgeDiagnosticsSnapshot& d) {
  if (d.hypervisor_present == true) return "enabled";
  if (d.virtualization_firmware_enabled == true) return "enabled";
  if (d.vm_monitor_mode_extensions == false || d.second_level_address_translation == false) return "unsupported";
  if (d.virtualization_firmware_enabled == false) return "disabled";
  return "unknown";
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (auto needle : needles) {
    if (text.find(needle) != std::string_view::npos) return true;
  }
  return false;
}

// Sets the WSL status, its detail and the permission and restart flags together, so that they
// never contradict each other. Phrases found in the output rank above wsl_status_ok. For example,
// "Restart to finish enabling Virtual Machine Platform" matches both restart and feature, and
// gives "feature_missing" with permission and restart both needed.
void apply_wsl_rule(BridgeDiagnosticsSnapshot& d, const std::optional<std::string>& wsl_error, bool linux_check) {
  std::string hint;
  for (const auto& part : collect_present_strings({d.wsl_status_output, wsl_error})) {
    if (!hint.empty()) hint += ' ';
    hint += part;
  }
  // The needles below are written in lower case, and a new one must be too, or it will never
  // match.
  hint = app::lower_case_unicode(hint);
  const bool restart = contains_any(hint, {"restart", "reboot"});
  const bool feature = contains_any(
      hint, {"virtual machine platform", "windows subsystem for linux", "optional component", "hcs_e_hyperv_not_installed"});
  const bool create_vm = contains_any(hint, {"wsl/service/registerdistro/createvm"});

  auto set = [&](const char* status, std::optional<std::string> detail, bool permission, bool restart_needed) {
    d.wsl_status = status;
    d.wsl_detail = std::move(detail);
    d.requires_permission = permission;
    d.restart_required = restart_needed;
  };
  // Without the command there is no status text worth judging, so this comes first. On Linux the
  // result is "error" without a permission request, which later leads to "degraded"; elsewhere it
  // is "missing" and asks for permission.
  if (!d.wsl_command_available && linux_check) {
    set("error", std::string(readiness_text::tools), false, false);
  } else if (!d.wsl_command_available) {
    set("missing", std::string(readiness_text::tools), true, false);
  } else if (restart && (feature || create_vm)) {
    set("feature_missing", std::string(readiness_text::restart), true, true);
  } else if (restart) {
    set("unknown", std::string(readiness_text::restart), false, true);
  } else if (feature || create_vm) {
    set("feature_missing", std::string(readiness_text::features), true, false);
  } else if (d.wsl_status_ok) {
    set("ready", d.wsl_status_output, false, false);
  } else if (wsl_error) {
    set("error", wsl_error, false, false);
  } else {
    set("unknown", d.wsl_status_output, false, false);
  }
}

}  // namespace

// NUL bytes are dropped because wsl.exe can print UTF-16, which leaves a NUL beside each ASCII
// character when read as single bytes.
std::optional<std::string> clean_command_output(std::string_view text) {
  std::string cleaned;
  cleaned.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\0') continue;
    // A CR whose next kept character is LF goes; NULs between them do not count.
    if (c == '\r') {
      // Looks past NULs for the next real character: in CR NUL LF the CR goes and one LF is left,
      // while a CR followed by a letter or by nothing stays.
      std::size_t next = text.find_first_not_of('\0', i + 1);
      if (next != std::string_view::npos && text[next] == '\n') continue;
    }
    cleaned += c;
  }
  std::string_view trimmed = records::trim_unicode_whitespace(cleaned);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::vector<std::string> collect_present_strings(std::initializer_list<std::optional<std::string>> texts) {
  std::vector<std::string> present;
  for (const auto& text : texts) {
    if (text) present.push_back(*text);
  }
  return present;
}

// Missing facts do not fail the call. Empty output from the PowerShell check gives virtualization
// "unknown", no WSL command and so WSL "missing" with permission required, which
// setup_state_after_probe turns into "needs_permission".
BridgeDiagnosticsSnapshot diagnostics_from_output(const ReadinessOutput& output, std::int64_t checked_at_epoch_sec) {
  const Facts facts(output.stdout_bytes);
  BridgeDiagnosticsSnapshot d;
  d.checked_at_epoch_sec = checked_at_epoch_sec;
  d.hypervisor_present = facts.flag("hyperVisorPresent");
  d.virtualization_firmware_enabled = first_flag(facts.flag("hyperVRequirementVirtualizationFirmwareEnabled"),
                                                 facts.flag("processorVirtualizationFirmwareEnabled"));
  d.vm_monitor_mode_extensions = first_flag(facts.flag("hyperVRequirementVmMonitorModeExtensions"),
                                            facts.flag("processorVmMonitorModeExtensions"));
  d.second_level_address_translation = first_flag(facts.flag("hyperVRequirementSecondLevelAddressTranslation"),
                                                   facts.flag("processorSecondLevelAddressTranslationExtensions"));
  d.wsl_command_available = facts.flag("wslCommandAvailable").value_or(false);
  d.wsl_status_ok = facts.flag("wslStatusOk").value_or(false);
  d.wsl_status_output = facts.cleaned("wslStatusOutput");
  d.lxss_manager_status = facts.cleaned("lxssManagerStatus");
  d.vmcompute_status = facts.cleaned("vmcomputeStatus");

  // Must follow the flags above, which it reads from the snapshot; the WSL rule likewise needs the
  // command, status and output fields filled in.
  d.virtualization_status = virtualization_status_of(d);
  apply_wsl_rule(d, facts.cleaned("wslError"), output.linux_check);
  if (d.virtualization_status == "unsupported") {
    d.virtualization_detail = std::string(readiness_text::unsupported);
  } else if (d.virtualization_status == "disabled") {
    d.virtualization_detail = std::string(readiness_text::hardware);
  } else {
    // With no virtualization fault to report, the WSL explanation is shown here too, so this
    // assignment has to come after the WSL rule.
    d.virtualization_detail = d.wsl_detail;
  }
  // Error output is kept only for a failed exit, and stays absent when the process failed without
  // printing anything.
  if (!output.exit_ok) d.detection_error = clean_command_output(records::utf8_lossy(output.stderr_bytes));
  return d;
}

BridgeDiagnosticsSnapshot diagnostics_not_finished(std::string detection_error, std::int64_t checked_at_epoch_sec) {
  // Starts from the initial diagnostics, so no facts of an earlier check survive. The zero time
  // passed in is replaced on the next line.
  BridgeDiagnosticsSnapshot d = records::initial_bridge_state(0).diagnostics;
  d.checked_at_epoch_sec = checked_at_epoch_sec;
  d.virtualization_status = "unknown";
  d.virtualization_detail = std::string(readiness_text::not_finished);
  d.wsl_status = "unknown";
  d.detection_error = std::move(detection_error);
  return d;
}

// Goes from the hardest obstacle to the mildest. A restart ranks above a permission, so
// diagnostics with both flags give "restart_required".
std::string setup_state_after_probe(const BridgeDiagnosticsSnapshot& d, std::string_view previous_reachability) {
  if (d.virtualization_status == "unsupported") return "setup_failed";
  if (d.virtualization_status == "disabled") return "needs_setup";
  if (d.restart_required) return "restart_required";
  if (d.requires_permission) return "needs_permission";
  if (d.wsl_status == "error") return "degraded";
  if (d.wsl_status == "ready") {
    // A machine that is ready still needs a runtime that answers: earlier reachability "reachable"
    // gives "ready", "error" gives "degraded", and any other value means the runtime is still
    // being set up.
    if (previous_reachability == "reachable") return "ready";
    if (previous_reachability == "error") return "degraded";
    return "configuring_runtime";
  }
  return "checking_system";
}

BridgePersistedState record_after_probe(const BridgePersistedState& previous, BridgeDiagnosticsSnapshot diagnostics,
                                        std::int64_t now_epoch_sec) {
  BridgePersistedState next = previous;
  // The state and the two copied fields are read from the diagnostics before they are moved into
  // the record; moving them earlier would leave these reads with emptied strings.
  next.setup_state = setup_state_after_probe(diagnostics, previous.runtime_reachability);
  next.restart_required = diagnostics.restart_required;
  next.virtualization_status = diagnostics.virtualization_status;
  next.diagnostics = std::move(diagnostics);
  next.bridge_version = records::bridge_version;
  next.runtime_version = std::string(runtime_version);
  next.updated_at_epoch_sec = now_epoch_sec;
  return next;
}

// Hardware faults come first, then restart, permission and WSL errors. An unknown status stops
// nothing: a check that did not finish lets pairing go on unless the record holds one of these
// other obstacles.
std::optional<std::string> sandbox_gate_error(const BridgePersistedState& record) {
  if (record.virtualization_status == "unsupported") return std::string(readiness_text::unsupported);
  if (record.virtualization_status == "disabled") return std::string(readiness_text::hardware);
  if (record.restart_required || record.setup_state == "restart_required") return std::string(readiness_text::restart);
  if (record.setup_state == "needs_permission") return std::string(readiness_text::permission);
  if (record.diagnostics.wsl_status == "error") {
    // The most specific text wins, with the general sentence as the last resort, so a WSL error
    // always yields a reason.
    if (record.diagnostics.wsl_detail) return record.diagnostics.wsl_detail;
    if (record.diagnostics.virtualization_detail) return record.diagnostics.virtualization_detail;
    return std::string(readiness_text::runtime_error);
  }
  return std::nullopt;
}

BridgePersistedState record_after_reachability(const BridgePersistedState& previous, bool reachable,
                                               std::optional<std::string> error, std::int64_t now_epoch_sec) {
  BridgePersistedState next = previous;
  next.bridge_version = records::bridge_version;
  next.runtime_version = std::string(runtime_version);
  next.runtime_reachability = reachable ? "reachable" : "error";
  // A failed report keeps the last good time, so the record still tells when the runtime was last
  // reached.
  if (reachable) next.last_runtime_reachable_at_epoch_sec = now_epoch_sec;
  // A success clears the earlier error, and an error text passed along with a success is dropped.
  next.last_runtime_error = reachable ? std::nullopt : std::move(error);
  const auto& d = next.diagnostics;
  // Reachability does not lift a machine obstacle: a runtime that answers while a restart is
  // pending still gives "restart_required". The WSL status is not consulted here, so without such
  // an obstacle the report alone chooses between "ready" and "degraded".
  if (d.virtualization_status == "unsupported") {
    next.setup_state = "setup_failed";
  } else if (d.virtualization_status == "disabled") {
    next.setup_state = "needs_setup";
  } else if (next.restart_required) {
    next.setup_state = "restart_required";
  } else if (d.requires_permission) {
    next.setup_state = "needs_permission";
  } else {
    next.setup_state = reachable ? "ready" : "degraded";
  }
  next.updated_at_epoch_sec = now_epoch_sec;
  return next;
}

}  // namespace didazur::pairing
