// One folder's listing and the name search over the active root, on real
// trees with hidden names, links, a FIFO and names that are not UTF-8.

#include "workspace/file_listing.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "records/record.hpp"
#include "workspace_fixture.hpp"

namespace didazur::workspace {
namespace {

namespace fs = std::filesystem;
using testing::WorkspaceHome;

// Keeps the order of the entries, so a test can check the sorting as well as the names.
std::vector<std::string> names(const std::vector<FileEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

class WorkspaceListing : public ::testing::Test {
 protected:
  void SetUp() override { home_.attach_root(); }

  // Without a path the active root is listed. A failure is recorded with EXPECT, since ASSERT
  // cannot be used in a function that returns a value, and the empty list lets the test go on.
  std::vector<FileEntry> list(const std::optional<std::string>& path = std::nullopt) const {
    auto listed = workspace_list_directory(home_.env(), path);
    EXPECT_TRUE(listed.ok()) << listed.error();
    return listed.ok() ? listed.value() : std::vector<FileEntry>{};
  }
  // Without a maximum the search applies its own limit, which the last test shows to be 200.
  std::vector<FileEntry> search(const std::string& query, std::optional<std::uint64_t> max = std::nullopt) const {
    auto found = workspace_search_files(home_.env(), query, max);
    EXPECT_TRUE(found.ok()) << found.error();
    return found.ok() ? found.value() : std::vector<FileEntry>{};
  }
  std::string at(const std::string& name) const { return (home_.root() / name).string(); }

  WorkspaceHome home_;
};

// Folders come before files whatever their names are. The folder .git is left out, while .env is
// listed among the files.
TEST_F(WorkspaceListing, FoldersFirstEachGroupByNameIgnoringCase) {
  home_.file("b.txt", "bb");
  home_.file("A.txt");
  home_.file(".env");
  home_.file("src/main.rs");
  home_.folder("Docs");
  home_.file(".git/HEAD");
  const auto entries = list();
  EXPECT_EQ(names(entries), (std::vector<std::string>{"Docs", "src", ".env", "A.txt", "b.txt"}));
  // The exact text also fixes the order of the keys. A folder's size is null, and main.rs inside
  // src makes hasChildren true.
  EXPECT_EQ(records::write_compact(entries.at(1)),
            R"({"name":"src","path":")" + at("src") + R"(","kind":"directory","hasChildren":true,"sizeBytes":null})");
  EXPECT_EQ(records::write_compact(entries.at(4)),
            R"({"name":"b.txt","path":")" + at("b.txt") + R"(","kind":"file","hasChildren":false,"sizeBytes":2})");
  EXPECT_FALSE(entries.at(0).has_children);
}

// has_children is true for a folder whose one child is hidden, although listing that folder then
// gives nothing.
TEST_F(WorkspaceListing, HiddenChildrenCountLinksAndFifosAreFilesWithoutSize) {
  home_.file("only-hidden/.cache");
  home_.folder("target-dir");
  fs::create_directory_symlink(home_.root() / "target-dir", home_.root() / "dir-link");
  ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0600), 0);
  const auto entries = list();
  // dir-link stands after the folders, among the files, because a link is classed by itself and
  // not by the folder it points to.
  ASSERT_EQ(names(entries), (std::vector<std::string>{"only-hidden", "target-dir", "dir-link", "pipe"}));
  EXPECT_TRUE(entries[0].has_children);
  EXPECT_TRUE(list(at("only-hidden")).empty());
  for (std::size_t i : {2u, 3u}) {
    EXPECT_EQ(entries[i].kind, "file");
    EXPECT_EQ(entries[i].size_bytes, std::nullopt);
  }
}

// A lone 0xE9 byte is not valid UTF-8, so it becomes U+FFFD, the bytes EF BF BD, in both name and
// path. The original byte is lost, so the path handed back names nothing on disk and listing it
// fails as a missing entry would.
TEST_F(WorkspaceListing, NamesThatAreNotUtf8ListWithReplacementAndThenFailCleanly) {
  home_.file("caf\xE9.txt", "x");
  const auto entries = list();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "caf\xEF\xBF\xBD.txt");
  EXPECT_EQ(entries[0].path, at("caf\xEF\xBF\xBD.txt"));
  auto again = workspace_list_directory(home_.env(), entries[0].path);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "Failed to read " + entries[0].path + ": No such file or directory");
}

TEST_F(WorkspaceListing, RefusalsAndFailures) {
  ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0600), 0);
  struct Case {
    std::optional<std::string> path;
    std::string expected;
  };
  // /etc exists and is a folder, so its refusal comes from the roots. The other two paths lie
  // inside the root, and the system's own error is passed on.
  const Case cases[] = {
      {"/etc", "That path is outside the active workspace roots."},
      {at("missing"), "Failed to read " + at("missing") + ": No such file or directory"},
      {at("pipe"), "Failed to read " + at("pipe") + ": Not a directory"},
  };
  for (const auto& c : cases) {
    auto listed = workspace_list_directory(home_.env(), c.path);
    ASSERT_FALSE(listed.ok());
    EXPECT_EQ(listed.error(), c.expected);
  }
  // The folder stays in the list of roots but none is active any more, and a listing without a
  // path needs an active one.
  home_.write_roots(std::nullopt, {home_.root().string()});
  auto no_root = workspace_list_directory(home_.env(), std::nullopt);
  ASSERT_FALSE(no_root.ok());
  EXPECT_EQ(no_root.error(), "Open or attach a project folder first");
}

