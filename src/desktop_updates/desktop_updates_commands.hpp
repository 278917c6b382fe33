#pragma once
// The page's update commands: the status, the check against the release
// manifest and the installation, whose download runs as a task and reports
// through "brelna://desktop-update".

#include <optional>
#include <string>

#include "app/command_table.hpp"
#include "desktop_updates/desktop_update_settings.hpp"
#include "desktop_updates/update_state.hpp"
#include "platform/shell.hpp"
#include "platform/task_runtime.hpp"
#include "records/result.hpp"

namespace didazur::desktop_updates {

inline constexpr const char* no_pending_update = "No pending Didazur update is ready to install";

DesktopUpdateStatus desktop_update_status(const SharedDesktopUpdateState& state);

// Replies with the record after the check, also when the check failed; with
// install_if_available and an update found, with the installation's reply.
records::Result<DesktopUpdateStatus> desktop_update_check(platform::EventSink& app,
                                                          const SharedDesktopUpdateState& state,
                                                          const PendingDesktopUpdate& pending,
                                                          const DesktopUpdateSettings& settings,
                                                          std::optional<std::string> api_base,
                                                          std::optional<bool> install_if_available);

// Takes the pending update and starts its download on the runtime without
// waiting for it; replies with the "downloading" record.
records::Result<DesktopUpdateStatus> desktop_update_install(platform::EventSink& app,
                                                            const SharedDesktopUpdateState& state,
                                                            const PendingDesktopUpdate& pending,
                                                            platform::TaskRuntime& runtime);

// Downloads and installs one update, one event per chunk, then the outcome.
void run_desktop_update_download(platform::EventSink& app, const SharedDesktopUpdateState& state,
                                 const PendingUpdate& update);

// desktop_update_status, desktop_update_check, desktop_update_install.
void register_desktop_updates_commands(app::CommandTable& commands, const DesktopUpdateSettings& settings);

}  // namespace didazur::desktop_updates
