#pragma once
// workspace-settings.json: the user's settings file, loaded afresh at each use.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "records/record.hpp"

namespace didazur::records {

struct WorkspaceSettings {
  std::optional<std::string> active_local_root;
  std::vector<std::string> custom_roots;
  bool global_approve_all = false;
  bool tray_keeps_running = false;
  bool ask_on_project_scope = false;
  bool ask_on_machine_scope = false;
  bool run_at_startup = false;
  bool start_minimized = false;
  bool allow_hardware_participation = false;
  bool operator==(const WorkspaceSettings&) const = default;
};

constexpr auto describe(std::type_identity<WorkspaceSettings>) {
  using R = WorkspaceSettings;
  return record<R>("WorkspaceSettings",
                   optional("activeLocalRoot", &R::active_local_root),
                   required("customRoots", &R::custom_roots),
                   required("globalApproveAll", &R::global_approve_all),
                   required("trayKeepsRunning", &R::tray_keeps_running),
                   required("askOnProjectScope", &R::ask_on_project_scope),
                   required("askOnMachineScope", &R::ask_on_machine_scope),
                   defaulted("runAtStartup", &R::run_at_startup),
                   defaulted("startMinimized", &R::start_minimized),
                   defaulted("allowHardwareParticipation", &R::allow_hardware_participation));
}

inline constexpr std::string_view workspace_settings_file_name = "workspace-settings.json";

// `activeLocalRoot` 0 to `allowHardwareParticipation` 8; 9 for any other key.
std::size_t workspace_settings_field_index(std::string_view key) noexcept;

// What a load gives when the file is missing or does not read: unlike the
// per-key defaults, the tray keeps running and machine-scope commands ask.
WorkspaceSettings workspace_settings_fallback();

// The settings in `config_dir`; the fallback when the folder is unknown, the
// file is missing or unreadable, or its text does not read. Never fails and
// never writes.
WorkspaceSettings load_workspace_settings(const std::optional<std::filesystem::path>& config_dir);

}  // namespace didazur::records
