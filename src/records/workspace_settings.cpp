/*
 * Loads the settings record from its folder and puts a fixed fallback in place of any load that
 * gives nothing. The caller gets usable settings either way and is not told which it got.
 */
#include "records/workspace_settings.hpp"

#include "records/file_store.hpp"

namespace didazur::records {

std::size_t workspace_settings_field_index(std::string_view key) noexcept {
  return field_index<WorkspaceSettings>(key);
}

WorkspaceSettings workspace_settings_fallback() {
  // Members not set here keep their initializers, false or empty.
  WorkspaceSettings settings;
  settings.tray_keeps_running = true;
  settings.ask_on_machine_scope = true;
  return settings;
}

WorkspaceSettings load_workspace_settings(const std::optional<std::filesystem::path>& config_dir) {
  if (!config_dir) return workspace_settings_fallback();
  auto settings = load_record_file<WorkspaceSettings>(*config_dir / workspace_settings_file_name);
  return settings ? std::move(*settings) : workspace_settings_fallback();
}

}  // namespace didazur::records
