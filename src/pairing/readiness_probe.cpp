/*
 * Runs the machine check in a child process and stores what it found in the bridge record.
 * probe_sandbox_readiness takes the probe lock, lets check_machine gather diagnostics, merges them
 * into the record, saves it and sends the update event. run_child publishes the running child
 * under a second lock, so stop() can kill it from another thread. Where both locks are held, the
 * probe lock is taken first.
 */
#include "pairing/readiness_probe.hpp"

#include "app/clock.hpp"
#include "app/status_events.hpp"
#include "pairing/bridge_state_file.hpp"
#include "pairing/readiness_rules.hpp"

namespace didazur::pairing {

using platform::ChildOptions;
using platform::RunLimits;
using platform::RunOutput;
using platform::SpawnError;

// The property names printed here are the keys diagnostics_from_output looks up, so a rename must
// be made in both places. A fact that cannot be read is printed as null, which the reader counts
// as absent.
const char* const readiness_script = R"PS($ErrorActionPreference = 'SilentlyContinue'
$info = Get-ComputerInfo
$cpu = Get-CimInstance -ClassName Win32_Processor | Select-Object -First 1
$wsl = Get-Command wsl.exe -ErrorAction SilentlyContinue
$wslStatusOk = $false
$wslStatusOutput = $null
$wslError = $null
if ($wsl) {
  try {
    $wslStatusOutput = (& wsl.exe --status 2>&1 | Out-String)
    $wslStatusOk = ($LASTEXITCODE -eq 0)
  } catch {
    $wslError = $_.Exception.Message
  }
}
function Get-ServiceStatusName([string]$name) {
  $service = Get-Service -Name $name -ErrorAction SilentlyContinue
  if ($service) { return [string]$service.Status }
  return $null
}
[pscustomobject]@{
  hyperVisorPresent = $info.HyperVisorPresent
  hyperVRequirementVirtualizationFirmwareEnabled = $info.HyperVRequirementVirtualizationFirmwareEnabled
  hyperVRequirementVmMonitorModeExtensions = $info.HyperVRequirementVMMonitorModeExtensions
  hyperVRequirementSecondLevelAddressTranslation = $info.HyperVRequirementSecondLevelAddressTranslation
  processorVirtualizationFirmwareEnabled = $cpu.VirtualizationFirmwareEnabled
  processorVmMonitorModeExtensions = $cpu.VMMonitorModeExtensions
  processorSecondLevelAddressTranslationExtensions = $cpu.SecondLevelAddressTranslationExtensions
  wslCommandAvailable = [bool]$wsl
  wslStatusOk = $wslStatusOk
  wslStatusOutput = $wslStatusOutput
  wslError = $wslError
  lxssManagerStatus = Get-ServiceStatusName 'LxssManager'
  vmcomputeStatus = Get-ServiceStatusName 'vmcompute'
} | ConvertTo-Json -Compress
)PS";

namespace {

// Whole seconds read as seconds, anything else as milliseconds: 60000 gives "60 s", 1500 gives
// "1500 ms".
std::string duration_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

}  // namespace

SandboxProbe::SandboxProbe(ReadinessSettings settings) : settings_(std::move(settings)) {}

bool SandboxProbe::stopped() {
  std::lock_guard lock(child_lock_);
  return stopped_;
}

records::Result<RunOutput, SpawnError> SandboxProbe::run_child(const ChildOptions& options, const RunLimits& limits) {
  auto child = platform::ChildProcess::spawn(options);
  if (!child) return records::fail(std::move(child).error());
  {
    // stop() may run between the spawn and this block, when running_ is still null and it finds
    // nothing to kill. The flag it left is seen here, and the child is killed at once. If stop()
    // comes later, it finds the child through running_.
    std::lock_guard lock(child_lock_);
    if (stopped_) child.value().kill();
    running_ = &child.value();
  }
  // Collected without child_lock_, because stop() needs that lock to kill the child while this
  // call waits.
  RunOutput output = child.value().collect(limits);
  std::lock_guard lock(child_lock_);
  // The child is a local of this function, so the pointer must be cleared before it goes out of
  // scope.
  running_ = nullptr;
  return output;
}

records::BridgeDiagnosticsSnapshot SandboxProbe::check_machine(std::int64_t checked_at) {
  const RunLimits limits{
      .stdout_cap = settings_.output_cap, .stderr_cap = settings_.output_cap, .timeout = settings_.powershell_timeout};
  if (!platform::find_program("powershell.exe")) {
    // The Linux facts get run_child as their runner, so stop() can end those children as well.
    std::string facts = platform::linux_readiness_facts(
        settings_.linux_sources, [this](const ChildOptions& o, const RunLimits& l) { return run_child(o, l); });
    return diagnostics_from_output(
        {.stdout_bytes = std::move(facts), .stderr_bytes = {}, .exit_ok = true, .linux_check = true}, checked_at);
  }
  auto run = run_child({.program = "powershell.exe",
                        .args = {"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command", readiness_script}},
                       limits);
  // A failed start becomes a diagnosis with the reason in it, not an error for the caller.
  if (!run) return diagnostics_not_finished(run.error().message, checked_at);
  if (run.value().timed_out) {
    return diagnostics_not_finished("Readiness check did not finish within " + duration_text(settings_.powershell_timeout),
                                    checked_at);
  }
  RunOutput& output = run.value();
  return diagnostics_from_output(
      {.stdout_bytes = std::move(output.stdout_bytes), .stderr_bytes = std::move(output.stderr_bytes),
       .exit_ok = output.status.code == 0},
      checked_at);
}

void SandboxProbe::probe_sandbox_readiness(const SharedDesktopState& state, platform::EventSink& app) {
  // Held for the whole check, so a second caller waits here and then runs a check of its own.
  std::lock_guard serialised(probe_lock_);
  if (stopped()) return;
  // Taken before the check and used for both the diagnostics' time and the record's update time,
  // so the two agree however long the check ran.
  const std::int64_t started = app::now_epoch_sec();
  records::BridgeDiagnosticsSnapshot diagnostics = check_machine(started);
  // A check cut short by the program's end says nothing about the machine.
  if (stopped()) return;
  state->with([&](app::DesktopState& s) {
    // The old record is read only now, in the same with() call that replaces it, so a reachability
    // report stored during the check is not lost.
    s.bridge.record = record_after_probe(s.bridge.record, std::move(diagnostics), started);
  });
  (void)save_bridge_state(state, settings_.env);
  app::emit_bridge_updated(state, app);
}

void SandboxProbe::stop() {
  {
    // The child lock is released at the end of this block, before the probe lock is taken. A
    // running check needs it to clear running_, so keeping it while waiting below would deadlock.
    std::lock_guard lock(child_lock_);
    stopped_ = true;
    if (running_ != nullptr) running_->kill();
  }
  // Waits for the running check to leave.
  std::lock_guard serialised(probe_lock_);
}

void run_readiness_probe_thread(SharedDesktopState state, platform::EventSink& app, SandboxProbe& probe) {
  probe.probe_sandbox_readiness(state, app);
}

}  // namespace didazur::pairing
