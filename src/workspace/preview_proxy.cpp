#include "workspace/preview_proxy.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "platform/encoding.hpp"
#include "platform/http_client.hpp"
#include "records/json/writer.hpp"
#include "workspace/file_types.hpp"

namespace didazur::workspace {

namespace embedded {
std::string_view selection_overlay_js();
}  // namespace embedded

namespace {

using platform::HttpHeaders;
using platform::LoopbackRequest;
using platform::LoopbackResponse;

constexpr std::string_view kOverlayMarker = "brelna-preview-selection";
constexpr std::string_view kOriginsPlaceholder = "__BRELNA_EMBED_ORIGINS__";

// Not forwarded: framing and connection-level headers, which would switch or
// hold the one proxy thread, and Accept-Encoding, as answers pass on without
// their Content-Encoding.
constexpr std::array<std::string_view, 10> kDroppedRequestHeaders{
    "Host", "Content-Length", "Connection", "Keep-Alive", "Proxy-Connection", "TE", "Trailer", "Transfer-Encoding",
    "Upgrade", "Accept-Encoding"};

LoopbackResponse plain(int status, std::string body) {
  return LoopbackResponse{status, {{"Content-Type", "text/plain; charset=UTF-8"}}, std::move(body)};
}

std::string forwarded_method(const std::string& method) {
  for (std::string_view kept : {"GET", "HEAD", "POST", "PUT", "DELETE", "PATCH"}) {
    if (method == kept) return method;
  }
  return "GET";
}

bool usable_content_type(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7F); });
}

// Requests must name the proxy itself: another Host is a page on a foreign
// name that resolved to this address.
bool is_own_host(const LoopbackRequest& request, std::uint16_t port) {
  auto host = request.header("Host");
  if (!host) return false;
  const std::string wanted = ":" + std::to_string(port);
  const std::string lower = ascii_lower(*host);
  return lower == "127.0.0.1" + wanted || lower == "localhost" + wanted;
}

class PreviewProxy {
 public:
  PreviewProxy(SharedWorkspaceRuntime runtime, const RuntimeSettings& settings, platform::HttpClient client)
      : runtime_(std::move(runtime)), settings_(settings), client_(std::move(client)) {}

  LoopbackResponse answer(const LoopbackRequest& request, std::uint16_t own_port) const {
    if (!is_own_host(request, own_port)) return plain(403, "Preview proxy only answers for its own address");
    if (request.target.empty() || request.target.front() != '/') return plain(400, "Bad request target");
    if (request.body_truncated) return plain(413, "Request body is too large");

    auto upstream = runtime_->state.with([](WorkspaceRuntime& state) { return state.upstream_url; });
    if (!upstream) return plain(503, "Preview server is not running");

    platform::HttpRequest forward;
    forward.method = forwarded_method(request.method);
    forward.url = request.target == "/" ? *upstream : *upstream + request.target;
    for (const auto& header : request.headers) {
      const bool dropped = std::any_of(kDroppedRequestHeaders.begin(), kDroppedRequestHeaders.end(),
                                       [&](std::string_view name) { return platform::header_name_equals(name, header.name); });
      if (!dropped) forward.headers.push_back(header);
    }
    if (!request.body.empty()) forward.body = request.body;

    std::string body;
    bool too_large = false;
    auto sink = [&](const platform::HttpResponseHead&, std::string_view chunk) {
      if (body.size() + chunk.size() > settings_.proxy_answer_limit) {
        too_large = true;
        return false;
      }
      body.append(chunk);
      return true;
    };
    auto sent = client_.send_streaming(forward, sink);
    if (!sent.ok()) return plain(502, "Preview proxy failed: " + sent.error());
    if (too_large) {
      return plain(502, "Preview proxy failed: the answer is larger than " +
                            std::to_string(settings_.proxy_answer_limit) + " bytes");
    }
    const auto& response = sent.value();
    // A body that broke off is passed on as empty.
    if (response.body_error) body.clear();

    LoopbackResponse out;
    out.status = response.status;
    auto content_type = response.header("Content-Type");
    if (content_type && !usable_content_type(*content_type)) content_type.reset();
    if (content_type) out.headers.push_back({"Content-Type", *content_type});
    out.headers.push_back({"Cache-Control", "no-store"});
    if (content_type && content_type->find("text/html") != std::string::npos) {
      out.body = inject_selection_overlay(platform::utf8_lossy(body), settings_.embed_origins);
    } else {
      out.body = std::move(body);
    }
    return out;
  }

 private:
  SharedWorkspaceRuntime runtime_;
  RuntimeSettings settings_;
  platform::HttpClient client_;
};

// What the listener's handler forwards with, set before serving begins.
struct ProxySlot {
  std::shared_ptr<const PreviewProxy> proxy;
  std::uint16_t port = 0;
};

}  // namespace

std::string selection_overlay_script(const std::vector<std::string>& embed_origins) {
  std::string origins = "[";
  for (std::size_t i = 0; i < embed_origins.size(); ++i) {
    if (i > 0) origins += ",";
    records::json::append_quoted(origins, embed_origins[i]);
  }
  origins += "]";
  std::string script(embedded::selection_overlay_js());
  if (auto at = script.find(kOriginsPlaceholder); at != std::string::npos) {
    script.replace(at, kOriginsPlaceholder.size(), origins);
  }
  return script;
}

std::string inject_selection_overlay(std::string_view page, const std::vector<std::string>& embed_origins) {
  if (page.find(kOverlayMarker) != std::string_view::npos) return std::string(page);
  const std::string script = selection_overlay_script(embed_origins);
  const auto body_end = page.rfind("</body>");
  if (body_end == std::string_view::npos) return std::string(page) + script;
  std::string out;
  out.reserve(page.size() + script.size());
  out.append(page.substr(0, body_end)).append(script).append(page.substr(body_end));
  return out;
}

records::Result<PreviewProxyListener> bind_preview_proxy(const RuntimeSettings& settings) {
  auto slot = std::make_shared<ProxySlot>();
  auto handler = [slot](const LoopbackRequest& request) {
    if (!slot->proxy) return plain(503, "Preview server is not running");
    return slot->proxy->answer(request, slot->port);
  };
  auto bound = platform::LoopbackServer::bind(
      {.host = "127.0.0.1", .port = settings.proxy_port, .body_limit = settings.proxy_body_limit}, handler);
  if (!bound.ok()) {
    // The system's text alone, without the address the bind names.
    std::string error = bound.error();
    const std::string where = "127.0.0.1:" + std::to_string(settings.proxy_port) + ": ";
    if (error.rfind(where, 0) == 0) error.erase(0, where.size());
    return records::fail(std::move(error));
  }
  slot->port = bound.value()->port();
  PreviewProxyListener listener;
  listener.server = std::move(bound).value();
  listener.slot = slot;
  return listener;
}

std::uint16_t PreviewProxyListener::port() const { return server->port(); }

void run_preview_proxy(const SharedWorkspaceRuntime& runtime, const RuntimeSettings& settings,
                       PreviewProxyListener listener) {
  auto client = platform::HttpClient::create(loopback_http_options(settings.forward_timeout));
  if (!client.ok()) {
    std::string error = "Preview proxy client failed: " + client.error();
    runtime->state.with([&](WorkspaceRuntime& state) { state.proxy_error = error; });
    return;  // the listener closes with it
  }
  auto slot = std::static_pointer_cast<ProxySlot>(listener.slot);
  slot->proxy = std::make_shared<const PreviewProxy>(runtime, settings, std::move(client).value());
  listener.server->start();
  runtime->workers.keep_server(std::move(listener.server));
}

}  // namespace didazur::workspace
