/*
 * Builds the disk state and the environment that the workspace tests run against, all inside one
 * temporary folder that stands for HOME. Settings and project files are written directly, without
 * the program's own code, so a test chooses exactly what the program finds. The environment is a
 * map kept beside the folder and handed out as a reader function, so the test process's own
 * variables are not touched. The usual order is to prepare files and variables first, and then to
 * take env() or options().
 */
#pragma once
// A temporary HOME with the program's configuration folder, a project tree
// to attach, and helpers to write the settings and active-project files.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/temp_folder.hpp"
#include "recording_app/recording_app.hpp"
#include "workspace/workspace_options.hpp"

namespace didazur::workspace::testing {

namespace fs = std::filesystem;

class WorkspaceHome {
 public:
  // Creates the project folder but attaches nothing: without attach_root() or write_roots() there
  // is no settings file. folder_ is declared first, so its path is ready here.
  WorkspaceHome() {
    vars_["HOME"] = home().string();
    fs::create_directories(root());
  }

  const fs::path& home() const { return folder_.path(); }
  fs::path config() const { return home() / ".brelna" / "connect"; }
  // The folder attached as the active root by attach_root().
  fs::path root() const { return home() / "game"; }

  // The reader owns a copy of the variables. Later set_env() calls do not reach it, and it stays
  // usable after this object has gone.
  app::EnvReader env() const {
    return [vars = vars_](const char* name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  }
  // An empty optional removes the variable, which the reader reports as absent, unlike a variable
  // set to an empty text.
  void set_env(const std::string& name, std::optional<std::string> value) {
    if (value) {
      vars_[name] = *value;
    } else {
      vars_.erase(name);
    }
  }

  WorkspaceOptions options() const {
    WorkspaceOptions options;
    options.env = env();
    return options;
  }

  void write_settings(const nlohmann::json& settings) const {
    fs::create_directories(config());
    std::ofstream(config() / "workspace-settings.json") << settings.dump(2);
  }
  // activeLocalRoot and customRoots as given, every flag at its default.
  void write_roots(const std::optional<std::string>& active, const std::vector<std::string>& custom) const {
    // Without an active root the key is still written, with null as its value.
    write_settings({{"activeLocalRoot", active ? nlohmann::json(*active) : nlohmann::json()},
                    {"customRoots", custom},
                    {"globalApproveAll", false},
                    {"trayKeepsRunning", true},
                    {"askOnProjectScope", false},
                    {"askOnMachineScope", true}});
  }
  void attach_root() const { write_roots(root().string(), {root().string()}); }

  void write_active_project(const std::string& local_path) const {
    fs::create_directories(config());
    std::ofstream(config() / "active-project.json")
        << nlohmann::json{{"projectId", "p-1"},        {"name", "Game"},          {"localPath", local_path},
                          {"activatedAtEpochSec", 1}, {"connectSnapshots", nlohmann::json::array()},
                          {"capabilities", nlohmann::json::array()}}
               .dump();
  }

  // A file with the given bytes, its folders created.
  fs::path file(const fs::path& path, std::string_view bytes = "") const {
    // Relative paths land under root() and absolute ones are used as they are, so a test can also
    // place files outside the project.
    const fs::path full = path.is_absolute() ? path : root() / path;
    fs::create_directories(full.parent_path());
    std::ofstream(full, std::ios::binary) << bytes;
    return full;
  }
  fs::path folder(const fs::path& path) const {
    const fs::path full = path.is_absolute() ? path : root() / path;
    fs::create_directories(full);
    return full;
  }

 private:
  records::testing::TempFolder folder_;
  std::map<std::string, std::string> vars_;
};

// A file that cannot be opened gives an empty string and no error, so an empty result does not
// prove that the file exists.
inline std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace didazur::workspace::testing
