#pragma once
// The sandbox readiness check: one run of the machine check (the PowerShell
// script when powershell.exe is on PATH, else the Linux facts), turned into
// the bridge record, saved and announced. Runs are serialised by the probe's
// own lock; the desktop-state lock is held only to read and store the record.

#include <chrono>
#include <mutex>

#include "app/desktop_state.hpp"
#include "app/device_identity.hpp"
#include "platform/child_process.hpp"
#include "platform/readiness_facts.hpp"
#include "platform/shell.hpp"

namespace didazur::pairing {

using app::SharedDesktopState;

struct ReadinessSettings {
  // Past it the check counts as not finished (cut output would read as
  // missing facts, which blocks the page).
  std::chrono::milliseconds powershell_timeout{60000};
  // Each stream of the check is kept up to this much.
  std::size_t output_cap = 1024 * 1024;
  platform::LinuxReadinessSources linux_sources{};
  // Where the bridge file's folder comes from.
  app::EnvReader env = app::read_process_env;
};

// The script that prints the machine's virtualization and WSL facts.
extern const char* const readiness_script;

class SandboxProbe {
 public:
  explicit SandboxProbe(ReadinessSettings settings = {});
  SandboxProbe(const SandboxProbe&) = delete;
  SandboxProbe& operator=(const SandboxProbe&) = delete;

  // One check: the bridge record replaced, saved, and "brelna://bridge-updated"
  // sent. Never fails; every failure ends up in the record. Waits for a
  // check already running. After stop() it does nothing.
  void probe_sandbox_readiness(const SharedDesktopState& state, platform::EventSink& app);

  // For program end: kills a running check's child, waits until no check
  // runs (its record is dropped) and turns later checks into no-ops.
  void stop();

  const ReadinessSettings& settings() const { return settings_; }

 private:
  records::Result<platform::RunOutput, platform::SpawnError> run_child(const platform::ChildOptions& options,
                                                                       const platform::RunLimits& limits);
  records::BridgeDiagnosticsSnapshot check_machine(std::int64_t checked_at);
  bool stopped();

  ReadinessSettings settings_;
  std::mutex probe_lock_;
  std::mutex child_lock_;                    // guards running_ and stopped_
  platform::ChildProcess* running_ = nullptr;
  bool stopped_ = false;
};

// The start-up check, on a plain thread of its own that nobody waits for.
void run_readiness_probe_thread(SharedDesktopState state, platform::EventSink& app, SandboxProbe& probe);

}  // namespace didazur::pairing
