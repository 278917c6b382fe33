#pragma once
// The program's own tool-server scripts (three Python adapters and the
// Blender add-on), built into the program and written into the adapters
// folder when a server starts, and the token the Blender add-on asks for.

#include <array>
#include <filesystem>
#include <string_view>

#include "app/device_identity.hpp"
#include "records/result.hpp"

namespace didazur::mcp {

struct AdapterScript {
  std::string_view file_name;
  std::string_view text;  // UTF-8, CR LF line ends
  std::string_view install_failure;  // followed by the system's text
};

// In the order they are installed.
const std::array<AdapterScript, 4>& adapter_scripts();

// In the adapters folder: the SHA-256 of each script as the program last
// wrote it, so that a script nobody changed can be brought up to date.
inline constexpr std::string_view adapter_install_record = ".installed.json";

// In the configuration folder, beside the adapters: the secret that the
// Blender add-on requires of every request (64 hexadecimal digits, owner-only).
inline constexpr std::string_view blender_token_file_name = "blender-token";
std::filesystem::path blender_token_path(const app::EnvReader& env);

// Creates the adapters folder and writes each script that is missing, or
// that still holds the bytes the program wrote last time (an older text);
// a script the user changed is left alone. Then creates the Blender token
// when there is none. Errors: "Failed to create adapters dir: {}", the
// script's install failure (later scripts are not written), "Failed to
// create Blender token: {}".
records::Status<std::string> install_adapter_scripts(const app::EnvReader& env);

}  // namespace didazur::mcp
