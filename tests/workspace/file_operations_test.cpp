// Reading, writing, creating, deleting and renaming inside an attached
// folder, with the replies, the event after each change and none after a
// failure.

#include "workspace/file_operations.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include <gtest/gtest.h>

#include "platform/encoding.hpp"
#include "support/users/ordinary_user.hpp"
#include "workspace/file_types.hpp"
#include "workspace_fixture.hpp"

namespace didazur::workspace {
namespace {

namespace fs = std::filesystem;
using didazur::testing::RecordingApp;
using testing::WorkspaceHome;

// Turns success into the text "ok", so one comparison covers both the outcome and the message.
template <class T>
std::string error_of(const Outcome<T>& outcome) {
  return outcome.ok() ? std::string("ok") : outcome.error();
}

class WorkspaceFiles : public ::testing::Test {
 protected:
  void SetUp() override { home_.attach_root(); }

  std::string at(const std::string& name) const { return (home_.root() / name).string(); }
  // Tests compare this count before and after a call: a change adds one event and a refused or
  // failed call adds none.
  std::size_t events() const { return app_.events().size(); }

  WorkspaceHome home_;
  RecordingApp app_;
};

// Content is text only if the first 8192 bytes hold no zero byte and the part that was read is
// valid UTF-8. Anything else comes back as base64, so no byte is lost.
TEST_F(WorkspaceFiles, ReadsUpToTheCapAndTellsTextFromBinary) {
  constexpr std::size_t cap = 4194304;
  struct Case {
    std::string name;
    std::string bytes;
    std::string encoding;
    bool truncated;
    std::size_t content_bytes;  // of the decoded content
  };
  // The two zero bytes sit on either side of the inspected range: index 8191 is its last byte and
  // makes the file binary, index 8192 is just past it and does not.
  std::string zero_at_8191(8192, 'a');
  zero_at_8191[8191] = '\0';
  std::string zero_at_8192(9000, 'a');
  zero_at_8192[8192] = '\0';
  // The character's first byte is the last one below the cap and its second falls outside. The
  // part that was read then ends in half a character, is not valid UTF-8 and is returned as
  // base64.
  std::string cut_character(cap - 1, 'a');
  cut_character += "\xC3\xA9";  // "é" across the cap
  const Case cases[] = {
      {"exact.txt", std::string(cap, 'x'), "utf8", false, cap},
      {"over.txt", std::string(cap + 1, 'x'), "utf8", true, cap},
      {"empty.txt", "", "utf8", false, 0},
      {"zero8191.bin", zero_at_8191, "base64", false, 8192},
      {"zero8192.txt", zero_at_8192, "utf8", false, 9000},
      {"latin1.txt", "caf\xE9", "base64", false, 4},
      {"cut.txt", cut_character, "base64", true, cap},
  };
  for (const auto& c : cases) {
    home_.file(c.name, c.bytes);
    auto read = workspace_read_file(home_.options(), at(c.name));
    ASSERT_TRUE(read.ok()) << c.name << ": " << read.error();
    const auto& r = read.value();
    EXPECT_EQ(r.encoding, c.encoding) << c.name;
    EXPECT_EQ(r.binary, c.encoding == "base64") << c.name;
    EXPECT_EQ(r.truncated, c.truncated) << c.name;
    // The size is that of the file on disk, even when the content was cut at the cap.
    EXPECT_EQ(r.size_bytes, c.bytes.size()) << c.name;
    const std::string content = r.binary ? platform::base64_decode(r.content).value_or("?") : r.content;
    EXPECT_EQ(content, c.bytes.substr(0, c.content_bytes)) << c.name;
    EXPECT_EQ(r.path, at(c.name));
    EXPECT_EQ(r.name, c.name);
  }
}

TEST_F(WorkspaceFiles, ReadRefusesWhatIsNotARegularFile) {
  home_.folder("dir");
  // Opening a FIFO for reading waits for a writer, and there is none here, so the type has to be
  // checked without such an open or the test would hang.
  ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0600), 0);
  EXPECT_EQ(error_of(workspace_read_file(home_.options(), at("dir"))), "Selected path is not a file");
  EXPECT_EQ(error_of(workspace_read_file(home_.options(), at("pipe"))), "Selected path is not a file");
  EXPECT_EQ(error_of(workspace_read_file(home_.options(), at("missing.txt"))),
            "Failed to inspect " + at("missing.txt") + ": No such file or directory");
}

