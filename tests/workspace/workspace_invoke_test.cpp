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

#include "workspace_fixture.hpp"

namespace didazur::workspace {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::WorkspaceHome;

extern "C" char** environ;

// The fake file manager as a child of this test, ended by its own id.
class FakeFileManager {
 public:
  explicit FakeFileManager(const fs::path& record) {
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string program = FAKE_FILE_MANAGER, file = record.string();
    char* argv[] = {program.data(), file.data(), nullptr};
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ready_ = ::fdopen(out[0], "r");
  }
  ~FakeFileManager() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (ready_ != nullptr) ::fclose(ready_);
  }
  // Once it owns its name on the bus.
  bool wait_ready() {
    char line[16] = {};
    return pid_ > 0 && std::fgets(line, sizeof line, ready_) != nullptr && std::string(line) == "ready\n";
  }

 private:
  pid_t pid_ = -1;
  FILE* ready_ = nullptr;
};

struct Outcome {
  std::map<std::string, json> replies;  // by request id
  std::vector<json> events;
};

class WorkspaceInvoke : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.attach_root();
    // The desktop: one recording application, the default for text and folders.
    const fs::path apps = home_.folder(home_.home() / "xdg-data" / "applications");
    recorder_ = home_.file(home_.home() / "recorder.sh",
                           "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + (home_.home() / "opened.txt").string() + "'\n");
    fs::permissions(recorder_, fs::perms::owner_all);
    home_.file(apps / "didazur-recorder.desktop", "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" +
                                                      recorder_.string() +
                                                      " %f\nMimeType=text/plain;inode/directory;\nNoDisplay=true\n");
    home_.file(home_.home() / "xdg-config" / "mimeapps.list",
               "[Default Applications]\ntext/plain=didazur-recorder.desktop\n"
               "inode/directory=didazur-recorder.desktop\n");
  }

  // One didazur-invoke run over the lines, each {"id": i, ...} in order.
  Outcome run(const std::vector<json>& requests, const std::string& prefix = "") {
    const fs::path input = home_.home() / "input.jsonl";
    {
      std::ofstream out(input);
      for (std::size_t i = 0; i < requests.size(); ++i) {
        json line = requests[i];
        line["id"] = i;
        out << line.dump() << "\n";
      }
    }
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const std::string command = prefix + "env -i PATH=/usr/bin:/bin HOME='" + home_.home().string() +
                                "' XDG_DATA_HOME='" + (home_.home() / "xdg-data").string() + "' XDG_CONFIG_HOME='" +
                                (home_.home() / "xdg-config").string() + "' DBUS_SESSION_BUS_ADDRESS='" +
                                (bus ? bus : "") + "' '" + DIDAZUR_INVOKE + "' --auth-callback-port 0 < '" +
                                input.string() + "' 2>/dev/null";
    Outcome result;
    FILE* out = ::popen(command.c_str(), "r");
    char buffer[65536];
    while (std::fgets(buffer, sizeof buffer, out) != nullptr) {
      json line = json::parse(buffer, nullptr, false);
      if (line.contains("event")) {
        if (line["event"] != "brelna://auth-updated") result.events.push_back(line);
      } else if (line.contains("id")) {
        result.replies[line["id"].dump()] = line;
      }
    }
    EXPECT_EQ(::pclose(out), 0);
    return result;
  }

  static json call(const std::string& command, json args = json::object()) {
    return {{"command", command}, {"args", std::move(args)}};
  }

  // What the recording application was started with, once it has run.
  std::string opened(std::size_t lines) const {
    const fs::path file = home_.home() / "opened.txt";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string text;
    while (std::chrono::steady_clock::now() < deadline) {
      text = testing::slurp(file);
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
  const Outcome r = run({
      call("workspace_list_directory"),
      call("workspace_search_files", {{"query", "A."}, {"maxResults", 10}}),
      call("workspace_read_file", {{"path", at("a.txt")}}),
      call("workspace_write_file", {{"path", at("b.txt")}, {"content", "Yg=="}, {"encoding", "base64"}}),
      call("workspace_create_path", {{"path", at("dir")}, {"kind", "folder"}}),
      call("workspace_rename_path", {{"path", at("b.txt")}, {"newPath", at("dir/b.txt")}}),
      call("workspace_delete_path", {{"path", at("dir")}}),
      call("workspace_pick_files"),
      call("workspace_pick_folder"),
      call("workspace_open_external", {{"path", at("a.txt")}}),
      call("workspace_reveal_path", {{"path", "/etc/passwd"}}),
      call("workspace_search_files", {{"query", "a"}, {"maxResults", -1}}),
  });
  const auto reply = [&](int id) { return r.replies.at(std::to_string(id)); };
  EXPECT_EQ(reply(0)["ok"].size(), 1u);
  EXPECT_EQ(reply(1)["ok"], json::parse(R"([{"name":"a.txt","path":")" + at("a.txt") +
                                        R"(","kind":"file","hasChildren":false,"sizeBytes":5}])"));
  EXPECT_EQ(reply(2)["ok"]["content"], "hello");
  EXPECT_EQ(reply(3)["ok"], (json{{"path", at("b.txt")}, {"name", "b.txt"}, {"sizeBytes", 1}, {"binary", false}}));
  EXPECT_EQ(reply(4)["ok"], (json{{"path", at("dir")}, {"name", "dir"}, {"sizeBytes", 0}, {"binary", false}}));
  EXPECT_EQ(reply(5)["ok"]["path"], at("dir/b.txt"));
  EXPECT_EQ(reply(6)["ok"], true);
  EXPECT_EQ(reply(7)["ok"], nullptr);  // no window: every pick is a cancel
  EXPECT_EQ(reply(8)["ok"], nullptr);
  EXPECT_EQ(reply(9)["ok"], true);
  EXPECT_EQ(reply(10)["error"], "That path is outside the active workspace roots.");
  EXPECT_TRUE(reply(11)["error"].get<std::string>().find("maxResults") != std::string::npos) << reply(11);
  ASSERT_EQ(r.events.size(), 4u);  // write, create, rename, delete
  for (const auto& e : r.events) EXPECT_EQ(e["event"], "brelna://workspace-updated");
  EXPECT_FALSE(fs::exists(home_.root() / "dir"));
  EXPECT_EQ(opened(1), at("a.txt") + "\n");
}

