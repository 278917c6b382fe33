// The path policy over a real tree with links into, out of and beside the
// attached folder.

#include "workspace/path_policy.hpp"

#include <gtest/gtest.h>

#include "workspace_fixture.hpp"

namespace didazur::workspace {
namespace {

namespace fs = std::filesystem;
using testing::WorkspaceHome;

// Checks which paths the policy accepts, and how roots and the active project are derived, over a
// real folder tree. Every result is flattened to one string, "ok " plus the resolved path or else
// the bare error text, so a table can hold both kinds of answer. The fixture rebuilds the tree for
// each test, and tests then rewrite the settings or active project file to change the roots. Later
// tests call the root selection and entry lookup directly, where a link's own name matters rather
// than its target.
std::string outcome(const records::Result<fs::path, std::string>& resolved) {
  return resolved.ok() ? "ok " + resolved.value().string() : resolved.error();
}

class WorkspacePathPolicy : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.attach_root();
    home_.file("a.txt", "a");
    home_.folder("sub");
    // This sibling's name begins with the root folder's name, game, so a plain text comparison
    // would wrongly let it in.
    home_.file(home_.home() / "gamey" / "x.txt");
    home_.file(home_.home() / "outside" / "secret.txt", "secret");
    // Three kinds of link are needed: a folder link out, a folder link that stays inside, and a
    // link to a single outside file.
    fs::create_directory_symlink(home_.home() / "outside", root() / "link-out");
    fs::create_directory_symlink(root() / "sub", root() / "link-in");
    fs::create_symlink(home_.home() / "outside" / "secret.txt", root() / "file-link");
  }

  std::string resolve(const std::string& path) const { return outcome(resolve_workspace_path(home_.env(), path)); }
  fs::path root() const { return home_.root(); }

  WorkspaceHome home_;
};

TEST_F(WorkspacePathPolicy, AcceptsPathsInsideTheRootsAndRefusesTheRest) {
  const std::string r = root().string();
  const std::string h = home_.home().string();
  const std::string outside = "That path is outside the active workspace roots.";
  const std::string traversal = "Path traversal segments (..) are not allowed";
  struct Case {
    std::string path;
    std::string expected;
  };
  // Accepted rows show the normal form: dots, doubled and trailing slashes vanish and links are
  // replaced by their targets, while names that do not exist yet are kept. Refusal for traversal
  // goes by whole segments, so ..env passes, yet /../game/a.txt is refused although it would lead
  // back into the root, and backslashes separate segments too. The last row passes a length of 9
  // so that the null byte and the text after it stay in the string.
  const Case cases[] = {
      {r + "/a.txt", "ok " + r + "/a.txt"},
      {r + "/./a.txt", "ok " + r + "/a.txt"},
      {r + "//a.txt", "ok " + r + "/a.txt"},
      {r, "ok " + r},
      {r + "/", "ok " + r},
      {r + "/new.txt", "ok " + r + "/new.txt"},
      {r + "/new/deeper/x", "ok " + r + "/new/deeper/x"},
      {r + "/..env", "ok " + r + "/..env"},
      {r + "/link-in/y.txt", "ok " + r + "/sub/y.txt"},
      {r + "/../game/a.txt", traversal},
      {r + "/sub\\..\\a.txt", traversal},
      {h + "/gamey/x.txt", outside},  // names, not text prefixes
      {h + "/outside/secret.txt", outside},
      {r + "/file-link", outside},
      {r + "/link-out/secret.txt", outside},
      {r + "/link-out/new.txt", outside},  // a new name under a link that leads out
      {"game/a.txt", outside},             // never against the working folder
      {"", outside},
      {r + std::string("/a.txt\0/x", 9), outside},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve(c.path), c.expected) << c.path;
}

TEST_F(WorkspacePathPolicy, WithoutAnyRootEveryPathIsRefusedBeforeComparing) {
  // Neither an active root nor a recent one remains, so there is nothing to compare a path with.
  home_.write_roots(std::nullopt, {});
  EXPECT_EQ(resolve(root().string() + "/a.txt"), "No project workspace is attached. Open or attach a project first.");
  EXPECT_EQ(resolve("/etc/passwd"), "No project workspace is attached. Open or attach a project first.");
  // The traversal check comes first, so its message wins even when no root is attached.
  EXPECT_EQ(resolve(root().string() + "/../x"), "Path traversal segments (..) are not allowed");
}

