/*
 * Lets a worker thread ask for files or a folder and sleep until the user answers. run queues a
 * request under the mutex, posts show_waiting to the main thread and blocks on the request's
 * future. There show builds the dialog and moves the request to open_, and finish takes it out
 * again and fulfils the promise, which wakes the worker. Calling a pick method on the main thread
 * would block the very loop that has to deliver the answer.
 */
#include "platform/linux/file_dialogs.hpp"

#include <algorithm>
#include <future>
#include <system_error>

namespace didazur::platform::linux_shell {

using Paths = std::optional<std::vector<std::filesystem::path>>;

// One question and its answer. Shared between the asking thread and the queue or list that holds
// it; its promise may be set only once, as a second set_value throws.
struct FileDialogs::Request {
  FileDialogs* owner = nullptr;
  GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
  std::optional<std::filesystem::path> start;
  GtkFileChooserNative* dialog = nullptr;
  std::promise<Paths> done;
};

FileDialogs::FileDialogs(std::function<void(std::function<void()>)> post, std::function<GtkWindow*()> parent,
                         std::function<std::optional<std::filesystem::path>()> default_folder)
    : post_(std::move(post)), parent_(std::move(parent)), default_folder_(std::move(default_folder)) {}

FileDialogs::~FileDialogs() { close_all(); }

Paths FileDialogs::pick_files(const std::optional<std::filesystem::path>& start) {
  return run(GTK_FILE_CHOOSER_ACTION_OPEN, start);
}

std::optional<std::filesystem::path> FileDialogs::pick_folder() {
  auto chosen = run(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, std::nullopt);
  if (!chosen || chosen->empty()) return std::nullopt;
  return chosen->front();
}

// The folder asked for, else the default one, else the home folder, the
// first that exists. Never none: GTK would open on its "Recent" view, which
// takes no typed or pasted path.
std::filesystem::path FileDialogs::start_folder(const std::optional<std::filesystem::path>& asked) const {
  auto is_folder = [](const std::filesystem::path& path) {
    // The overload with an error code reports an unreadable or missing path as false, where the
    // other one would throw.
    std::error_code error;
    return std::filesystem::is_directory(path, error);
  };
  if (asked && is_folder(*asked)) return *asked;
  if (default_folder_) {
    if (auto folder = default_folder_(); folder && is_folder(*folder)) return *folder;
  }
  return g_get_home_dir();
}

Paths FileDialogs::run(GtkFileChooserAction action, const std::optional<std::filesystem::path>& start) {
  auto request = std::make_shared<Request>();
  request->owner = this;
  request->action = action;
  // Resolved on the asking thread, so default_folder_ is called there and not on the main thread.
  request->start = start_folder(start);
  std::future<Paths> answer = request->done.get_future();
  {
    std::lock_guard lock(mutex_);
    // Checked under the same lock as the push: a request is either refused here or already in
    // waiting_ when close_all empties it, so none is left between the two.
    if (closed_) return std::nullopt;
    waiting_.push_back(request);
  }
  post_([this] { show_waiting(); });
  return answer.get();
}

void FileDialogs::show_waiting() {
  std::deque<std::shared_ptr<Request>> taken;
  {
    std::lock_guard lock(mutex_);
    // Takes the whole queue, so one posted call may show several requests and the later calls then
    // find nothing. The lock is released before GTK runs.
    taken.swap(waiting_);
  }
  for (const auto& request : taken) show(request);
}

void FileDialogs::show(const std::shared_ptr<Request>& request) {
  GtkWindow* parent = parent_ ? parent_() : nullptr;
  if (parent == nullptr) {
    // Without a window the request is answered as cancelled, else the asking thread would go on
    // waiting.
    request->done.set_value(std::nullopt);
    return;
  }
  request->dialog = gtk_file_chooser_native_new(nullptr, parent, request->action, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(request->dialog), TRUE);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(request->dialog);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  if (request->action == GTK_FILE_CHOOSER_ACTION_OPEN) gtk_file_chooser_set_select_multiple(chooser, TRUE);
  if (request->start) gtk_file_chooser_set_current_folder(chooser, request->start->c_str());
  // GTK gets a bare pointer, which stays valid because open_ holds the request until finish
  // disconnects the handler.
  g_signal_connect(request->dialog, "response", G_CALLBACK(on_response), request.get());
  open_.push_back(request);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(request->dialog));
}

void FileDialogs::on_response(GtkNativeDialog*, int response, gpointer data) {
  auto* request = static_cast<Request*>(data);
  request->owner->finish(request, response == GTK_RESPONSE_ACCEPT);
}

void FileDialogs::finish(Request* request, bool accepted) {
  auto it = std::find_if(open_.begin(), open_.end(), [&](const auto& r) { return r.get() == request; });
  // A request no longer in open_ has been answered already.
  if (it == open_.end()) return;
  // Keeps the request alive after the erase: once the promise is set, the asking thread may wake
  // and drop its own reference while this function still runs.
  std::shared_ptr<Request> kept = *it;
  open_.erase(it);
  Paths chosen;
  if (accepted) {
    chosen.emplace();
    GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(request->dialog));
    for (GSList* f = files; f != nullptr; f = f->next) {
      // Null for a file without a local path; such files are left out, and g_free accepts null.
      char* path = g_file_get_path(G_FILE(f->data));
      if (path != nullptr) chosen->emplace_back(path);
      g_free(path);
    }
    g_slist_free_full(files, g_object_unref);
    // Nothing local chosen (the portal handed back only remote files) counts as a cancel.
    if (chosen->empty()) chosen.reset();
  }
  g_signal_handlers_disconnect_by_data(request->dialog, request);
  gtk_native_dialog_hide(GTK_NATIVE_DIALOG(request->dialog));
  g_object_unref(request->dialog);
  request->dialog = nullptr;
  request->done.set_value(std::move(chosen));
}

void FileDialogs::close_all() {
  std::deque<std::shared_ptr<Request>> unshown;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    unshown.swap(waiting_);
  }
  // These never got a dialog, so their promises are set directly. The open ones go through finish,
  // which removes the front entry each time and so ends the loop below.
  for (const auto& request : unshown) request->done.set_value(std::nullopt);
  while (!open_.empty()) finish(open_.front().get(), false);
}

}  // namespace didazur::platform::linux_shell
