/*
 * Serves the running dev server's pages through a loopback address and adds the selection script
 * to HTML on the way. Binding and serving are two steps: the listener is bound first with an empty
 * slot, then the slot gets its forwarder and the server starts. Each accepted request opens an
 * upstream exchange on its own thread, which fills a bounded queue. A small answer is taken from
 * that queue whole, while a larger one is streamed piece by piece, with HTML going through an
 * incremental injector.
 */
#include "workspace/preview_proxy.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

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

// A page that already holds this text is taken to carry the overlay and gets no second one.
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

// Any other method, OPTIONS for example, goes upstream as GET.
std::string forwarded_method(const std::string& method) {
  for (std::string_view kept : {"GET", "HEAD", "POST", "PUT", "DELETE", "PATCH"}) {
    if (method == kept) return method;
  }
  return "GET";
}

// Admits tabs and printable ASCII only. A line break let through here could end the header early
// in the answer.
bool usable_content_type(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7F); });
}

// Requests must name the proxy itself: another Host is a page on a foreign
// name that resolved to this address.
bool is_own_host(const LoopbackRequest& request, std::uint16_t port) {
  // The port must be named as well: with port 4100, "LocalHost:4100" passes, while "localhost"
  // alone or a missing Host is refused.
  auto host = request.header("Host");
  if (!host) return false;
  const std::string wanted = ":" + std::to_string(port);
  const std::string lower = ascii_lower(*host);
  return lower == "127.0.0.1" + wanted || lower == "localhost" + wanted;
}

// Answers up to this size are taken whole, as they always were; a larger
// one passes on as it arrives, with at most kPassingOn of it waiting here.
constexpr std::size_t kWholeAnswer = 1024 * 1024;
constexpr std::size_t kPassingOn = 256 * 1024;

// The exchange with the dev server, on a thread of its own, so that its body
// can be handed on while it arrives. Destroying it ends the exchange.
class UpstreamTransfer {
 public:
  // The thread starts in the constructor's body, when every member it uses has been initialised.
  // Client and request are moved into it, so it needs nothing from the caller's stack.
  UpstreamTransfer(platform::HttpClient client, platform::HttpRequest request, std::size_t limit) : limit_(limit) {
    thread_ = std::thread([this, client = std::move(client), request = std::move(request)] {
      auto sent = client.send_streaming(request, [this](const platform::HttpResponseHead& head, std::string_view chunk) {
        std::unique_lock lock(mutex_);
        // Tested before the chunk is queued, so a body of exactly limit_ bytes still passes.
        // Returning false stops the transfer, and result_ follows once send_streaming has
        // returned.
        if (received_ + chunk.size() > limit_) {
          too_large_ = true;
          changed_.notify_all();
          return false;
        }
        received_ += chunk.size();
        // Stored with each chunk, so head() is filled in as soon as anything is buffered.
        head_ = head;
        chunks_.emplace_back(chunk);
        buffered_ += chunk.size();
        changed_.notify_all();
        // Holds back the download while the queue is full. The chunk is queued before the wait, so
        // the queue can exceed the threshold by up to one chunk. Before streaming starts, the
        // thread parks here at 1 MiB until next() drains the queue or the destructor cancels.
        moved_.wait(lock, [this] { return cancelled_ || buffered_ < (passing_on_ ? kPassingOn : kWholeAnswer); });
        return !cancelled_;
      });
      std::lock_guard lock(mutex_);
      result_ = std::move(sent);
      changed_.notify_all();
    });
  }

  // Cancelling wakes a thread parked on a full queue. One that is waiting for the network sees the
  // flag only at its next chunk, so join can last until then or until the client gives up.
  ~UpstreamTransfer() {
    {
      std::lock_guard lock(mutex_);
      cancelled_ = true;
    }
    moved_.notify_all();
    thread_.join();
  }

  UpstreamTransfer(const UpstreamTransfer&) = delete;
  UpstreamTransfer& operator=(const UpstreamTransfer&) = delete;

