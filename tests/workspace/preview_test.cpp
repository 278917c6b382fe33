// The preview proxy in front of a loopback fake, the dev server's lifecycle
// with a stand-in dev server, and the running-tools probe over /proc.

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "fakes/fake_service.hpp"
#include "headless_browser/headless_browser.hpp"
#include "platform/child_process.hpp"
#include "platform/encoding.hpp"
#include "platform/raw_socket.hpp"
#include "recording_app/recording_app.hpp"
#include "runtime_support.hpp"
#include "support/proc/process_table.hpp"
#include "workspace/dev_server.hpp"
#include "workspace/preview_proxy.hpp"
#include "workspace/running_tools.hpp"
#include "workspace_fixture.hpp"

namespace didazur::workspace {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using didazur::testing::FakeResponse;
using didazur::testing::FakeService;
using didazur::testing::raw_exchange;
using testing::free_port;
using testing::ScriptedService;
using testing::loopback_client;
using testing::RuntimeGuard;
using testing::wait_until;
using testing::WorkspaceHome;

// The fixture's settings and the expected overlay text both use this list, because the origins are
// written into the injected script and the comparisons are byte for byte.
const std::vector<std::string> kOrigins = {"http://127.0.0.1:1"};

// Gives a test its own runtime, a proxy serving from that runtime and a scripted upstream behind
// it. No upstream is set at first, so a test that wants forwarding has to call set_upstream before
// its first request.
class PreviewProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the kernel pick a free port; the real number is read back from the listener
    // below.
    settings_.proxy_port = 0;
    // Must stay well under the 5 s delay scripted for /slow, or that request would succeed instead
    // of timing out.
    settings_.forward_timeout = 1500ms;
    settings_.proxy_body_limit = 1024;
    // 64 KiB, so the 100 KiB answer of /big goes past it while the small scripted pages fit.
    settings_.proxy_answer_limit = 64 * 1024;
    settings_.embed_origins = kOrigins;
    auto listener = bind_preview_proxy(settings_);
    ASSERT_TRUE(listener.ok()) << listener.error();
    // Read before the next line moves the listener into the running proxy.
    port_ = listener.value().port();
    run_preview_proxy(guard_.runtime, settings_, std::move(listener).value());
  }

  // Goes through state.with because the proxy is already serving from the same runtime. The change
  // counts from the next request on, with no restart, which lets one test switch upstreams
  // halfway.
  void set_upstream(std::optional<std::string> url) {
    guard_.runtime->state.with([&](WorkspaceRuntime& s) { s.upstream_url = std::move(url); });
  }

  // The target is appended as it is, so it has to start with a slash and carry any query already
  // encoded.
  std::string proxy_url(const std::string& target) const { return "http://127.0.0.1:" + std::to_string(port_) + target; }

  // Sends whatever method is given, GET being just the default. The result is unwrapped without a
  // check, so callers expect an HTTP answer even where the proxy refuses or fails, such as 403,
  // 413 or 502.
  platform::HttpResponse get(const std::string& target, platform::HttpHeaders headers = {},
                             std::string method = "GET", std::optional<std::string> body = std::nullopt) {
    return loopback_client().send({std::move(method), proxy_url(target), std::move(headers), std::move(body)}).value();
  }

  // Members are destroyed in reverse order: upstream_ goes first, then guard_ with the runtime,
  // and settings_ last.
  RuntimeSettings settings_;
  RuntimeGuard guard_;
  std::uint16_t port_ = 0;
  ScriptedService upstream_;
};

TEST_F(PreviewProxyTest, WithoutADevServerAnswers503) {
  auto response = get("/anything");
  EXPECT_EQ(response.status, 503);
  EXPECT_EQ(response.body, "Preview server is not running");
  EXPECT_EQ(response.header("Content-Type"), "text/plain; charset=UTF-8");
}

