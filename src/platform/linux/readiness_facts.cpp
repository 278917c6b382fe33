/*
 * Gathers what can be seen of this machine's fitness for running sandboxed commands and writes it
 * as one JSON object. CPU flags and the KVM device are read straight from the paths in the
 * sources, while the sandbox itself is judged by really starting a small command under bwrap
 * through the caller's runner. The trial's outcome feeds the wsl keys, and facts that have no
 * source here are written as null, so the set of keys is the same on each run.
 */
#include "platform/readiness_facts.hpp"

#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <sstream>

#include "platform/encoding.hpp"
#include "records/json/writer.hpp"

namespace didazur::platform {

namespace {

// Turns "not seen" into null rather than false: a missing device or flag is reported as unknown,
// not as a firm no.
std::optional<bool> true_or_null(bool known) { return known ? std::optional(true) : std::nullopt; }

// stat follows symbolic links, so a link to a device counts. A missing path, a failed stat or an
// ordinary file all give false.
bool is_character_device(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISCHR(info.st_mode);
}

// The words of the first line whose name is exactly "flags" ("vmx flags" is not it).
std::vector<std::string> first_cpu_flags(const std::filesystem::path& cpuinfo) {
  std::ifstream in(cpuinfo);
  for (std::string line; std::getline(in, line);) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    // Drops the padding before the colon: "flags\t\t: fpu vme" gives the name "flags". For a name
    // of blanks only, npos + 1 wraps to 0 and the whole name is erased.
    name.erase(name.find_last_not_of(" \t") + 1);
    if (name != "flags") continue;
    std::istringstream words(line.substr(colon + 1));
    std::vector<std::string> flags;
    for (std::string word; words >> word;) flags.push_back(word);
    return flags;
  }
  // An unreadable file or one without such a line ends here, and the facts drawn from the flags
  // then become null.
  return {};
}

bool holds_any(const std::vector<std::string>& flags, std::initializer_list<std::string_view> wanted) {
  for (const auto& flag : flags) {
    for (auto w : wanted) {
      if (flag == w) return true;
    }
  }
  return false;
}

// The key is written even without a value, so a reader finds null instead of a missing member.
void optional_flag(records::json::Writer& w, std::string_view key, std::optional<bool> value) {
  w.key(key);
  if (value) {
    w.boolean(*value);
  } else {
    w.null();
  }
}

void optional_text(records::json::Writer& w, std::string_view key, const std::optional<std::string>& value) {
  w.key(key);
  if (value) {
    w.string(*value);
  } else {
    w.null();
  }
}

}  // namespace

ChildOptions sandbox_trial_command(const std::filesystem::path& bwrap, const SandboxConfinement& confinement) {
  // No profile or rc file: nothing of the user's shell set-up can speak for the sandbox.
  ChildOptions trial{.program = bwrap.string(),
                     .args = {"--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc", "--unshare-all",
                              "--share-net", "--die-with-parent"}};
  // Taken before the command is appended, so it is the index of "bash": ten sandbox arguments
  // stand before it, which makes it 10. Options added to the list above move it along by
  // themselves.
  const std::size_t command_at = trial.args.size();
  trial.args.insert(trial.args.end(), {"bash", "--noprofile", "--norc", "-c", "uname -srm"});
  confine_sandbox_run(trial, command_at, confinement);
  return trial;
}

std::string linux_readiness_facts(const LinuxReadinessSources& sources, const ChildRunner& run) {
  const auto flags = first_cpu_flags(sources.cpuinfo);
  const auto bwrap = find_program("bwrap");
  bool trial_ok = false;
  std::optional<std::string> trial_output;
  std::optional<std::string> trial_error;
  auto confinement = sandbox_confinement(sources.sandbox_restriction);
  // When the confinement cannot be worked out the trial is not run at all, and the reason is
  // reported in its place.
  if (bwrap && !confinement.ok()) {
    trial_error = confinement.error();
  } else if (bwrap) {
    auto trial = run(sandbox_trial_command(*bwrap, confinement.value()), {.timeout = sources.trial_timeout});
    if (trial.ok()) {
      const RunOutput& output = trial.value();
      // A run that hit the timeout counts as failed whatever its exit code. The output is kept for
      // failed runs too, since it may hold the reason.
      trial_ok = output.status.code == 0 && !output.timed_out;
      trial_output = utf8_lossy(output.stdout_bytes + output.stderr_bytes);
    } else {
      trial_error = trial.error().message;
    }
  }

  records::json::Writer w;
  w.begin_object();
  optional_flag(w, "hyperVisorPresent", true_or_null(is_character_device(sources.kvm_device)));
  optional_flag(w, "hyperVRequirementVirtualizationFirmwareEnabled", std::nullopt);
  optional_flag(w, "hyperVRequirementVmMonitorModeExtensions", std::nullopt);
  optional_flag(w, "hyperVRequirementSecondLevelAddressTranslation", std::nullopt);
  optional_flag(w, "processorVirtualizationFirmwareEnabled", std::nullopt);
  // The two names are the flags of the two x86 vendors for the same ability, so either is enough.
  // The next fact pairs ept and npt in the same way.
  optional_flag(w, "processorVmMonitorModeExtensions", true_or_null(holds_any(flags, {"vmx", "svm"})));
  optional_flag(w, "processorSecondLevelAddressTranslationExtensions", true_or_null(holds_any(flags, {"ept", "npt"})));
  w.key("wslCommandAvailable");
  w.boolean(bwrap.has_value());
  w.key("wslStatusOk");
  w.boolean(trial_ok);
  optional_text(w, "wslStatusOutput", trial_output);
  optional_text(w, "wslError", trial_error);
  optional_text(w, "lxssManagerStatus", std::nullopt);
  optional_text(w, "vmcomputeStatus", std::nullopt);
  w.end_object();
  return w.take();
}

}  // namespace didazur::platform