// No file is created, so the content can play no part. The extension follows the last dot and is
// lowered, but a single leading dot does not start one: ".env" has none, while "..env" has "env".
// A name ending in a dot has an empty extension, and one that is not UTF-8 is treated like a
// missing one.
TEST(WorkspaceFileTypes, HintAndMimeTypeComeFromTheNameAlone) {
  struct Case {
    std::string name, hint, mime;
  };
  const Case cases[] = {
      {"README", "text", "application/octet-stream"}, {".env", "text", "application/octet-stream"},
      {"Main.RS", "rs", "text/x-rust"},               {"scene.XML", "xml", "image/svg+xml"},
      {"archive.tar.gz", "gz", "application/gzip"},   {"ends.", "", "application/octet-stream"},
      {"..env", "env", "application/octet-stream"},   {"model.glb", "glb", "model/gltf-binary"},
      {"app.exe", "exe", "application/octet-stream"}, {"x.\xFF", "text", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(language_hint(c.name), c.hint) << c.name;
    EXPECT_EQ(mime_type(c.name), c.mime) << c.name;
  }
}

TEST_F(WorkspaceFiles, WritesTextOrBase64AndRefusesOtherEncodings) {
  struct Case {
    std::optional<std::string> encoding;
    std::string content;
    std::string expected;  // "ok" plus the bytes on disk, or the failure
  };
  // A missing or empty encoding means text, and the names are case-sensitive. The base64 case
  // gives its length, 7, because the literal holds a zero byte that would otherwise end it: three
  // for "ok " and four decoded bytes.
  const Case cases[] = {
      {std::nullopt, "hé", "ok hé"},
      {"", "plain", "ok plain"},
      {"utf8", "text", "ok text"},
      {"base64", "AAEC/w==", std::string("ok \0\1\2\xFF", 7)},
      {"base64", "AAEC/w", "Could not decode base64 payload: invalid length 6 (not a multiple of 4)"},
      {"base64", "AA!C", "Could not decode base64 payload: invalid character 0x21 at offset 2"},
      {"UTF8", "text", "Unsupported encoding: UTF8"},
      {"latin1", "text", "Unsupported encoding: latin1"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new name for each case ensures that a file found after a failure cannot be left from an
    // earlier case.
    const std::string path = at("w" + std::to_string(n++) + ".dat");
    const std::size_t before = events();
    auto saved = workspace_write_file(app_, home_.options(), path, c.content, c.encoding);
    if (saved.ok()) {
      EXPECT_EQ("ok " + testing::slurp(path), c.expected);
      // The three characters taken off are those of "ok ". Sizes count bytes, so "hé" has 3.
      EXPECT_EQ(saved.value().size_bytes, c.expected.size() - 3);
      EXPECT_EQ(events(), before + 1);
    } else {
      EXPECT_EQ(saved.error(), c.expected);
      EXPECT_FALSE(fs::exists(path));
      EXPECT_EQ(events(), before);
    }
  }
  // The policy comes before the encoding.
  EXPECT_EQ(error_of(workspace_write_file(app_, home_.options(), "/etc/x", "", "UTF8")),
            "That path is outside the active workspace roots.");
}

TEST_F(WorkspaceFiles, WriteCapsTheSizeAndCreatesMissingFolders) {
  // 33554432 bytes are 32 MiB. Exactly this many are accepted and one more is refused before a
  // file appears.
  const std::string limit(33554432, 'a');
  auto saved = workspace_write_file(app_, home_.options(), at("big.txt"), limit, std::nullopt);
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(saved.value(), (records::SavedFile{at("big.txt"), "big.txt", 33554432, false}));
  EXPECT_EQ(error_of(workspace_write_file(app_, home_.options(), at("bigger.txt"), limit + "a", std::nullopt)),
            "Refusing to write 33554433 bytes (max 33554432 bytes per save).");
  EXPECT_FALSE(fs::exists(home_.root() / "bigger.txt"));

  // Neither new nor deep exists yet. The size reported is that of the decoded data: "AA==" stands
  // for one byte.
  saved = workspace_write_file(app_, home_.options(), at("new/deep/a.bin"), "AA==", "base64");
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(saved.value(), (records::SavedFile{at("new/deep/a.bin"), "a.bin", 1, true}));

  home_.folder("dir");
  EXPECT_EQ(error_of(workspace_write_file(app_, home_.options(), at("dir"), "x", std::nullopt)),
            "Failed to open " + at("dir") + " for writing: Is a directory");
}

// Replacing the link's own name would leave a regular file there and the old text in real.txt. The
// save goes to the target instead, and the reply names the target's path.
TEST_F(WorkspaceFiles, WriteThroughALinkInsideTheRootChangesItsTarget) {
  home_.file("real.txt", "old");
  fs::create_symlink(home_.root() / "real.txt", home_.root() / "alias.txt");
  auto saved = workspace_write_file(app_, home_.options(), at("alias.txt"), "new", std::nullopt);
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(saved.value().path, at("real.txt"));
  EXPECT_EQ(testing::slurp(home_.root() / "real.txt"), "new");
  EXPECT_TRUE(fs::is_symlink(home_.root() / "alias.txt"));
}

// As an ordinary user, whose rights the save must respect: a file is
// replaced through a temporary one only where nobody could tell, else written
// into; one the user may not write stays as it was.
TEST_F(WorkspaceFiles, SaveWritesIntoTheFileWhereReplacingItWouldShow) {
  const uid_t user = didazur::testing::AsOrdinaryUser::uid();
  const gid_t group = didazur::testing::AsOrdinaryUser::gid();
  struct Case {
    std::string name;
    mode_t mode;
    uid_t owner;
    std::string reply;
    std::string content;  // on disk afterwards
    bool same_file;       // written into, not replaced
  };
  // In the locked folder no temporary file can be made. Replacing linked.txt would part it from
  // twin.txt, and replacing foreign.txt would make it the user's own. For plain.txt nothing of
  // this applies, so it gets a new inode but keeps its mode 0640.
  const Case cases[] = {
      {"read-only.txt", 0444, user, "Failed to open " + at("read-only.txt") + " for writing: Permission denied",
       "old", true},
      {"locked/inside.txt", 0644, user, "ok", "new", true},  // in a folder the user cannot write
      {"linked.txt", 0644, user, "ok", "new", true},         // with a second name, twin.txt
      {"foreign.txt", 0666, 0, "ok", "new", true},           // root's, writable by all
      {"plain.txt", 0640, user, "ok", "new", false},
  };
  std::map<std::string, ino_t> inodes;
  for (const auto& c : cases) home_.file(c.name, "old");
  fs::create_hard_link(home_.root() / "linked.txt", home_.root() / "twin.txt");
  // The whole tree goes to the user, the configuration below the home included. lchown changes a
  // link itself and not what it points to.
  for (const auto& entry : fs::recursive_directory_iterator(home_.home())) {
    ASSERT_EQ(::lchown(entry.path().c_str(), user, group), 0) << entry.path();
  }
  // The iterator does not visit the folder it starts from, so the home keeps its owner, and 0755
  // lets the user pass through it.
  ASSERT_EQ(::chmod(home_.home().c_str(), 0755), 0);
  for (const auto& c : cases) {
    const fs::path file = home_.root() / c.name;
    // Only root can give a file away.
    if (c.owner != user && (::geteuid() != 0 || ::chown(file.c_str(), c.owner, c.owner) != 0)) continue;
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // The inode number tells later whether the file was written into or replaced. An entry here
    // also marks the case as prepared, and the loops below skip cases without one.
    inodes[c.name] = info.st_ino;
  }
  // Without the write right no entry can be added to or renamed in the folder, though a file
  // already in it can still be opened for writing. This comes last, after the file inside has been
  // set up.
  ASSERT_EQ(::chmod((home_.root() / "locked").c_str(), 0555), 0);

  std::map<std::string, std::string> replies;
  {
    // The saves run with the ordinary user's rights until the end of this block. Their replies are
    // only collected here and are checked afterwards with the test's own rights.
    didazur::testing::AsOrdinaryUser as_user;
    ASSERT_TRUE(as_user.ordinary());
    for (const auto& c : cases) {
      if (inodes.count(c.name) == 0) continue;
      replies[c.name] = error_of(workspace_write_file(app_, home_.options(), at(c.name), "new", std::nullopt));
    }
  }
  ::chmod((home_.root() / "locked").c_str(), 0755);
  for (const auto& c : cases) {
    if (inodes.count(c.name) == 0) continue;
    const fs::path file = home_.root() / c.name;
    EXPECT_EQ(replies[c.name], c.reply) << c.name;
    EXPECT_EQ(testing::slurp(file), c.content) << c.name;
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // st_mode also holds the file type, and the mask leaves only the permission bits to compare.
    EXPECT_EQ(info.st_mode & 07777, c.mode) << c.name;
    EXPECT_EQ(info.st_uid, c.owner) << c.name;
    // A temporary file exists beside the old one before it takes over the name, so a replaced file
    // cannot have the old number.
    EXPECT_EQ(info.st_ino == inodes[c.name], c.same_file) << c.name;
  }
  // The second name shows the new text only if the save went into the shared inode.
  EXPECT_EQ(testing::slurp(home_.root() / "twin.txt"), "new");
  // No temporary file is left behind.
  std::vector<std::string> left;
  for (const auto& entry : fs::recursive_directory_iterator(home_.root())) left.push_back(entry.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"foreign.txt", "inside.txt", "linked.txt", "locked", "plain.txt",
                                            "read-only.txt", "twin.txt"}));
}

