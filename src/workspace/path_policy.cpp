#include "workspace/path_policy.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "records/file_store.hpp"
#include "workspace/config_folder.hpp"

namespace didazur::workspace {
namespace {

using records::fail;

constexpr std::string_view active_project_file_name = "active-project.json";

bool is_plain_absolute(std::string_view path) {
  return !path.empty() && path.front() == '/' && path.find('\0') == std::string_view::npos;
}

// Both separators count: a "\\" is a name character here, but refusing a
// name that holds "..\\" costs nothing and keeps the check as strict.
bool has_parent_reference(std::string_view path) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find_first_of("/\\", start);
    if (path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start) == "..") return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

// The names of a path, without empty and "." parts.
std::vector<std::string_view> path_names(std::string_view path) {
  std::vector<std::string_view> names;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const auto name = path.substr(start, end - start);
    if (!name.empty() && name != ".") names.push_back(name);
    start = end + 1;
  }
  return names;
}

std::string joined(const std::vector<std::string_view>& names, std::size_t from, std::size_t to) {
  std::string path;
  for (std::size_t i = from; i < to; ++i) {
    path += '/';
    path.append(names[i]);
  }
  return path;
}

std::optional<std::string> real_path(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return std::nullopt;
  std::string text(real);
  ::free(real);
  return text;
}

// The longest part of an absolute path that exists, its links resolved,
// followed by the rest: a new name under a linked folder is judged by where
// that folder really is.
std::filesystem::path canonicalize_existing_prefix(std::string_view path) {
  const auto names = path_names(path);
  for (std::size_t n = names.size();; --n) {
    if (auto real = real_path(n == 0 ? std::string("/") : joined(names, 0, n))) {
      std::string full = *real == "/" ? std::string() : std::move(*real);
      full += joined(names, n, names.size());
      return full.empty() ? std::filesystem::path("/") : std::filesystem::path(full);
    }
    if (n == 0) return joined(names, 0, names.size());
  }
}

// Name by name; a relative root never holds an absolute target.
bool lies_inside(const std::filesystem::path& target, const std::filesystem::path& root) {
  if (!is_plain_absolute(root.native())) return false;
  const auto root_names = path_names(root.native());
  const auto target_names = path_names(target.native());
  return root_names.size() <= target_names.size() &&
         std::equal(root_names.begin(), root_names.end(), target_names.begin());
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return lies_inside(a, b) && lies_inside(b, a);
}

std::vector<std::string> candidate_roots(const records::WorkspaceSettings& settings,
                                         const std::optional<records::ActiveProjectContext>& project) {
  std::vector<std::string> roots;
  if (auto active = active_workspace_root(settings, project)) roots.push_back(std::move(*active));
  roots.insert(roots.end(), settings.custom_roots.begin(), settings.custom_roots.end());
  if (project) roots.push_back(project->local_path);
  return roots;
}

// The checks before any root is compared: "..", NUL, no root at all, a
// relative path. Gives the canonical roots to compare with.
records::Result<std::vector<std::filesystem::path>, std::string> check_and_collect_roots(const app::EnvReader& env,
                                                                                         std::string_view path) {
  if (has_parent_reference(path)) return fail(std::string(policy_texts::traversal));
  // The system would see the path only up to its NUL: refused before any call.
  if (path.find('\0') != std::string_view::npos) return fail(std::string(policy_texts::outside));
  const auto roots = workspace_candidate_roots(env);
  if (roots.empty()) return fail(std::string(policy_texts::no_workspace));
  if (!is_plain_absolute(path)) return fail(std::string(policy_texts::outside));
  std::vector<std::filesystem::path> canonical;
  canonical.reserve(roots.size());
  for (const auto& root : roots) canonical.push_back(canonicalize_path(root));
  return canonical;
}

// A path the policy accepted, with the canonical roots it was compared with.
struct Accepted {
  std::filesystem::path target;
  std::vector<std::filesystem::path> roots;
};

bool lies_in_a_root(const Accepted& accepted) {
  return std::any_of(accepted.roots.begin(), accepted.roots.end(),
                     [&](const auto& root) { return lies_inside(accepted.target, root); });
}

records::Result<Accepted, std::string> accept_path(const app::EnvReader& env, std::string_view path) {
  auto roots = check_and_collect_roots(env, path);
  if (!roots.ok()) return fail(std::move(roots).error());
  Accepted accepted{canonicalize_existing_prefix(path), std::move(roots).value()};
  if (!lies_in_a_root(accepted)) return fail(std::string(policy_texts::outside));
  return accepted;
}

