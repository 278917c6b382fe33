// didazur-invoke: the program's start-up without a window. Reads one JSON
// line per command ({"command": name, "args": {...}}, optionally with an
// "id" of any JSON value) and prints one line per reply ({"ok": value} or
// {"error": text}, beginning with the command's "id" when it had one, so
// replies of tasks that finish out of order can be matched) and per event
// ({"event": name, "payload": value}, never with an id); ends once its
// input has ended and every reply is out. Like the program's setup hook it starts the sign-in
// callback server; tests give it a free port with --auth-callback-port N
// (0: any free port, shown as callbackPort in the first auth-updated event).
// --qa-report-timeout-ms N and --qa-check-timeout-ms N shorten the QA
// report's and quick check's time-outs. It also runs the start-up readiness
// probe and waits for it before it exits; --readiness-timeout-ms N shortens
// the check's time limit. --relay-port N binds the local relay there (0: any
// free port, shown in relayLocalUrl once it runs). --tunnel-wait-ms N
// shortens the tunnel's wait for its address, --heartbeat-period-ms N the
// pause between heartbeats. --preview-proxy-port N
// moves the preview proxy (0: any free port, shown in the preview status's
// proxyUrl). --agent-install-url URL and --agent-install-sha256 HEX name the
// agent runtime's install script; --agent-package-script FILE replaces the
// install's package stage, and --agent-preinstall-limit-ms N,
// --agent-installer-limit-ms N and --agent-progress-ms N shorten its limits.
// --sandbox-restriction seccomp keeps every sandbox run (the readiness trial
// too) from the host's abstract sockets with the seccomp filter even where
// the kernel has Landlock scoping ("strongest", the default, takes Landlock).
// The self-update checks against the build's key unless --updater-pubkey
// names a minisign .pub file, and installs only over --update-target FILE:
// without it an install fails, so the driver never replaces itself.

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

#include "app/clock.hpp"
#include "program/startup.hpp"
#include "platform/bridge_protocol.hpp"
#include "platform/credential_store.hpp"
#include "records/json/reader.hpp"
#include "records/json/writer.hpp"

namespace {

using namespace didazur;

// Every output line goes out whole, from any thread.
class LineOut {
 public:
  void write(const std::string& line) {
    std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mutex_;
};

class HeadlessApp : public platform::AppHandle {
 public:
  explicit HeadlessApp(LineOut& out) : out_(out) {}

  bool emit(std::string_view event, std::string_view payload_json) override {
    std::string line = "{\"event\":";
    records::json::append_quoted(line, event);
    line.append(",\"payload\":").append(payload_json).append("}");
    out_.write(line);
    return true;
  }
  void show_window() override {}
  void hide_window() override {}
  void unminimize_window() override {}
  void focus_window() override {}
  std::string open_with_default_handler(std::string_view) override {
    return "there is no desktop to open it on";
  }
  void exit(int code) override {
    std::fflush(stdout);
    std::exit(code);
  }