// Existing files, folders and links all block a new entry, whichever kind is asked for.
TEST_F(WorkspaceFiles, CreateNeverReplacesAnExistingEntry) {
  home_.file("taken.txt", "keep");
  home_.folder("taken-dir");
  // A check that follows links would find nothing at this name and take it for free, so the link
  // itself has to be looked at.
  fs::create_symlink(home_.root() / "nowhere", home_.root() / "dangling");
  for (const char* name : {"taken.txt", "taken-dir", "dangling"}) {
    for (const char* kind : {"file", "folder"}) {
      EXPECT_EQ(error_of(workspace_create_path(app_, home_.options(), at(name), kind, "x")),
                "That path already exists.")
          << name << " " << kind;
    }
  }
  EXPECT_EQ(testing::slurp(home_.root() / "taken.txt"), "keep");
  // Creating a file through the dangling link would have made its target, so the target's absence
  // shows that nothing was opened there.
  EXPECT_FALSE(fs::exists(home_.root() / "nowhere"));
  EXPECT_EQ(events(), 0u);
}

// Only the exact words dir, folder and directory make a folder. "dirs", "Folder" and a missing
// kind make an empty file. Missing parent folders are created for both sorts.
TEST_F(WorkspaceFiles, CreateMakesFoldersForTheThreeFolderKindsAndFilesOtherwise) {
  struct Case {
    std::optional<std::string> kind;
    std::string name;
    bool folder;
  };
  const Case cases[] = {
      {"dir", "a/b/dir", true},          {"folder", "c/d/folder", true}, {"directory", "e", true},
      {"dirs", "f/dirs", false},         {std::nullopt, "g.txt", false}, {"Folder", "h", false},
  };
  for (const auto& c : cases) {
    auto created = workspace_create_path(app_, home_.options(), at(c.name), c.kind, std::nullopt);
    ASSERT_TRUE(created.ok()) << c.name << ": " << created.error();
    EXPECT_EQ(fs::is_directory(home_.root() / c.name), c.folder) << c.name;
    EXPECT_EQ(created.value().size_bytes, 0u);
    EXPECT_FALSE(created.value().binary);
  }
  auto with_text = workspace_create_path(app_, home_.options(), at("i.md"), "file", "# hi");
  ASSERT_TRUE(with_text.ok());
  EXPECT_EQ(with_text.value(), (records::SavedFile{at("i.md"), "i.md", 4, false}));
  // One event for each case in the table and one for the file created with text.
  EXPECT_EQ(events(), std::size(cases) + 1);
}