TEST_F(PreviewProxyTest, RefusesForeignHostsTargetsAndOversizedBodies) {
  set_upstream(upstream_.base_url());
  EXPECT_EQ(get("/", {{"Host", "rebind.example:" + std::to_string(port_)}}).status, 403);
  EXPECT_EQ(get("/", {{"Host", "localhost:" + std::to_string(port_)}}).status, 404);  // the fake's own answer
  // Written on a raw socket because a normal client sends just the path, while this request line
  // names a whole URL on another port. The proxy must not let a request choose its own
  // destination.
  const std::string absolute = raw_exchange(port_, "GET http://127.0.0.1:1/x HTTP/1.1\r\nHost: 127.0.0.1:" +
                                                       std::to_string(port_) + "\r\n\r\n");
  // The first 12 characters are the protocol and the status code, which leaves the reason phrase
  // out of the comparison.
  EXPECT_EQ(absolute.substr(0, 12), "HTTP/1.1 400");
  // 2048 bytes against the limit of 1024 set in SetUp.
  EXPECT_EQ(get("/upload", {}, "POST", std::string(2048, 'x')).status, 413);
  // The refusal has to come before forwarding, so the upstream must have no trace of the upload,
  // whatever its method.
  for (const auto& request : upstream_.requests()) EXPECT_NE(request.target, "/upload");
  EXPECT_TRUE(upstream_.requests_to("GET", "/x").empty());
}

TEST_F(PreviewProxyTest, ForwardsMethodsTargetsAndOnlyEndToEndHeaders) {
  set_upstream(upstream_.base_url());
  upstream_.on("GET", "/src/main.ts?t=1", {200, "export {}", {{"Content-Type", "text/javascript"}, {"X-Extra", "1"}}});
  // Connection and Upgrade concern a single hop and must stop at the proxy, while the repeated
  // X-Trace has to go through twice.
  auto script = get("/src/main.ts?t=1", {{"Accept-Encoding", "identity"}, {"Upgrade", "websocket"},
                                         {"Connection", "Upgrade"}, {"X-Trace", "a"}, {"X-Trace", "b"}});
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.body, "export {}");
  EXPECT_EQ(script.header("Content-Type"), "text/javascript");
  // The upstream sent no Cache-Control; the proxy adds no-store so that the browser does not keep
  // an old copy of a page under development.
  EXPECT_EQ(script.header("Cache-Control"), "no-store");
  // Upstream headers do not pass by default: Content-Type came through above, while this unknown
  // one is dropped.
  EXPECT_FALSE(script.header("X-Extra"));
  // Looked up by path without the query; the recorded target below still holds "?t=1", which shows
  // the query was forwarded.
  auto seen = upstream_.requests_to("GET", "/src/main.ts");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/src/main.ts?t=1");
  EXPECT_FALSE(seen[0].header("Accept-Encoding"));
  EXPECT_FALSE(seen[0].header("Upgrade"));
  // Host is rewritten to the upstream's own address, since the client's Host named the proxy's
  // port.
  EXPECT_EQ(seen[0].header("Host"), "127.0.0.1:" + std::to_string(upstream_.port()));
  // Adds one for each matching header line. Two means the repeated header stayed as separate
  // lines, neither merged nor overwritten by the last one.
  int traces = 0;
  for (const auto& h : seen[0].headers) traces += platform::header_name_equals(h.name, "X-Trace");
  EXPECT_EQ(traces, 2);

  get("/m", {}, "OPTIONS");
  get("/m", {}, "PATCH", std::string("{}"));
  // No GET was sent to /m, so this one is the OPTIONS request, which reaches the upstream as a
  // GET. PATCH keeps its method and its body.
  EXPECT_EQ(upstream_.requests_to("GET", "/m").size(), 1u);
  ASSERT_EQ(upstream_.requests_to("PATCH", "/m").size(), 1u);
  EXPECT_EQ(upstream_.requests_to("PATCH", "/m")[0].body, "{}");

  // An error answered by the upstream passes through with its own status and body; 502 is kept for
  // forwards that fail.
  upstream_.on("GET", "/missing", {500, "boom", {{"Content-Type", "text/plain"}}});
  auto failed = get("/missing");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "boom");
}

