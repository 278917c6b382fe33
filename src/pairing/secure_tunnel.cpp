#include "pairing/secure_tunnel.hpp"

#include <condition_variable>

#include "app/status_events.hpp"
#include "pairing/bridge_state_file.hpp"
#include "pairing/sandbox_gate.hpp"
#include "records/unicode_text.hpp"

namespace didazur::pairing {
namespace {

// Decodes the UTF-8 sequence at i (lines are decoded lossily, so they are well formed).
char32_t code_point_at(std::string_view text, std::size_t i, std::size_t& length) {
  const auto byte = static_cast<unsigned char>(text[i]);
  const std::size_t extra = byte < 0xC0 ? 0 : byte < 0xE0 ? 1 : byte < 0xF0 ? 2 : 3;
  length = 1;
  if (extra == 0 || i + extra >= text.size()) return byte;
  char32_t cp = byte & (0x3F >> extra);
  for (std::size_t k = 1; k <= extra; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  length = extra + 1;
  return cp;
}

bool ends_address(char32_t cp) {
  return records::is_unicode_whitespace(cp) || cp == '"' || cp == '\'' || cp == ')' || cp == ']';
}

// The address's host is the domain or one of its sub-domains; the domain in
// a path or query would send the relay's traffic elsewhere.
bool host_is_under(std::string_view address, std::string_view domain) {
  std::string_view host = address.substr(std::string_view("https://").size());
  host = host.substr(0, host.find_first_of("/:?#"));
  if (host == domain) return true;
  return host.size() > domain.size() + 1 && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

// The URL queue of one start: the first address of either reader, and how
// many of the two streams have ended.
struct UrlQueue {
  std::mutex lock;
  std::condition_variable changed;
  std::optional<std::string> address;
  int streams_open = 2;
};

void clear_tunnel_fields(const SharedDesktopState& state) {
  state->with([](app::DesktopState& s) {
    s.pairing.tunnel_running = false;
    s.bridge.tunnel_public_url.reset();
  });
}

// The held tunnel program with this id ended by itself: it is reaped and the
// runtime reported unreachable. Nothing when it was ended or replaced by us.
void on_tunnel_exit(const SharedBridgeRuntime& runtime, std::uint64_t id, const SharedDesktopState& state,
                    platform::EventSink& app, const app::EnvReader& config_env) {
  {
    std::lock_guard threads(runtime.threads->lock);
    if (runtime.threads->stopping) return;
  }
  std::optional<TunnelChild> ended;
  {
    auto cell = runtime.cloudflared_child->lock();
    if (!cell->has_value() || (*cell)->id != id) return;
    ended = std::move(*cell);
    cell->reset();
  }
  ended->process.kill();
  ended.reset();
  clear_tunnel_fields(state);
  record_runtime_reachability(state, app, false, std::string(tunnel_exited_error), config_env);
  app::emit_pair_updated(state, app);
}

void read_tunnel_output(platform::UniqueFd pipe, std::shared_ptr<UrlQueue> queue, std::string domain,
                        SharedBridgeRuntime runtime, std::uint64_t id, SharedDesktopState state,
                        platform::EventSink* app, app::EnvReader config_env) {
  // Lossy lines and reading to the end: a reader that stopped would leave the
  // pipe full and stall the tunnel program.
  platform::LineReader reader(std::move(pipe));
  bool found = false;
  while (auto line = reader.next()) {
    if (found) continue;
    if (auto address = extract_tunnel_url(*line, domain)) {
      found = true;
      std::lock_guard lock(queue->lock);
      if (!queue->address) queue->address = std::move(address);
      queue->changed.notify_all();
    }
  }
  bool last = false;
  {
    std::lock_guard lock(queue->lock);
    last = --queue->streams_open == 0;
  }
  if (last) on_tunnel_exit(runtime, id, state, *app, config_env);
}

void end_child(TunnelChild& child) { child.process.kill(); }

}  // namespace

std::optional<std::string> extract_tunnel_url(std::string_view line, std::string_view domain) {
  if (domain.empty() || line.find(domain) == std::string_view::npos) return std::nullopt;
  const std::size_t start = line.find("https://");
  if (start == std::string_view::npos) return std::nullopt;
  std::size_t end = start;
  while (end < line.size()) {
    std::size_t length = 0;
    if (ends_address(code_point_at(line, end, length))) break;
    end += length;
  }
  std::string_view address = records::trim_unicode_whitespace(line.substr(start, end - start));
  while (address.ends_with('/')) address.remove_suffix(1);
  if (address.empty() || !address.starts_with("https://") || address.find(domain) == std::string_view::npos) {
    return std::nullopt;
  }
  if (!host_is_under(address, domain)) return std::nullopt;
  return std::string(address);
}

std::optional<std::string> start_secure_tunnel(const SharedBridgeRuntime& runtime, const std::string& relay_url,
                                               const SharedDesktopState& state, platform::EventSink& app,
                                               const TunnelSettings& settings) {
  {
    auto cell = runtime.cloudflared_child->lock();
    if (cell->has_value()) {
      auto known = state->with([](app::DesktopState& s) { return s.bridge.tunnel_public_url; });
      if (known) return known;
    }
  }

  platform::ChildOptions options;
  options.program = settings.program;
  options.args = {"tunnel", "--url", relay_url, "--no-autoupdate"};
  // Not the terminal nor the command stream of whoever started us.
  options.stdin_mode = platform::ChildStdin::null;
  options.env = settings.child_env;
  auto spawned = platform::ChildProcess::spawn(options);
  if (!spawned) {
    clear_tunnel_fields(state);
    (void)save_bridge_state(state, settings.config_env);
    app::emit_bridge_updated(state, app);
    app::emit_pair_updated(state, app);
    return std::nullopt;
  }

  TunnelChild child{runtime.threads->next_id++, std::move(spawned.value())};
  auto queue = std::make_shared<UrlQueue>();
  {
    std::lock_guard threads(runtime.threads->lock);
    if (runtime.threads->stopping) {
      child.process.kill();
      return std::nullopt;
    }
    for (bool is_stdout : {true, false}) {
      auto pipe = is_stdout ? child.process.take_stdout() : child.process.take_stderr();
      runtime.threads->threads.emplace_back(read_tunnel_output, std::move(pipe), queue, settings.domain, runtime,
                                            child.id, state, &app, settings.config_env);
    }
  }

  std::optional<std::string> address;
  bool streams_ended = false;
  {
    std::unique_lock lock(queue->lock);
    queue->changed.wait_for(lock, settings.address_wait, [&] { return queue->address.has_value(); });
    address = queue->address;
  }

  if (!address) {
    end_child(child);
    record_runtime_reachability(state, app, false, std::string(tunnel_timeout_error), settings.config_env);
    return std::nullopt;
  }

  const std::uint64_t id = child.id;
  std::optional<TunnelChild> replaced;
  bool stopping = false;
  {
    auto cell = runtime.cloudflared_child->lock();
    {
      std::lock_guard threads(runtime.threads->lock);
      stopping = runtime.threads->stopping;
    }
    // A program end that came during the wait has emptied the cell already:
    // a child stored now would outlive it and keep its readers from ending.
    if (!stopping) {
      replaced = std::move(*cell);
      *cell = std::move(child);
    }
  }
  if (stopping) {
    end_child(child);
    return std::nullopt;
  }
  if (replaced) end_child(*replaced);
  state->with([&](app::DesktopState& s) {
    s.bridge.tunnel_public_url = address;
    s.pairing.tunnel_running = true;
    s.pairing.server_tunnel_url = address;
  });
  app::emit_pair_updated(state, app);

  // A program that ended before it was held is noticed here.
  {
    std::lock_guard lock(queue->lock);
    streams_ended = queue->streams_open == 0;
  }
  if (streams_ended) on_tunnel_exit(runtime, id, state, app, settings.config_env);
  return address;
}

void stop_secure_tunnel(const SharedBridgeRuntime& runtime, const SharedDesktopState& state, platform::EventSink& app,
                        const app::EnvReader& config_env) {
  std::optional<TunnelChild> held;
  {
    auto cell = runtime.cloudflared_child->lock();
    held = std::move(*cell);
    cell->reset();
  }
  if (held) end_child(*held);
  clear_tunnel_fields(state);
  (void)save_bridge_state(state, config_env);
  app::emit_bridge_updated(state, app);
  app::emit_pair_updated(state, app);
}

}  // namespace didazur::pairing
