/*
 * Builds the whole Application against a temporary home, a map of environment variables and a fake
 * credential store, then checks what it restored and how its commands answer. Each test prepares
 * the variables, files or secrets first, because start-up takes them in when start() constructs
 * the application. From there a test either looks into the shared DesktopState through with(), or
 * sends a command through the dispatcher and waits for its reply. Events emitted on the way
 * collect in the fixture's RecordingApp. Two tests hold back the credential store or the hosted
 * service, to show what start-up and other commands do not wait for.
 */
#include "program/startup.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>

#include "app/clock.hpp"
#include "records/bridge_persisted_state.hpp"
#include "app/status_events.hpp"
#include "app/status_snapshots.hpp"
#include "fakes/fake_credential_store.hpp"
#include "support/fakes/held_list_service.hpp"
#include "recording_app/recording_app.hpp"

namespace didazur::program {
using namespace didazur::app;
namespace {

namespace fs = std::filesystem;

// The clock handed to every application here. It lies 9,999 seconds after the update time in
// valid_bridge_file, so a restored record cannot be mistaken for a fresh one stamped at start-up.
constexpr std::int64_t startup_time = 1766000000;

// The bridgeVersion is deliberately not the 0.1.0 the tests expect after a restore, and
// updatedAtEpochSec is one second past checkedAtEpochSec, so a mix-up of the two times would show.
const char* const valid_bridge_file = R"({
  "version": 1,
  "setupState": "ready",
  "restartRequired": false,
  "virtualizationStatus": "enabled",
  "diagnostics": {
    "checkedAtEpochSec": 1765990000,
    "virtualizationStatus": "enabled",
    "wslStatus": "ready",
    "requiresPermission": false,
    "restartRequired": false,
    "wslCommandAvailable": true,
    "wslStatusOk": true
  },
  "runtimeReachability": "reachable",
  "bridgeVersion": "0.0.9",
  "updatedAtEpochSec": 1765990001
})";

// Expires at second 1000, far before startup_time, so a restore that checked the expiry would drop
// it. The user and token values are what the restore tests look for.
const char* const stored_session =
    R"({"access_token":"tok","refresh_token":null,"token_type":"bearer",)"
    R"("expires_at_epoch_sec":1000,"user_id":"u-1","email":"ana@example.com",)"
    R"("received_at_epoch_sec":900})";

// Changes the first occurrence only, in its own copy of the text. The searched text must occur:
// otherwise find gives npos and replace throws std::out_of_range. For "ready" in valid_bridge_file
// the first hit is the setupState value.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  return text.replace(text.find(from), from.size(), to);
}

// Reads wait until the test lets them through (at most 10 s, so that a read
// made before then shows as done instead of hanging the test).
class HeldCredentialStore final : public platform::CredentialStore {
 public:
  // Keeps a reference, so the inner store has to outlive this one.
  explicit HeldCredentialStore(platform::CredentialStore& inner) : inner_(inner) {}
  // May be called once per store: a second set_value on the same promise throws.
  void release() { released_.set_value(); }
  // Turns true only after the inner read has returned, not when a read begins to wait. The flag is
  // atomic because the read may run on another thread than the test.
  bool read_done() const { return read_done_; }

  // The result of the wait is dropped on purpose: released or timed out, the read goes on to the
  // inner store. Only reads are held; writes and removals pass straight through.
  platform::CredentialOutcome read(std::string_view service, std::string_view account) override {
    (void)gate_.wait_for(std::chrono::seconds(10));
    auto outcome = inner_.read(service, account);
    read_done_ = true;
    return outcome;
  }
  platform::CredentialOutcome write(std::string_view service, std::string_view account, std::string_view secret) override {
    return inner_.write(service, account, secret);
  }
  platform::CredentialOutcome remove(std::string_view service, std::string_view account) override {
    return inner_.remove(service, account);
  }

 private:
  platform::CredentialStore& inner_;
  std::promise<void> released_;
  // Must stay below released_, since members are initialised in declaration order and this one is
  // taken from the promise. Being shared, it lets several reads wait on it, and reads after the
  // release pass at once.
  std::shared_future<void> gate_ = released_.get_future().share();
  std::atomic<bool> read_done_{false};
};

