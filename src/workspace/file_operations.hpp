#pragma once
// The file browser's and editor's operations on single paths: read, write,
// create, delete, rename, reveal, open, and the two pickers. Each path first
// passes the path policy and is then reached only beneath its open root;
// each change on disk is followed by one "brelna://workspace-updated" and a
// failure by none.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell.hpp"
#include "records/file_store.hpp"
#include "records/read_file_result.hpp"
#include "records/result.hpp"
#include "records/saved_file.hpp"
#include "workspace/workspace_location.hpp"
#include "workspace/workspace_options.hpp"

namespace didazur::workspace {

inline constexpr std::uint64_t read_limit_bytes = 4194304;    // 4 MiB
inline constexpr std::uint64_t write_limit_bytes = 33554432;  // 32 MiB per save

template <class T>
using Outcome = records::Result<T, std::string>;

// At most read_limit_bytes of a regular file, as text or, when binary, as
// base64; `truncated` when the file holds more.
Outcome<records::ReadFileResult> read_workspace_file(const WorkspaceLocation& location);

// The whole file written, missing folders created. An existing file is
// opened for writing first (a refusal leaves it as it was), then replaced
// crash-safely when nobody can tell, else written in place; a new file
// appears whole. With OnExisting::refuse an entry already at the path (even
// one that appears meanwhile) is kept and the write fails with "That path
// already exists.".
Outcome<records::SavedFile> write_workspace_file(const WorkspaceLocation& location, std::string_view bytes,
                                                 records::OnExisting existing = records::OnExisting::replace);

Outcome<records::ReadFileResult> workspace_read_file(const WorkspaceOptions& options, const std::string& path);

// encoding: absent, "" or "utf8" for text, "base64" for bytes.
Outcome<records::SavedFile> workspace_write_file(platform::EventSink& app, const WorkspaceOptions& options,
                                                 const std::string& path, const std::string& content,
                                                 const std::optional<std::string>& encoding);

// kind "dir", "folder" or "directory" makes a folder; anything else a file.
Outcome<records::SavedFile> workspace_create_path(platform::EventSink& app, const WorkspaceOptions& options,
                                                  const std::string& path, const std::optional<std::string>& kind,
                                                  const std::optional<std::string>& initial_content);

Outcome<bool> workspace_delete_path(platform::EventSink& app, const WorkspaceOptions& options,
                                    const std::string& path);

Outcome<records::SavedFile> workspace_rename_path(platform::EventSink& app, const WorkspaceOptions& options,
                                                  const std::string& path, const std::string& new_path);

Outcome<bool> workspace_reveal_path(const WorkspaceOptions& options, const std::string& path);
Outcome<bool> workspace_open_external(const WorkspaceOptions& options, const std::string& path);

// The chosen paths in display form, or none when the dialog was cancelled.
// The files dialog starts in the active root.
std::optional<std::vector<std::string>> workspace_pick_files(const WorkspaceOptions& options);
std::optional<std::string> workspace_pick_folder(const WorkspaceOptions& options);

}  // namespace didazur::workspace