  // Waits until the exchange has ended or more than a whole answer waits;
  // true when it has ended.
  bool settle() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return result_ || too_large_ || buffered_ >= kWholeAnswer; });
    // After an overrun the end is near, so it is awaited: the caller can then rely on too_large()
    // being final whenever this returns true.
    if (too_large_) changed_.wait(lock, [this] { return result_.has_value(); });
    return result_.has_value();
  }

  bool too_large() {
    std::lock_guard lock(mutex_);
    return too_large_;
  }
  // Once it has ended: its outcome, and the whole body.
  const records::Result<platform::HttpResponse>& result() const { return *result_; }
  // Takes no lock, like result(): both may be called only after settle() returned true, when the
  // thread no longer writes. The queue is emptied, so a second call gives an empty string.
  std::string whole_body() {
    std::string body;
    body.reserve(buffered_);
    for (const auto& chunk : chunks_) body += chunk;
    chunks_.clear();
    buffered_ = 0;
    return body;
  }
  platform::HttpResponseHead head() {
    std::lock_guard lock(mutex_);
    return head_;
  }

  enum class Next { piece, waiting, end, broken };
  // The next piece of the body, waiting a little for one; end once the body
  // arrived whole, broken when it did not.
  Next next(std::string& piece) {
    std::unique_lock lock(mutex_);
    // Lowers the queue's threshold from 1 MiB to 256 KiB, so the thread stays parked until enough
    // of the first megabyte has been taken.
    passing_on_ = true;
    changed_.wait_for(lock, std::chrono::milliseconds(200), [this] { return !chunks_.empty() || result_ || too_large_; });
    // Queued pieces go out before any ending is reported, so what arrived ahead of a failure still
    // reaches the client.
    if (!chunks_.empty()) {
      piece = std::move(chunks_.front());
      chunks_.pop_front();
      buffered_ -= piece.size();
      moved_.notify_all();
      return Next::piece;
    }
    if (too_large_) return Next::broken;
    if (!result_) return Next::waiting;
    return result_->ok() && !result_->value().body_error ? Next::end : Next::broken;
  }

 private:
  std::size_t limit_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::condition_variable moved_;
  platform::HttpResponseHead head_;
  std::deque<std::string> chunks_;
  // Falls as pieces are taken, whereas received_ only grows and is what the limit is measured
  // against.
  std::size_t buffered_ = 0;
  std::size_t received_ = 0;
  bool too_large_ = false;
  bool cancelled_ = false;
  // Once the body passes on, less of it waits.
  bool passing_on_ = false;
  std::optional<records::Result<platform::HttpResponse>> result_;
  std::thread thread_;
};

class PreviewProxy {
 public:
  PreviewProxy(SharedWorkspaceRuntime runtime, const RuntimeSettings& settings, platform::HttpClient client)
      : runtime_(std::move(runtime)), settings_(settings), client_(std::move(client)) {}

