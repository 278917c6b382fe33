/*
 * Checks the JSON text that linux_readiness_facts builds from a cpuinfo file, a device path and a
 * trial run of the sandbox. One test feeds it made-up sources with a canned trial result and
 * compares the start of the text. The other passes the trial on to run_to_end and compares the
 * end, where the trial's outcome shows up.
 */
#include "platform/readiness_facts.hpp"

#include <gtest/gtest.h>

#include "records/temp_folder.hpp"

namespace didazur::platform {
namespace {

using records::testing::TempFolder;

// Expected opening of the JSON, with its values in order. The first null, that of
// hyperVisorPresent, is the one the test swaps for "true" when the device counts as present.
constexpr const char* null_hardware_head =
    R"({"hyperVisorPresent":null,"hyperVRequirementVirtualizationFirmwareEnabled":null,)"
    R"("hyperVRequirementVmMonitorModeExtensions":null,"hyperVRequirementSecondLevelAddressTranslation":null,)"
    R"("processorVirtualizationFirmwareEnabled":null,)";

TEST(LinuxReadinessFacts, ReadsProcessorFlagsAndTheKvmDevice) {
  struct Case {
    const char* label;
    std::string cpuinfo;
    bool kvm;
    const char* vm_monitor;
    const char* slat;
  };
  const Case cases[] = {
      {"intel", "processor\t: 0\nflags\t\t: fpu vme vmx ept vpid\nflags\t\t: fpu\n", true, "true", "true"},
      {"amd", "flags\t\t: fpu svm npt\n", false, "true", "true"},
      // Only the first flags line counts, and "vmx flags" is not it.
      {"guest", "vmx flags\t: ept\nflags\t\t: fpu hypervisor\nflags\t: vmx ept\n", true, "null", "null"},
      {"partial words", "flags\t\t: vmxe xept\n", false, "null", "null"},
      {"no cpuinfo", "", false, "null", "null"},
  };
  for (const auto& c : cases) {
    TempFolder folder;
    folder.write("cpuinfo", c.cpuinfo);
    folder.write("not-a-device", "");
    // /dev/null is a character device on any Linux host, so it passes where a real KVM device may
    // be absent. The other path exists but is a regular file, so existence alone must not count.
    LinuxReadinessSources sources{.kvm_device = c.kvm ? "/dev/null" : folder.path() / "not-a-device",
                                  .cpuinfo = folder.path() / "cpuinfo"};
    // The trial run is not the subject here.
    auto no_trial = [](const ChildOptions&, const RunLimits&) -> records::Result<RunOutput, SpawnError> {
      return RunOutput{.status = {.code = 0}, .stdout_bytes = "ok\n"};
    };
    std::string facts = linux_readiness_facts(sources, no_trial);
    std::string expected = std::string(null_hardware_head) + R"("processorVmMonitorModeExtensions":)" + c.vm_monitor +
                           R"(,"processorSecondLevelAddressTranslationExtensions":)" + c.slat;
    // Only the first "null" is replaced; without a device it is replaced by itself.
    expected.replace(expected.find("null"), 4, c.kvm ? "true" : "null");
    EXPECT_EQ(facts.substr(0, expected.size()), expected) << c.label;
  }
}

TEST(LinuxReadinessFacts, TheTrialRunsTheRealSandboxConfinedEitherWay) {
  TempFolder folder;
  for (auto restriction : {SandboxRestriction::strongest, SandboxRestriction::seccomp_filter}) {
    std::string facts = linux_readiness_facts(
        {.cpuinfo = folder.path() / "none", .sandbox_restriction = restriction},
        [](const ChildOptions& options, const RunLimits& limits) {
          // The trial takes the same confinement as every sandbox run.
          EXPECT_TRUE(options.before_exec || options.fd3_data);
          return run_to_end(options, limits);
        });
    // A missing key makes find return npos and substr throw, which also fails the test.
    const std::string tail_start = facts.substr(facts.find("\"wslCommandAvailable\""));
    EXPECT_EQ(tail_start.rfind(R"("wslCommandAvailable":true,"wslStatusOk":true,"wslStatusOutput":"Linux )", 0), 0u)
        << facts;
    EXPECT_TRUE(facts.ends_with(R"(\n","wslError":null,"lxssManagerStatus":null,"vmcomputeStatus":null})")) << facts;
  }
}

}  // namespace
}  // namespace didazur::platform