TEST_F(WorkspacePathPolicy, RootsComeFromTheSettingsAndTheActiveProject) {
  const std::string other = home_.folder(home_.home() / "other").string();
  // A recent folder that is gone still counts as a root.
  const std::string gone = home_.home().string() + "/gone";
  // This replaces the earlier roots, which is why the fixture's own folder is refused below until
  // it becomes the active project.
  home_.write_roots(std::nullopt, {gone, other});
  EXPECT_EQ(resolve(other + "/b"), "ok " + other + "/b");
  EXPECT_EQ(resolve(gone + "/x"), "ok " + gone + "/x");
  EXPECT_EQ(resolve(root().string() + "/a.txt"), "That path is outside the active workspace roots.");

  // The active project's folder is added as a root without any change to the settings.
  home_.write_active_project(root().string());
  EXPECT_EQ(resolve(root().string() + "/a.txt"), "ok " + root().string() + "/a.txt");
}

TEST_F(WorkspacePathPolicy, ActiveRootIsTheStoredFolderElseTheProjectsFolder) {
  // Starts from the fallback settings so that only the active root differs between cases.
  const auto settings = [&](std::optional<std::string> active) {
    auto s = records::workspace_settings_fallback();
    s.active_local_root = std::move(active);
    return s;
  };
  const auto project = [&](std::string path) {
    records::ActiveProjectContext p;
    p.local_path = std::move(path);
    return std::optional<records::ActiveProjectContext>(p);
  };
  const std::string r = root().string();
  const std::string deleted = home_.home().string() + "/deleted";
  EXPECT_EQ(active_workspace_root(settings(r + "/a.txt"), project(r)), r + "/a.txt");  // a file counts
  // A stored folder that no longer exists gives way to the project's folder.
  EXPECT_EQ(active_workspace_root(settings(deleted), project(r)), r);
  EXPECT_EQ(active_workspace_root(settings("game"), project(r)), r);  // relative: never the working folder
  // With both folders gone there is no active root, rather than a path that does not exist.
  EXPECT_EQ(active_workspace_root(settings(deleted), project(deleted)), std::nullopt);
  EXPECT_EQ(active_workspace_root(settings(std::nullopt), std::nullopt), std::nullopt);
}

TEST_F(WorkspacePathPolicy, ActiveProjectNeedsAReadableFileAndAnExistingFolder) {
  // No project file has been written yet, and its absence reads as no project.
  EXPECT_EQ(read_active_project_context(home_.env()), std::nullopt);
  home_.write_active_project(root().string());
  auto project = read_active_project_context(home_.env());
  ASSERT_TRUE(project);
  EXPECT_EQ(project->local_path, root().string());
  // The file itself is valid here; the missing folder alone makes the project unavailable.
  home_.write_active_project(home_.home().string() + "/moved-away");
  EXPECT_EQ(read_active_project_context(home_.env()), std::nullopt);
  // Cut off in the middle of the object, this is not valid JSON, and it too must read as no
  // project instead of an error.
  std::ofstream(home_.config() / "active-project.json") << "{\"projectId\":";
  EXPECT_EQ(read_active_project_context(home_.env()), std::nullopt);
}

TEST_F(WorkspacePathPolicy, EntriesKeepTheirOwnNameAndKnowTheRoots) {
  const std::string r = root().string();
  // The last name is not followed, so the link itself can be addressed although its target lies
  // outside; resolving the same path for its contents would be refused.
  auto link = locate_workspace_entry(home_.env(), r + "/link-out");
  ASSERT_TRUE(link.ok()) << link.error();
  EXPECT_EQ(link.value().path, root() / "link-out");
  EXPECT_FALSE(link.value().is_root);
  // Links in the parent part are followed: link-in becomes sub, the dot is dropped, and z need not
  // exist.
  auto under_link = locate_workspace_entry(home_.env(), r + "/link-in/./z");
  ASSERT_TRUE(under_link.ok());
  EXPECT_EQ(under_link.value().path, root() / "sub" / "z");
  // The trailing slash must not hide that this is the root itself.
  auto root_entry = locate_workspace_entry(home_.env(), r + "/");
  ASSERT_TRUE(root_entry.ok());
  EXPECT_TRUE(root_entry.value().is_root);
  // Here link-out is part of the parent, so it is followed and the entry lands outside.
  auto outside = locate_workspace_entry(home_.env(), r + "/link-out/secret.txt");
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error(), "That path is outside the active workspace roots.");
}

}  // namespace
}  // namespace didazur::workspace
