// The whole program as a user meets it, under a private X server, session
// bus and keyring: the stand-ins of the hosted and sign-in services on the
// loopback ports the page was built with, the real page driven through its
// own controls, a snapshot of each screen, and after Quit nothing left
// running. Also the run command itself, as a newcomer starts it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <thread>

#include "platform/child_process.hpp"
#include "shell_demo/shell_driver.hpp"
#include "shell_demo/tray_menu.hpp"
#include "support/proc/process_table.hpp"

namespace {

namespace fs = std::filesystem;
using didazur::testing::ShellDriver;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::uint16_t hosted_port = 47800;
constexpr std::uint16_t signin_port = 47801;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A build value of the page, as ui/.env.test gives it.
std::string page_build_value(const std::string& key) {
  std::smatch match;
  const std::string text = read_file(fs::path(DIDAZUR_SOURCE_DIR) / "ui/.env.test");
  std::string value;
  for (auto it = text.cbegin(); std::regex_search(it, text.cend(), match, std::regex("(?:^|\n)" + key + "=([^\n]*)"));
       it = match[0].second) {
    value = match[1];
  }
  return value;
}

using didazur::testing::processes_naming;

bool none_left_naming(const std::string& text, std::chrono::milliseconds within) {
  for (auto until = std::chrono::steady_clock::now() + within;; std::this_thread::sleep_for(50ms)) {
    if (processes_naming(text).empty()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
  }
}

bool someone_listens_on(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// One stand-in service, serving once it has printed its port.
class StandIn {
 public:
  explicit StandIn(std::vector<std::string> args) {
    auto spawned = didazur::platform::ChildProcess::spawn({.program = DIDAZUR_FAKE_SERVICE, .args = std::move(args)});
    if (!spawned) throw std::runtime_error("cannot start the stand-in: " + spawned.error().message);
    child_.emplace(std::move(spawned).value());
    stderr_ = child_->take_stderr();
    stdout_.emplace(child_->take_stdout());
    if (!stdout_->next()) throw std::runtime_error("the stand-in ended before it served");
  }

 private:
  std::optional<didazur::platform::ChildProcess> child_;
  didazur::platform::UniqueFd stderr_;
  std::optional<didazur::platform::LineReader> stdout_;
};

// Helpers the tests call in the page; each eval runs as an async function.
const char* const page_kit = R"(
  window.kit = {
    async until(check, what, ms = 20000) {
      const end = Date.now() + ms;
      for (;;) {
        const value = check();
        if (value) return value;
        if (Date.now() > end) throw new Error('timed out waiting for ' + what + '; page: ' +
                                              document.body.innerText.slice(0, 600));
        await new Promise((r) => setTimeout(r, 50));
      }
    },
    find(selector, text) {
      return [...document.querySelectorAll(selector)].find((e) => text === undefined || e.textContent.includes(text));
    },
    async element(selector, text) {
      return kit.until(() => kit.find(selector, text), selector + (text ? ' "' + text + '"' : ''));
    },
    async click(selector, text) { (await kit.element(selector, text)).click(); },
    async fill(target, value) {
      const input = typeof target === 'string' ? await kit.element(target) : target;
      Object.getOwnPropertyDescriptor(Object.getPrototypeOf(input), 'value').set.call(input, value);
      input.dispatchEvent(new Event('input', {bubbles: true}));
    },
    text(selector) { const e = document.querySelector(selector); return e ? e.textContent : null; },
  };)";

class WindowJourney : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(someone_listens_on(hosted_port)) << "127.0.0.1:" << hosted_port << " is taken";
    ASSERT_FALSE(someone_listens_on(signin_port)) << "127.0.0.1:" << signin_port << " is taken";
    char pattern[] = "/tmp/didazur-journey-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    temp_ = pattern;
  }
  void TearDown() override {
    program_.reset();
    std::error_code ignored;
    fs::remove_all(temp_, ignored);
  }