  // Refusals that need no upstream come first. The exchange then settles, which decides between a
  // complete answer and a stream.
  LoopbackResponse answer(const LoopbackRequest& request, std::uint16_t own_port) const {
    if (!is_own_host(request, own_port)) return plain(403, "Preview proxy only answers for its own address");
    if (request.target.empty() || request.target.front() != '/') return plain(400, "Bad request target");
    if (request.body_truncated) return plain(413, "Request body is too large");

    // Read anew for each request, so a changed or cleared address applies from the next one on.
    auto upstream = runtime_->state.with([](WorkspaceRuntime& state) { return state.upstream_url; });
    if (!upstream) return plain(503, "Preview server is not running");

    platform::HttpRequest forward;
    forward.method = forwarded_method(request.method);
    // The root request uses the stored address unchanged, including any path it has; other targets
    // are appended to it.
    forward.url = request.target == "/" ? *upstream : *upstream + request.target;
    for (const auto& header : request.headers) {
      const bool dropped = std::any_of(kDroppedRequestHeaders.begin(), kDroppedRequestHeaders.end(),
                                       [&](std::string_view name) { return platform::header_name_equals(name, header.name); });
      if (!dropped) forward.headers.push_back(header);
    }
    if (!request.body.empty()) forward.body = request.body;

    // Shared because the stream's callback outlives this call. When the last owner goes, on an
    // early return or after streaming, the destructor ends the exchange.
    auto transfer = std::make_shared<UpstreamTransfer>(client_, std::move(forward), settings_.proxy_answer_limit);
    const bool ended = transfer->settle();
    if (ended && transfer->too_large()) return answer_too_large();
    if (ended && !transfer->result().ok()) return plain(502, "Preview proxy failed: " + transfer->result().error());

    const platform::HttpResponseHead head = ended ? platform::HttpResponseHead{transfer->result().value().status,
                                                                               transfer->result().value().headers, {}}
                                                  : transfer->head();
    LoopbackResponse out;
    out.status = head.status;
    // Of the upstream headers only Content-Type is handed on; others, such as Set-Cookie or
    // Location, are left out.
    const auto found_type = platform::find_header(head.headers, "Content-Type");
    const bool typed = found_type.has_value() && usable_content_type(*found_type);
    const std::string content_type = found_type.value_or("");
    if (typed) out.headers.push_back({"Content-Type", content_type});
    out.headers.push_back({"Cache-Control", "no-store"});
    const bool html = typed && content_type.find("text/html") != std::string::npos;
    if (ended) {
      // A body that broke off is passed on as empty.
      std::string body = transfer->result().value().body_error ? std::string() : transfer->whole_body();
      // HTML is made valid UTF-8 before the script goes in; other bodies keep their bytes
      // unchanged.
      out.body = html ? inject_selection_overlay(platform::utf8_lossy(body), settings_.embed_origins) : std::move(body);
      return out;
    }
    // Too large to take whole: it goes on as it arrives. What breaks off from
    // here on breaks the client's connection too.
    if (head.content_length && *head.content_length > settings_.proxy_answer_limit) {
      // A declared length allows a proper error while nothing has been sent. Without one, an
      // overrun shows up only in mid-stream and breaks the connection.
      return answer_too_large();
    }
    auto overlay = html ? std::make_shared<SelectionOverlayStream>(settings_.embed_origins) : nullptr;
    std::optional<std::uint64_t> length;
    // The length of HTML cannot be promised, as the script and the replacement of invalid bytes
    // change it.
    if (!html) length = head.content_length;
    out.stream = LoopbackResponse::Stream{length, [transfer, overlay](const auto& write) {
      std::string piece;
      for (;;) {
        switch (transfer->next(piece)) {
          case UpstreamTransfer::Next::piece:
            if (!write(overlay ? overlay->feed(piece) : piece)) return false;
            break;
          case UpstreamTransfer::Next::waiting:
            // After about 200 ms without data, an empty write still lets the writer report that it
            // wants no more, which ends the stream.
            if (!write({})) return false;
            break;
          case UpstreamTransfer::Next::end:
            // Only a body that arrived whole gets the held-back rest and the script.
            return !overlay || write(overlay->finish());
          case UpstreamTransfer::Next::broken:
            return false;
        }
      }
    }};
    return out;
  }

 private:
  LoopbackResponse answer_too_large() const {
    return plain(502, "Preview proxy failed: the answer is larger than " + std::to_string(settings_.proxy_answer_limit) +
                          " bytes");
  }

  SharedWorkspaceRuntime runtime_;
  RuntimeSettings settings_;
  platform::HttpClient client_;
};

// What the listener's handler forwards with, set before serving begins.
struct ProxySlot {
  // Null until run_preview_proxy fills it; the handler answers 503 meanwhile.
  std::shared_ptr<const PreviewProxy> proxy;
  std::uint16_t port = 0;
};

}  // namespace

