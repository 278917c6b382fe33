/*
 * Runs a loopback server whose requests all pass through dispatch(): control routes first, then
 * scripted routes, then the virtual answer() of the fake. Scripts, recorded requests and the stop
 * flag share one mutex, which is released before a reply is delayed or streamed. Construction only
 * binds the port; the most derived class calls start() when it is complete and stop() before its
 * members go. Stopping wakes handlers that are waiting, so a long delay or a stalled body does not
 * hold up the end of a test.
 */
#include "support/fakes/fake_service.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <vector>

namespace didazur::testing {

namespace {

using nlohmann::json;

bool has_header(const HttpHeaders& headers, std::string_view name) {
  return platform::find_header(headers, name).has_value();
}

json request_json(const LoopbackRequest& request) {
  json headers = json::array();
  // Each header becomes a [name, value] pair instead of an object key, which keeps repeated
  // headers and their order.
  for (const auto& header : request.headers) headers.push_back({header.name, header.value});
  return {{"method", request.method}, {"target", request.target}, {"headers", headers}, {"body", request.body}};
}

FakeResponse response_from_json(const json& spec) {
  FakeResponse response;
  // Left-out fields fall back to status 200, an empty body and no delay.
  response.status = spec.value("status", 200);
  response.body = spec.value("body", std::string());
  response.delay = std::chrono::milliseconds(spec.value("delayMs", 0));
  if (auto it = spec.find("headers"); it != spec.end() && it->is_object()) {
    for (const auto& [name, value] : it->items()) response.headers.push_back({name, value.get<std::string>()});
  }
  return response;
}

}  // namespace

LoopbackResponse json_reply(int status, std::string body) {
  return LoopbackResponse{status, {{"Content-Type", "application/json"}}, std::move(body)};
}

FakeService::FakeService(std::uint16_t port) {
  platform::LoopbackServerOptions options;
  options.port = port;
  auto bound =
      platform::LoopbackServer::bind(options, [this](const LoopbackRequest& request) { return dispatch(request); });
  if (!bound) throw std::runtime_error("fake service cannot bind: " + bound.error());
  server_ = std::move(bound.value());
}

FakeService::~FakeService() { stop(); }

void FakeService::start() { server_->start(); }

void FakeService::stop() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex so that a handler between testing the flag and going to sleep cannot
    // miss the wake-up.
    stopping_ = true;
  }
  // Waiting handlers are woken before the server is stopped, and the lock is already free, since
  // they need it to wake.
  wake_.notify_all();
  if (server_) server_->stop();
}

std::uint16_t FakeService::port() const { return server_->port(); }

std::string FakeService::base_url() const { return "http://127.0.0.1:" + std::to_string(port()); }

void FakeService::on(std::string method, std::string target, FakeResponse response) {
  std::lock_guard lock(mutex_);
  for (auto& route : routes_) {
    if (route.method == method && route.target == target) {
      route.responses.push_back(std::move(response));
      return;
    }
  }
  routes_.push_back({std::move(method), std::move(target), {std::move(response)}});
}

std::vector<LoopbackRequest> FakeService::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<LoopbackRequest> FakeService::requests_to(std::string_view method, std::string_view path) const {
  std::vector<LoopbackRequest> matching;
  for (auto& request : requests()) {
    if (request.method == method && request.path() == path) matching.push_back(std::move(request));
  }
  return matching;
}

void FakeService::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

std::optional<FakeResponse> FakeService::scripted(const LoopbackRequest& request) {
  std::lock_guard lock(mutex_);
  Route* best = nullptr;
  for (auto& route : routes_) {
    if (route.method != request.method) continue;
    // An exact match, query included, wins wherever it stands in the list. With "/a" and "/a?x=1"
    // scripted, a request for "/a?x=1" gets the second and "/a?x=2" falls back to the first.
    if (route.target == request.target) {
      best = &route;
      break;
    }
    if (best == nullptr && route.target.find('?') == std::string::npos && route.target == request.path()) {
      best = &route;
    }
  }
  if (best == nullptr) return std::nullopt;
  FakeResponse response = best->responses.front();
  // Drops the response just copied unless it is the last one: scripted A then B, three requests
  // get A, B, B.
  if (best->responses.size() > 1) best->responses.erase(best->responses.begin());
  return response;
}

void FakeService::wait(std::chrono::milliseconds delay) {
  if (delay.count() <= 0) return;
  std::unique_lock lock(mutex_);
  // The lock is released during the wait, so other requests go on; the predicate ends it early on
  // stop and ignores spurious wake-ups.
  wake_.wait_for(lock, delay, [this] { return stopping_; });
}

