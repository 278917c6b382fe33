#pragma once
// The project's dev server: started in the project folder behind the preview
// proxy, watched for its exit and its first answer, stopped with every
// process it started.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/shell.hpp"
#include "records/record.hpp"
#include "records/result.hpp"
#include "workspace/workspace_options.hpp"
#include "workspace/workspace_runtime.hpp"

namespace didazur::workspace {

struct PreviewStatus {
  std::string status;
  bool running = false;
  bool ready = false;
  std::optional<std::string> root_path;
  std::optional<std::string> command;
  std::optional<std::string> runtime_kind;
  std::optional<std::uint16_t> port;
  std::optional<std::string> upstream_url;
  std::optional<std::string> proxy_url;
  std::vector<std::string> logs;
  std::optional<std::string> last_error;
  std::optional<std::int64_t> started_at_epoch_sec;
};

constexpr auto describe(std::type_identity<PreviewStatus>) {
  using R = PreviewStatus;
  return records::record<R>("PreviewStatus",
                            records::required("status", &R::status),
                            records::required("running", &R::running),
                            records::required("ready", &R::ready),
                            records::optional("rootPath", &R::root_path),
                            records::optional("command", &R::command),
                            records::optional("runtimeKind", &R::runtime_kind),
                            records::optional("port", &R::port),
                            records::optional("upstreamUrl", &R::upstream_url),
                            records::optional("proxyUrl", &R::proxy_url),
                            records::required("logs", &R::logs),
                            records::optional("lastError", &R::last_error),
                            records::optional("startedAtEpochSec", &R::started_at_epoch_sec));
}

namespace preview_texts {
inline constexpr std::string_view no_folder = "Open or attach a project folder before starting preview";
inline constexpr std::string_view folder_gone = "Active project folder no longer exists";
inline constexpr std::string_view no_command =
    "Didazur could not detect a runnable local preview command for this project yet.";
}  // namespace preview_texts

PreviewStatus workspace_preview_status(const SharedWorkspaceRuntime& runtime);

// Ends the held dev server (every process it started) and forgets it.
void stop_preview_process(const SharedWorkspaceRuntime& runtime);

records::Result<PreviewStatus, std::string> workspace_start_dev_server(platform::EventSink& app,
                                                                       const WorkspaceOptions& options,
                                                                       const SharedWorkspaceRuntime& runtime,
                                                                       const std::optional<std::string>& root_path);

PreviewStatus workspace_stop_dev_server(platform::EventSink& app, const SharedWorkspaceRuntime& runtime);

// True when the URL answers with a status below 500 within the time-out.
bool probe_preview_url(const std::string& url, std::chrono::milliseconds timeout);

// The program's end: the dev server's processes are ended, the proxy stopped and
// every thread of the runtime joined.
void shutdown_workspace_runtime(const SharedWorkspaceRuntime& runtime);

}  // namespace didazur::workspace