// Writes the origins as a JSON array, which is also a JavaScript literal: two origins give
// ["a","b"] and none give []. Only the first placeholder is replaced.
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
  // The last "</body>" is used, since an earlier one may be text inside a script. Without any, the
  // script goes at the very end.
  const auto body_end = page.rfind("</body>");
  if (body_end == std::string_view::npos) return std::string(page) + script;
  std::string out;
  out.reserve(page.size() + script.size());
  out.append(page.substr(0, body_end)).append(script).append(page.substr(body_end));
  return out;
}

SelectionOverlayStream::SelectionOverlayStream(const std::vector<std::string>& embed_origins)
    : script_(selection_overlay_script(embed_origins)) {}

// Passes on what can no longer matter for the script's place and holds the rest. An incomplete
// character waits in partial_, and a final "</body>", or a beginning of one, waits in held_.
std::string SelectionOverlayStream::feed(std::string_view bytes) {
  std::string raw = std::move(partial_);
  raw.append(bytes);
  partial_ = raw.substr(complete_utf8(raw));
  raw.resize(raw.size() - partial_.size());
  const std::string text = platform::utf8_lossy(raw);
  const std::string joined = marker_tail_ + text;
  marked_ = marked_ || joined.find(kOverlayMarker) != std::string::npos;
  // Keeps one byte less than the marker's length, so a marker split between two pieces is still
  // found.
  marker_tail_ = joined.substr(joined.size() - std::min(joined.size(), kOverlayMarker.size() - 1));
  held_ += text;
  std::size_t keep = held_.rfind(kBodyEnd);
  // When too much text follows the last "</body>", the tag is released to bound the memory held,
  // and the script will go at the end of the page instead.
  if (keep == std::string::npos || held_.size() - keep > kHeldTail) keep = held_.size() - possible_start(held_);
  std::string out = held_.substr(0, keep);
  held_.erase(0, keep);
  return out;
}

// To be called once, after the last feed(). The script lands before a "</body>" still held,
// otherwise after everything.
std::string SelectionOverlayStream::finish() {
  std::string rest = held_ + platform::utf8_lossy(partial_);
  if (marked_ || (marker_tail_ + rest).find(kOverlayMarker) != std::string::npos) return rest;
  if (rest.starts_with(kBodyEnd)) return script_ + rest;
  return rest + script_;
}

// Where an incomplete UTF-8 sequence at the end begins (the size when none).
std::size_t SelectionOverlayStream::complete_utf8(std::string_view text) {
  // Three bytes back suffice, as a sequence has at most four. For "a" followed by E2 82, the lead
  // byte E2 is found two back but needs three bytes, so the result is 1.
  for (std::size_t back = 1; back <= std::min<std::size_t>(3, text.size()); ++back) {
    const auto c = static_cast<unsigned char>(text[text.size() - back]);
    if ((c & 0xC0) == 0x80) continue;
    const std::size_t needed = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return needed > back ? text.size() - back : text.size();
  }
  return text.size();
}

// The length of the longest end of text that could begin a "</body>".
std::size_t SelectionOverlayStream::possible_start(std::string_view text) {
  // Tries the longest candidate first: "abc</bo" gives 4, "x<" gives 1. A complete tag is left to
  // the caller's own search.
  for (std::size_t n = std::min(text.size(), kBodyEnd.size() - 1); n > 0; --n) {
    if (text.substr(text.size() - n) == kBodyEnd.substr(0, n)) return n;
  }
  return 0;
}

// Reserves the port without serving yet. The handler shares the slot, so the forwarder can be
// supplied later without rebinding.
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
  // Asked from the server, because the system chooses the port when proxy_port is 0. The Host
  // check compares with this number.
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
  // The listener carries its slot without the type, so this cast holds only for one made by
  // bind_preview_proxy.
  auto slot = std::static_pointer_cast<ProxySlot>(listener.slot);
  // Must come before start(): the handler reads the slot without a lock.
  slot->proxy = std::make_shared<const PreviewProxy>(runtime, settings, std::move(client).value());
  listener.server->start();
  // The runtime takes over the server, which would otherwise be destroyed with the listener on
  // return.
  runtime->workers.keep_server(std::move(listener.server));
}

}  // namespace didazur::workspace
