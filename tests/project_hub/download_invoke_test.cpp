// download_project and open_connect_target through didazur-invoke, a real
// child process with a temporary home: a demo project from the fake hosted
// service's command line, a stub opener on PATH, and the real `gio open`
// with a recording default handler.

#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "account/account_settings.hpp"
#include "invoke_driver/invoke_driver.hpp"
#include "platform/child_process.hpp"
#include "platform/credential_store.hpp"

namespace didazur::project_hub {
namespace {

namespace fs = std::filesystem;
using didazur::testing::InvokeDriver;
using nlohmann::json;

// Runs download_project and open_connect_target in a child process and checks both the JSON
// replies and the files left on disk. The fixture makes a new folder per test and env() points the
// child's home variables at it, so the paths under home_ are what test and child share. The
// download test depends on an order: store the session, start the service, read its port, then
// start the driver. The opener tests place shell scripts where the command or its desktop handler
// is looked up, and read back what those scripts recorded.
void write_file(const fs::path& path, const std::string& text, bool executable = false) {
  fs::create_directories(path.parent_path());
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file. A script has to be closed before it runs, because Linux refuses to execute a file that
  // is still open for writing.
  std::ofstream(path, std::ios::binary) << text;
  if (executable) ::chmod(path.c_str(), 0755);
}

// A file that cannot be opened reads as an empty string, not as an error. The polling loop for the
// recording handler relies on this, while json::parse throws on such a result.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class DownloadInvokeTest : public ::testing::Test {
 protected:
  DownloadInvokeTest() {
    // mkdtemp replaces the X characters in place, so the pattern must be a writable array and not
    // a string literal.
    char pattern[] = "/tmp/didazur-download-invoke-XXXXXX";
    home_ = ::mkdtemp(pattern);
  }
  ~DownloadInvokeTest() override {
    // The session is removed by its service and account keys, separately from the folder. Objects
    // local to the test body, the drivers among them, are already destroyed when this runs.
    platform::make_system_credential_store()->remove(account::auth_session_service, account::auth_session_account);
    fs::remove_all(home_);
  }

  std::vector<std::string> env(std::vector<std::string> more = {}) const {
    more.push_back("HOME=" + home_.string());
    more.push_back("USERPROFILE=" + home_.string());
    more.push_back("APPDATA=" + (home_ / "AppData").string());
    return more;
  }

  json reply_of(InvokeDriver& invoke, const std::string& command, const json& args) {
    auto exchange = invoke.call(command, args, std::chrono::seconds(30));
    // EXPECT is used because an ASSERT cannot stand in a function that returns a value. A null
    // reply goes back to the caller, where contains("ok") is false and a comparison with an
    // expected object fails.
    EXPECT_FALSE(exchange.reply.is_null()) << command << ": no reply";
    return exchange.reply;
  }

