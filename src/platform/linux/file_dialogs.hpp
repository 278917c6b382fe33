#pragma once
// The native file and folder dialogs (GtkFileChooserNative: the desktop's
// portal where it offers one, else GTK's own dialog), shown on the main
// thread, modal to the main window, while the asking thread waits.

#include <gtk/gtk.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/file_picker.hpp"

namespace didazur::platform::linux_shell {

class FileDialogs final : public FilePicker {
 public:
  // `post` runs work on the main thread, or drops it once the shell is gone;
  // `parent` is called there for the window the dialogs belong to;
  // `default_folder` names where a dialog opens when it is given no folder.
  FileDialogs(std::function<void(std::function<void()>)> post, std::function<GtkWindow*()> parent,
              std::function<std::optional<std::filesystem::path>()> default_folder = {});
  ~FileDialogs() override;
  FileDialogs(const FileDialogs&) = delete;
  FileDialogs& operator=(const FileDialogs&) = delete;

  std::optional<std::vector<std::filesystem::path>> pick_files(
      const std::optional<std::filesystem::path>& start) override;
  std::optional<std::filesystem::path> pick_folder() override;

  // On the main thread, when the event loop ends: every open dialog closes
  // as cancelled and later ones answer so at once, so no thread waits on a
  // dialog that can no longer be answered.
  void close_all();

  struct Request;

 private:
  std::optional<std::vector<std::filesystem::path>> run(GtkFileChooserAction action,
                                                        const std::optional<std::filesystem::path>& start);
  std::filesystem::path start_folder(const std::optional<std::filesystem::path>& asked) const;
  void show_waiting();
  void show(const std::shared_ptr<Request>& request);
  void finish(Request* request, bool accepted);
  static void on_response(GtkNativeDialog* dialog, int response, gpointer data);

  std::function<void(std::function<void()>)> post_;
  std::function<GtkWindow*()> parent_;
  std::function<std::optional<std::filesystem::path>()> default_folder_;
  std::mutex mutex_;
  bool closed_ = false;                           // guarded by mutex_
  std::deque<std::shared_ptr<Request>> waiting_;  // guarded by mutex_: asked for, not yet shown
  std::vector<std::shared_ptr<Request>> open_;    // main thread only
};

}  // namespace didazur::platform::linux_shell