// A folder goes with all it contains, but a link is removed as an entry of its own and is never
// entered.
TEST_F(WorkspaceFiles, DeleteRemovesTheEntryItselfNeverALinksTarget) {
  home_.file("tree/a/b.txt", "b");
  home_.file("tree/c.txt", "c");
  home_.file("single.txt", "s");
  home_.file("keep.txt", "k");
  home_.file("inner/x.txt", "x");
  // This folder lies in the test's home but beside the attached root, so only out-link leads to it
  // from inside.
  const fs::path outside = home_.folder(home_.home() / "outside");
  home_.file(outside / "secret.txt", "secret");
  fs::create_directory_symlink(home_.root() / "inner", home_.root() / "inner-link");
  fs::create_directory_symlink(outside, home_.root() / "out-link");

  for (const char* name : {"tree", "single.txt", "inner-link", "out-link"}) {
    // out-link may be deleted although it points outside, because the place of the link itself is
    // what counts.
    EXPECT_EQ(error_of(workspace_delete_path(app_, home_.options(), at(name))), "ok") << name;
    // symlink_status does not follow links, so a link still present would be noticed even if its
    // target were gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(home_.root() / name))) << name;
  }
  EXPECT_TRUE(fs::exists(home_.root() / "keep.txt"));
  EXPECT_TRUE(fs::exists(home_.root() / "inner" / "x.txt"));
  EXPECT_TRUE(fs::exists(outside / "secret.txt"));
  EXPECT_EQ(events(), 4u);

  // The root passes the check for being inside the roots, so it needs a refusal of its own.
  EXPECT_EQ(error_of(workspace_delete_path(app_, home_.options(), home_.root().string())),
            "A workspace root cannot be deleted.");
  EXPECT_EQ(error_of(workspace_delete_path(app_, home_.options(), at("gone"))),
            "Failed to inspect " + at("gone") + ": No such file or directory");
  EXPECT_EQ(error_of(workspace_delete_path(app_, home_.options(), (outside / "secret.txt").string())),
            "That path is outside the active workspace roots.");
  EXPECT_TRUE(fs::exists(home_.root()));
  // The three refusals above add no event to the four from the deletions.
  EXPECT_EQ(events(), 4u);
}

