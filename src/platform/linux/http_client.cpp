#include "platform/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace didazur::platform {

using records::Done;
using records::fail;
using records::Result;
using records::Status;

namespace {

constexpr const char* kAllowedProtocols = "http,https";
constexpr long kMaxRedirects = 10;
constexpr std::uint64_t kReserveLimit = 64 * 1024 * 1024;

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

Status<> global_init() {
  static std::once_flag once;
  static CURLcode code = CURLE_OK;
  std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (code != CURLE_OK) return fail(std::string("curl global init failed: ") + curl_easy_strerror(code));
  return Done{};
}

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

bool is_header_value(std::string_view text) {
  for (unsigned char c : text) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

bool starts_with_ci(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && header_name_equals(text.substr(0, prefix.size()), prefix);
}

std::string_view trim_http_space(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

std::optional<std::string> env_either_case(const EnvLookup& env, std::string_view lower, std::string_view upper) {
  if (auto value = env(lower)) return value;
  return env(upper);
}

std::string url_scheme(std::string_view url) {
  auto colon = url.find("://");
  if (colon == std::string_view::npos) return {};
  std::string scheme(url.substr(0, colon));
  for (char& c : scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return scheme;
}

// curl itself ignores upper-case HTTP_PROXY, so every proxy is chosen here;
// an empty choice tells curl to use none.
std::string proxy_for_url(std::string_view url, const EnvLookup& env) {
  std::string scheme = url_scheme(url);
  std::optional<std::string> proxy;
  if (scheme == "https") proxy = env_either_case(env, "https_proxy", "HTTPS_PROXY");
  if (scheme == "http") proxy = env_either_case(env, "http_proxy", "HTTP_PROXY");
  if (!proxy) proxy = env_either_case(env, "all_proxy", "ALL_PROXY");
  return proxy.value_or("");
}

struct Transfer {
  const HttpChunkSink* sink = nullptr;
  // The address of this hop, against which a Location is resolved.
  std::string url;
  bool follow_redirects = true;
  // Whether a redirect may lead to another origin.
  bool any_origin = false;
  bool stop_after_head = false;
  HttpResponseHead head;
  bool head_complete = false;
  bool sink_stopped = false;
  bool stopped_after_head = false;
  std::string body;
  // The stall rule: the time of the last byte moved either way.
  std::optional<std::chrono::milliseconds> stall_timeout;
  std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
  curl_off_t last_total = 0;
  bool stalled = false;
  // Set once the head is a redirect that is followed: its body is not kept.
  std::optional<std::string> redirect_to;
};

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned int flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string value(text);
  curl_free(text);
  return value;
}

std::string ascii_lowered(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Scheme, host and port, the port filled in when the address leaves it out.
std::optional<std::string> url_origin(CURLU* url) {
  auto scheme = url_part(url, CURLUPART_SCHEME);
  auto host = url_part(url, CURLUPART_HOST);
  auto port = url_part(url, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  return ascii_lowered(*scheme) + "://" + ascii_lowered(*host) + ":" + *port;
}

// The absolute address a Location leads to, when it may be followed: on the
// origin of base, or with any_origin on another one over http or https, but
// never from https to http. Without any_origin another origin is never
// followed: the request's credentials and body would go there too.
std::optional<std::string> allowed_redirect(const std::string& base, const std::string& location, bool any_origin) {
  UrlHandle url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto from = url_origin(url.get());
  if (curl_url_set(url.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto to = url_origin(url.get());
  if (!from || !to) return std::nullopt;
  if (*from != *to) {
    const bool to_http = to->starts_with("http://");
    if (!any_origin || !(to_http || to->starts_with("https://"))) return std::nullopt;
    if (to_http && from->starts_with("https://")) return std::nullopt;
  }
  return url_part(url.get(), CURLUPART_URL);
}

// What may let a redirect elsewhere carry a secret with it.
bool carries_credential(const HttpRequest& request) {
  if (request.body) return true;
  return std::ranges::any_of(request.headers, [](const HttpHeader& header) {
    return header_name_equals(header.name, "Authorization") || header_name_equals(header.name, "Proxy-Authorization") ||
           header_name_equals(header.name, "apikey") || header_name_equals(header.name, "Cookie");
  });
}

bool is_redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// curl calls this at least about once a second, also while nothing moves.
int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
  auto& transfer = *static_cast<Transfer*>(user);
  const auto now = std::chrono::steady_clock::now();
  if (received + sent != transfer.last_total) {
    transfer.last_total = received + sent;
    transfer.last_activity = now;
  } else if (now - transfer.last_activity > *transfer.stall_timeout) {
    transfer.stalled = true;
    return 1;
  }
  return 0;
}

std::optional<std::uint64_t> parse_content_length(const HttpHeaders& headers) {
  auto value = find_header(headers, "Content-Length");
  if (!value || value->empty()) return std::nullopt;
  std::uint64_t length = 0;
  for (char c : *value) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (length > (UINT64_MAX - digit) / 10) return std::nullopt;
    length = length * 10 + digit;
  }
  return length;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (starts_with_ci(line, "HTTP/")) {
    // A new response begins: an interim one, or the next hop of a redirect.
    transfer.head = HttpResponseHead{};
    transfer.head_complete = false;
    auto space = line.find(' ');
    if (space != std::string_view::npos) {
      transfer.head.status = std::atoi(std::string(line.substr(space + 1, 3)).c_str());
    }
  } else if (trim_http_space(line).empty()) {
    if (transfer.head.status >= 200) {
      transfer.head_complete = true;
      transfer.head.content_length = parse_content_length(transfer.head.headers);
      auto location = find_header(transfer.head.headers, "Location");
      if (transfer.follow_redirects && is_redirect_status(transfer.head.status) && location) {
        transfer.redirect_to = allowed_redirect(transfer.url, *location, transfer.any_origin);
      }
      if (transfer.stop_after_head && !transfer.redirect_to) {
        // A short count makes curl end the transfer here.
        transfer.stopped_after_head = true;
        return 0;
      }
    }
  } else if ((line.front() == ' ' || line.front() == '\t') && !transfer.head.headers.empty()) {
    auto& last = transfer.head.headers.back().value;
    last += ' ';
    last += trim_http_space(line);
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    transfer.head.headers.push_back(
        {std::string(line.substr(0, colon)), std::string(trim_http_space(line.substr(colon + 1)))});
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  std::string_view chunk(data, size * count);
  if (transfer.redirect_to) return chunk.size();
  if (transfer.sink != nullptr) {
    if (!(*transfer.sink)(transfer.head, chunk)) {
      transfer.sink_stopped = true;
      return 0;
    }
  } else {
    // The announced length is taken at once rather than grown into; a length
    // past what a reply is likely to hold is not trusted that far.
    if (transfer.body.empty() && transfer.head.content_length) {
      transfer.body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*transfer.head.content_length, kReserveLimit)));
    }
    transfer.body.append(chunk);
  }
  return chunk.size();
}

Result<HeaderList> build_header_list(const HttpRequest& request) {
  HeaderList list;
  auto append = [&](const std::string& line) {
    curl_slist* head = curl_slist_append(list.get(), line.c_str());
    if (head == nullptr) return false;
    if (head != list.get()) {
      list.release();
      list.reset(head);
    }
    return true;
  };
  bool has_content_type = false;
  bool has_expect = false;
  for (const auto& header : request.headers) {
    if (!is_token(header.name)) return fail("invalid HTTP header name \"" + header.name + "\"");
    if (!is_header_value(header.value)) return fail("invalid value of HTTP header \"" + header.name + "\"");
    has_content_type = has_content_type || header_name_equals(header.name, "Content-Type");
    has_expect = has_expect || header_name_equals(header.name, "Expect");
    // "Name:" would tell curl to drop the header; "Name;" sends it empty.
    std::string line = header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
    if (!append(line)) return fail("out of memory building HTTP headers");
  }
  // curl would otherwise add a form content type and "Expect: 100-continue".
  if (!has_content_type && !append("Content-Type:")) return fail("out of memory");
  if (!has_expect && !append("Expect:")) return fail("out of memory");
  return list;
}

Status<> apply_method(CURL* curl, const HttpRequest& request) {
  if (!is_token(request.method)) return fail("invalid HTTP method \"" + request.method + "\"");
  // Methods that carry a body announce an empty one: some servers refuse or
  // wait on a POST without a length.
  bool empty_body = !request.body && (request.method == "POST" || request.method == "PUT" || request.method == "PATCH");
  if (request.body || empty_body) {
    curl_off_t size = request.body ? static_cast<curl_off_t>(request.body->size()) : 0;
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, size);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body ? request.body->data() : "");
    // A plain POST lets curl turn it into GET on 301, 302 and 303 as browsers do.
    if (request.method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  return Done{};
}

Status<> apply_common_options(CURL* curl, const HttpClientOptions& options) {
  if (curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, kAllowedProtocols) != CURLE_OK ||
      curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, kAllowedProtocols) != CURLE_OK) {
    return fail("this libcurl cannot restrict protocols to http and https");
  }
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Redirects are followed here, hop by hop, so that each one is checked first.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, options.timeout ? static_cast<long>(options.timeout->count()) : 0L);
  if (options.connect_timeout) {
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout->count()));
  }
  if (options.trusted_ca_pem) {
    curl_blob blob{const_cast<char*>(options.trusted_ca_pem->data()), options.trusted_ca_pem->size(), CURL_BLOB_COPY};
    if (curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob) != CURLE_OK) {
      return fail("this libcurl cannot take trusted certificates from memory");
    }
  }
  return Done{};
}