  fs::path home_;
};

TEST_F(DownloadInvokeTest, ADemoProjectDownloadsReadyAndDownloadsAgainInPlace) {
  ASSERT_TRUE(platform::make_system_credential_store()
                  ->write(account::auth_session_service, account::auth_session_account,
                          R"({"access_token":"demo-token","token_type":"bearer","received_at_epoch_sec":1})")
                  .ok());
  auto service = platform::ChildProcess::spawn(
      {.program = DIDAZUR_FAKE_SERVICE, .args = {"hosted", "--demo", (home_ / "demo-data").string()}});
  ASSERT_TRUE(service.ok()) << service.error().message;
  platform::LineReader lines(service.value().take_stdout());
  // The first line of the service's output is its port. Without it the test stops here, before an
  // address is built from an empty value.
  const auto port = lines.next();
  ASSERT_TRUE(port);
  const std::string api_base = "http://127.0.0.1:" + *port;

  InvokeDriver invoke(DIDAZUR_INVOKE, {.args = {"--auth-callback-port", "0"}, .env = env()});
  // The last part joins "star-hopper" with "demo-sta", the first eight characters of the id
  // demo-star-hopper.
  const fs::path folder = home_ / "Brelna" / "Projects" / "star-hopper-demo-sta";
  const fs::path manifest_file = folder / ".brelna-connect" / "project.json";
  const fs::path active_file = home_ / "AppData" / "Brelna" / "Didazur" / "active-project.json";
  // Both rounds use the same driver process and the same folder. Round 1 installs from nothing;
  // round 2 downloads over an install that has local state to keep.
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    if (round == 2) {
      // Launched once, and active: both survive the download.
      json launched = json::parse(read_file(manifest_file));
      launched["lastLaunchedAtEpochSec"] = 42;
      launched["templateId"] = "tpl";
      write_file(manifest_file, launched.dump());
      // The file starts with activatedAtEpochSec 1 and no buildId, so the checks on both below
      // pass only if the download has rewritten it.
      write_file(active_file, json({{"projectId", "demo-star-hopper"},
                                    {"name", "Star Hopper"},
                                    {"localPath", folder.string()},
                                    {"activatedAtEpochSec", 1},
                                    {"connectSnapshots", json::array()},
                                    {"capabilities", json::array()}})
                                  .dump());
    }
    const json reply = reply_of(invoke, "download_project", {{"apiBaseUrl", api_base}, {"projectId", "demo-star-hopper"}});
    ASSERT_TRUE(reply.contains("ok")) << reply.dump();
    const json& local = reply["ok"]["localProjects"];
    // The count is still one in round 2, since the second download replaces the first instead of
    // adding a project. The assert also guards local[0].
    ASSERT_EQ(local.size(), 1u) << reply.dump();
    EXPECT_EQ(local[0]["projectId"], "demo-star-hopper");
    EXPECT_EQ(local[0]["localState"], "ready");
    EXPECT_EQ(local[0]["localPath"], folder.string());

    const json manifest = json::parse(read_file(manifest_file));
    EXPECT_EQ(manifest["buildId"], "build-star-hopper-2");
    EXPECT_EQ(manifest["engine"], "threejs");
    EXPECT_EQ(manifest["connectSnapshots"].size(), 1u);
    if (round == 2) {
      EXPECT_EQ(manifest["lastLaunchedAtEpochSec"], 42);
      EXPECT_EQ(manifest["templateId"], "tpl");
      const json active = json::parse(read_file(active_file));
      EXPECT_EQ(active["buildId"], "build-star-hopper-2");
      EXPECT_GT(active["activatedAtEpochSec"], 1);
      EXPECT_EQ(reply["ok"]["activeProject"]["projectId"], "demo-star-hopper");
    }
    // An iterator over an empty directory equals the end iterator, so nothing may be left in
    // downloads after a round. The folder itself must exist, or the constructor throws.
    EXPECT_EQ(fs::directory_iterator(home_ / "AppData" / "Brelna" / "Didazur" / "downloads"),
              fs::directory_iterator());
  }
  EXPECT_TRUE(fs::exists(folder / "index.html"));

  // Another project's download leaves the active file alone.
  const std::string active_before = read_file(active_file);
  const json other = reply_of(invoke, "download_project", {{"apiBaseUrl", api_base}, {"projectId", "demo-lantern-keep"}});
  ASSERT_TRUE(other.contains("ok")) << other.dump();
  EXPECT_EQ(other["ok"]["localProjects"].size(), 2u);
  EXPECT_EQ(read_file(active_file), active_before);

  const json missing = reply_of(invoke, "download_project", {{"apiBaseUrl", api_base}});
  EXPECT_TRUE(missing.value("error", "").starts_with("invalid args `projectId` for command `download_project`"))
      << missing.dump();
  // This id gets past the argument check and fails later, on its builds, with a plain message
  // instead of an "invalid args" one.
  const json unfinished =
      reply_of(invoke, "download_project", {{"apiBaseUrl", api_base}, {"projectId", "demo-pocket-racer"}});
  EXPECT_EQ(unfinished.value("error", ""), "This project does not have a completed downloadable build yet");
}