  json eval(const std::string& script, std::chrono::milliseconds timeout = 30s) {
    auto result = program_->eval(script, timeout);
    EXPECT_TRUE(result.ok) << result.error;
    return result.value;
  }
  // Waits for the page's first screen and installs the helpers.
  void wait_for_first_screen() {
    ASSERT_TRUE(program_->wait_loaded());
    eval(page_kit);
    eval("await kit.until(() => document.getElementById('root').childElementCount > 0, 'the first screen');");
  }
  // A snapshot of the window that is not one flat colour.
  void expect_drawn(const std::string& screen) {
    eval("await new Promise((r) => setTimeout(r, 300));");
    const std::string path = std::string(DIDAZUR_TEST_OUTPUT_DIR) + "/journey-" + screen + ".png";
    auto shot = program_->request({{"op", "snapshot"}, {"path", path}});
    ASSERT_TRUE(shot.ok) << shot.error;
    const auto stats = didazur::testing::analyse_png(path);
    ASSERT_TRUE(stats.loaded) << path;
    EXPECT_GT(stats.colours, 16u) << screen;
    EXPECT_GT(stats.non_background, 0.005) << screen;
  }
  void sign_in(const std::string& email, const std::string& password) {
    eval("await kit.fill('.login-screen input[type=email]', " + json(email).dump() + ");" +
         "await kit.fill('.login-screen input[type=password]', " + json(password).dump() + ");" +
         "await kit.click('.login-screen .auth-actions .primary-btn');");
    const auto auth = eval(R"(
      for (;;) {
        const auth = await __BRELNA__.invoke('auth_status', {});
        if (auth.hasSession) return auth;
        await new Promise((r) => setTimeout(r, 50));
      })");
    EXPECT_EQ(auth.value("email", ""), email);
  }
  // Quit from the tray ends the program; nothing naming folder runs 5 s later.
  void quit_from_tray_leaving_nothing(const std::string& folder) {
    didazur::testing::TrayMenu tray(program_->request({{"op", "bus"}}).value.get<std::string>());
    ASSERT_TRUE(tray.click("Quit"));
    EXPECT_TRUE(program_->wait_exit(20s).has_value());
    EXPECT_TRUE(none_left_naming(folder, 5s)) << processes_naming(folder).size() << " processes left";
  }

  fs::path temp_;
  std::unique_ptr<ShellDriver> program_;
};

