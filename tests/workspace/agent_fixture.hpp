#pragma once
// The agent's environment for in-process tests: a scripted sandbox that
// answers each run with a given output and notes what the run could see,
// and a direct one that runs the command line with bash on this machine,
// where HOME holds a runtime whose Python is python3 over the fake runtime.

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/child_process.hpp"
#include "workspace/agent_bridge.hpp"
#include "workspace_fixture.hpp"

namespace didazur::workspace::testing {

struct SeenRun {
  std::string command_line;
  // The request files in the runtime folder during the run: name, text, mode.
  std::vector<std::string> request_names;
  std::string request_text;
  unsigned request_mode = 0;
  unsigned folder_mode = 0;
};

inline unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

inline std::vector<fs::path> request_files(const fs::path& runtime) {
  std::vector<fs::path> found;
  std::error_code error;
  for (fs::directory_iterator it(runtime, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("hermes-request-")) found.push_back(it->path());
  }
  return found;
}

// Answers every run with `output` (or fails to start it when `spawn_error`
// is set) and records what it saw in `seen`.
inline AgentSandbox scripted_sandbox(fs::path runtime, std::vector<SeenRun>& seen, platform::RunOutput output,
                                     std::optional<std::string> spawn_error = std::nullopt) {
  return AgentSandbox{
      .resolve = [] { return AgentDistro{.available = true, .distro = "debian"}; },
      .to_path = [](const std::string&, const fs::path& path) -> records::Result<std::string> { return path.string(); },
      .run = [runtime, &seen, output, spawn_error](const std::string&, const std::string& line,
                                                   const platform::RunLimits&)
          -> records::Result<platform::RunOutput, platform::SpawnError> {
        SeenRun run;
        run.command_line = line;
        run.folder_mode = mode_of(runtime);
        for (const fs::path& file : request_files(runtime)) {
          run.request_names.push_back(file.filename().string());
          run.request_text = slurp(file);
          run.request_mode = mode_of(file);
        }
        seen.push_back(run);
        if (spawn_error) return records::fail(platform::SpawnError{2, *spawn_error});
        return output;
      }};
}

inline platform::RunOutput exited(int code, std::string out, std::string err = "") {
  platform::RunOutput output;
  output.status.code = code;
  output.stdout_bytes = std::move(out);
  output.stderr_bytes = std::move(err);
  return output;
}

// A runtime under `home` whose venv Python runs `python_body` (a shell line;
// "$@" holds the script and its arguments).
inline void install_fake_runtime(const fs::path& home, const std::string& python_body) {
  const fs::path bin = home / ".hermes" / "hermes-agent" / "venv" / "bin";
  fs::create_directories(bin);
  const fs::path python = bin / "python";
  std::ofstream(python) << "#!/bin/sh\n" << python_body << "\n";
  fs::permissions(python, fs::perms::owner_all);
}

inline std::string fake_runtime_python() {
  return "PYTHONPATH='" + std::string(FAKE_AGENT_RUNTIME) + "' PYTHONDONTWRITEBYTECODE=1 exec python3 \"$@\"";
}

// Runs the command line with bash -lc as HOME=home, as the sandbox would.
inline AgentSandbox direct_sandbox(fs::path home) {
  return AgentSandbox{
      .resolve = [] { return AgentDistro{.available = true, .distro = "debian"}; },
      .to_path = [](const std::string&, const fs::path& path) -> records::Result<std::string> {
        return fs::canonical(path).string();
      },
      .run = [home](const std::string&, const std::string& line, const platform::RunLimits& limits) {
        return platform::run_to_end({.program = "bash", .args = {"-lc", line}, .env = {{"HOME", home.string()}}},
                                    limits);
      }};
}

}  // namespace didazur::workspace::testing
