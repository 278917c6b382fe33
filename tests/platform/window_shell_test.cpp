// The real window shell under a private X server and session bus, driven
// through its control socket: the page, its script API, events, the command
// thread, navigation, close-to-tray and the tray's menu on the bus.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "shell_demo/shell_driver.hpp"
#include "shell_demo/tray_menu.hpp"

namespace {

using didazur::testing::ShellDriver;
using didazur::testing::TrayMenu;
using nlohmann::json;
using namespace std::chrono_literals;

// Compared word for word with the tray-hidden event's payload. The 5 seconds it names also bound
// the time between the two closes in that test.
constexpr const char* kTrayHiddenMessage =
    "Didazur will stay running in the tray. Close again within 5 seconds to hide it, or use Quit from the tray menu "
    "to close it completely.";

// Every call starts a separate program and waits for its page, so scripts do not run against a
// half-loaded document. The wait is a non-fatal check because the function returns a value; the
// driver comes back even when it fails. Pass a home when files must exist before the start or
// outlive the program.
std::unique_ptr<ShellDriver> start_demo(std::vector<std::string> args = {}, std::string home = {}) {
  ShellDriver::Options options;
  options.program = DIDAZUR_SHELL_DEMO;
  options.args = std::move(args);
  options.home = std::move(home);
  auto driver = std::make_unique<ShellDriver>(options);
  EXPECT_TRUE(driver->wait_loaded()) << "the page never finished loading";
  return driver;
}

// A failed script is recorded with its source, but the test goes on with whatever value came back.
// Checks on that value may then fail as well.
json eval_ok(ShellDriver& shell, const std::string& script) {
  auto result = shell.eval(script);
  EXPECT_TRUE(result.ok) << result.error << "\nin: " << script;
  return result.value;
}


TEST(WindowShell, OpensTheMainWindowWithThePageAndAFrozenScriptApi) {
  auto shell = start_demo();
  auto window = shell->request({{"op", "window"}});
  ASSERT_TRUE(window.ok);
  EXPECT_EQ(window.value["title"], "Brelna Didazur");
  EXPECT_EQ(window.value["width"], 1040);
  EXPECT_EQ(window.value["height"], 760);
  EXPECT_EQ(window.value["visible"], true);
  EXPECT_EQ(window.value["uri"], "didazur://localhost/index.html");

  // The script tries to replace the API object and one of its methods, then looks at what is left.
  // Assigning to a frozen property throws in strict mode and is ignored otherwise, so the try
  // covers both. A body without any style is transparent, rgba(0, 0, 0, 0), so another colour
  // shows that the stylesheet was applied.
  json page = eval_ok(*shell, R"(
    const api = window.__BRELNA__;
    window.__BRELNA__ = null;
    try { api.invoke = null; } catch (e) {}
    return {
      root: document.getElementById('root') !== null,
      frozen: Object.isFrozen(api),
      same: window.__BRELNA__ === api,
      invoke: typeof api.invoke, listen: typeof api.listen,
      opener: typeof api.opener.openUrl, updater: typeof api.updater.check,
      styled: getComputedStyle(document.body).backgroundColor !== 'rgba(0, 0, 0, 0)',
    };)");
  EXPECT_EQ(page, (json{{"root", true}, {"frozen", true}, {"same", true}, {"invoke", "function"},
                        {"listen", "function"}, {"opener", "function"}, {"updater", "function"}, {"styled", true}}));
}

TEST(WindowShell, SnapshotOfTheWindowIsNotBlank) {
  auto shell = start_demo();
  // The placeholder page shows the app_info reply; the real page its screen.
  eval_ok(*shell, R"(
    while (!document.getElementById('root') || document.getElementById('root').childElementCount === 0) {
      await new Promise((r) => setTimeout(r, 20));
    })");
  // The picture is not deleted afterwards, so it can be looked at when a check below fails.
  std::string path = std::string(DIDAZUR_TEST_OUTPUT_DIR) + "/window-shell.png";
  auto shot = shell->request({{"op", "snapshot"}, {"path", path}});
  ASSERT_TRUE(shot.ok) << shot.error;

  auto stats = didazur::testing::analyse_png(path);
  ASSERT_TRUE(stats.loaded);
  // The same 1040 by 760 that the window itself reports, so the picture holds the page at full
  // size without scaling.
  EXPECT_EQ(stats.width, 1040);
  EXPECT_EQ(stats.height, 760);
  EXPECT_GT(stats.colours, 16u) << "a blank or single-colour window";
  EXPECT_GT(stats.non_background, 0.005) << "almost everything is background";
}

TEST(WindowShell, InvocationsSettleWithTheReplyOrItsOneMessage) {
  auto shell = start_demo();
  // settle() turns a promise into {"ok": value} or {"error": message}, which lets one comparison
  // cover both outcomes.
  struct Case {
    std::string call;
    json settled;
  };
  const Case cases[] = {
      {"__BRELNA__.invoke('echo', {a: [1, 'two'], b: null, c: 'é\\u2028'})",
       {{"ok", {{"a", {1, "two"}}, {"b", nullptr}, {"c", "é\u2028"}}}}},
      {"__BRELNA__.invoke('echo')", {{"ok", json::object()}}},
      {"__BRELNA__.invoke('echo', new Uint8Array([1, 2, 3]))", {{"error", "echo needs a JSON argument object"}}},
      {"__BRELNA__.invoke('fail', {message: 'Failed to do it: \"quoted\"\\n'})",
       {{"error", "Failed to do it: \"quoted\"\n"}}},
      {"__BRELNA__.invoke('later', {ms: 20})", {{"ok", "later"}}},
      // Names are matched exactly by the application; the shell answers what it drops.
      {"__BRELNA__.invoke('App_info', {})", {{"error", "Command App_info not found"}}},
      {"__BRELNA__.invoke('plugin:updater|check', {})", {{"error", "Command plugin:updater|check not allowed by ACL"}}},
      {"__BRELNA__.invoke('plugin:window|close', {})", {{"error", "Command plugin:window|close not allowed by ACL"}}},
      {"__BRELNA__.invoke('plugin:event|emit', {event: 'x'})",
       {{"error", "Command plugin:event|emit not allowed by ACL"}}},
      {"__BRELNA__.opener.openPath('/etc')", {{"error", "Command plugin:opener|open_path not allowed by ACL"}}},
      {"__BRELNA__.opener.openUrl('file:///etc/passwd')", {{"error", "Not allowed to open url file:///etc/passwd"}}},
      {"__BRELNA__.invoke('echo', {big: 1n})", {{"error", "JSON.stringify cannot serialize BigInt."}}},
  };
  // The calls share one page and run one after another, so a refused or failed call must leave the
  // API usable for the next.
  for (const auto& c : cases) {
    EXPECT_EQ(shell->settle(c.call), c.settled) << c.call;
  }
  json info = shell->settle("__BRELNA__.invoke('app_info', {})");
  EXPECT_EQ(info["ok"]["productName"], "Brelna Didazur");
}

TEST(WindowShell, CommandsFromAnotherOriginAreRefused) {
  auto shell = start_demo();
  // A sandboxed frame runs on an opaque origin: it gets no script API, and a
  // message it sends straight to the native channel is refused.
  json report = eval_ok(*shell, R"(
    return await new Promise((resolve) => {
      window.addEventListener('message', (e) => { if (e.data && e.data.probe === 'foreign') resolve(e.data.report); });
      const frame = document.createElement('iframe');
      frame.sandbox = 'allow-scripts';
      frame.src = '/probe/foreign.html';
      document.body.append(frame);
    });)");
  EXPECT_EQ(report["hasApi"], false);
  // The native channel answers with JSON text, not an object, hence the escaped quotes. The
  // refusal is an ordinary reply, so the frame's promise settles and does not hang.
  EXPECT_EQ(report["reply"],
            "{\"ok\":false,\"error\":\"Command app_info refused: not sent by the app's own page\"}");

  // The page's own script, without the key its script API holds, fares no better.
  json direct = eval_ok(*shell, "return await window.webkit.messageHandlers.__brelna_ipc.postMessage('\\necho\\nj{}');");
  // The message began with an empty line and then named echo. A command that works through the API
  // is refused here, although the page's own origin sent it.
  EXPECT_EQ(direct, "{\"ok\":false,\"error\":\"Command echo refused: not sent by the app's own page\"}");
}

TEST(WindowShell, EventsReachListenersUntilTheyUnlisten) {
  auto shell = start_demo();
  // An invoke may settle before its event is delivered, so the script waits for a marker event
  // sent afterwards: qa-updated for the first round, skills-updated for the second. Without the
  // markers, a missing event could simply be a late one.
  json got = eval_ok(*shell, R"(
    const seen = [];
    const other = [];
    const unlisten = await __BRELNA__.listen('brelna://auth-updated', (e) => seen.push(e));
    await __BRELNA__.listen('brelna://bridge-updated', (e) => other.push(e.payload));
    const arrived = new Promise((r) => __BRELNA__.listen('brelna://qa-updated', r));
    // The demo emits from its command thread, not the window's.
    await __BRELNA__.invoke('emit', {event: 'brelna://auth-updated', payload: {hasSession: true, email: 'a@b.c'}});
    await __BRELNA__.invoke('emit', {event: 'brelna://qa-updated', payload: {status: 'idle'}});
    await arrived;
    await unlisten();
    // Events keep their order, so once the last one is in, the one before was delivered too.
    const last = new Promise((r) => __BRELNA__.listen('brelna://skills-updated', r));
    await __BRELNA__.invoke('emit', {event: 'brelna://auth-updated', payload: {hasSession: false}});
    await __BRELNA__.invoke('emit', {event: 'brelna://skills-updated', payload: {updatedAtEpochSec: 1}});
    await last;
    return {seen, other};)");
  // One entry only: the second auth-updated, with hasSession false, was sent after unlisten.
  // Listeners get the whole event, name and payload.
  EXPECT_EQ(got["seen"], json::parse(R"([{"event":"brelna://auth-updated","payload":{"hasSession":true,"email":"a@b.c"}}])"));
  EXPECT_EQ(got["other"], json::array());
}

TEST(WindowShell, CommandsRunInArrivalOrderOffTheWindowThread) {
  auto shell = start_demo();
  // This is a successful reply whose value is false, meaning the command did not run on the main
  // thread. A failure would have come back under "error".
  EXPECT_EQ(shell->settle("__BRELNA__.invoke('main_thread', {})"), (json{{"ok", false}}));

  // While a long command holds the command thread, the window and the page
  // still answer.
  eval_ok(*shell, "window.__slow = __BRELNA__.invoke('sleep', {ms: 3000}).then(() => 'done');");
  // The slow promise was stored on window because each script runs in its own function scope, and
  // a later one has to find it again.
  auto asked = std::chrono::steady_clock::now();
  // race() takes the first settled promise in list order. With __slow listed first, "busy" can win
  // only while the sleep is still running.
  EXPECT_EQ(eval_ok(*shell, "return await Promise.race([window.__slow, Promise.resolve('busy')]);"), "busy");
  EXPECT_TRUE(shell->request({{"op", "window"}}).ok);
  // The sleep lasts 3 seconds, so an answer that had to wait for it would most likely miss this
  // limit.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
  // Waiting for the sleep to end also empties the command queue before the ordering check starts.
  EXPECT_EQ(eval_ok(*shell, "return await window.__slow;"), "done");

  // Calls 0, 7, 14, 21 and 28 sleep for 5 ms and the others echo at once. If commands ran side by
  // side, 1 would overtake 0. All 30 are sent without waiting, so the order in finished comes from
  // the command thread.
  json order = eval_ok(*shell, R"(
    const finished = [];
    const calls = [];
    for (let i = 0; i < 30; i++) {
      calls.push(__BRELNA__.invoke(i % 7 ? 'echo' : 'sleep', i % 7 ? {i} : {ms: 5}).then(() => finished.push(i)));
    }
    await Promise.all(calls);
    return finished;)");
  json expected = json::array();
  for (int i = 0; i < 30; ++i) expected.push_back(i);
  EXPECT_EQ(order, expected);
}

// A default handler for https links that writes each URL into a FIFO.
struct RecordingUrlHandler {
  std::string fifo;
  int fd = -1;

  // Has to run before the shell starts on the same home, so that the desktop entry and the
  // default-handler list are there when the first link is opened.
  explicit RecordingUrlHandler(const std::string& home) {
    auto apps = std::filesystem::path(home) / ".local/share/applications";
    std::filesystem::create_directories(apps);
    fifo = home + "/opened-urls";
    mkfifo(fifo.c_str(), 0600);
    // With O_NONBLOCK, opening for reading does not wait for a writer. The open end also lets the
    // script proceed, since opening a FIFO for writing blocks until there is a reader.
    fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    std::string script = home + "/record-url";
    // The URL is quoted and printed through %s, so its characters are not interpreted. The newline
    // marks where it ends for next(). The temporary stream closes with the statement, so the
    // script is complete before anything runs it.
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" > '" << fifo << "'\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    std::ofstream(apps / "recorder.desktop") << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << script
                                             << " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/mailto;\n";
    // Makes the recorder the default for https and mailto, the two schemes the test opens. A link
    // with another scheme would not reach the FIFO.
    std::ofstream(apps / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/https=recorder.desktop\nx-scheme-handler/mailto=recorder.desktop\n";
  }
  ~RecordingUrlHandler() {
    if (fd >= 0) close(fd);
  }

  // Returns the next recorded URL without its newline, or an empty string once the timeout has
  // passed.
  std::string next(std::chrono::milliseconds timeout = 10s) {
    // One read can bring several lines. After "a\nb\n" the call returns "a" and keeps "b\n" for
    // the next one; being static, the rest outlasts the call.
    static std::string pending;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto nl = pending.find('\n');
      if (nl != std::string::npos) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        return line;
      }
      // Worked out anew on each round, so a line arriving in pieces cannot stretch the wait beyond
      // the timeout.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};
      pollfd p{fd, POLLIN, 0};
      // The result is not needed: the descriptor is non-blocking, so the read below returns at
      // once either way, and the loop ends at the deadline.
      poll(&p, 1, static_cast<int>(left.count()));
      char buf[4096];
      ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0) pending.append(buf, static_cast<size_t>(n));
    }
  }
};

TEST(WindowShell, NavigationStaysOnTheAppAndLinksGoToTheDefaultHandler) {
  // The process id keeps test programs running at the same time out of each other's folders.
  std::string home = std::filesystem::temp_directory_path() / ("didazur-links-" + std::to_string(getpid()));
  std::filesystem::create_directories(home);
  // Declared outside the inner block so that the FIFO keeps its reader until the shell is gone.
  RecordingUrlHandler handler(home);
  {
    auto shell = start_demo({}, home);
    // A link for a new window is opened outside, through the opener.
    eval_ok(*shell, R"(
      const a = document.createElement('a');
      a.href = 'https://example.com/new-window'; a.target = '_blank'; a.textContent = 'x';
      document.body.append(a); a.click();)");
    EXPECT_EQ(handler.next(), "https://example.com/new-window");
    // Opening a URL yields no value, so success is a null under "ok".
    EXPECT_EQ(shell->settle("__BRELNA__.opener.openUrl('mailto:someone@example.com')"), (json{{"ok", nullptr}}));
    EXPECT_EQ(handler.next(), "mailto:someone@example.com");

    // A plain link away from the app opens outside as well; the page stays.
    eval_ok(*shell, R"(
      const a = document.createElement('a');
      a.href = 'https://example.com/plain'; a.textContent = 'y';
      document.body.append(a); a.click();)");
    EXPECT_EQ(handler.next(), "https://example.com/plain");
    // Navigation that no user asked for is refused without opening anything
    // (a script run by the driver counts as the user's; its timers stop
    // counting after a second).
    eval_ok(*shell, R"(
      await new Promise((r) => setTimeout(() => { location.href = 'https://example.com/script'; r(); }, 1100));
      await new Promise((r) => setTimeout(r, 300));)");
    EXPECT_EQ(eval_ok(*shell, "return location.href;"), "didazur://localhost/index.html");
    // Silence is what is expected here, and it always costs the full wait, hence 300 ms instead of
    // the default 10 seconds.
    EXPECT_EQ(handler.next(300ms), "");
  }
  std::filesystem::remove_all(home);
}

// Drags the paths onto the window through the X server; true once dropped.
bool drag_onto_window(const std::vector<std::string>& paths) {
  std::string command = std::string("'") + DIDAZUR_DRAG_SOURCE + "' 500 400";
  // The quotes keep a name such as "a project" together as one argument. A path must not contain a
  // single quote itself.
  for (const auto& p : paths) command += " '" + p + "'";
  return std::system(command.c_str()) == 0;
}

TEST(WindowShell, DroppedFilesAndFoldersReachThePageWithTheirPaths) {
  auto shell = start_demo();
  auto dir = std::filesystem::path(shell->home()) / "drops";
  std::filesystem::create_directories(dir / "a project");
  std::ofstream(dir / "notes é.txt") << "text";
  // A page accepts a drop only if it cancels dragover, so __refuse has to act in both handlers.
  // The flag lets the second half of the test turn the page's consent off without removing
  // listeners.
  eval_ok(*shell, R"(
    window.__over = [];
    window.__drops = [];
    window.__refuse = false;
    window.addEventListener('dragover', (e) => {
      if (!window.__refuse) e.preventDefault();
      window.__over.push(e.dataTransfer.types.includes('Files'));
    });
    window.addEventListener('drop', (e) => {
      if (window.__refuse) return;
      e.preventDefault();
      window.__drops.push(Array.from(e.dataTransfer.files).map((f) => ({name: f.name, path: f.path})));
    });)");
  // Fatal, because the next script polls until a drop is recorded and would have nothing to wait
  // for.
  ASSERT_TRUE(drag_onto_window({(dir / "notes é.txt").string(), (dir / "a project").string()}));
  // every() is true for an empty list, so the length check makes sure that at least one dragover
  // was seen.
  json seen = eval_ok(*shell, R"(
    while (window.__drops.length === 0) await new Promise((r) => setTimeout(r, 20));
    return {over: window.__over.every((f) => f) && window.__over.length > 0, drops: window.__drops};)");
  EXPECT_EQ(seen["over"], true) << "the drag did not show as files while over the page";
  // The outer array holds drops and the inner one files: both items arrive in a single drop, in
  // the order given. A standard File has no path, so that property comes from the shell.
  EXPECT_EQ(seen["drops"], (json::array({json::array({{{"name", "notes é.txt"}, {"path", (dir / "notes é.txt").string()}},
                                                      {{"name", "a project"}, {"path", (dir / "a project").string()}}})})));

  // A drop the page does not take leaves the page where it is.
  eval_ok(*shell, "window.__refuse = true;");
  drag_onto_window({(dir / "notes é.txt").string()});
  // Browsers tend to open a dropped file the page did not take. The pause gives such a navigation
  // time to happen before the address is read.
  eval_ok(*shell, "await new Promise((r) => setTimeout(r, 300));");
  EXPECT_EQ(eval_ok(*shell, "return location.href;"), "didazur://localhost/index.html");
}

TEST(WindowShell, PageStorageSurvivesARestart) {
  std::string home = std::filesystem::temp_directory_path() / ("didazur-storage-" + std::to_string(getpid()));
  std::filesystem::create_directories(home);
  {
    // With the tray option off, a single close ends the program, so it shuts down normally and is
    // not killed.
    auto shell = start_demo({"--tray-keeps-running=0"}, home);
    eval_ok(*shell, "localStorage.setItem('brelna.connect.lastEmail', 'user@example.com');");
    shell->request({{"op", "close"}});
    // The second program uses the same home, so the first must have exited and written its storage
    // before that one starts.
    EXPECT_EQ(shell->wait_exit(10s), 0);
  }
  {
    auto shell = start_demo({}, home);
    EXPECT_EQ(eval_ok(*shell, "return localStorage.getItem('brelna.connect.lastEmail');"), "user@example.com");
  }
  std::filesystem::remove_all(home);
}

TEST(WindowShell, CloseKeepsTheProgramInTheTray) {
  auto shell = start_demo();
  // Listening starts before the close, so the event cannot slip by, and the promise is kept on
  // window for the script that awaits it later.
  eval_ok(*shell, "window.__hidden = new Promise((r) => __BRELNA__.listen('brelna://tray-hidden', r)); await 0;");
  ASSERT_TRUE(shell->request({{"op", "close"}}).ok);
  json event = eval_ok(*shell, "return await window.__hidden;");
  EXPECT_EQ(event, (json{{"event", "brelna://tray-hidden"}, {"payload", {{"message", kTrayHiddenMessage}}}}));
  // The first close only warns. The window is still shown, and the second close hides it.
  EXPECT_EQ(shell->request({{"op", "window"}}).value["visible"], true);

  ASSERT_TRUE(shell->request({{"op", "close"}}).ok);
  EXPECT_TRUE(shell->wait_visible(false));
  // A program that stays alive uses up the whole wait, so it is kept short.
  EXPECT_FALSE(shell->wait_exit(200ms)) << "the program ended instead of staying in the tray";
}

TEST(WindowShell, CloseEndsTheProgramWhenTheTrayDoesNotKeepItRunning) {
  auto shell = start_demo({"--tray-keeps-running=0"});
  // No second close is needed here, because there is no tray stay to warn about.
  ASSERT_TRUE(shell->request({{"op", "close"}}).ok);
  EXPECT_EQ(shell->wait_exit(10s), 0);
}

TEST(WindowShell, TrayMenuHidesShowsAndQuits) {
  auto shell = start_demo();
  // The tray menu lives on the session bus, so the test asks the program for its bus name and
  // works the menu from outside, as a desktop panel would.
  auto name = shell->request({{"op", "bus"}});
  ASSERT_TRUE(name.ok);
  TrayMenu tray(name.value.get<std::string>());
  // Together with the three labels looked up next, the count rules out any further entry.
  EXPECT_EQ(tray.ids().size(), 3u);
  for (const char* label : {"Open Brelna Didazur", "Hide to Tray", "Quit"}) EXPECT_TRUE(tray.ids().count(label)) << label;
  EXPECT_TRUE(std::filesystem::exists(tray.icon_name())) << "tray icon file " << tray.icon_name();

  ASSERT_TRUE(tray.click("Hide to Tray"));
  // The click travels over the bus, so the window's state is waited for instead of being read
  // once.
  EXPECT_TRUE(shell->wait_visible(false));
  ASSERT_TRUE(tray.click("Open Brelna Didazur"));
  EXPECT_TRUE(shell->wait_visible(true));
  // The page lived on while the window was hidden.
  EXPECT_EQ(shell->settle("__BRELNA__.invoke('echo', {still: 'here'})"), (json{{"ok", {{"still", "here"}}}}));

  // Quit ends the program even though this one is set to stay in the tray when closed.
  ASSERT_TRUE(tray.click("Quit"));
  EXPECT_EQ(shell->wait_exit(10s), 0);
}

TEST(WindowShell, StartsHiddenInTheTrayWhenAsked) {
  auto shell = start_demo({"--start-minimized"});
  // A single read is enough: start_demo() has already waited for the page, so a window shown
  // during start-up would be visible by now.
  EXPECT_EQ(shell->request({{"op", "window"}}).value["visible"], false);
  // The page loaded all the same and answers.
  EXPECT_EQ(shell->settle("__BRELNA__.invoke('echo', {a: 1})"), (json{{"ok", {{"a", 1}}}}));
  TrayMenu tray(shell->request({{"op", "bus"}}).value.get<std::string>());
  ASSERT_TRUE(tray.click("Open Brelna Didazur"));
  EXPECT_TRUE(shell->wait_visible(true));
}

}  // namespace