using Clock = std::chrono::steady_clock;

struct Hop {
  Result<HttpResponse> response;
  // Set when the answer was a redirect that is followed.
  std::optional<std::string> redirect_to;
  int redirect_status = 0;
};

// One request without following anything; time_left bounds it when set.
Hop perform_hop(const HttpClientOptions& options, const HttpRequest& request, const HttpChunkSink* sink,
                bool stop_after_head, std::optional<std::chrono::milliseconds> time_left) {
  CurlHandle curl(curl_easy_init());
  if (!curl) return {fail("curl_easy_init failed"), {}};
  if (auto applied = apply_common_options(curl.get(), options); !applied) return {fail(applied.error()), {}};
  if (time_left) {
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(1, time_left->count())));
  }
  if (auto applied = apply_method(curl.get(), request); !applied) return {fail(applied.error()), {}};
  auto headers = build_header_list(request);
  if (!headers) return {fail(headers.error()), {}};

  std::string proxy = proxy_for_url(request.url, options.env);
  std::string no_proxy = env_either_case(options.env, "no_proxy", "NO_PROXY").value_or("");
  char error_text[CURL_ERROR_SIZE] = {};
  Transfer transfer;
  transfer.sink = sink;
  transfer.url = request.url;
  transfer.follow_redirects = options.follow_redirects;
  transfer.any_origin = options.cross_origin_redirects;
  transfer.stop_after_head = stop_after_head;
  transfer.stall_timeout = options.stall_timeout;
  if (options.stall_timeout) {
    curl_easy_setopt(curl.get(), CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl.get(), CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(curl.get(), CURLOPT_NOPROGRESS, 0L);
  }

  curl_easy_setopt(curl.get(), CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, no_proxy.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.value().get());
  curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &transfer);

  CURLcode code = curl_easy_perform(curl.get());
  std::string message = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
  if (transfer.sink_stopped) message = "the transfer was stopped by its receiver";
  if (transfer.stalled) {
    message = "nothing was received for " + std::to_string(transfer.stall_timeout->count()) + " ms";
  }
  long os_error = 0;
  if (code == CURLE_COULDNT_CONNECT && curl_easy_getinfo(curl.get(), CURLINFO_OS_ERRNO, &os_error) == CURLE_OK &&
      os_error != 0) {
    message += " (" + std::string(std::strerror(static_cast<int>(os_error))) + ")";
  }

  // A redirect's body is not needed: the next hop goes on whatever became of it.
  if (transfer.redirect_to && transfer.head_complete) return {HttpResponse{}, std::move(transfer.redirect_to), transfer.head.status};
  if (code != CURLE_OK && !transfer.head_complete) return {fail(std::move(message)), {}};
  HttpResponse response;
  response.status = transfer.head.status;
  response.headers = std::move(transfer.head.headers);
  response.body = std::move(transfer.body);
  if (code != CURLE_OK && !transfer.stopped_after_head) response.body_error = std::move(message);
  return {std::move(response), {}};
}

