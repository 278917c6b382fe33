#pragma once
// The machine facts of the sandbox readiness check on Linux, in the form the
// Windows check prints them: one compact JSON object with the same thirteen
// keys. The agent sandbox here is bubblewrap, so the WSL facts describe a
// trial run of bwrap; what Linux cannot tell stays null, never false.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/agent_sandbox.hpp"
#include "platform/child_process.hpp"
#include "records/result.hpp"

namespace didazur::platform {

struct LinuxReadinessSources {
  std::filesystem::path kvm_device = "/dev/kvm";
  std::filesystem::path cpuinfo = "/proc/cpuinfo";
  std::chrono::milliseconds trial_timeout{10000};
  // The trial takes the agent sandbox's confinement like any other run.
  SandboxRestriction sandbox_restriction = SandboxRestriction::strongest;
};

// Runs one child to its end; the readiness check passes its own, which a
// stop at program end can cut short.
using ChildRunner = std::function<records::Result<RunOutput, SpawnError>(const ChildOptions&, const RunLimits&)>;

// The trial run of the sandbox, with bwrap found at the given path.
ChildOptions sandbox_trial_command(const std::filesystem::path& bwrap, const SandboxConfinement& confinement);

std::string linux_readiness_facts(const LinuxReadinessSources& sources, const ChildRunner& run);

}  // namespace didazur::platform
