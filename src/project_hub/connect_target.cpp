/*
 * Tells web addresses from file paths, checks the paths, and waits for the platform's opener,
 * turning each failure into an error text.
 */
#include "project_hub/connect_target.hpp"

#include <filesystem>
#include <string>
#include <system_error>

#include "platform/open_and_wait.hpp"
#include "records/unicode_text.hpp"

namespace didazur::project_hub {

records::Result<app::NoResult> open_connect_target(std::string_view target, const ProjectHubSettings& settings) {
  const std::string trimmed(records::trim_unicode_whitespace(target));
  if (trimmed.empty()) return records::fail("Nothing to open");

  std::string handed = trimmed;
  if (!trimmed.starts_with("http://") && !trimmed.starts_with("https://")) {
    std::error_code ec;
    // The error code form does not throw; a path that cannot be examined counts as missing.
    if (!std::filesystem::exists(trimmed, ec)) return records::fail("Path does not exist: " + trimmed);
    // Absolute, so the opener can never read it as one of its options.
    auto absolute = std::filesystem::absolute(trimmed, ec);
    if (ec) return records::fail("Failed to open target: " + ec.message());
    handed = absolute.string();
  }

  auto opened = platform::open_and_wait(handed, {.program = settings.opener_program,
                                                 .wait_cap = settings.opener_wait_cap});
  // Here the opener could not be run or waited for; below, it ran and reported failure. Any
  // outcome other than failed counts as success.
  if (!opened) return records::fail("Failed to open target: " + opened.error());
  if (opened.value() == platform::OpenOutcome::failed) return records::fail("Open command failed");
  return app::NoResult{};
}

}  // namespace didazur::project_hub