TEST_F(PreviewProxyTest, InjectsTheOverlayIntoHtmlOnly) {
  set_upstream(upstream_.base_url());
  // Two closing body tags show that the overlay goes before the last one, not the first.
  upstream_.on("GET", "/", {200, "<html><body><p>a</p></body><body></body></html>", {{"Content-Type", "text/html; charset=utf-8"}}});
  // There is no closing body tag, so the overlay lands at the end. The byte 0xFF is not valid
  // UTF-8 and comes out as U+FFFD, the three bytes EF BF BD.
  upstream_.on("GET", "/bare", {200, "<p>\xff</p>", {{"Content-Type", "text/html"}}});
  upstream_.on("GET", "/caps", {200, "<body></body>", {{"Content-Type", "Text/HTML"}}});
  const std::string overlay = selection_overlay_script(kOrigins);
  EXPECT_EQ(get("/").body, "<html><body><p>a</p></body><body>" + overlay + "</body></html>");
  EXPECT_EQ(get("/bare").body, "<p>\xEF\xBF\xBD</p>" + overlay);
  EXPECT_EQ(get("/caps").body, "<body></body>");
  // The allowed origins appear in the script as a JSON array.
  EXPECT_NE(overlay.find("[\"http://127.0.0.1:1\"]"), std::string::npos);
  // A page that already holds the overlay comes back unchanged, so injecting twice does not give
  // two overlays.
  EXPECT_EQ(inject_selection_overlay("<i>" + overlay + "</i>", kOrigins), "<i>" + overlay + "</i>");
}

TEST_F(PreviewProxyTest, FailedForwardsAnswer502) {
  set_upstream(upstream_.base_url());
  upstream_.on("GET", "/slow", {200, "late", {}, 5s});
  auto slow = get("/slow");
  EXPECT_EQ(slow.status, 502);
  // rfind with position 0 can match only at the start, which makes this a prefix test; the rest of
  // the message depends on the failure.
  EXPECT_EQ(slow.body.rfind("Preview proxy failed: ", 0), 0u) << slow.body;
  // 102400 bytes against an answer limit of 65536.
  upstream_.on("GET", "/big", {200, std::string(100 * 1024, 'x'), {{"Content-Type", "application/octet-stream"}}});
  EXPECT_EQ(get("/big").status, 502);
  // Relies on nothing listening on port 1, so the connection itself fails rather than the answer.
  set_upstream("http://127.0.0.1:1");
  EXPECT_EQ(get("/").status, 502);
}

// Pieces of any size give the page the whole-page injection gives.
TEST(SelectionOverlayStream, PlacesTheOverlayAsTheWholePageWould) {
  const std::string overlay = selection_overlay_script(kOrigins);
  // In order: characters of two, three and four bytes with two closing tags; invalid bytes and no
  // closing tag; a page that already has the overlay; a closing tag followed by broken ones; and a
  // character cut off by the end of the page.
  const std::vector<std::string> pages = {
      "<html><body><p>\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80</p></body><body>x</body></html>",
      "<p>no end \xff\xC3</p>",
      "<i>" + overlay + "</i></body>",
      "</body></bo</body",
      "text \xE2\x82",
  };
  for (const auto& page : pages) {
    // Small pieces split tags and multi-byte characters at different places, and 1 splits them
    // everywhere. The pages without the overlay are shorter than 64 bytes, so 64 feeds them whole.
    for (std::size_t piece : {1, 2, 3, 5, 7, 64}) {
      SelectionOverlayStream stream(kOrigins);
      std::string out;
      for (std::size_t at = 0; at < page.size(); at += piece) out += stream.feed(std::string_view(page).substr(at, piece));
      // Whether a closing body tag is the last one is known only at the end, so feed() has to hold
      // text back and finish() must be called to get it out.
      out += stream.finish();
      // The stream replaces invalid UTF-8 itself, so the page goes through utf8_lossy before the
      // whole-page injection to make the two comparable.
      EXPECT_EQ(out, inject_selection_overlay(platform::utf8_lossy(page), kOrigins)) << page << " in pieces of " << piece;
    }
  }
}