// Holds the target from the first root it lies strictly inside. A root
// itself is held from the folder above it, and a folder that is not there
// (a recent folder since removed) from the nearest one that is; beneath
// those no link may be met at all.
WorkspaceLocation hold(const Accepted& accepted) {
  WorkspaceLocation location;
  location.path = accepted.target;
  location.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const auto names = path_names(accepted.target.native());
  std::size_t anchor_names = names.empty() ? 0 : names.size() - 1;
  bool under_a_root = false;
  for (const auto& root : accepted.roots) {
    location.is_root = location.is_root || same_path(accepted.target, root);
    if (!under_a_root && lies_inside(accepted.target, root) && !same_path(accepted.target, root)) {
      anchor_names = path_names(root.native()).size();
      under_a_root = true;
    }
  }
  if (!under_a_root) location.resolve |= RESOLVE_NO_SYMLINKS;
  for (;;) {
    // The anchor's own path is canonical: a link in it now was put there since.
    const std::string anchor = anchor_names == 0 ? std::string("/") : joined(names, 0, anchor_names);
    const int fd = open_beneath(AT_FDCWD, anchor.c_str(), O_PATH | O_DIRECTORY, 0,
                                RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
    if (fd >= 0) {
      location.anchor.reset(fd);
      break;
    }
    if (errno != ENOENT || anchor_names == 0) {
      location.anchor_error = errno;
      break;
    }
    --anchor_names;
    location.resolve |= RESOLVE_NO_SYMLINKS;
  }
  location.beneath = anchor_names < names.size() ? joined(names, anchor_names, names.size()).substr(1) : ".";
  return location;
}

}  // namespace

bool path_exists(std::string_view path) {
  struct stat info {};
  return is_plain_absolute(path) && ::stat(std::string(path).c_str(), &info) == 0;
}

std::filesystem::path canonicalize_path(std::string_view path) {
  if (is_plain_absolute(path)) {
    if (auto real = real_path(std::string(path))) return std::move(*real);
  }
  return std::string(path);
}

std::optional<records::ActiveProjectContext> read_active_project_context(const app::EnvReader& env) {
  auto dir = workspace_config_dir(env);
  if (!dir.ok()) return std::nullopt;
  auto project = records::load_record_file<records::ActiveProjectContext>(dir.value() / active_project_file_name);
  if (!project || !path_exists(project->local_path)) return std::nullopt;
  return project;
}

std::optional<std::string> active_workspace_root(const records::WorkspaceSettings& settings,
                                                 const std::optional<records::ActiveProjectContext>& project) {
  if (settings.active_local_root && path_exists(*settings.active_local_root)) return settings.active_local_root;
  if (project && path_exists(project->local_path)) return project->local_path;
  return std::nullopt;
}

std::optional<std::string> active_workspace_root(const app::EnvReader& env) {
  return active_workspace_root(load_workspace_settings(env), read_active_project_context(env));
}

std::vector<std::string> workspace_candidate_roots(const app::EnvReader& env) {
  return candidate_roots(load_workspace_settings(env), read_active_project_context(env));
}

records::Result<std::filesystem::path, std::string> resolve_workspace_path(const app::EnvReader& env,
                                                                           std::string_view path) {
  auto accepted = accept_path(env, path);
  if (!accepted.ok()) return fail(std::move(accepted).error());
  return std::move(accepted).value().target;
}

records::Result<WorkspaceLocation, std::string> locate_workspace_path(const app::EnvReader& env,
                                                                      std::string_view path) {
  auto accepted = accept_path(env, path);
  if (!accepted.ok()) return fail(std::move(accepted).error());
  return hold(accepted.value());
}

records::Result<WorkspaceLocation, std::string> locate_workspace_entry(const app::EnvReader& env,
                                                                       std::string_view path) {
  auto roots = check_and_collect_roots(env, path);
  if (!roots.ok()) return fail(std::move(roots).error());
  const auto names = path_names(path);
  Accepted entry{std::filesystem::path("/"), std::move(roots).value()};
  if (!names.empty()) {
    entry.target = canonicalize_existing_prefix(joined(names, 0, names.size() - 1));
    entry.target /= std::string(names.back());
  }
  if (!lies_in_a_root(entry)) return fail(std::string(policy_texts::outside));
  return hold(entry);
}

}  // namespace didazur::workspace
