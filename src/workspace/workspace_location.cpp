#include "workspace/workspace_location.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "workspace/path_policy.hpp"

namespace didazur::workspace {
namespace {

using records::fail;

// A rename anywhere in the system while a ".." is resolved makes the kernel
// answer EAGAIN rather than risk a wrong answer; it is worth a few more tries.
constexpr int kRetries = 16;

// The entry's folder and its own name, as two parts of `beneath`.
std::pair<std::string, std::string> split_last(const std::string& beneath) {
  const auto slash = beneath.rfind('/');
  if (slash == std::string::npos) return {".", beneath};
  return {beneath.substr(0, slash), beneath.substr(slash + 1)};
}

}  // namespace

int open_beneath(int dir_fd, const char* path, int flags, mode_t mode, std::uint64_t resolve) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags) | O_CLOEXEC;
  how.mode = (flags & O_CREAT) == O_CREAT ? mode : 0;  // openat2 refuses a mode it will not use
  how.resolve = resolve;
  for (int tries = 0;; ++tries) {
    const long fd = ::syscall(SYS_openat2, dir_fd, path, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if ((errno == EAGAIN || errno == EINTR) && tries < kRetries) continue;
    // Where no link may be met, one that is met leads somewhere unchecked.
    if (errno == ELOOP && (resolve & RESOLVE_NO_SYMLINKS) != 0) errno = EXDEV;
    return -1;
  }
}

int open_location(const WorkspaceLocation& location, int flags, mode_t mode) {
  if (!location.anchor) {
    errno = location.anchor_error;
    return -1;
  }
  return open_beneath(location.anchor.get(), location.beneath.c_str(), flags, mode,
                      location.resolve);
}

records::Result<HeldEntry, int> open_entry_folder(const WorkspaceLocation& location) {
  if (!location.anchor) return fail(location.anchor_error);
  auto [folder, name] = split_last(location.beneath);
  platform::UniqueFd fd(open_beneath(location.anchor.get(), folder.c_str(), O_PATH | O_DIRECTORY, 0,
                                     location.resolve));
  if (!fd) return fail(errno);
  return HeldEntry{std::move(fd), std::move(name)};
}

records::Result<HeldEntry, std::string> make_entry_folder(const WorkspaceLocation& location) {
  const std::string failure = "Failed to create " + location.path.parent_path().string() + ": ";
  if (!location.anchor) return fail(reach_failure(failure, location.anchor_error));
  auto [folder, name] = split_last(location.beneath);
  platform::UniqueFd current(
      open_beneath(location.anchor.get(), ".", O_PATH | O_DIRECTORY, 0, location.resolve));
  if (!current) return fail(reach_failure(failure, errno));
  if (folder == ".") return HeldEntry{std::move(current), std::move(name)};
  // One name at a time, each made where it is missing and then opened
  // beneath the folder just reached.
  std::size_t start = 0;
  while (start <= folder.size()) {
    std::size_t end = folder.find('/', start);
    if (end == std::string::npos) end = folder.size();
    const std::string part = folder.substr(start, end - start);
    start = end + 1;
    int fd = open_beneath(current.get(), part.c_str(), O_PATH | O_DIRECTORY, 0, location.resolve);
    if (fd < 0 && errno == ENOENT) {
      if (::mkdirat(current.get(), part.c_str(), 0777) != 0 && errno != EEXIST) {
        return fail(reach_failure(failure, errno));
      }
      fd = open_beneath(current.get(), part.c_str(), O_PATH | O_DIRECTORY, 0, location.resolve);
    }
    if (fd < 0) return fail(reach_failure(failure, errno));
    current.reset(fd);
  }
  return HeldEntry{std::move(current), std::move(name)};
}

std::string reach_failure(std::string_view failure, int error) {
  if (error == EXDEV) return std::string(policy_texts::outside);
  return std::string(failure) + std::system_category().message(error);
}

}  // namespace didazur::workspace