TEST_F(WindowJourney, FromSignInThroughTheWorkspaceToQuit) {
  const std::string password = "journey password";
  // The stand-ins keep their data apart: what is left naming the test's
  // folder after Quit is the program's.
  char stand_in_pattern[] = "/tmp/didazur-stand-ins-XXXXXX";
  ASSERT_NE(::mkdtemp(stand_in_pattern), nullptr);
  const fs::path stand_in_data = stand_in_pattern;
  StandIn hosted({"hosted", "--port", std::to_string(hosted_port), "--demo", (stand_in_data / "bundles").string()});
  StandIn signin({"signin", "--port", std::to_string(signin_port), "--anon-key",
                  page_build_value("VITE_APP_SUPABASE_ANON_KEY"), "--user", "journey@example.com", password,
                  "journey-user"});
  // Tool servers come through npx from the tests' own npm folder, offline.
  const fs::path npm = temp_ / "npm";
  fs::create_directories(npm);
  fs::copy_file(fs::path(DIDAZUR_TEST_NPM) / "package.json", npm / "package.json");
  fs::create_directory_symlink(fs::path(DIDAZUR_TEST_NPM) / "node_modules", npm / "node_modules");
  const fs::path home = temp_ / "home";
  fs::create_directories(home);
  ShellDriver::Options options;
  options.program = DIDAZUR_PROGRAM;
  options.home = home.string();
  options.cwd = npm.string();
  options.env = {{"npm_config_offline", "true"}, {"TMPDIR", temp_.string()}};
  options.output = (temp_ / "program.log").string();
  program_ = std::make_unique<ShellDriver>(options);
  wait_for_first_screen();

  // The Linux readiness never blocks: the sign-in screen, not the sandbox setup.
  eval("await kit.element('.login-screen.active');");
  const auto bridge = eval("return await __BRELNA__.invoke('bridge_status', {});");
  for (const char* blocking : {"needs_setup", "needs_permission", "restart_required", "setup_failed"}) {
    EXPECT_NE(bridge.value("setupState", ""), blocking);
  }
  expect_drawn("sign-in");
  // The start's update check asked the stand-in, which offers this very version.
  const auto update = eval(R"(
    for (;;) {
      const update = await __BRELNA__.invoke('desktop_update_status', {});
      if (update.status !== 'idle' && update.status !== 'checking') return update;
      await new Promise((r) => setTimeout(r, 50));
    })");
  EXPECT_EQ(update["status"], "up_to_date") << update.dump();
  EXPECT_EQ(update["updateManifestUrl"], "http://127.0.0.1:47800/api/v1/connect/desktop-updates/latest.json");

  sign_in("journey@example.com", password);
  eval("await kit.element('.workspace-screen.active');");
  expect_drawn("workspace");

  // The hub lists the account's hosted projects; one downloaded is local.
  eval(R"(
    await kit.click('.nav-tabs .nav-tab', 'Projects');
    await kit.element('.project-card .project-title', 'Lantern Keep');
    await kit.click('button[data-action=download][data-project-id=demo-star-hopper]');
    await kit.until(() => [...document.querySelectorAll('.project-card')].find(
        (card) => card.textContent.includes('Star Hopper') && card.querySelector('.mono-meta')), 'the downloaded project', 60000);)",
       90s);
  const auto hub = eval("return await __BRELNA__.invoke('project_hub_snapshot', {apiBaseUrl: 'http://127.0.0.1:47800'});");
  std::string local_path;
  for (const auto& p : hub.value("localProjects", json::array())) {
    if (p.value("projectId", "") == "demo-star-hopper") local_path = p.value("localPath", "");
  }
  ASSERT_FALSE(local_path.empty()) << hub.dump();
  EXPECT_TRUE(fs::exists(fs::path(local_path) / "index.html")) << local_path;
  bool still_hosted = false;
  for (const auto& p : hub.value("cloudProjects", json::array())) still_hosted |= p.value("name", "") == "Lantern Keep";
  EXPECT_TRUE(still_hosted) << hub.dump();
  expect_drawn("projects");

  // The downloaded project becomes the workspace root through the folder
  // dialog; one of its files is opened, edited and saved in the page.
  eval("await kit.click('.project-actions .primary-btn', 'Open Folder');");
  auto dialog = program_->request({{"op", "file_dialog"}, {"choose", {local_path}}});
  ASSERT_TRUE(dialog.ok) << dialog.error;
  eval(R"(
    await kit.element('.topbar *', 'Project ready');
    await kit.click('.nav-tabs .nav-tab', 'Files');
    await kit.click('.file-row .file-open', 'index.html');
    const editor = await kit.element('.file-editor');
    await kit.fill(editor, editor.value + '\n<!-- saved from the journey -->\n');
    await kit.click('.file-editor-header button', 'Save');
    await kit.element('.notice', 'Saved index.html');)");
  EXPECT_NE(read_file(fs::path(local_path) / "index.html").find("<!-- saved from the journey -->"), std::string::npos);
  expect_drawn("files");

  // Filesystem from the tool-server panel, run through npx over the root.
  eval(R"(
    await kit.click('.nav-tabs .nav-tab', 'MCP');
    await kit.element('.mcp-server, .mcp-catalog-entry', 'Filesystem');
    const installed = () => kit.find('.mcp-server', 'Filesystem');
    if (!installed()) kit.find('.mcp-catalog-entry', 'Filesystem').querySelector('button').click();
    const server = await kit.until(installed, 'Filesystem installed');
    [...server.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Start').click();
    const started = await kit.until(() => /\d+ tools/.test(installed()?.textContent ?? '') && installed(),
                                    'Filesystem tools', 60000);
    started.querySelector('.mcp-toggle').click();
    await kit.element('.mcp-server code', 'read_text_file');)",
       90s);
  EXPECT_FALSE(processes_naming(local_path).empty()) << "no tool server serves " << local_path;
  expect_drawn("tool-servers");

  // A skill's shell command runs through /bin/sh and its prompt fills the composer.
  const auto prompt = eval(R"(
    await kit.click('.nav-tabs .nav-tab', 'Skills');
    const card = await kit.element('.skill-card', 'Run Shell Command');
    await kit.fill(card.querySelector('input'), 'echo journey-$((6*7)) > "$HOME/skill-ran.txt"');
    [...card.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Run').click();
    return await kit.until(() => document.querySelector('textarea')?.value, 'the prompt in the composer', 30000);)",
                           60s);
  EXPECT_TRUE(prompt.get<std::string>().starts_with("Run: echo journey-$((6*7)) > \"$HOME/skill-ran.txt\"\n")) << prompt;
  EXPECT_EQ(read_file(home / "skill-ran.txt"), "journey-42\n");
  expect_drawn("skills");

  // One setting toggled and saved through the settings dialog.
  eval(R"(
    await kit.click('.nav-actions .nav-tab', 'Settings');
    const row = await kit.element('.setting-row', 'Approve everything globally');
    row.querySelector('input[type=checkbox]').click();
    await kit.click('.modal-actions .primary-btn', 'Save Settings');
    await kit.element('.notice', 'Settings saved.');)");
  const auto settings = json::parse(read_file(home / ".brelna/connect/workspace-settings.json"), nullptr, false);
  EXPECT_EQ(settings.value("globalApproveAll", false), true) << settings.dump();
  expect_drawn("settings");

  eval(R"(
    await kit.click('.topbar-btn', 'Sign out');
    await kit.element('.login-screen.active');)");
  const auto signed_out = eval("return await __BRELNA__.invoke('auth_status', {});");
  EXPECT_EQ(signed_out.value("hasSession", true), false);
  expect_drawn("signed-out");

  quit_from_tray_leaving_nothing(temp_.string());
  std::error_code ignored;
  fs::remove_all(stand_in_data, ignored);
}

