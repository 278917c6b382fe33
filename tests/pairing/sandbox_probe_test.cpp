// The check, the gate and the program-end stop in this process, with the
// PowerShell stand-in first on PATH.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/status_snapshots.hpp"
#include "pairing/readiness_rules.hpp"
#include "pairing/sandbox_gate.hpp"
#include "records/temp_folder.hpp"
#include "recording_app/recording_app.hpp"

namespace didazur::pairing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using records::testing::TempFolder;

class SandboxProbeTest : public ::testing::Test {
 protected:
  // PATH is copied before the body changes it, because setenv may invalidate the pointer that
  // getenv returned.
  SandboxProbeTest() : old_path_(std::getenv("PATH")) {
    ::setenv("PATH", (std::string(DIDAZUR_STUB_BIN) + ":" + old_path_).c_str(), 1);
  }
  ~SandboxProbeTest() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    for (const auto& name : set_) ::unsetenv(name.c_str());
  }

  void stub(const char* name, const std::string& value) {
    ::setenv(name, value.c_str(), 1);
    set_.push_back(name);
  }

  // The lookup answers HOME with the temporary folder and reports every other name as unset. The
  // path is captured by value, so the settings do not depend on the fixture's string.
  ReadinessSettings settings() {
    return {.env = [home = home_.path().string()](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "HOME") return home;
      return std::nullopt;
    }};
  }
  fs::path bridge_file() const { return home_.path() / ".brelna" / "connect" / "bridge-state.json"; }
  // Returns a copy, so a test can compare it after the state has moved on.
  records::BridgePersistedState record() {
    return state_->with([](app::DesktopState& s) { return s.bridge.record; });
  }

  std::string old_path_;
  std::vector<std::string> set_;
  TempFolder home_;
  SharedDesktopState state_ =
      app::share_desktop_state(app::initial_desktop_state({}, records::initial_bridge_state(1), std::nullopt));
  testing::RecordingApp app_;
};

TEST_F(SandboxProbeTest, TheGateRecordsWhatBlocksPairing) {
  // Only the virtualization field is false. Both WSL fields are true, so the refusal can come from
  // nothing else in this answer.
  stub("DIDAZUR_STUB_PS_STDOUT",
       R"({"processorVmMonitorModeExtensions":false,"wslCommandAvailable":true,"wslStatusOk":true})");
  SandboxProbe probe(settings());
  auto gate = ensure_sandbox_ready(state_, app_, probe);
  ASSERT_FALSE(gate.ok());
  const std::string text =
      "This computer does not report the virtualization support required for the local sandbox path.";
  EXPECT_EQ(gate.error(), text);
  const auto after = record();
  EXPECT_EQ(after.setup_state, "setup_failed");
  EXPECT_EQ(after.runtime_reachability, "error");
  EXPECT_EQ(after.last_runtime_error, text);
  // The check and the report, each saved before it is announced.
  ASSERT_EQ(app_.events().size(), 2u);
  // The last event must equal a snapshot taken now, which shows that the bridge state was not
  // changed after it was announced.
  EXPECT_EQ(app_.events().back().payload,
            records::write_compact(state_->with([](app::DesktopState& s) { return app::bridge_status_snapshot(s); })));
  auto saved = records::load_bridge_state(bridge_file().parent_path(), 0);
  EXPECT_EQ(saved, after);
}

TEST_F(SandboxProbeTest, TheGateLetsACheckThatCouldNotStartThrough) {
  TempFolder bin;
  // The stream is a temporary and closes at the end of this statement. The file is complete before
  // it is run, and Linux refuses to execute a file still open for writing.
  std::ofstream(bin.path() / "powershell.exe") << "#!/nonexistent/interpreter\n";
  // With the execute bit set the file is found as a program, but its interpreter does not exist,
  // so the start itself fails.
  fs::permissions(bin.path() / "powershell.exe", fs::perms::owner_all);
  ::setenv("PATH", (bin.path().string() + ":/usr/bin:/bin").c_str(), 1);
  SandboxProbe probe(settings());
  EXPECT_TRUE(ensure_sandbox_ready(state_, app_, probe).ok());
  // The gate lets the caller through and leaves the record as still checking. One event is sent,
  // against two when the gate refuses.
  EXPECT_EQ(record().setup_state, "checking_system");
  EXPECT_EQ(record().runtime_reachability, "unknown");
  EXPECT_EQ(app_.events().size(), 1u);
}