// Gives each test its own home folder, variables and credential store, so nothing one test leaves
// behind reaches the next. The members can be changed freely up to the call of start().
class StartupTest : public ::testing::Test {
 protected:
  StartupTest() {
    // A writable array and not a string literal, because mkdtemp replaces the six X characters in
    // place with the name it made.
    char pattern[] = "/tmp/didazur-startup-XXXXXX";
    home_ = ::mkdtemp(pattern);
    env_["HOME"] = home_.string();
    env_["COMPUTERNAME"] = "DESKTOP-7Q2M";
    env_["USERNAME"] = "ana";
  }
  // The applications are locals of the test bodies, so they are gone before their home folder is
  // deleted.
  ~StartupTest() override { fs::remove_all(home_); }

  fs::path bridge_file() const { return home_ / ".brelna" / "connect" / "bridge-state.json"; }
  // The stream is a temporary that closes at the end of its statement, so the file is complete
  // before a following start() reads it. Binary mode keeps the bytes as given, which the invalid
  // UTF-8 case relies on.
  void write_bridge_file(const std::string& text) {
    fs::create_directories(bridge_file().parent_path());
    std::ofstream(bridge_file(), std::ios::binary) << text;
  }

  // Without a store the fixture's own fake is used. Call it after env_ and the files are in place,
  // since later changes to env_ do not reach an application already made.
  std::unique_ptr<Application> start(platform::CredentialStore* store = nullptr,
                                     std::uint16_t callback_port = account::default_callback_port) {
    // The lambda captures this copy, so one application keeps its variables while the test clears
    // env_ and starts a second.
    auto env = env_;
    return std::make_unique<Application>(StartupInputs{
        .env = [env](const char* name) -> std::optional<std::string> {
          // A name missing from the map reads as unset, not as an empty string.
          auto it = env.find(name);
          return it == env.end() ? std::nullopt : std::optional(it->second);
        },
        .credentials = store != nullptr ? *store : *credentials_,
        .auth_callback_port = callback_port,
        .now_epoch_sec = startup_time,
        .runtime = {.worker_threads = 2}});
  }

  // Sends one command with an empty object as payload and blocks until its reply comes, with no
  // time limit. The callback refers to the local promise, so this function must not return before
  // the answer is there.
  platform::Reply invoke(Application& application, std::string command) {
    std::promise<platform::Reply> answered;
    application.start_dispatcher(app_).invoke_handler()(platform::Invocation{
        std::move(command), std::string("{}"),
        [&](platform::Reply reply) { answered.set_value(std::move(reply)); }});
    return answered.get_future().get();
  }

  fs::path home_;
  std::map<std::string, std::string> env_;
  // A pointer, so that the table tests can put in an empty store for each case.
  std::unique_ptr<testing::FakeCredentialStore> credentials_ =
      std::make_unique<testing::FakeCredentialStore>();
  testing::RecordingApp app_;
};

