#pragma once
// A private home folder for the skills file, and the environment that names it.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "records/temp_folder.hpp"
#include "skills/skills_runtime.hpp"

namespace didazur::skills::testing {

// A skill with only its id and name set, then changed by `change`.
inline records::SkillTemplate skill(std::string id, std::string name,
                                    const std::function<void(records::SkillTemplate&)>& change = {}) {
  records::SkillTemplate out;
  out.id = std::move(id);
  out.name = std::move(name);
  if (change) change(out);
  return out;
}

// A run request by its placeholders' values.
struct RequestValues {
  std::optional<std::string> instructions = std::nullopt;
  std::optional<std::string> file = std::nullopt;
  std::optional<std::string> selection = std::nullopt;
  std::optional<std::string> root = std::nullopt;
};
inline records::SkillRunRequest request(std::string skill_id, RequestValues values = {}) {
  return {std::move(skill_id), std::move(values.instructions), std::move(values.file), std::move(values.selection),
          std::move(values.root)};
}

class SkillsHome {
 public:
  SkillsHome() { vars_["HOME"] = home_.path().string(); }

  std::filesystem::path config_dir() const { return home_.path() / ".brelna" / "connect"; }
  std::filesystem::path skills_file() const { return config_dir() / "skills.json"; }

  void write_skills_file(std::string_view bytes) const {
    std::filesystem::create_directories(config_dir());
    home_.write(skills_file().lexically_relative(home_.path()), bytes);
  }
  std::string read(const std::filesystem::path& path) const { return home_.read(path.lexically_relative(home_.path())); }

  // Removes HOME (and so every way to the folder) from the environment.
  void unset_home() { vars_.erase("HOME"); }

  SkillsSettings settings() const {
    auto vars = vars_;
    SkillsSettings settings;
    settings.env = [vars](const char* name) -> std::optional<std::string> {
      const auto found = vars.find(name);
      return found == vars.end() ? std::nullopt : std::optional(found->second);
    };
    return settings;
  }

 private:
  records::testing::TempFolder home_;
  std::map<std::string, std::string> vars_;
};

}  // namespace didazur::skills::testing