TEST_F(DownloadInvokeTest, TheOpenerComesFromPath) {
  const fs::path bin = home_ / "bin";
  // The stub writes its arguments one per line, which shows where one argument ends and the next
  // begins.
  write_file(bin / "gio", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (home_ / "args").string() + "'\n", true);
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  {
    InvokeDriver invoke(DIDAZUR_INVOKE, {.args = {"--auth-callback-port", "0"},
                                         .env = env({"PATH=" + bin.string() + ":" + path})});
    const json reply = reply_of(invoke, "open_connect_target", {{"target", " https://example.test/?a=1&b=2|c "}});
    EXPECT_EQ(reply, json({{"ok", nullptr}}));
    // The spaces around the target are gone, and & and | arrive inside a single argument, so no
    // shell has split it. The file is read without waiting, so the stub must have finished by the
    // time the reply comes.
    EXPECT_EQ(read_file(home_ / "args"), "open\nhttps://example.test/?a=1&b=2|c\n");
  }
  {
    // The directory named in PATH is not created, so no opener can be found. The target itself
    // exists, which ties the "No such file or directory" text to the opener.
    InvokeDriver invoke(DIDAZUR_INVOKE,
                        {.args = {"--auth-callback-port", "0"}, .env = env({"PATH=" + (home_ / "empty").string()})});
    const json reply = reply_of(invoke, "open_connect_target", {{"target", home_.string()}});
    EXPECT_EQ(reply, json({{"error", "Failed to open target: No such file or directory"}}));
  }
}

// The user's default handlers as gio resolves them: a recording handler
// for folders and for web addresses, named in mimeapps.list.
TEST_F(DownloadInvokeTest, TheRealGioHandsTheTargetToTheDefaultHandler) {
  const fs::path record = home_ / "handled";
  const fs::path handler = home_ / "record-handler";
  // The handler appends, because two separate runs of it share one record file.
  write_file(handler, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + record.string() + "'\n", true);
  const fs::path data = home_ / "xdg-data";
  const fs::path config = home_ / "xdg-config";
  write_file(data / "applications" / "folder-recorder.desktop",
             "[Desktop Entry]\nType=Application\nName=Folder recorder\nExec=" + handler.string() +
                 " %f\nMimeType=inode/directory;\n");
  write_file(data / "applications" / "url-recorder.desktop",
             "[Desktop Entry]\nType=Application\nName=URL recorder\nExec=" + handler.string() +
                 " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
  write_file(config / "mimeapps.list",
             "[Default Applications]\ninode/directory=folder-recorder.desktop\n"
             "x-scheme-handler/http=url-recorder.desktop\nx-scheme-handler/https=url-recorder.desktop\n");
  // The space in the name checks that the path reaches the handler whole; a split path would be
  // recorded as ending in "Game".
  const fs::path folder = home_ / "Game Folder";
  fs::create_directories(folder);

  // Home and system search paths both point at the test's folders, which keeps the machine's own
  // desktop entries and defaults out of the lookup.
  InvokeDriver invoke(DIDAZUR_INVOKE, {.args = {"--auth-callback-port", "0"},
                                       .env = env({"XDG_DATA_HOME=" + data.string(),
                                                   "XDG_CONFIG_HOME=" + config.string(),
                                                   "XDG_DATA_DIRS=" + data.string(), "XDG_CONFIG_DIRS=" + config.string()})});
  const std::string url = "https://example.test/play?a=1&b=2|c";
  EXPECT_EQ(reply_of(invoke, "open_connect_target", {{"target", folder.string()}}), json({{"ok", nullptr}}));
  EXPECT_EQ(reply_of(invoke, "open_connect_target", {{"target", url}}), json({{"ok", nullptr}}));

  // gio returns once the handler is started; the handler writes on its own time.
  const std::string expected = folder.string() + "\n" + url + "\n";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Comparing sizes is enough to end the wait, since the two lines have the same total length in
  // either order.
  while (read_file(record).size() < expected.size() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::string handled = read_file(record);
  // The two handlers may finish in either order. If the address came first, cutting it and its
  // newline leaves the folder line, and the address is put back after it.
  if (handled.starts_with(url)) handled = handled.substr(url.size() + 1) + url + "\n";
  EXPECT_EQ(handled, expected);
}

}  // namespace
}  // namespace didazur::project_hub