TEST_F(StartupTest, FirstStartHasTheInitialState) {
  auto application = start();
  // Comparing whole vectors pins the order of registration as well as the names.
  EXPECT_EQ(application->states().registered_names(),
            (std::vector<std::string>{"SharedDesktopState", "SharedBridgeRuntime", "SharedDesktopUpdateState",
                                      "PendingDesktopUpdate", "SharedWorkspaceRuntime", "SharedMcpRuntime",
                                      "SharedSkillsRuntime"}));
  const auto& state = application->desktop_state();
  const auto pair = state->with([](DesktopState& s) { return pair_status_snapshot(s); });
  // substr(4) cuts the first four characters off the derived id and the literal supplies "brl-" in
  // their place, so the comparison also fails if the derived id is shorter or its remainder
  // differs.
  EXPECT_EQ(records::write_compact(pair),
            R"({"paired":false,"deviceId":"brl-)" + derive_device_id("DESKTOP-7Q2M", "ana").substr(4) +
                R"(","deviceName":"DESKTOP-7Q2M","tunnelSecretPresent":false,)"
                R"("lastPairedAtEpochSec":null,"lastError":null,"serverTunnelUrl":null,"models":[],)"
                R"("providerBaseUrl":"http://127.0.0.1:11434","providerApiKeyPresent":false,)"
                R"("relayLocalUrl":"http://127.0.0.1:8788","heartbeatRunning":false,)"
                R"("cloudflaredRunning":false})");
  const auto qa = state->with([](DesktopState& s) { return qa_status_snapshot(s); });
  EXPECT_EQ(records::write_compact(qa),
            R"({"enabled":false,"status":"idle","autoFixMode":"ask-first",)"
            R"("confidenceThreshold":"medium","runMode":"manual","notifications":"passive",)"
            R"("maxFixAttempts":3,"loopAttemptCount":0,"lastError":null,"lastRunId":null,)"
            R"("lastRunStartedAtEpochSec":null,"lastRunFinishedAtEpochSec":null,)"
            R"("lastSummary":null,"lastTicketId":null,"lastAutoFixQueued":null,)"
            R"("lastAutoFixBuildId":null,"lastAutoFixReason":null})");
  const auto auth = state->with([](DesktopState& s) { return auth_status_snapshot(s); });
  EXPECT_FALSE(auth.has_session);
  // The port is already reported although no server was started, which is why callback_ready is
  // still false.
  EXPECT_EQ(auth.callback_port, 38965);
  EXPECT_FALSE(auth.callback_ready);
  EXPECT_EQ(auth.last_event, std::nullopt);
  const auto bridge = state->with([](DesktopState& s) { return s.bridge.record; });
  EXPECT_EQ(bridge, records::initial_bridge_state(startup_time));
  // Falling back to the initial record must not create a file.
  EXPECT_FALSE(fs::exists(bridge_file()));
}

TEST_F(StartupTest, RestoresTheBridgeRecordOrFallsBackToTheInitialOne) {
  // Each broken file differs from a good one in a single way: 256 as the version is refused, and
  // the bytes ff fe make the setupState value invalid UTF-8. None of them may stop start-up.
  struct Case {
    const char* label;
    std::optional<std::string> file;  // nothing: no file
    bool restored;
  } cases[] = {
      {"missing file", std::nullopt, false},
      {"empty object", "{}", false},
      {"not JSON", "setupState: ready", false},
      {"version out of range", replaced(valid_bridge_file, "\"version\": 1", "\"version\": 256"), false},
      {"invalid UTF-8", replaced(valid_bridge_file, "ready", "\xff\xfe"), false},
      {"valid record", valid_bridge_file, true},
  };
  for (const auto& c : cases) {
    // Clears the previous case's file, without which "missing file" would depend on its place in
    // the table.
    fs::remove_all(home_ / ".brelna");
    if (c.file) write_bridge_file(*c.file);
    auto application = start();
    const auto record =
        application->desktop_state()->with([](DesktopState& s) { return s.bridge.record; });
    if (c.restored) {
      EXPECT_EQ(record.setup_state, "ready") << c.label;
      EXPECT_EQ(record.updated_at_epoch_sec, 1765990001) << c.label;
      // The file says 0.0.9: start-up keeps the stored setup state and times but puts in the
      // running program's version.
      EXPECT_EQ(record.bridge_version, "0.1.0") << c.label;
    } else {
      // The fallback is the complete initial record; no field of a rejected file may survive in
      // it.
      EXPECT_EQ(record, records::initial_bridge_state(startup_time)) << c.label;
    }
    if (c.file) {
      // Start-up reads the file and never writes it.
      std::ifstream in(bridge_file(), std::ios::binary);
      std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(kept, *c.file) << c.label;
    }
  }
}