TEST_F(PreviewProxyTest, AnswersTooLargeToTakeWholePassOnAsTheyArrive) {
  // The fixture's proxy already runs with the small limit, so this test starts a second proxy with
  // its own runtime and sets the upstream on that one.
  settings_.proxy_answer_limit = 64 * 1024 * 1024;
  auto listener = bind_preview_proxy(settings_);
  ASSERT_TRUE(listener.ok());
  const std::uint16_t proxy = listener.value().port();
  RuntimeGuard guard;
  run_preview_proxy(guard.runtime, settings_, std::move(listener).value());
  guard.runtime->state.with([&](WorkspaceRuntime& s) { s.upstream_url = upstream_.base_url(); });

  // Grows to 3 MiB in steps of 16 bytes, then gets two closing body tags, so the right place for
  // the overlay comes after megabytes have passed.
  std::string page = "<html><body>";
  while (page.size() < 3 * 1024 * 1024) page += "<p>caf\xC3\xA9 \xE2\x82\xAC</p>";
  page += "</body><body>tail</body></html>";
  std::string binary(5 * 1024 * 1024, '\0');
  // The pattern repeats after 251 bytes, a prime, so it does not line up with power-of-two buffer
  // sizes and a lost, repeated or swapped block shows. For example, byte 1 is 7 and byte 36 is 252
  // % 251 = 1.
  for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 7 % 251);
  upstream_.on("GET", "/page", {200, page, {{"Content-Type", "text/html"}}});
  upstream_.on("GET", "/blob", {200, binary, {{"Content-Type", "application/octet-stream"}}});
  // One MiB above the 64 MiB limit.
  upstream_.on("GET", "/huge", {200, std::string(65 * 1024 * 1024, 'h'), {{"Content-Type", "text/plain"}}});

  const std::string base = "http://127.0.0.1:" + std::to_string(proxy);
  auto got_page = loopback_client().send({"GET", base + "/page", {}, {}});
  ASSERT_TRUE(got_page.ok()) << got_page.error();
  EXPECT_EQ(got_page.value().status, 200);
  EXPECT_EQ(got_page.value().body, inject_selection_overlay(page, kOrigins));
  EXPECT_EQ(got_page.value().header("Cache-Control"), "no-store");
  auto got_blob = loopback_client().send({"GET", base + "/blob", {}, {}});
  ASSERT_TRUE(got_blob.ok()) << got_blob.error();
  // A plain comparison keeps a failure from printing two 5 MiB strings.
  EXPECT_TRUE(got_blob.value().body == binary);
  EXPECT_EQ(got_blob.value().header("Content-Type"), "application/octet-stream");
  // Announced past the limit: refused before anything goes on.
  auto huge = loopback_client().send({"GET", base + "/huge", {}, {}});
  ASSERT_TRUE(huge.ok()) << huge.error();
  EXPECT_EQ(huge.value().status, 502);
}