TEST_F(WorkspaceFiles, RenameNeverOverwritesAndCreatesTheTargetsFolder) {
  home_.file("a.txt", "a");
  home_.file("b.txt", "b");
  EXPECT_EQ(error_of(workspace_rename_path(app_, home_.options(), at("a.txt"), at("b.txt"))),
            "Target path already exists.");
  EXPECT_EQ(testing::slurp(home_.root() / "b.txt"), "b");
  // The target has to lie inside the roots as well as the source, or a rename could carry a file
  // out of them.
  EXPECT_EQ(error_of(workspace_rename_path(app_, home_.options(), at("a.txt"), "/tmp/elsewhere.txt")),
            "That path is outside the active workspace roots.");
  EXPECT_EQ(events(), 0u);

  auto moved = workspace_rename_path(app_, home_.options(), at("a.txt"), at("new/place/a2.txt"));
  ASSERT_TRUE(moved.ok()) << moved.error();
  EXPECT_EQ(moved.value(), (records::SavedFile{at("new/place/a2.txt"), "a2.txt", 1, false}));
  EXPECT_FALSE(fs::exists(home_.root() / "a.txt"));

  home_.file("dir/x", "xx");
  moved = workspace_rename_path(app_, home_.options(), at("dir"), at("dir2"));
  ASSERT_TRUE(moved.ok());
  // The folder holds a file of two bytes, but a renamed folder is reported with size 0.
  EXPECT_EQ(moved.value().size_bytes, 0u);

  // A link moves as itself, even one that points nowhere.
  fs::create_symlink(home_.root() / "nowhere", home_.root() / "dangling");
  // The source is judged as an entry of its own. A check that follows the link would find nothing
  // and report it as missing.
  moved = workspace_rename_path(app_, home_.options(), at("dangling"), at("dangling2"));
  ASSERT_TRUE(moved.ok()) << moved.error();
  EXPECT_TRUE(fs::is_symlink(home_.root() / "dangling2"));
  // Three moves succeeded, and the two refusals at the start added none.
  EXPECT_EQ(events(), 3u);

  EXPECT_EQ(error_of(workspace_rename_path(app_, home_.options(), at("missing"), at("m2"))),
            "Rename failed: No such file or directory");
}

