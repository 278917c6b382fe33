#pragma once
// How a project folder runs its dev server: the package manager, the start
// command, the port and the kind of web project, from brelna.runtime.json or
// package.json. Detection only reads.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "records/active_project_context.hpp"
#include "records/json/value.hpp"
#include "records/record.hpp"

namespace didazur::workspace {

struct ProjectRuntimeDetection {
  std::string root_path;
  std::string runtime_kind;
  std::optional<std::string> package_manager;
  std::optional<std::string> command;
  std::string source;
  bool hostable = false;
  std::vector<std::string> notes;
  // Not written: the port the start gives the dev server (5173 when none).
  std::optional<std::uint16_t> port;
};

constexpr auto describe(std::type_identity<ProjectRuntimeDetection>) {
  using R = ProjectRuntimeDetection;
  return records::record<R>("ProjectRuntimeDetection",
                            records::required("rootPath", &R::root_path),
                            records::required("runtimeKind", &R::runtime_kind),
                            records::optional("packageManager", &R::package_manager),
                            records::optional("command", &R::command),
                            records::required("source", &R::source),
                            records::required("hostable", &R::hostable),
                            records::required("notes", &R::notes));
}

inline constexpr std::uint16_t default_dev_server_port = 5173;

std::optional<std::string> detect_package_manager(const std::filesystem::path& folder);

ProjectRuntimeDetection detect_project_runtime(const std::filesystem::path& folder,
                                               const std::optional<records::ActiveProjectContext>& project);

std::vector<std::string> collect_json_object_keys(const records::json::Value& object);

}  // namespace didazur::workspace