TEST_F(WorkspaceInvoke, OpenFailsWithTheDesktopsTextWhenNoApplicationHandlesTheFile) {
  home_.file("model.blend", std::string("\0\1BLENDER", 9));
  const Outcome r = run({call("workspace_open_external", {{"path", at("model.blend")}})});
  const std::string error = r.replies.at("0").value("error", "");
  EXPECT_EQ(error.rfind("Failed to open file: ", 0), 0u) << error;
  EXPECT_GT(error.size(), std::string("Failed to open file: ").size());
  EXPECT_TRUE(r.events.empty());
}

TEST_F(WorkspaceInvoke, RevealAsksTheFileManagerElseOpensTheParentFolder) {
  const std::string item = home_.file("with space #1.txt").string();
  // No file manager on the bus: the folder opens with its default application.
  Outcome r = run({call("workspace_reveal_path", {{"path", item}})});
  EXPECT_EQ(r.replies.at("0")["ok"], true);
  EXPECT_EQ(opened(1), home_.root().string() + "\n");

  const fs::path calls = home_.home() / "show-items.jsonl";
  FakeFileManager manager(calls);
  ASSERT_TRUE(manager.wait_ready());
  r = run({call("workspace_reveal_path", {{"path", item}})});
  EXPECT_EQ(r.replies.at("0")["ok"], true);
  EXPECT_EQ(json::parse(testing::slurp(calls)),
            (json{{"method", "ShowItems"},
                  {"uris", {"file://" + home_.root().string() + "/with%20space%20%231.txt"}},
                  {"startupId", ""}}));
  EXPECT_EQ(testing::slurp(home_.home() / "opened.txt"), home_.root().string() + "\n");  // no second fallback
}

TEST_F(WorkspaceInvoke, AFolderTheUserCannotReadListsEmptyAndSearchPassesOverIt) {
  home_.file("open/hit.txt");
  home_.file("locked/hit-inside.txt");
  fs::permissions(home_.root() / "locked", fs::perms::none);
  // Tests run as root, who reads everything: the driver runs as nobody.
  std::string as_user;
  if (::geteuid() == 0) {
    fs::permissions(home_.home(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
    as_user = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
  }
  const Outcome r = run({call("workspace_list_directory"), call("workspace_list_directory", {{"path", at("locked")}}),
                     call("workspace_search_files", {{"query", "hit"}})},
                    as_user);
  const json listed = r.replies.at("0")["ok"];
  ASSERT_EQ(listed.size(), 2u) << listed;
  EXPECT_EQ(listed[0]["name"], "locked");
  EXPECT_EQ(listed[0]["hasChildren"], false);
  EXPECT_EQ(listed[1]["hasChildren"], true);
  EXPECT_EQ(r.replies.at("1")["error"], "Failed to read " + at("locked") + ": Permission denied");
  ASSERT_EQ(r.replies.at("2")["ok"].size(), 1u);
  EXPECT_EQ(r.replies.at("2")["ok"][0]["path"], at("open/hit.txt"));
  fs::permissions(home_.root() / "locked", fs::perms::owner_all);
}

}  // namespace
}  // namespace didazur::workspace
