#pragma once
// Opens a web address or an existing path with the user's default handler
// through the desktop's opener program (`gio open TARGET`) and waits for
// that program's exit, so the caller learns whether the open worked. Needs
// no window of ours.

#include <chrono>
#include <string>

#include "records/result.hpp"

namespace didazur::platform {

struct OpenAndWaitOptions {
  // Looked up on PATH; started without a shell, its streams on /dev/null.
  std::string program = "gio";
  // A handler started over D-Bus can keep the opener waiting; one still
  // running then counts as opened and is reaped in the background.
  std::chrono::milliseconds wait_cap{10000};
};

enum class OpenOutcome { opened, failed };

// `program open TARGET`: opened on exit status 0 (or still running at the
// cap), failed on any other end. The error is the system's text when the
// program cannot be started. The target goes as one argument, as given:
// callers hand only URLs and absolute paths, never an option-like text.
records::Result<OpenOutcome> open_and_wait(const std::string& target, const OpenAndWaitOptions& options = {});

}  // namespace didazur::platform