// The request of the next hop: 303, and 301 or 302 after a POST, go on as a
// GET without the body, as browsers do; 307 and 308 repeat the request.
HttpRequest next_hop_request(HttpRequest request, int status, std::string url) {
  request.url = std::move(url);
  bool to_get = (status == 303 && request.method != "HEAD") || ((status == 301 || status == 302) && request.method == "POST");
  if (to_get) {
    request.method = "GET";
    request.body.reset();
    std::erase_if(request.headers, [](const HttpHeader& header) {
      return header_name_equals(header.name, "Content-Type") || header_name_equals(header.name, "Content-Length");
    });
  }
  return request;
}

Result<HttpResponse> perform(const HttpClientOptions& client_options, const HttpRequest& first,
                             const HttpChunkSink* sink, bool stop_after_head = false) {
  const auto started = Clock::now();
  // Decided by the request as it was made: a later hop that dropped its body
  // still counts as carrying what the first one carried.
  HttpClientOptions options = client_options;
  options.cross_origin_redirects = client_options.cross_origin_redirects && !carries_credential(first);
  HttpRequest request = first;
  for (long hops = 0;; ++hops) {
    std::optional<std::chrono::milliseconds> time_left;
    if (options.timeout) {
      time_left = *options.timeout - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
      if (time_left->count() <= 0) {
        return fail("Operation timed out after " + std::to_string(options.timeout->count()) + " milliseconds");
      }
    }
    Hop hop = perform_hop(options, request, sink, stop_after_head, time_left);
    if (!hop.redirect_to) return std::move(hop.response);
    if (hops == kMaxRedirects) return fail("Maximum (" + std::to_string(kMaxRedirects) + ") redirects followed");
    request = next_hop_request(std::move(request), hop.redirect_status, std::move(*hop.redirect_to));
  }
}

}  // namespace

std::optional<std::string> process_env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

Result<HttpClient> HttpClient::create(HttpClientOptions options) {
  if (auto init = global_init(); !init) return fail(init.error());
  CurlHandle probe(curl_easy_init());
  if (!probe) return fail("curl_easy_init failed");
  if (auto applied = apply_common_options(probe.get(), options); !applied) return fail(applied.error());
  if (!options.env) options.env = process_env;
  return HttpClient(std::make_shared<const HttpClientOptions>(std::move(options)));
}

Result<HttpResponse> HttpClient::send(const HttpRequest& request) const { return perform(*options_, request, nullptr); }

Result<HttpResponse> HttpClient::send_streaming(const HttpRequest& request, const HttpChunkSink& sink) const {
  return perform(*options_, request, &sink);
}

Result<HttpResponse> HttpClient::send_for_head(const HttpRequest& request) const {
  return perform(*options_, request, nullptr, true);
}

}  // namespace didazur::platform