// Gives preset answers in place of real dialogs and notes where each file dialog was asked to
// start. An answer left unset stands for a cancelled dialog.
class RecordingPicker final : public platform::FilePicker {
 public:
  std::optional<std::vector<fs::path>> pick_files(const std::optional<fs::path>& start) override {
    starts.push_back(start);
    return files;
  }
  std::optional<fs::path> pick_folder() override { return folder; }

  std::optional<std::vector<fs::path>> files;
  std::optional<fs::path> folder;
  std::vector<std::optional<fs::path>> starts;
};

TEST_F(WorkspaceFiles, PickersGiveDisplayPathsOrNullAndStartInTheActiveRoot) {
  RecordingPicker picker;
  auto options = home_.options();
  // The option hands out a reference, so the picker has to live as long as the options are used.
  options.file_picker = [&]() -> platform::FilePicker& { return picker; };

  EXPECT_EQ(workspace_pick_files(options), std::nullopt);
  EXPECT_EQ(workspace_pick_folder(options), std::nullopt);
  // Paths are returned as text: a backslash in a name stays as it is, and a byte that is not UTF-8
  // becomes U+FFFD.
  picker.files = std::vector<fs::path>{"/x/b.txt", "/y/a\\b.txt", "/z/\xFF"};
  picker.folder = "/x";
  EXPECT_EQ(workspace_pick_files(options), (std::vector<std::string>{"/x/b.txt", "/y/a\\b.txt", "/z/\xEF\xBF\xBD"}));
  EXPECT_EQ(workspace_pick_folder(options), "/x");
  // With no active root there is no folder to start in, so the next file dialog gets none.
  home_.write_roots(std::nullopt, {});
  (void)workspace_pick_files(options);
  // The three entries are the three file picks. The cancelled first one was given the root too,
  // and folder picks take no start and leave no entry.
  EXPECT_EQ(picker.starts, (std::vector<std::optional<fs::path>>{home_.root(), home_.root(), std::nullopt}));

  // Without dialogs at all every pick is a cancel.
  EXPECT_EQ(workspace_pick_files(home_.options()), std::nullopt);
  EXPECT_EQ(workspace_pick_folder(home_.options()), std::nullopt);
}

}  // namespace
}  // namespace didazur::workspace