 private:
  LineOut& out_;
};

// Counts the invocations that still wait for their reply.
class Pending {
 public:
  void add() {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  void done() {
    std::lock_guard lock(mutex_);
    if (--count_ == 0) idle_.notify_all();
  }
  void wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  int count_ = 0;
};

// id: the compact JSON of the command line's "id", or empty when it had none.
std::string reply_line(const platform::Reply& reply, const std::string& id) {
  std::string line = id.empty() ? "{" : "{\"id\":" + id + ",";
  if (reply.ok) return line + "\"ok\":" + reply.text + "}";
  line += "\"error\":";
  records::json::append_quoted(line, reply.text);
  return line + "}";
}

// The command, its argument text and its id, or the reason the line is unusable.
bool read_request(const std::string& line, platform::Invocation& invocation, std::string& id, std::string& fault) {
  auto parsed = records::parse_json_value(line, records::TextForm::Bytes);
  if (!parsed) {
    fault = "input line is not JSON: " + parsed.error().display();
    return false;
  }
  const auto& request = parsed.value();
  if (request.is_object()) {
    if (auto given = request.find("id"); given != request.end()) id = records::write_compact(*given);
  }
  auto command = request.is_object() ? request.find("command") : request.end();
  if (!request.is_object() || command == request.end() || !command->is_string()) {
    fault = "input line needs a \"command\" string";
    return false;
  }
  invocation.command = command->get<std::string>();
  auto args = request.find("args");
  invocation.payload = args == request.end() ? std::string("{}") : records::write_compact(*args);
  return true;
}

struct Options {
  std::uint16_t callback_port = account::default_callback_port;
  qa::QaSettings qa;
  pairing::ReadinessSettings readiness;
  desktop_updates::DesktopUpdateSettings updates;
  pairing::RelaySettings relay;
  pairing::TunnelSettings tunnel;
  pairing::HeartbeatSettings heartbeat;
  workspace::RuntimeSettings workspace_runtime;
  workspace::AgentSettings workspace_agent;
};

bool read_file(const char* path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// The flags given; the program's own values for the others.
bool read_options(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return false;
    if (arg == "--updater-pubkey") {
      std::string key_file;
      if (!read_file(argv[++i], key_file)) return false;
      options.updates.pubkey = platform::encode_base64(key_file);
      continue;
    }
    if (arg == "--update-target") {
      options.updates.install_target = argv[++i];
      continue;
    }
    if (arg == "--agent-install-url" || arg == "--agent-install-sha256") {
      (arg == "--agent-install-url" ? options.workspace_agent.install_url : options.workspace_agent.install_sha256) =
          argv[++i];
      continue;
    }
    if (arg == "--sandbox-restriction") {
      const std::string_view value = argv[++i];
      if (value != "seccomp" && value != "strongest") return false;
      const auto restriction =
          value == "seccomp" ? platform::SandboxRestriction::seccomp_filter : platform::SandboxRestriction::strongest;
      options.workspace_agent.sandbox_restriction = restriction;
      options.readiness.linux_sources.sandbox_restriction = restriction;
      continue;
    }
    if (arg == "--agent-package-script") {
      std::string script;
      if (!read_file(argv[++i], script)) return false;
      options.workspace_agent.package_stage_script = std::move(script);
      continue;
    }
    char* end = nullptr;
    const unsigned long value = std::strtoul(argv[++i], &end, 10);
    if (end == argv[i] || *end != '\0') return false;
    if (arg == "--auth-callback-port" && value <= 65535) {
      options.callback_port = static_cast<std::uint16_t>(value);
    } else if (arg == "--qa-report-timeout-ms") {
      options.qa.report_timeout = std::chrono::milliseconds(value);
    } else if (arg == "--qa-check-timeout-ms") {
      options.qa.check_timeout = std::chrono::milliseconds(value);
    } else if (arg == "--relay-port" && value <= 65535) {
      options.relay.port = static_cast<std::uint16_t>(value);
    } else if (arg == "--tunnel-wait-ms") {
      options.tunnel.address_wait = std::chrono::milliseconds(value);
    } else if (arg == "--heartbeat-period-ms") {
      options.heartbeat.period = std::chrono::milliseconds(value);
    } else if (arg == "--preview-proxy-port" && value <= 65535) {
      options.workspace_runtime.proxy_port = static_cast<std::uint16_t>(value);
    } else if (arg == "--agent-preinstall-limit-ms") {
      options.workspace_agent.preinstall_limit = std::chrono::milliseconds(value);
    } else if (arg == "--agent-installer-limit-ms") {
      options.workspace_agent.installer_limit = std::chrono::milliseconds(value);
    } else if (arg == "--agent-progress-ms") {
      options.workspace_agent.progress_period = std::chrono::milliseconds(value);
    } else if (arg == "--readiness-timeout-ms") {
      options.readiness.powershell_timeout = std::chrono::milliseconds(value);
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // As in the program: a write to a tool server that has exited fails.
  std::signal(SIGPIPE, SIG_IGN);
  Options options;
  if (!read_options(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: didazur-invoke [--auth-callback-port PORT] [--qa-report-timeout-ms N] "
                 "[--qa-check-timeout-ms N] [--readiness-timeout-ms N] [--relay-port N] [--updater-pubkey FILE] "
                 "[--update-target FILE]\n"
                 "       [--preview-proxy-port PORT] [--tunnel-wait-ms N] [--heartbeat-period-ms N]\n"
                 "       [--agent-install-url URL] [--agent-install-sha256 HEX] [--agent-package-script FILE]\n"
                 "       [--agent-preinstall-limit-ms N] [--agent-installer-limit-ms N] [--agent-progress-ms N]\n"
                 "       [--sandbox-restriction strongest|seccomp]\n");
    return 2;
  }
  auto credentials = platform::make_system_credential_store();
  LineOut out;
  HeadlessApp handle(out);
  Pending pending;
  {
    program::Application application({.credentials = *credentials,
                                  .auth_callback_port = options.callback_port,
                                  .now_epoch_sec = app::now_epoch_sec(),
                                  .qa = options.qa,
                                  .readiness = options.readiness,
                                  .desktop_updates = options.updates,
                                  .relay = options.relay,
                                  .tunnel = options.tunnel,
                                  .heartbeat = options.heartbeat,
                                  .workspace_runtime = options.workspace_runtime,
                                  .workspace_agent = options.workspace_agent});
    auto invoke = application.start_dispatcher(handle).invoke_handler();
    application.start_auth_callback_server(handle);
    std::thread readiness_probe([&] { application.run_readiness_probe_thread(handle); });
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      platform::Invocation invocation;
      std::string id;
      std::string fault;
      if (!read_request(line, invocation, id, fault)) {
        out.write(reply_line(platform::Reply::error(fault), id));
        continue;
      }
      pending.add();
      invocation.reply = [&out, &pending, id](platform::Reply reply) {
        out.write(reply_line(reply, id));
        pending.done();
      };
      invoke(std::move(invocation));
    }
    // The end of the input is the program's end: a tool server still
    // starting fails its start now rather than hold the replies back.
    application.stop_mcp_servers();
    pending.wait_idle();
    readiness_probe.join();
  }
  return 0;
}