// scripts/run as a newcomer starts it: the stand-ins on the page's ports, the
// demo account on the terminal, and nothing left once the tray's Quit ends it.
TEST_F(WindowJourney, TheRunCommandSignsInWithItsDemoAccountAndLeavesNothing) {
  const fs::path output = temp_ / "run.log";
  ShellDriver::Options options;
  options.program = std::string(DIDAZUR_SOURCE_DIR) + "/scripts/run";
  // The tool servers that start with the sign-in come through npx; offline,
  // they fail at once instead of waiting on the registry.
  options.env = {{"DIDAZUR_RUN_SKIP_BUILD", "1"},
                 {"DIDAZUR_PROGRAM", DIDAZUR_PROGRAM},
                 {"TMPDIR", temp_.string()},
                 {"npm_config_offline", "true"}};
  options.output = output.string();
  options.own_group = true;
  program_ = std::make_unique<ShellDriver>(options);
  wait_for_first_screen();
  EXPECT_TRUE(someone_listens_on(hosted_port));
  EXPECT_TRUE(someone_listens_on(signin_port));

  std::smatch account;
  const std::string printed = read_file(output);
  ASSERT_TRUE(std::regex_search(printed, account, std::regex("Demo account: (\\S+)  password: (\\S+)"))) << printed;
  sign_in(account[1], account[2]);
  eval("await kit.element('.workspace-screen.active');");
  expect_drawn("run-command");

  quit_from_tray_leaving_nothing(temp_.string());
  EXPECT_FALSE(someone_listens_on(hosted_port));
  EXPECT_FALSE(someone_listens_on(signin_port));
}

}  // namespace
