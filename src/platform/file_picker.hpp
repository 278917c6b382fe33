#pragma once
// The native file and folder dialogs as the workspace asks for them. The
// window shell shows them modal to its window; without a window every
// dialog counts as cancelled.

#include <filesystem>
#include <optional>
#include <vector>

namespace didazur::platform {

class FilePicker {
 public:
  virtual ~FilePicker() = default;
  // The files chosen in the dialog's order, or none when it was cancelled.
  // Starts in `start` when given. Waits until the dialog closes.
  virtual std::optional<std::vector<std::filesystem::path>> pick_files(
      const std::optional<std::filesystem::path>& start) = 0;
  // The folder chosen, or none when the dialog was cancelled.
  virtual std::optional<std::filesystem::path> pick_folder() = 0;
};

// Where no window can show a dialog: every pick is a cancel.
class NoWindowFilePicker final : public FilePicker {
 public:
  std::optional<std::vector<std::filesystem::path>> pick_files(const std::optional<std::filesystem::path>&) override {
    return std::nullopt;
  }
  std::optional<std::filesystem::path> pick_folder() override { return std::nullopt; }
};

}  // namespace didazur::platform