// Only the APPDATA folder holds a file, while HOME is set and empty, so "ready" can only have come
// from APPDATA.
TEST_F(StartupTest, BridgeFileFollowsAppDataFirst) {
  const fs::path appdata = home_ / "roaming";
  fs::create_directories(appdata / "Brelna" / "Didazur");
  std::ofstream(appdata / "Brelna" / "Didazur" / "bridge-state.json") << valid_bridge_file;
  env_["APPDATA"] = appdata.string();
  auto application = start();
  EXPECT_EQ(application->desktop_state()->with([](DesktopState& s) { return s.bridge.record.setup_state; }),
            "ready");

  // Without any folder variable nothing can be read: the initial record.
  env_.clear();
  // The file still lies on disk, but with APPDATA and HOME both gone there is no path to it.
  // Start-up must carry on regardless.
  auto homeless = start();
  EXPECT_EQ(homeless->desktop_state()->with([](DesktopState& s) { return s.bridge.record; }),
            records::initial_bridge_state(startup_time));
}

TEST_F(StartupTest, RestoresTheStoredSession) {
  // The unavailable case has a good session in the store, so what is tested is the failed read and
  // not a missing entry.
  struct Case {
    const char* label;
    std::optional<std::string> secret;
    bool unavailable;
    bool restored;
  } cases[] = {
      {"no entry", std::nullopt, false, false},
      {"store unavailable", stored_session, true, false},
      {"not a session", R"({"access_token":"tok"})", false, false},
      {"not JSON", "tok", false, false},
      // Expired long ago: taken as it is.
      {"stored session", stored_session, false, true},
  };
  for (const auto& c : cases) {
    credentials_ = std::make_unique<testing::FakeCredentialStore>();
    if (c.secret) credentials_->put("brelna-connect-desktop", "auth-session", *c.secret);
    if (c.unavailable) credentials_->set_unavailable("no secret service");
    auto application = start();
    // Read right after start() with no wait in the test, so the state has to show the outcome of
    // the credential read by the time it is looked at.
    const auto auth = application->desktop_state()->with([](DesktopState& s) { return s.auth; });
    EXPECT_EQ(auth.session.has_value(), c.restored) << c.label;
    if (c.restored) {
      EXPECT_EQ(auth.session->access_token, "tok");
      EXPECT_EQ(auth.session->email, "ana@example.com");
      EXPECT_EQ(auth.last_event, "Session restored from keychain");
    } else {
      EXPECT_EQ(auth.last_event, std::nullopt) << c.label;
    }
    // Holds for every case: an unreadable store or a malformed entry counts as signed out and is
    // not reported as an error.
    EXPECT_EQ(auth.last_error, std::nullopt) << c.label;
    // Ends the simulated outage before the store's content is looked at.
    credentials_->set_unavailable(std::nullopt);
    if (c.secret) {
      // Start-up must not delete or rewrite the entry, even one it could not use.
      EXPECT_EQ(credentials_->secret("brelna-connect-desktop", "auth-session"), c.secret);
    }
  }
}

