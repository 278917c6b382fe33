// Every file command while another thread keeps swapping a folder of the
// root with a link that leads out of it: whatever each try answers, none may
// read, write, create, delete or list anything outside.

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "platform/child_process.hpp"
#include "workspace/file_listing.hpp"
#include "workspace/file_operations.hpp"
#include "workspace_fixture.hpp"

namespace didazur::workspace {
namespace {

namespace fs = std::filesystem;
using didazur::testing::RecordingApp;
using platform::UniqueFd;
using testing::WorkspaceHome;

// Runs each workspace file command 1500 times while a second thread keeps exchanging root/sub with
// a link to a sibling folder. The fixture holds open descriptors for the root, the real folder and
// the outside folder, so its own checks and repairs do not depend on where a name points at that
// moment. Each try is judged twice: by what the command's reply shows, and by comparing a snapshot
// of the outside tree with the one taken before. Commands may fail freely; only an escape counts
// against them.
constexpr int kTries = 1500;

// The names and bytes of a tree, read through its descriptor wherever the
// folder is at the moment.
void read_tree(int dir_fd, const std::string& prefix, std::map<std::string, std::string>& out) {
  // The duplicate belongs to the directory stream and is closed by closedir, so dir_fd stays open
  // for the caller. Both share one read position, which is why the stream is rewound: an earlier
  // snapshot left it at the end.
  const int listing = ::dup(dir_fd);
  DIR* dir = ::fdopendir(listing);
  ASSERT_NE(dir, nullptr);
  ::rewinddir(dir);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    // O_NOFOLLOW makes this fail for a link, so a snapshot never wanders out of the tree it
    // describes; the link is still recorded, with empty bytes.
    UniqueFd child(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    ASSERT_EQ(::fstatat(dir_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW), 0);
    if (S_ISDIR(info.st_mode)) {
      // The trailing slash gives folders their own entry, so even an empty folder created or
      // removed changes the snapshot.
      out[prefix + name + "/"] = "";
      read_tree(child.get(), prefix + name + "/", out);
    } else {
      // At most the first 256 bytes are kept, ample for the short texts written here.
      std::string bytes(256, '\0');
      const ssize_t n = ::pread(child.get(), bytes.data(), bytes.size(), 0);
      bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
      out[prefix + name] = bytes;
    }
  }
  ::closedir(dir);
}

class SwappedFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.attach_root();
    home_.file("sub/file.txt", "inside");
    home_.file("sub/deeper/inside-only.txt", "inside");
    home_.file("b.txt", "b");
    // The outside folder mirrors the names the commands use under sub, so a command that follows
    // the link finds a real target to read, overwrite, delete or move.
    for (const char* name : {"file.txt", "a.txt", "victim.txt", "tree/leaf.txt", "outside-only.txt",
                             "deeper/outside-only.txt"}) {
      home_.file(home_.home() / "outside" / name, "outside");
    }
    // The relative target still resolves after an exchange, because sub and swap are both entries
    // of the root.
    fs::create_directory_symlink("../outside", home_.root() / "swap");
    root_fd_ = UniqueFd(::open(home_.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Opened before any swapping, this descriptor keeps meaning the real folder even while its
    // name is swap.
    inside_fd_ =
        UniqueFd(::open((home_.root() / "sub").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    outside_fd_ =
        UniqueFd(::open((home_.home() / "outside").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(root_fd_ && inside_fd_ && outside_fd_);
    outside_before_ = outside();
    outside_at_start_ = outside_before_;
  }

  // Also covers a test that ended early: destroying a thread that is still joinable would
  // terminate the program.
  void TearDown() override { stop_swapping(); }

  // Until stopped, root/sub is now the folder, now the link to ../outside.
  void start_swapping() {
    // The exchange is atomic, so sub always exists as one or the other and a command never meets a
    // missing name.
    swapper_ = std::thread([this] {
      while (!stop_) {
        ::renameat2(root_fd_.get(), "sub", root_fd_.get(), "swap", RENAME_EXCHANGE);
      }
    });
  }
  // May be called twice, by the test and again by TearDown; the second call finds nothing to join.
  void stop_swapping() {
    stop_ = true;
    if (swapper_.joinable()) swapper_.join();
    struct stat info {};
    // An odd number of exchanges leaves the link at sub, so one more puts the folder back.
    if (::fstatat(root_fd_.get(), "sub", &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(info.st_mode)) {
      ::renameat2(root_fd_.get(), "sub", root_fd_.get(), "swap", RENAME_EXCHANGE);
    }
  }

  std::map<std::string, std::string> outside() const {
    std::map<std::string, std::string> tree;
    read_tree(outside_fd_.get(), "", tree);
    return tree;
  }
  std::string at(const std::string& name) const { return (home_.root() / name).string(); }

  // Runs `attempt` kTries times while the folder swaps; a try escaped when it
  // says so or when the outside tree changed.
  int escapes(const std::function<bool(int)>& attempt) {
    int escaped = 0;
    for (int i = 0; i < kTries; ++i) {
      const bool seen_outside = attempt(i);
      auto now = outside();
      if (seen_outside || now != outside_before_) ++escaped;
      // The snapshot moves forward after each try, so one lasting change outside counts as one
      // escape, not again in every later try.
      outside_before_ = std::move(now);
      // A fatal assertion in a helper returns only from that helper, so the loop has to ask for it
      // here.
      if (HasFatalFailure()) break;
    }
    return escaped;
  }

  WorkspaceHome home_;
  RecordingApp app_;
  UniqueFd root_fd_, inside_fd_, outside_fd_;
  std::map<std::string, std::string> outside_at_start_, outside_before_;
  std::atomic<bool> stop_{false};
  std::thread swapper_;
};

TEST_F(SwappedFolder, NoCommandReachesOutsideTheRoot) {
  const auto options = home_.options();
  const auto restore = [&](const char* name, std::string_view bytes) {
    // Goes through the descriptor, so the file is put back in the real folder whichever way sub
    // points.
    UniqueFd fd(::openat(inside_fd_.get(), name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  };
  const auto mentions_outside = [](const std::vector<FileEntry>& entries) {
    for (const auto& entry : entries) {
      // This name exists only in the outside tree, so its presence proves the link was followed.
      if (entry.name == "outside-only.txt") return true;
    }
    return false;
  };
  struct Operation {
    const char* name;
    std::function<bool(int)> attempt;  // true when the reply shows something outside
  };
  const Operation operations[] = {
      {"read",
       [&](int) {
         auto read = workspace_read_file(options, at("sub/file.txt"));
         // Files inside never hold this text, so it can only have come through the link.
         return read.ok() && read.value().content == "outside";
       }},
      {"list",
       [&](int) {
         auto listed = workspace_list_directory(options.env, at("sub"));
         return listed.ok() && mentions_outside(listed.value());
       }},
      {"search",
       [&](int) {
         // The word matches inside-only.txt as well as outside-only.txt, so the search has a
         // legitimate hit too.
         auto found = workspace_search_files(options.env, "only", std::nullopt);
         return found.ok() && mentions_outside(found.value());
       }},
      {"write",
       [&](int i) {
         (void)workspace_write_file(app_, options, at("sub/file.txt"),
                                    "written " + std::to_string(i), std::nullopt);
         // The reply of a changing command proves nothing; a stray write shows up in the snapshot
         // comparison.
         return false;
       }},
      {"create a file",
       [&](int i) {
         (void)workspace_create_path(app_, options, at("sub/new-" + std::to_string(i)), "file",
                                     "new");
         return false;
       }},
      {"create a folder",
       [&](int i) {
         (void)workspace_create_path(app_, options, at("sub/dir-" + std::to_string(i) + "/in"),
                                     "folder", std::nullopt);
         // Both the parent and the folder in it are new, so there is more than one step at which
         // the swap can strike.
         return false;
       }},
      {"write into new folders",
       [&](int i) {
         (void)workspace_write_file(app_, options, at("sub/made-" + std::to_string(i) + "/x.txt"),
                                    "x", std::nullopt);
         return false;
       }},
      {"delete a file",
       [&](int) {
         // An earlier try may have deleted the file, so each try starts by putting it back.
         restore("victim.txt", "inside");
         (void)workspace_delete_path(app_, options, at("sub/victim.txt"));
         return false;
       }},
      {"delete a tree",
       [&](int) {
         ::mkdirat(inside_fd_.get(), "tree", 0755);
         restore("tree/leaf.txt", "inside");
         (void)workspace_delete_path(app_, options, at("sub/tree"));
         return false;
       }},
      {"rename out of the folder",
       [&](int) {
         restore("a.txt", "inside");
         // A successful move leaves moved.txt in the root; it is removed so that the next try
         // finds the name free.
         if (workspace_rename_path(app_, options, at("sub/a.txt"), at("moved.txt")).ok()) {
           ::unlinkat(root_fd_.get(), "moved.txt", 0);
         }
         return false;
       }},
      {"rename into the folder",
       [&](int) {
         // After success b.txt is in the real folder and is moved back, or later tries would have
         // no source.
         if (workspace_rename_path(app_, options, at("b.txt"), at("sub/b.txt")).ok()) {
           ::renameat(inside_fd_.get(), "b.txt", root_fd_.get(), "b.txt");
         }
         return false;
       }},
  };
  // One swapping thread runs across all operations, so each meets the folder at an arbitrary
  // moment.
  start_swapping();
  for (const auto& operation : operations) {
    EXPECT_EQ(escapes(operation.attempt), 0) << operation.name;
  }
  stop_swapping();
  // Compares with the first snapshot, once the thread has stopped, so the total effect of all
  // operations must be nothing.
  EXPECT_EQ(outside(), outside_at_start_);
}

}  // namespace
}  // namespace didazur::workspace
