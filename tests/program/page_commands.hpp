#pragma once
// The page's commands as the program must route them, written out: the name,
// how the dispatcher runs it and the first argument the page gives. A sync
// command that waits on a child process, a sandbox run or the network runs
// on the blocking pool (blocking); readiness refresh is a task whose whole
// body is pool work, so it is a blocking row too.

#include <string>
#include <vector>

#include "app/command_table.hpp"

namespace didazur::testing {

struct PageCommand {
  const char* name;
  app::CommandMode mode;
  const char* first_key = nullptr;  // none: the command takes no page argument
  bool first_required = false;
  const char* first_expects = "a string";  // as the refusal of another JSON type names it
};

inline const std::vector<PageCommand>& page_commands() {
  using enum app::CommandMode;
  static const std::vector<PageCommand> rows = {
      {"app_info", task},
      {"auth_sign_in_password", task, "supabaseUrl", true},
      {"auth_send_magic_link", task, "supabaseUrl", true},
      {"auth_sign_out", task},
      {"auth_status", task},
      {"project_hub_snapshot", task, "apiBaseUrl", true},
      {"download_project", task, "apiBaseUrl", true},
      {"create_local_game_project", task, "apiBaseUrl", true},
      {"import_local_game_project", task, "apiBaseUrl", true},
      {"launch_project", task, "apiBaseUrl", true},
      {"update_game_iteration_session", task, "apiBaseUrl", true},
      {"open_connect_target", task, "target", true},
      {"connect_project_context", task, "apiBaseUrl", true},
      {"connect_create_project_attachment", task, "apiBaseUrl", true},
      {"connect_create_local_project_binding", task, "apiBaseUrl", true},
      {"pair_device_secure", task, "apiBaseUrl", true},
      {"pair_status", task},
      {"disconnect_device_local", task},
      {"ensure_runtime_session_hidden", task, "apiBaseUrl", true},
      {"probe_provider", task, "baseUrl", true},
      {"save_provider_config", task, "baseUrl", true},
      {"bridge_status", task},
      {"bridge_refresh_readiness", blocking},
      {"workspace_snapshot", blocking, "apiBaseUrl", false},
      {"workspace_set_active_root", sync, "path", true},
      {"workspace_update_settings", sync, "globalApproveAll", false, "a boolean"},
      {"workspace_list_directory", blocking, "path", false},
      {"workspace_search_files", blocking, "query", true},
      {"workspace_read_file", sync, "path", true},
      {"workspace_write_file", sync, "path", true},
      {"workspace_create_path", sync, "path", true},
      {"workspace_delete_path", sync, "path", true},
      {"workspace_rename_path", sync, "path", true},
      {"workspace_reveal_path", sync, "path", true},
      {"workspace_open_external", sync, "path", true},
      {"workspace_pick_files", sync},
      {"workspace_pick_folder", sync},
      {"workspace_connections_snapshot", sync},
      {"workspace_start_dev_server", blocking, "rootPath", false},
      {"workspace_stop_dev_server", blocking},
      {"workspace_preview_status", sync},
      {"workspace_agent_status", blocking, "apiBaseUrl", false},
      {"workspace_agent_install", blocking},
      {"workspace_agent_cancel_install", blocking},
      {"workspace_agent_list_sessions", blocking},
      {"workspace_agent_get_session", blocking, "sessionId", true},
      {"workspace_agent_fork_session", blocking, "sessionId", true},
      {"workspace_agent_send_message", blocking, "message", true},
      {"mcp_snapshot", sync},
      {"mcp_save_server", sync, "config", true, "struct McpServerConfig"},
      {"mcp_remove_server", blocking, "id", true},
      {"mcp_start_server", blocking, "id", true},
      {"mcp_stop_server", blocking, "id", true},
      {"mcp_call_tool", blocking, "serverId", true},
      {"mcp_aggregate_tools", blocking},
      {"mcp_autostart", blocking},
      {"skills_snapshot", sync},
      {"skills_save", sync, "skill", true, "struct SkillTemplate"},
      {"skills_remove", sync, "id", true},
      {"skills_run", blocking, "request", true, "struct SkillRunRequest"},
      {"qa_status", task},
      {"qa_update_settings", task, "input", true, "struct QaSettingsUpdateRequest"},
      {"qa_submit_bug_report", task, "input", true, "struct QaBugReportRequest"},
      {"qa_reset_loop_guard", task},
      {"qa_quick_check", task, "input", true, "struct QaQuickCheckRequest"},
      {"desktop_update_status", sync},
      {"desktop_update_check", task, "apiBaseUrl", false},
      {"desktop_update_install", sync},
  };
  return rows;
}

// The nine events the program sends to its page.
inline const std::vector<std::string>& page_events() {
  static const std::vector<std::string> events = {
      "brelna://auth-updated", "brelna://pair-updated",     "brelna://bridge-updated",
      "brelna://qa-updated",   "brelna://desktop-update",   "brelna://workspace-updated",
      "brelna://mcp-updated",  "brelna://skills-updated",   "brelna://tray-hidden",
  };
  return events;
}

}  // namespace didazur::testing