TEST_F(StartupTest, TheKeyringReadDoesNotHoldStartUpYetCommandsSeeItsSession) {
  credentials_->put("brelna-connect-desktop", "auth-session", stored_session);
  for (const bool with_callback_server : {false, true}) {
    SCOPED_TRACE(with_callback_server ? "after the callback-server start" : "first thing");
    // Declared before the application, so it is destroyed after it and stays valid for a read
    // still under way.
    HeldCredentialStore held(*credentials_);
    // Port 0 lets the system choose a free port, so the round that starts the server does not need
    // the default one.
    auto application = start(&held, 0);
    // Had the constructor waited for the read, it would have returned only after the 10 seconds,
    // with this flag already true.
    EXPECT_FALSE(held.read_done());
    // The window's setup hook starts the callback server before the page sends anything.
    auto first_status = std::async(std::launch::async, [&] {
      if (with_callback_server) application->start_auth_callback_server(app_);
      return invoke(*application, "auth_status");
    });
    // Lets the command arrive first: one that did not wait would have its
    // answer long before the read is let through.
    EXPECT_EQ(first_status.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    // Must come before get(): the command is waiting for the read, which is waiting for this.
    held.release();
    const auto reply = first_status.get();
    EXPECT_TRUE(reply.ok);
    EXPECT_NE(reply.text.find(R"("hasSession":true)"), std::string::npos) << reply.text;
    EXPECT_NE(reply.text.find(R"("lastEvent":"Session restored from keychain")"), std::string::npos) << reply.text;
    const std::string ready = with_callback_server ? R"("callbackReady":true)" : R"("callbackReady":false)";
    EXPECT_NE(reply.text.find(ready), std::string::npos) << reply.text;
  }
}

TEST_F(StartupTest, AppInfoReportsSignInAndPairing) {
  // Closes the JSON object itself, so it has to be the last piece of the expected reply.
  const char* const notes =
      R"("notes":["Tray wrapper is active","Close window minimizes to tray",)"
      R"("Magic-link login uses a local loopback callback server",)"
      R"("Auth/session is persisted in OS keychain when available",)"
      R"("Pairing uses secure /api/v1/connect/pair-session and /api/v1/connect/pair",)"
      R"("Bridge setup state is persisted locally for restart, repair, and readiness checks",)"
      R"("QA report submission uses /api/v1/bugs and server-side auto-fix policy"]})";
  // The stored_session flag has the same name as the constant with the session text; below,
  // c.stored_session is the flag and the bare name the text. The changes are lambdas without
  // captures, as a plain function pointer requires.
  struct Case {
    const char* label;
    bool stored_session;
    void (*change)(DesktopState&);
    const char* login;
    const char* pairing;
  } cases[] = {
      {"fresh start", false, [](DesktopState&) {}, "login_required", "not_paired"},
      {"magic link sent", false, [](DesktopState& s) { s.auth.pending_link = app::PendingMagicLink{.email = "a@b.c"}; },
       "pending_magic_link", "not_paired"},
      {"restored session", true, [](DesktopState&) {}, "authenticated", "not_paired"},
      {"paired", true, [](DesktopState& s) { s.pairing.paired = true; }, "authenticated", "paired"},
  };
  for (const auto& c : cases) {
    credentials_ = std::make_unique<testing::FakeCredentialStore>();
    if (c.stored_session) credentials_->put("brelna-connect-desktop", "auth-session", stored_session);
    auto application = start();
    // Changed after start-up and before the command, so the reply has to be worked out from the
    // state at the time of the call.
    application->desktop_state()->with(c.change);
    const auto reply = invoke(*application, "app_info");
    EXPECT_TRUE(reply.ok) << c.label;
    EXPECT_EQ(reply.text, std::string(R"({"appName":"Brelna Didazur","appVersion":"0.1.0",)") +
                              R"("platform":"linux","arch":"x86_64","loginStatus":")" + c.login +
                              R"(","pairingStatus":")" + c.pairing +
                              R"(","callbackUrl":"http://127.0.0.1:38965/auth/callback",)" + notes)
        << c.label;
  }
}

TEST_F(StartupTest, CommandsAnswerWhileManyHostedCallsAreHeld) {
  credentials_->put("brelna-connect-desktop", "auth-session", stored_session);
  auto application = start();
  // Declared after the application: it goes first and lets the held calls end.
  testing::HeldListService hosted;
  Dispatcher& dispatcher = application->start_dispatcher(app_);
  // Unlike invoke, returns at once with a future, so many commands can be open together. The
  // promise is shared with the callback because it must live on after this lambda returns.
  const auto send = [&](std::string command, std::string payload) {
    auto answered = std::make_shared<std::promise<platform::Reply>>();
    auto reply = answered->get_future();
    dispatcher.invoke_handler()(platform::Invocation{
        std::move(command), std::move(payload), [answered](platform::Reply r) { answered->set_value(std::move(r)); }});
    return reply;
  };
  // Far more than the two workers the runtime keeps.
  constexpr std::size_t held = 30;
  std::vector<std::future<platform::Reply>> snapshots;
  for (std::size_t i = 0; i < held; ++i) {
    snapshots.push_back(send("project_hub_snapshot", R"({"apiBaseUrl":")" + hosted.api_base() + R"("})"));
  }
  // Calls that each kept a worker while waiting would get stuck at two, and the 30 would never be
  // reached.
  ASSERT_TRUE(hosted.wait_until_held(held, std::chrono::seconds(60))) << hosted.held() << " held";
  for (const char* command : {"app_info", "auth_status"}) {
    auto reply = send(command, "{}");
    // Nothing these need is held: only a fault makes them wait.
    ASSERT_EQ(reply.wait_for(std::chrono::seconds(60)), std::future_status::ready) << command;
    EXPECT_TRUE(reply.get().ok) << command;
  }
  // Proves that both replies above came while the hosted calls were still open, not after some had
  // finished.
  EXPECT_EQ(hosted.answered(), 0u);
  hosted.release();
  for (auto& snapshot : snapshots) {
    const auto reply = snapshot.get();
    EXPECT_TRUE(reply.ok) << reply.text;
  }
  // Every snapshot makes two requests, so 30 of them come to 60.
  EXPECT_EQ(hosted.answered(), 2 * held);  // the apps and the builds of each
}