// A page on an allowed origin frames the proxy, turns selection on and gets
// one selection for the next click; a page on another origin gets none.
TEST_F(PreviewProxyTest, OverlayAnswersOnlyAnAllowedEmbeddingOrigin) {
  ScriptedService embedder;
  // The embedder's port is known only once it exists, so the allowed origin is set here, before
  // the proxy is bound and started with these settings.
  settings_.embed_origins = {"http://127.0.0.1:" + std::to_string(embedder.port())};
  auto listener = bind_preview_proxy(settings_);
  ASSERT_TRUE(listener.ok());
  const std::uint16_t proxy = listener.value().port();
  RuntimeGuard guard;
  run_preview_proxy(guard.runtime, settings_, std::move(listener).value());
  guard.runtime->state.with([&](WorkspaceRuntime& s) { s.upstream_url = upstream_.base_url(); });

  // On the select-mode message the page clicks its own button after 50 ms and again 50 ms later.
  // Each click that reaches the button's handler posts page-click to the parent, so the messages
  // received tell which clicks the overlay took.
  upstream_.on("GET", "/", {200, R"(<html><body><main id="app"><section><button class="hero-card a b c" data-testid="cta">Play now</button></section></main>
<script>
const button = document.querySelector("button");
button.addEventListener("click", () => parent.postMessage({type: "page-click"}, "*"));
addEventListener("message", (e) => {
  if (e.data && e.data.type === "brelna-preview-select-mode") setTimeout(() => { button.click(); setTimeout(() => button.click(), 50); }, 50);
});
</script></body></html>)", {{"Content-Type", "text/html"}}});
  // The embedding page collects messages in arrival order and turns selection on once the frame
  // has loaded, when the overlay's listener is in place.
  embedder.on("GET", "/embed", {200, "<html><body><script>window.received = []; "
                                    "addEventListener('message', (e) => { window.received.push(e.data); document.body.append('.'); });</script>"
                                    "<iframe src=\"http://127.0.0.1:" + std::to_string(proxy) + "/\" onload=\"this.contentWindow.postMessage({type: 'brelna-preview-select-mode', enabled: true}, '*')\"></iframe></body></html>",
                                    {{"Content-Type", "text/html"}}});
  auto browser = didazur::testing::HeadlessBrowser::launch();
  ASSERT_TRUE(browser);
  // Stays null until two messages have arrived, which keeps wait_for waiting; the array then comes
  // back as one JSON string.
  const std::string two = "window.received && window.received.length >= 2 ? JSON.stringify(window.received) : null";

  ASSERT_TRUE(browser->navigate("http://127.0.0.1:" + std::to_string(embedder.port()) + "/embed"));
  auto allowed = browser->wait_for(two, 20s);
  ASSERT_TRUE(allowed);
  auto messages = nlohmann::json::parse(allowed->get<std::string>());
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0]["type"], "brelna-preview-selection");
  const auto& selection = messages[0]["selection"];
  EXPECT_EQ(selection["kind"], "button");
  EXPECT_EQ(selection["label"], "Play now");
  // Taken from the button's data-testid.
  EXPECT_EQ(selection["detail"], "cta");
  EXPECT_EQ(selection["route"], "/");
  EXPECT_EQ(selection["surface"], "local_preview");
  // The path starts at the ancestor with an id. The button has four classes and the selector keeps
  // the first three, so c is missing.
  EXPECT_EQ(selection["visualContext"]["selector"], "main#app > section > button.hero-card.a.b");
  // The width depends on the fonts of the machine, so the test asks just for a real layout.
  EXPECT_GT(selection["visualContext"]["bounds"]["width"].get<double>(), 0);
  // The first click became a selection and did not reach the page; the second did, so selection
  // mode ends after one click.
  EXPECT_EQ(messages[1]["type"], "page-click");

  ASSERT_TRUE(browser->navigate("http://localhost:" + std::to_string(embedder.port()) + "/embed"));
  auto foreign = browser->wait_for(two, 20s);
  ASSERT_TRUE(foreign);
  // Both clicks reach the page: for a foreign origin the overlay sends nothing and does not
  // swallow the first click either.
  EXPECT_EQ(foreign->get<std::string>(), R"([{"type":"page-click"},{"type":"page-click"}])");
}

// The dev server through the commands' operations, with a stand-in dev server.
class DevServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.attach_root();
    options_ = home_.options();
    options_.runtime.proxy_port = 0;
    options_.runtime.watch_period = 100ms;
    options_.runtime.ready_check_timeout = 1s;
  }

  void use_double(const std::string& args, std::uint16_t port) {
    home_.file(home_.root() / "brelna.runtime.json",
               "{\"runtime\": \"python\", \"start\": \"python3 " DEV_SERVER_DOUBLE " " + args +
                   "\", \"port\": " + std::to_string(port) + "}");
  }

  PreviewStatus status() { return workspace_preview_status(guard_.runtime); }
  // Compares whole lines, so callers include the "[dev] " prefix that the server's own output
  // carries in the log.
  bool log_has(const std::string& line) {
    auto logs = status().logs;
    return std::find(logs.begin(), logs.end(), line) != logs.end();
  }

  WorkspaceHome home_;
  WorkspaceOptions options_;
  didazur::testing::RecordingApp app_;
  // Declared last and so destroyed first: the runtime guard goes before the app that receives
  // events and before the home folder.
  RuntimeGuard guard_;
};

using didazur::testing::process_gone;