// Neither PowerShell nor bwrap on PATH: the Linux check runs and finds no
// sandbox, which degrades without blocking the page; the gate refuses with
// the text that names the package.
TEST_F(SandboxProbeTest, WithoutBubblewrapTheGateRefusesWithoutBlockingThePage) {
  TempFolder bin;
  ::setenv("PATH", bin.path().c_str(), 1);
  SandboxProbe probe(settings());
  // The check runs alone first, to show what the page gets before the gate adds its error.
  probe.probe_sandbox_readiness(state_, app_);
  const std::string text(readiness_text::tools);
  EXPECT_NE(text.find("\"bubblewrap\""), std::string::npos);
  auto checked = record();
  EXPECT_EQ(checked.setup_state, "degraded");
  EXPECT_EQ(checked.diagnostics.wsl_status, "error");
  EXPECT_EQ(checked.diagnostics.wsl_detail, text);
  EXPECT_FALSE(checked.diagnostics.wsl_command_available);
  EXPECT_FALSE(checked.diagnostics.requires_permission);
  EXPECT_FALSE(checked.restart_required);

  auto gate = ensure_sandbox_ready(state_, app_, probe);
  ASSERT_FALSE(gate.ok());
  EXPECT_EQ(gate.error(), text);
  // The refusal adds the error text but keeps "degraded"; the virtualization failure above ends in
  // "setup_failed" instead.
  EXPECT_EQ(record().setup_state, "degraded");
  EXPECT_EQ(record().last_runtime_error, text);
}

TEST_F(SandboxProbeTest, AFolderThatCannotBeMadeOnlySkipsTheSave) {
  stub("DIDAZUR_STUB_PS_STDOUT", R"({"hyperVisorPresent":true,"wslCommandAvailable":true,"wslStatusOk":true})");
  // A plain file stands where the home folder should be, so no folder can be created beneath it
  // and the save has to fail.
  home_.write("plain-file", "");
  ReadinessSettings in_a_file = settings();
  in_a_file.env = [home = (home_.path() / "plain-file").string()](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "HOME") return home;
    return std::nullopt;
  };
  SandboxProbe probe(in_a_file);
  probe.probe_sandbox_readiness(state_, app_);
  // The result still reaches the record and is announced once, although nothing could be saved.
  EXPECT_EQ(record().setup_state, "configuring_runtime");
  EXPECT_EQ(app_.events().size(), 1u);
}

TEST_F(SandboxProbeTest, StopEndsARunningCheckAndTheChecksAfterIt) {
  const fs::path log = home_.path() / "started";
  stub("DIDAZUR_STUB_PS_LOG", log.string());
  stub("DIDAZUR_STUB_PS_SLEEP", "30");
  SandboxProbe probe(settings());
  // The check blocks until its program ends, so it needs its own thread while this one calls
  // stop().
  std::thread check([&] { probe.probe_sandbox_readiness(state_, app_); });
  // Waits at most about 10 seconds, 1000 rounds of 10 ms.
  for (int i = 0; i < 1000 && !fs::exists(log); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(log));
  const auto started = std::chrono::steady_clock::now();
  probe.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  // Joined before the record is read, so the cut check can no longer change anything.
  check.join();
  probe.probe_sandbox_readiness(state_, app_);
  // Neither the cut check nor the later one touched the record, the file or the page.
  EXPECT_EQ(record(), records::initial_bridge_state(1));
  EXPECT_TRUE(app_.events().empty());
  EXPECT_FALSE(fs::exists(bridge_file()));
}

}  // namespace
}  // namespace didazur::pairing
