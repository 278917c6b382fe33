#pragma once
// Hands a path to the desktop: open it with the user's default application,
// or show it selected in the file manager. Needs no window of ours.

#include <chrono>
#include <filesystem>
#include <string>

#include "records/result.hpp"

namespace didazur::platform {

class DesktopOpener {
 public:
  struct Options {
    // How long the file manager may take to answer ShowItems.
    std::chrono::milliseconds reveal_timeout{5000};
  };

  DesktopOpener() : DesktopOpener(Options{}) {}
  explicit DesktopOpener(Options options) : options_(options) {}

  // Starts the default application for the path's type (the user's MIME
  // defaults) and does not wait for it. Error: the desktop's text.
  records::Status<std::string> open(const std::filesystem::path& path) const;

  // Asks the session's file manager to show the item selected; when none
  // answers, opens the parent folder with its default application instead.
  // The path travels as a file URI, never through a shell. Error: the
  // desktop's text.
  records::Status<std::string> reveal(const std::filesystem::path& path) const;

 private:
  Options options_;
};

}  // namespace didazur::platform
