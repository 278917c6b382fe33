/*
 * Binds the command names the page calls to the workspace functions. A row pairs a name with a
 * lambda and the readers for its arguments, and the lambda passes them on with the options it
 * holds. The file commands are added here; the runtime, snapshot and agent commands come from
 * their own register functions, called last.
 */
#include "workspace/workspace_commands.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include "workspace/agent_commands.hpp"
#include "workspace/file_listing.hpp"
#include "workspace/file_operations.hpp"
#include "workspace/runtime_commands.hpp"
#include "workspace/snapshot_commands.hpp"

namespace didazur::workspace {

// The lambdas capture options by copy, so the rows keep working after the caller's object is gone.
void register_workspace_commands(app::CommandTable& commands, const WorkspaceOptions& options) {
  using app::opt_count;
  using app::opt_text;
  using app::text;
  using Text = std::string;
  using OptText = std::optional<std::string>;

  commands.blocking(
      "workspace_list_directory", [options](OptText path) { return workspace_list_directory(options.env, path); },
      opt_text("path"));
  commands.blocking(
      "workspace_search_files",
      [options](Text query, std::optional<std::uint64_t> max) { return workspace_search_files(options.env, query, max); },
      text("query"), opt_count("maxResults"));
  commands.sync(
      "workspace_read_file", [options](Text path) { return workspace_read_file(options, path); }, text("path"));
  // app::app fills the AppHandle parameter and names no page argument. The readers stand in the
  // order of the lambda's parameters.
  commands.sync(
      "workspace_write_file",
      [options](platform::AppHandle& app, Text path, Text content, OptText encoding) {
        return workspace_write_file(app, options, path, content, encoding);
      },
      app::app, text("path"), text("content"), opt_text("encoding"));
  // Readers and parameters are matched by position, so "initialContent" feeds `initial`. The
  // strings are what the page sends; the C++ names can change freely.
  commands.sync(
      "workspace_create_path",
      [options](platform::AppHandle& app, Text path, OptText kind, OptText initial) {
        return workspace_create_path(app, options, path, kind, initial);
      },
      app::app, text("path"), opt_text("kind"), opt_text("initialContent"));
  commands.sync(
      "workspace_delete_path",
      [options](platform::AppHandle& app, Text path) { return workspace_delete_path(app, options, path); }, app::app,
      text("path"));
  commands.sync(
      "workspace_rename_path",
      [options](platform::AppHandle& app, Text path, Text new_path) {
        return workspace_rename_path(app, options, path, new_path);
      },
      app::app, text("path"), text("newPath"));
  commands.sync(
      "workspace_reveal_path", [options](Text path) { return workspace_reveal_path(options, path); }, text("path"));
  commands.sync(
      "workspace_open_external", [options](Text path) { return workspace_open_external(options, path); },
      text("path"));
  // The copied options hold the file_picker function and not a picker, so a window created after
  // registration is still found.
  commands.sync("workspace_pick_files", [options] { return workspace_pick_files(options); });
  commands.sync("workspace_pick_folder", [options] { return workspace_pick_folder(options); });
  register_runtime_commands(commands, options);
  register_snapshot_commands(commands, options);
  // agent_sandbox runs once here, at registration, and not for each agent command.
  register_agent_commands(commands, {.env = options.env,
                                     .sandbox = agent_sandbox(options.env, options.agent),
                                     .bridge = options.agent_bridge});
}

}  // namespace didazur::workspace
