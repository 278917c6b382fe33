// bench-mcp: 2,000 tools/call round trips to the fake server's echo tool
// through mcp_call_tool, against the same request lines written and read
// directly on that server's pipes in the same run (alternating blocks of 100,
// after a warm-up). Goal: at most 1.25x the direct time, median and p99 per call.
// Then the program's end while a start waits on a server that never answers
// initialize: from end_mcp_servers to the start's return. Goal: under 1 s.

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mcp/mcp_commands.hpp"
#include "mcp/mcp_server.hpp"
#include "mcp/tool_calls.hpp"
#include "records/json/writer.hpp"

namespace {

namespace fs = std::filesystem;
using namespace didazur;
using Clock = std::chrono::steady_clock;

class NoPage : public platform::EventSink {
 public:
  bool emit(std::string_view, std::string_view) override { return true; }
};

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

const records::json::Value arguments = {{"text", "hello"}};

// One call as mcp_call_tool would send it, on the server's own pipes: the
// line written, lines read until the one with its id.
bool direct_call(mcp::McpServerProcess& server) {
  auto guard = server.channel().lock();
  const std::uint64_t id = ++guard->next_id;
  records::json::Value request = {{"id", id},
                                  {"jsonrpc", "2.0"},
                                  {"method", "tools/call"},
                                  {"params", {{"arguments", arguments}, {"name", "echo"}}}};
  if (!server.child().write_stdin(records::write_compact(request) + "\n").ok()) return false;
  const std::string wanted = "\"id\":" + std::to_string(id) + ",";
  for (;;) {
    auto read = guard->stdout_lines.read(Clock::now() + std::chrono::seconds(10));
    if (read.outcome != platform::LineReader::Outcome::line) return false;
    if (read.line.text.find(wanted) != std::string::npos) return true;
  }
}

}  // namespace

int main() {
  std::string pattern = (fs::temp_directory_path() / "bench-mcp-XXXXXX").string();
  const fs::path home = ::mkdtemp(pattern.data());
  mcp::McpSettings settings;
  settings.env = [&](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "HOME") return home.string();
    return std::nullopt;
  };
  auto runtime = mcp::new_shared_mcp_runtime();
  records::McpServerConfig entry;
  entry.id = "fake";
  entry.name = "Fake";
  entry.command = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  entry.args = {DIDAZUR_FAKE_MCP_SERVER};
  runtime->with([&](mcp::McpRuntime& r) { r.registry.emplace(entry.id, entry); });
  NoPage page;
  if (auto started = mcp::mcp_start_server(page, runtime, settings, "fake"); !started.ok()) {
    std::fprintf(stderr, "start failed: %s\n", started.error().c_str());
    return 1;
  }
  auto server = runtime->with([](mcp::McpRuntime& r) { return r.processes.at("fake"); });

  bool ok = true;
  auto command_call = [&] {
    auto result = mcp::mcp_call_tool(runtime, settings, "fake", "echo", arguments);
    ok = ok && result.ok() && result.value().success;
  };
  auto pipe_call = [&] { ok = ok && direct_call(*server); };
  auto timed = [](auto& call) {
    const auto start = Clock::now();
    call();
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  };

  for (int i = 0; i < 200; ++i) {
    command_call();
    pipe_call();
  }
  std::vector<double> ours;
  std::vector<double> direct;
  for (int block = 0; block < 20; ++block) {
    for (int i = 0; i < 100; ++i) ours.push_back(timed(command_call));
    for (int i = 0; i < 100; ++i) direct.push_back(timed(pipe_call));
  }
  if (!ok) {
    std::fprintf(stderr, "a call failed\n");
    return 1;
  }
  const double median_ratio = percentile(ours, 0.5) / percentile(direct, 0.5);
  const double p99_ratio = percentile(ours, 0.99) / percentile(direct, 0.99);
  std::printf("tools/call x2000: mcp_call_tool median %.1f us, p99 %.1f us; direct on the pipes median %.1f us, "
              "p99 %.1f us\n",
              percentile(ours, 0.5), percentile(ours, 0.99), percentile(direct, 0.5), percentile(direct, 0.99));
  std::printf("ratio median %.2fx, p99 %.2fx (goal <= 1.25x)\n", median_ratio, p99_ratio);

  mcp::mcp_stop_server(page, runtime, settings, "fake");

  // The end of the program with a start under way.
  const fs::path wire = home / "silent.log";
  entry.id = "silent";
  entry.args = {DIDAZUR_FAKE_MCP_SERVER, "--init", "silent", "--record", wire.string()};
  auto ending = mcp::new_shared_mcp_runtime();
  ending->with([&](mcp::McpRuntime& r) { r.registry.emplace(entry.id, entry); });
  auto start = std::async(std::launch::async, [&] { return mcp::mcp_start_server(page, ending, settings, "silent"); });
  for (std::string received; received.find("initialize") == std::string::npos;
       std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
    std::ifstream in(wire);
    received.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const auto end_began = Clock::now();
  mcp::end_mcp_servers(ending);
  const bool cancelled = !start.get().ok();
  const double end_ms = std::chrono::duration<double, std::milli>(Clock::now() - end_began).count();
  std::printf("program end with a start waiting on initialize: %.1f ms until the start returned (goal < 1000 ms)\n",
              end_ms);
  if (!cancelled) {
    std::fprintf(stderr, "the start under way succeeded\n");
    return 1;
  }
  std::error_code ignored;
  fs::remove_all(home, ignored);
  return 0;
}