TEST_F(DevServerTest, StartsBecomesReadyOn404AndStopsTheWholeGroup) {
  const std::uint16_t port = free_port();
  use_double("serve 404", port);
  auto started = workspace_start_dev_server(app_, options_, guard_.runtime, std::nullopt);
  ASSERT_TRUE(started.ok()) << started.error();
  const auto& first = started.value();
  // The start returns before the server answers, so running is already true while the status is
  // still "starting".
  EXPECT_EQ(first.status, "starting");
  EXPECT_TRUE(first.running);
  EXPECT_EQ(first.upstream_url, "http://127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(first.proxy_url);
  EXPECT_EQ(first.root_path, home_.root().string());
  EXPECT_EQ(first.runtime_kind, "python");
  EXPECT_EQ(first.last_error, std::nullopt);
  EXPECT_EQ(first.logs.back(), "Starting local preview on port " + std::to_string(port) + "...");

  ASSERT_TRUE(wait_until([&] { return status().ready; })) << records::write_compact(status());
  EXPECT_EQ(status().status, "ready");
  auto page = loopback_client().send({"GET", *first.proxy_url + "/", {}, std::nullopt}).value();
  EXPECT_EQ(page.status, 404);
  EXPECT_NE(page.body.find("brelna-preview-selection"), std::string::npos);

  pid_t helper = 0;
  ASSERT_TRUE(wait_until([&] {
    for (const auto& line : status().logs) {
      if (line.rfind("[dev] helper ", 0) == 0) helper = std::stoi(line.substr(13));
    }
    return helper > 0;
  }));
  auto stopped = workspace_stop_dev_server(app_, guard_.runtime);
  EXPECT_EQ(stopped.status, "idle");
  EXPECT_EQ(stopped.root_path, std::nullopt);
  EXPECT_EQ(stopped.port, std::nullopt);
  EXPECT_EQ(stopped.proxy_url, std::nullopt);
  // Stopping clears the root, port and URL but keeps the logs for reading.
  EXPECT_FALSE(stopped.logs.empty());
  // The helper is not the process the workspace launched, so its end shows that the stop reaches
  // the whole group. It may take a moment, hence the wait.
  EXPECT_TRUE(wait_until([&] { return process_gone(helper); }));
  // The proxy keeps listening after the stop and goes back to its answer for a missing upstream.
  EXPECT_EQ(loopback_client().send({"GET", *first.proxy_url + "/", {}, std::nullopt}).value().status, 503);
}

TEST_F(DevServerTest, AnExitLeavesIdleWithItsStatusAndLastLines) {
  use_double("exit 1", free_port());
  ASSERT_TRUE(workspace_start_dev_server(app_, options_, guard_.runtime, home_.root().string()).ok());
  // The exit and the last output are noticed separately, so both are awaited. The awaited line has
  // no newline at its end and must still be logged.
  ASSERT_TRUE(wait_until([&] { return !status().running && log_has("[dev] no line end"); }));
  auto idle = status();
  EXPECT_EQ(idle.status, "idle");
  EXPECT_EQ(idle.upstream_url, std::nullopt);
  EXPECT_EQ(idle.last_error, "Local preview exited with status exit code: 1");
  EXPECT_TRUE(log_has("[dev] about to fail"));
  EXPECT_TRUE(log_has("[dev] bad \xEF\xBF\xBD byte"));
}

TEST_F(DevServerTest, ASecondStartReplacesTheFirstWithoutRebindingTheProxy) {
  use_double("serve 200", free_port());
  auto first = workspace_start_dev_server(app_, options_, guard_.runtime, std::nullopt);
  ASSERT_TRUE(first.ok());
  const std::uint16_t second_port = free_port();
  use_double("serve 200", second_port);
  auto second = workspace_start_dev_server(app_, options_, guard_.runtime, std::nullopt);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second.value().port, second_port);
  // With proxy_port 0 a new bind would ask the kernel for a port again, so the unchanged URL shows
  // that the first listener is still in use.
  EXPECT_EQ(second.value().proxy_url, first.value().proxy_url);
}

TEST_F(DevServerTest, StartFailuresLeaveTheRunningServerAlone) {
  // No root is attached to this home, unlike the fixture's.
  WorkspaceHome bare;
  WorkspaceOptions bare_options = bare.options();
  EXPECT_EQ(workspace_start_dev_server(app_, bare_options, guard_.runtime, std::nullopt).error(),
            "Open or attach a project folder before starting preview");
  // Depends on use_double not having been called yet: the attached root holds nothing that could
  // be run.
  EXPECT_EQ(workspace_start_dev_server(app_, options_, guard_.runtime, std::nullopt).error(),
            "Didazur could not detect a runnable local preview command for this project yet.");
  EXPECT_EQ(workspace_start_dev_server(app_, options_, guard_.runtime, std::string("/etc")).error(),
            "That path is outside the active workspace roots.");
  EXPECT_EQ(status().status, "idle");

  // Keeps its port in use, so binding the proxy to the same one must fail.
  FakeService taken;
  options_.runtime.proxy_port = taken.port();
  use_double("serve 200", free_port());
  EXPECT_EQ(workspace_start_dev_server(app_, options_, guard_.runtime, std::nullopt).error(),
            "Preview proxy could not start on port " + std::to_string(taken.port()) + ": Address already in use");
  options_.runtime.proxy_port = 0;
  // After the failed bind, a start on a free port works, so the failure left nothing behind that
  // blocks the next one.
  EXPECT_TRUE(workspace_start_dev_server(app_, options_, guard_.runtime, std::nullopt).ok());
}