TEST_F(StartupTest, StatusEventsCarryTheStatusOfTheMoment) {
  credentials_->put("brelna-connect-desktop", "auth-session", stored_session);
  auto application = start();
  const auto& state = application->desktop_state();
  emit_auth_updated(state, app_);
  emit_pair_updated(state, app_);
  state->with([](DesktopState& s) {
    s.bridge.relay_started = true;
    s.bridge.tunnel_public_url = "https://t.example";
  });
  emit_bridge_updated(state, app_);
  // Taken from the real clock and not startup_time, because the finish time that set_qa_error
  // records is compared with it.
  const std::int64_t before = now_epoch_sec();
  set_qa_error(state, app_, "Failed to submit bug report: HTTP 500");
  const auto events = app_.events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].name, "brelna://auth-updated");
  // Nothing changes the sign-in state after the event, so a snapshot taken now must equal the
  // payload sent then.
  EXPECT_EQ(events[0].payload,
            records::write_compact(state->with([](DesktopState& s) { return auth_status_snapshot(s); })));
  EXPECT_EQ(events[1].name, "brelna://pair-updated");
  EXPECT_EQ(events[2].name, "brelna://bridge-updated");
  // The two fields set above appear at the end, the tunnel address under cloudflaredTunnelUrl.
  // Everything else is still the initial record, with a check time of 0.
  EXPECT_EQ(events[2].payload,
            R"({"setupState":"checking_system","restartRequired":false,)"
            R"("virtualizationStatus":"unknown","diagnostics":{"checkedAtEpochSec":0,)"
            R"("virtualizationStatus":"unknown","virtualizationDetail":null,"wslStatus":"unknown",)"
            R"("wslDetail":null,"requiresPermission":false,"restartRequired":false,)"
            R"("hypervisorPresent":null,"virtualizationFirmwareEnabled":null,)"
            R"("vmMonitorModeExtensions":null,"secondLevelAddressTranslation":null,)"
            R"("wslCommandAvailable":false,"wslStatusOk":false,"wslStatusOutput":null,)"
            R"("lxssManagerStatus":null,"vmcomputeStatus":null,"detectionError":null},)"
            R"("runtimeReachability":"unknown","lastRuntimeReachableAtEpochSec":null,)"
            R"("lastRuntimeError":null,"bridgeVersion":"0.1.0","runtimeVersion":null,)"
            R"("relayStarted":true,"cloudflaredTunnelUrl":"https://t.example"})");
  EXPECT_EQ(events[3].name, "brelna://qa-updated");
  // Built from the initial status plus three fields, so a change to any other field by
  // set_qa_error would show. The finish time is copied from the state because it cannot be known
  // beforehand.
  auto qa = initial_qa_status();
  qa.status = "error";
  qa.last_error = "Failed to submit bug report: HTTP 500";
  qa.last_run_finished_at_epoch_sec = state->with([](DesktopState& s) {
    return s.qa.last_run_finished_at_epoch_sec.value_or(0);
  });
  // If no finish time was recorded, value_or gave 0 above and this check fails.
  EXPECT_GE(*qa.last_run_finished_at_epoch_sec, before);
  EXPECT_EQ(events[3].payload, records::write_compact(qa));
}

}  // namespace
}  // namespace didazur::program
