#pragma once
// The starter files of a new local game project: a readme of how it was
// made, what the engine needs to open the folder as a project, and
// brelna.runtime.json, which tells the workspace how the project runs.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "records/result.hpp"

namespace didazur::project_hub {

struct StarterRequest {
  std::filesystem::path folder;
  // Trimmed.
  std::string name;
  // "ue5", "sbox", "godot" or "threejs"; any other engine gets the readme only.
  std::string engine;
  std::string connect_mode;
  std::string project_source;
  // As the page sent them, untrimmed.
  std::optional<std::string> template_id;
  std::optional<std::string> starter_intent;
};

// Where src/main.js of the ThreeJS starter takes three.js from.
inline constexpr std::string_view three_module_url = "https://unpkg.com/three@0.166.1/build/three.module.js";

// The readme's name of the engine; an unknown engine is shown as it is.
std::string_view engine_label(std::string_view engine);

// The runtime kind of brelna.runtime.json; empty for an unknown engine.
std::string_view runtime_kind(std::string_view engine);

// Creates the folder and writes the engine's files, each whole, replacing
// any of the same name and leaving the others alone; the runtime file goes
// last, after every engine file. The first failure ends it and what was
// written stays: "Failed to create {}: {}", "Failed to write
// README.connect.md: {}", "Failed to write starter {file}: {}", "Failed to
// write {}: {}" (the runtime file).
records::Status<> write_starter_template(const StarterRequest& request);

}  // namespace didazur::project_hub
