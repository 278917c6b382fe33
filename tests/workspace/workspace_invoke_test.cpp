// The workspace commands through didazur-invoke, a real child process with a
// temporary HOME: every command answers, the desktop's file manager (a fake
// on the private session bus) sees reveal, a recording default application
// sees open, and a folder the user cannot read is listed and searched as an
// unprivileged user.

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "invoke_driver/invoke_driver.hpp"
#include "workspace_fixture.hpp"

namespace didazur::workspace {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using didazur::testing::InvokeDriver;
using didazur::testing::InvokeExchange;
using didazur::testing::InvokeOptions;
using testing::WorkspaceHome;

// With C linkage this names the process's own environ even inside a namespace. It is passed on so
// the child gets the same environment, session bus address included.
extern "C" char** environ;

// The fake file manager as a child of this test, ended by its own id.
class FakeFileManager {
 public:
  // The child's standard output becomes a pipe that this object reads. If the pipe cannot be made,
  // the members keep their defaults and wait_ready() answers false.
  explicit FakeFileManager(const fs::path& record) {
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // posix_spawn wants writable argument strings, so both are kept in local strings that outlive
    // the call.
    std::string program = FAKE_FILE_MANAGER, file = record.string();
    char* argv[] = {program.data(), file.data(), nullptr};
    // The id is put back to -1 on failure, because the destructor and wait_ready() take a positive
    // id to mean a running child.
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // This process has just closed its own write end, so if the child dies early, the read in
    // wait_ready() ends with end of file instead of blocking. The stream now owns the read end,
    // and fclose() releases it.
    ready_ = ::fdopen(out[0], "r");
  }
  ~FakeFileManager() {
    // The test for a positive id matters: kill() with -1 would signal all processes this user may
    // signal. Waiting after the signal leaves no zombie.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (ready_ != nullptr) ::fclose(ready_);
  }
  // Once it owns its name on the bus.
  bool wait_ready() {
    char line[16] = {};
    // The id is checked first, so a child that did not start is not read from. The expected line
    // has six characters, well within the buffer.
    return pid_ > 0 && std::fgets(line, sizeof line, ready_) != nullptr && std::string(line) == "ready\n";
  }