// The query is trimmed and found anywhere in the name: "main" is also inside "Domain.ts". The
// folder called main is no hit, as folders are only searched through.
TEST_F(WorkspaceListing, SearchMatchesFileNamesTrimmedAndIgnoringCase) {
  home_.file("src/main.rs", "fn main() {}");
  home_.file("src/Domain.ts");
  home_.folder("main");
  home_.file("other.txt");
  auto hits = search("  MAIN \t");
  // Both hits lie in one folder, whose order the system decides, so they are sorted. Descending
  // byte order puts "main.rs" before "Domain.ts", because lower-case letters come after capitals.
  std::sort(hits.begin(), hits.end(), [](const FileEntry& a, const FileEntry& b) { return a.name > b.name; });
  ASSERT_EQ(names(hits), (std::vector<std::string>{"main.rs", "Domain.ts"}));
  EXPECT_EQ(records::write_compact(hits[0]), R"({"name":"main.rs","path":")" + at("src/main.rs") +
                                                 R"(","kind":"file","hasChildren":false,"sizeBytes":12})");
  // A blank query finds nothing instead of matching every name.
  EXPECT_TRUE(search("   ").empty());
  EXPECT_TRUE(search("main", 0).empty());

  home_.write_roots(std::nullopt, {home_.root().string()});
  // Even the empty query is refused here, so the active root is looked up before the query is
  // found to be blank.
  for (const char* query : {"main", ""}) {
    auto refused = workspace_search_files(home_.env(), query, std::nullopt);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Open or attach a project folder first");
  }
}

TEST_F(WorkspaceListing, SearchPassesOverHiddenBuildAndDependencyFoldersAndLinks) {
  for (const char* path : {"node_modules/x.js", "target/x.rs", "dist/x.html", ".git/x", ".cache/x", "src/.hidden/x",
                           "src/dist", "x-linked/x.md", "src/x.ts", ".env", ".gitignore"}) {
    home_.file(path);
  }
  // A link to a folder is matched by its own name and never walked into.
  fs::create_directory_symlink(home_.root() / "x-linked", home_.root() / "src" / "x-link");
  std::vector<std::string> found;
  for (const auto& hit : search("x")) found.push_back(hit.path);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{at("src/x-link"), at("src/x.ts"), at("x-linked/x.md")}));
  // Hidden files are matched although hidden folders are not entered. x-link has no dot in its
  // name and so is missing here.
  auto dots = names(search("."));
  std::sort(dots.begin(), dots.end());
  EXPECT_EQ(dots, (std::vector<std::string>{".env", ".gitignore", "x.md", "x.ts"}));
  // src/dist is a plain file, yet it is passed over too: the skipped names apply to files as well
  // as to folders.
  EXPECT_TRUE(search("dist").empty());
}

// Folders wait on a stack while the current one's files are reported. If the system lists A and
// then B, B is searched first, giving root-hit, b-hit, a-hit, a-deep-hit.
TEST_F(WorkspaceListing, SearchIsDepthFirstLastListedFolderFirst) {
  home_.file("A/a-hit");
  home_.file("A/deep/a-deep-hit");
  home_.file("B/b-hit");
  home_.file("root-hit");
  // The root's own hits come first; then whichever folder the system listed last.
  std::vector<std::string> listed;
  // The system's order is not sorted, so the test reads it from the same folder instead of
  // assuming one.
  for (const auto& entry : fs::directory_iterator(home_.root())) {
    if (entry.is_directory()) listed.push_back(entry.path().filename());
  }
  ASSERT_EQ(listed.size(), 2u);
  std::vector<std::string> expected{"root-hit"};
  for (auto it = listed.rbegin(); it != listed.rend(); ++it) {
    // A's own file comes before those of its subfolder, as at the root.
    if (*it == "A") expected.insert(expected.end(), {"a-hit", "a-deep-hit"});
    if (*it == "B") expected.push_back("b-hit");
  }
  EXPECT_EQ(names(search("hit")), expected);
}

// With 2100 matching files each limit is really reached: 200 when none is given, the caller's own
// when it is smaller, and 2000 at most even when 5000 are asked for.
TEST_F(WorkspaceListing, SearchStopsAtTheLimit) {
  for (int i = 0; i < 2100; ++i) home_.file("many/f" + std::to_string(i));
  EXPECT_EQ(search("f").size(), 200u);
  EXPECT_EQ(search("f", 5).size(), 5u);
  EXPECT_EQ(search("f", 5000).size(), 2000u);
}

}  // namespace
}  // namespace didazur::workspace