void FakeService::wait_until_stopped() {
  std::unique_lock lock(mutex_);
  wake_.wait(lock, [this] { return stopping_; });
}

LoopbackResponse FakeService::streamed(FakeResponse response) {
  LoopbackResponse reply{response.status, std::move(response.headers), {}};
  // Shared with the stream callback, which runs after this function has returned and still needs
  // the open file.
  auto file = std::make_shared<std::ifstream>();
  std::uint64_t length = response.body.size();
  if (response.body_file) {
    file->open(*response.body_file, std::ios::binary);
    length = std::filesystem::file_size(*response.body_file);
  }
  // The full length is announced even when less is sent. For 1000 bytes with cut_after 400,
  // stop_at is 400 and the callback returns false after those bytes. With both limits set, the
  // smaller one counts.
  const std::uint64_t stop_at = std::min({length, response.cut_after.value_or(length), response.stall_after.value_or(length)});
  // A stall point at or past the end has no effect, as the body is complete by then.
  const bool stall = response.stall_after && *response.stall_after < length;
  reply.stream = LoopbackResponse::Stream{
      length, [this, file, body = std::move(response.body), stop_at, length, stall](const auto& write) {
        std::vector<char> buffer(256 * 1024);
        for (std::uint64_t sent = 0; sent < stop_at;) {
          const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), stop_at - sent));
          std::string_view piece;
          if (file->is_open()) {
            file->read(buffer.data(), static_cast<std::streamsize>(n));
            // Nothing read means the file is shorter than when it was measured, so the announced
            // length cannot be met.
            if (file->gcount() <= 0) return false;
            piece = std::string_view(buffer.data(), static_cast<std::size_t>(file->gcount()));
          } else {
            piece = std::string_view(body).substr(sent, n);
          }
          if (!write(piece)) return false;
          // Advances by what was really read, which may be less than n.
          sent += piece.size();
        }
        if (stall) wait_until_stopped();
        // True only when every announced byte was handed over; a cut or stalled body reports
        // failure.
        return stop_at == length;
      }};
  return reply;
}

LoopbackResponse FakeService::dispatch(const LoopbackRequest& request) {
  if (request.path().starts_with("/__fake/")) {
    if (auto reply = control(request)) return *reply;
    return json_reply(404, R"({"message":"Unknown control route"})");
  }
  {
    std::lock_guard lock(mutex_);
    // Recorded before any delay, so a test can already see a request whose reply is still held
    // back.
    requests_.push_back(request);
  }
  if (auto response = scripted(request)) {
    // scripted() returned a copy and let go of the mutex, which wait() takes again.
    wait(response->delay);
    if (response->body_file || response->cut_after || response->stall_after) return streamed(std::move(*response));
    LoopbackResponse reply{response->status, std::move(response->headers), std::move(response->body)};
    if (!reply.body.empty() && !has_header(reply.headers, "Content-Type")) {
      reply.headers.push_back({"Content-Type", "application/json"});
    }
    return reply;
  }
  return answer(request);
}

LoopbackResponse FakeService::answer(const LoopbackRequest& request) {
  // The target comes from the client and may hold invalid UTF-8, which dump() would otherwise
  // throw on.
  return json_reply(404, json{{"message", "No scripted route for " + request.method + " " + request.target}}.dump(-1, ' ', false, json::error_handler_t::replace));
}

std::optional<LoopbackResponse> FakeService::control(const LoopbackRequest& request) {
  std::string_view path = request.path();
  if (path == "/__fake/routes" && request.method == "POST") {
    json spec = json::parse(request.body, nullptr, false);
    if (!spec.is_object() || !spec.contains("method") || !spec.contains("target")) {
      return json_reply(400, R"({"message":"method and target are required"})");
    }
    on(spec["method"].get<std::string>(), spec["target"].get<std::string>(), response_from_json(spec));
    return json_reply(200, "{}");
  }
  if (path == "/__fake/requests" && request.method == "GET") {
    json all = json::array();
    for (const auto& recorded : requests()) all.push_back(request_json(recorded));
    // Recorded bodies can be binary; bytes that are not UTF-8 are listed as replacement
    // characters, not as received.
    return json_reply(200, all.dump(-1, ' ', false, json::error_handler_t::replace));
  }
  if (path == "/__fake/requests" && request.method == "DELETE") {
    clear_requests();
    return json_reply(200, "{}");
  }
  // No match is left to dispatch(), which turns it into a 404, so an override can try its own
  // routes and then call this one.
  return std::nullopt;
}

}  // namespace didazur::testing
