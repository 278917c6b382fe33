/*
 * Opens a path with the desktop's default application, or shows it in a file manager. Both routes
 * first turn the path into a URI, and stop with GLib's error text if that fails. Revealing asks
 * the file manager over D-Bus and falls back to opening the parent folder.
 */
#include "platform/desktop_opener.hpp"

#include <gio/gio.h>

#include <memory>

namespace didazur::platform {
namespace {

using records::Done;
using records::fail;
using records::Status;

struct ErrorDeleter {
  void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorDeleter>;

std::string error_text(const GError* error) { return error != nullptr ? error->message : "unknown error"; }

// file:// URI of an absolute path; GLib escapes every byte that needs it.
records::Result<std::string, std::string> file_uri(const std::filesystem::path& path) {
  GError* raw = nullptr;
  char* uri = g_filename_to_uri(path.c_str(), nullptr, &raw);
  // Owned from here on, so each return below frees the error; a null one is simply not deleted.
  ErrorPtr error(raw);
  if (uri == nullptr) return fail(error_text(error.get()));
  std::string text(uri);
  g_free(uri);
  return text;
}

Status<std::string> launch_default_for(const std::filesystem::path& path) {
  auto uri = file_uri(path);
  if (!uri.ok()) return fail(std::move(uri).error());
  GError* raw = nullptr;
  const bool launched = g_app_info_launch_default_for_uri(uri.value().c_str(), nullptr, &raw);
  ErrorPtr error(raw);
  if (!launched) return fail(error_text(error.get()));
  return Done{};
}

// org.freedesktop.FileManager1.ShowItems on the session bus; false when no
// file manager took the call.
bool show_in_file_manager(const std::string& uri, std::chrono::milliseconds timeout) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  // The "^as" format reads strings up to the null entry, so the array must end with one.
  const char* items[] = {uri.c_str(), nullptr};
  // Blocks the calling thread until a reply, an error or the timeout. A null reply covers the last
  // two alike, so a file manager that answers too late also counts as not having taken the call.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(^ass)", items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
      static_cast<int>(timeout.count()), nullptr, nullptr);
  g_object_unref(bus);
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  return true;
}

}  // namespace

Status<std::string> DesktopOpener::open(const std::filesystem::path& path) const { return launch_default_for(path); }

Status<std::string> DesktopOpener::reveal(const std::filesystem::path& path) const {
  auto uri = file_uri(path);
  if (!uri.ok()) return fail(std::move(uri).error());
  if (show_in_file_manager(uri.value(), options_.reveal_timeout)) return Done{};
  // The fallback cannot select the item itself: for /home/a/b.txt it opens /home/a.
  return launch_default_for(path.parent_path().empty() ? path : path.parent_path());
}

}  // namespace didazur::platform