// Copies of sleep under the names of tools the probe knows.
TEST(RunningToolsProbe, FindsRenamedProcessesAndAsksOllama) {
  WorkspaceHome home;
  std::vector<platform::ChildProcess> children;
  std::vector<pid_t> pids;
  // The last one's name is longer than the 15 characters of comm.
  for (const char* name : {"ollama", "Discord", "UnrealEditor", "slack-desktop-helper.bin"}) {
    const fs::path copy = home.home() / name;
    // The probe goes by the program's file name, so a copy of sleep under another name passes for
    // that tool without doing anything.
    fs::copy_file("/bin/sleep", copy);
    fs::permissions(copy, fs::perms::owner_all);
    platform::ChildOptions options;
    options.program = copy.string();
    options.args = {"30"};
    children.push_back(platform::ChildProcess::spawn(options).value());
    pids.push_back(children.back().pid());
  }
  ScriptedService ollama;
  ollama.on("GET", "/api/tags", {200, R"({"models": [{"name": "a"}, {"name": "b"}]})"});
  RuntimeSettings settings;
  settings.ollama_tags_url = ollama.base_url() + "/api/tags";
  // The new program's name shows only once exec has happened.
  ASSERT_TRUE(wait_until([&] {
    auto apps = collect_running_apps(running_process_values());
    // Counts just the processes started here, by pid and by a path under the test home, because
    // the machine may be running real copies of these tools.
    return std::count_if(apps.begin(), apps.end(), [&](const RunningApp& a) {
             return std::find(pids.begin(), pids.end(), static_cast<pid_t>(a.process_id)) != pids.end() &&
                    a.path && a.path->starts_with(home.home().string());
           }) == 4;
  }));
  const auto snapshot = workspace_connections_snapshot(settings);
  // Dereferences the search result without a check; the wait above has made sure that the four
  // pids are listed.
  auto find_app = [&](pid_t pid) {
    return *std::find_if(snapshot.running_apps.begin(), snapshot.running_apps.end(),
                         [&](const RunningApp& a) { return a.process_id == static_cast<std::uint64_t>(pid); });
  };
  EXPECT_EQ(find_app(pids[1]).display_name, "Discord");
  EXPECT_EQ(find_app(pids[1]).name, "discord");
  EXPECT_EQ(find_app(pids[0]).path, (home.home() / "ollama").string());
  EXPECT_EQ(find_app(pids[2]).main_window_title, std::nullopt);
  // Connectors have fixed places: 0 is the model provider, 1 Unreal, 3 Discord and 4 Slack.
  // Blender at 2 is left out, as no copy of it was started.
  EXPECT_EQ(snapshot.connectors[0].status, "running");
  EXPECT_EQ(snapshot.connectors[0].detail, "2 models available via local provider.");
  EXPECT_TRUE(snapshot.connectors[1].running);
  EXPECT_TRUE(snapshot.connectors[3].running);
  // comm would cut the name to "slack-desktop-h". The full name without ".bin" shows that it is
  // taken from the executable's path.
  EXPECT_EQ(find_app(pids[3]).display_name, "slack-desktop-helper");
  EXPECT_EQ(snapshot.connectors[4].process_names, std::vector<std::string>{"slack-desktop-helper"});
  // No kernel thread is listed (kthreadd is pid 2 where the table shows them).
  for (const auto& app : snapshot.running_apps) EXPECT_NE(app.display_name, "kthreadd");
  EXPECT_TRUE(std::is_sorted(snapshot.running_apps.begin(), snapshot.running_apps.end(),
                             [](const RunningApp& a, const RunningApp& b) { return a.name < b.name; }));
}

}  // namespace
}  // namespace didazur::workspace