 private:
  pid_t pid_ = -1;
  FILE* ready_ = nullptr;
};

class WorkspaceInvoke : public ::testing::Test {
 protected:
  // Everything the desktop needs is placed below the temporary HOME. start() points the XDG
  // variables there, so the applications installed for the real user play no part in what opens.
  void SetUp() override {
    home_.attach_root();
    // The desktop: one recording application, the default for text and folders.
    const fs::path apps = home_.folder(home_.home() / "xdg-data" / "applications");
    // Appends its arguments to opened.txt, one per line. Since it appends, the file shows a second
    // start as well as the first.
    recorder_ = home_.file(home_.home() / "recorder.sh",
                           "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + (home_.home() / "opened.txt").string() + "'\n");
    // A newly written file is not executable, and the desktop entry starts this script directly.
    fs::permissions(recorder_, fs::perms::owner_all);
    // The %f is replaced by the path of the single item being opened, so that path is what the
    // script records.
    home_.file(apps / "didazur-recorder.desktop", "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" +
                                                      recorder_.string() +
                                                      " %f\nMimeType=text/plain;inode/directory;\nNoDisplay=true\n");
    home_.file(home_.home() / "xdg-config" / "mimeapps.list",
               "[Default Applications]\ntext/plain=didazur-recorder.desktop\n"
               "inode/directory=didazur-recorder.desktop\n");
  }

  // didazur-invoke with the temporary HOME and desktop, run as `user` first
  // when given (a command that starts it under another identity).
  std::unique_ptr<InvokeDriver> start(const std::vector<std::string>& user = {}) const {
    // The identity-changing command comes first and the rest becomes its arguments, as in setpriv,
    // its options, env, didazur-invoke. With no user given, env itself is the program.
    std::vector<std::string> args = user;
    args.insert(args.end(), {"/usr/bin/env", "-u", "APPDATA", "-u", "USERPROFILE", DIDAZUR_INVOKE,
                             "--auth-callback-port", "0"});
    // Copied before the erase below, which would otherwise remove the program's name from under
    // it.
    const std::string program = args.front();
    args.erase(args.begin());
    return std::make_unique<InvokeDriver>(
        program, InvokeOptions{.args = args,
                               .env = {"HOME=" + home_.home().string(),
                                       "XDG_DATA_HOME=" + (home_.home() / "xdg-data").string(),
                                       "XDG_CONFIG_HOME=" + (home_.home() / "xdg-config").string()}});
  }

  // One command in a driver of its own: its reply and the events before it.
  InvokeExchange call(const std::string& command, const json& args = json::object()) const {
    // The temporary driver lives until the end of this statement, so the exchange is complete
    // before the process is ended.
    return start()->call(command, args);
  }

  // What the recording application was started with, once it has run.
  std::string opened(std::size_t lines) const {
    const fs::path file = home_.home() / "opened.txt";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string text;
    // The application runs on its own after the command has answered, so the file is polled. At
    // the deadline the text so far is returned, and the caller's comparison then shows what was
    // missing.
    while (std::chrono::steady_clock::now() < deadline) {
      text = testing::slurp(file);
      // Counting newlines and not bytes means a line that is only half written is waited for.
      if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= lines) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return text;
  }

  std::string at(const std::string& name) const { return (home_.root() / name).string(); }

  WorkspaceHome home_;
  fs::path recorder_;
};

TEST_F(WorkspaceInvoke, EveryCommandAnswersWithItsReplyAndChangesAreAnnounced) {
  home_.file("a.txt", "hello");
  struct Case {
    std::string command;
    json args;
    json reply;     // the whole reply line
    bool announced;  // followed by one workspace-updated
  };
  const std::string outside = "That path is outside the active workspace roots.";
  // The order matters, because the cases share one process and one folder. The listing runs while
  // a.txt is alone, then b.txt is written from base64 text holding one byte, moved into the new
  // folder, and removed along with that folder. The search for "A." also shows that case is
  // ignored.
  const Case cases[] = {
      {"workspace_list_directory", json::object(),
       {{"ok", {{{"name", "a.txt"}, {"path", at("a.txt")}, {"kind", "file"}, {"hasChildren", false}, {"sizeBytes", 5}}}}},
       false},
      {"workspace_search_files", {{"query", "A."}, {"maxResults", 10}},
       {{"ok", {{{"name", "a.txt"}, {"path", at("a.txt")}, {"kind", "file"}, {"hasChildren", false}, {"sizeBytes", 5}}}}},
       false},
      {"workspace_write_file", {{"path", at("b.txt")}, {"content", "Yg=="}, {"encoding", "base64"}},
       {{"ok", {{"path", at("b.txt")}, {"name", "b.txt"}, {"sizeBytes", 1}, {"binary", false}}}}, true},
      {"workspace_create_path", {{"path", at("dir")}, {"kind", "folder"}},
       {{"ok", {{"path", at("dir")}, {"name", "dir"}, {"sizeBytes", 0}, {"binary", false}}}}, true},
      {"workspace_rename_path", {{"path", at("b.txt")}, {"newPath", at("dir/b.txt")}},
       {{"ok", {{"path", at("dir/b.txt")}, {"name", "b.txt"}, {"sizeBytes", 1}, {"binary", false}}}}, true},
      {"workspace_delete_path", {{"path", at("dir")}}, {{"ok", true}}, true},
      {"workspace_pick_files", json::object(), {{"ok", nullptr}}, false},  // no window: a cancel
      {"workspace_pick_folder", json::object(), {{"ok", nullptr}}, false},
      {"workspace_open_external", {{"path", at("a.txt")}}, {{"ok", true}}, false},
      {"workspace_reveal_path", {{"path", "/etc/passwd"}}, {{"error", outside}}, false},
      {"workspace_delete_path", {{"path", "/etc/passwd"}}, {{"error", outside}}, false},
  };
  auto invoke = start();
  for (const auto& c : cases) {
    const auto exchange = invoke->call(c.command, c.args);
    // The whole reply is compared, so an unexpected extra field fails too.
    EXPECT_EQ(exchange.reply, c.reply) << c.command;
    EXPECT_EQ(exchange.payloads("brelna://workspace-updated").size(), c.announced ? 1u : 0u) << c.command;
  }
  const auto read = invoke->call("workspace_read_file", {{"path", at("a.txt")}});
  EXPECT_EQ(read.reply["ok"]["content"], "hello");
  const auto refused = invoke->call("workspace_search_files", {{"query", "a"}, {"maxResults", -1}});
  // The refusal has to name the offending argument, while its exact wording is left open.
  EXPECT_NE(refused.reply.value("error", "").find("maxResults"), std::string::npos) << refused.reply;
  EXPECT_EQ(invoke->wait_exit(), 0);
  // The folder still held b.txt when it was deleted, so this shows that deletion takes the
  // contents along.
  EXPECT_FALSE(fs::exists(home_.root() / "dir"));
  // Only the case that opened a.txt may have started the recorder: one line, and nothing from the
  // refused reveal.
  EXPECT_EQ(opened(1), at("a.txt") + "\n");
}

TEST_F(WorkspaceInvoke, OpenFailsWithTheDesktopsTextWhenNoApplicationHandlesTheFile) {
  // The length is given because the text begins with a NUL: built from the bare literal, the
  // string would be empty. One NUL, one control byte and seven letters make nine.
  home_.file("model.blend", std::string("\0\1BLENDER", 9));
  const auto r = call("workspace_open_external", {{"path", at("model.blend")}});
  const std::string error = r.reply.value("error", "");
  EXPECT_EQ(error.rfind("Failed to open file: ", 0), 0u) << r.reply;
  // Some reason must follow the prefix. Its wording belongs to the desktop and is not checked.
  EXPECT_GT(error.size(), std::string("Failed to open file: ").size());
}

TEST_F(WorkspaceInvoke, RevealAsksTheFileManagerElseOpensTheParentFolder) {
  // The space and the # are there for the URI check below, where they must appear as %20 and %23.
  const std::string item = home_.file("with space #1.txt").string();
  // No file manager on the bus: the folder opens with its default application.
  EXPECT_EQ(call("workspace_reveal_path", {{"path", item}}).reply, (json{{"ok", true}}));
  // The recorded path is the parent folder and not the file, which shows which fallback was taken.
  EXPECT_EQ(opened(1), home_.root().string() + "\n");

  const fs::path calls = home_.home() / "show-items.jsonl";
  FakeFileManager manager(calls);
  // Without this wait the next reveal could run before the name is taken, and would fall back to
  // opening the folder.
  ASSERT_TRUE(manager.wait_ready());
  EXPECT_EQ(call("workspace_reveal_path", {{"path", item}}).reply, (json{{"ok", true}}));
  // The whole file is parsed as one JSON value, so a second recorded call would fail the parse.
  EXPECT_EQ(json::parse(testing::slurp(calls)),
            (json{{"method", "ShowItems"},
                  {"uris", {"file://" + home_.root().string() + "/with%20space%20%231.txt"}},
                  {"startupId", ""}}));
  EXPECT_EQ(testing::slurp(home_.home() / "opened.txt"), home_.root().string() + "\n");  // no second fallback
}

TEST_F(WorkspaceInvoke, AFolderTheUserCannotReadListsEmptyAndSearchPassesOverIt) {
  home_.file("open/hit.txt");
  home_.file("locked/hit-inside.txt");
  // Removing all rights also shuts out the owner, but not root, which is why the identity changes
  // below.
  fs::permissions(home_.root() / "locked", fs::perms::none);
  // Tests run as root, who reads everything: the driver then runs as nobody.
  std::vector<std::string> as_user;
  if (::geteuid() == 0) {
    // The other user has to be able to enter and read the temporary HOME. Write access is not
    // granted, which is enough for listing and searching.
    fs::permissions(home_.home(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
    // Clearing the supplementary groups keeps root's group memberships from opening the folder
    // after all.
    as_user = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  }
  auto invoke = start(as_user);
  const json listed = invoke->call("workspace_list_directory").reply["ok"];
  ASSERT_EQ(listed.size(), 2u) << listed;
  EXPECT_EQ(listed[0]["name"], "locked");
  // The folder does contain a file, but its contents cannot be read, so it is shown as having no
  // children and the listing still succeeds.
  EXPECT_EQ(listed[0]["hasChildren"], false);
  EXPECT_EQ(listed[1]["hasChildren"], true);
  // Asked for directly, the same folder is an error and not an empty list.
  EXPECT_EQ(invoke->call("workspace_list_directory", {{"path", at("locked")}}).reply,
            (json{{"error", "Failed to read " + at("locked") + ": Permission denied"}}));
  const json found = invoke->call("workspace_search_files", {{"query", "hit"}}).reply["ok"];
  // The file in the locked folder also matches "hit" but is left out, without failing the search.
  ASSERT_EQ(found.size(), 1u) << found;
  EXPECT_EQ(found[0]["path"], at("open/hit.txt"));
  EXPECT_EQ(invoke->wait_exit(), 0);
  // The rights are given back so that the temporary folder can be emptied and removed by an
  // ordinary user.
  fs::permissions(home_.root() / "locked", fs::perms::owner_all);
}

}  // namespace
}  // namespace didazur::workspace
