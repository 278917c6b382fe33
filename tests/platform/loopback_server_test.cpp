/*
 * Runs a LoopbackServer on a real port and talks to it mostly in raw bytes, so requests no proper
 * client would send can be tried too. start_server binds and starts, request_line and raw_exchange
 * send and collect, and parse_answer splits the reply. Handlers run on a server thread, which is
 * why LastRequest passes requests back under a mutex and other shared state is atomic. The later
 * tests put slow, flooding and stalled clients beside an ordinary one and require that the
 * ordinary one is still answered. Whatever a handler refers to must outlive the server, so tests
 * declare it first.
 */
#include "platform/loopback_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/http_client.hpp"
#include "platform/raw_socket.hpp"

namespace didazur::platform {
namespace {

using testing::raw_exchange;

struct RawAnswer {
  int status = 0;
  std::string head;
  std::string body;
};

// Splits a raw reply at the first blank line. Anything too short or without that line yields the
// default answer with status 0, so a dropped connection fails a status comparison instead of
// throwing.
RawAnswer parse_answer(const std::string& raw) {
  RawAnswer answer;
  auto end = raw.find("\r\n\r\n");
  if (raw.size() < 12 || end == std::string::npos) return answer;
  // In "HTTP/1.1 200 OK" the code starts at offset 9 and has three digits, hence the minimum of 12
  // bytes checked above.
  answer.status = std::stoi(raw.substr(9, 3));
  // Keeps the line break of the last header, so a search that includes the line ending also finds
  // that header.
  answer.head = raw.substr(0, end + 2);
  answer.body = raw.substr(end + 4);
  return answer;
}

// Counts header lines that begin with the prefix. The line break put in front keeps a match inside
// a value from counting, and the search goes on one byte further after each hit. The match is
// case-sensitive.
std::size_t count_lines(const std::string& head, const std::string& prefix) {
  std::size_t count = 0;
  for (std::size_t at = head.find("\r\n" + prefix); at != std::string::npos; at = head.find("\r\n" + prefix, at + 1)) {
    ++count;
  }
  return count;
}

// Binds and starts in one step, and throws when the port cannot be had. The caller owns the
// server, so its lifetime ends with the test's scope.
std::unique_ptr<LoopbackServer> start_server(LoopbackHandler handler, LoopbackServerOptions options = {}) {
  auto bound = LoopbackServer::bind(options, std::move(handler));
  if (!bound) throw std::runtime_error(bound.error());
  auto server = std::move(bound.value());
  server->start();
  return server;
}

// Keeps the last request a server received, for the test thread to look at.
class LastRequest {
 public:
  // Returns a handler that stores the request and then gives a fixed response. The handler keeps a
  // pointer to this object, so the LastRequest has to be declared before the server and thereby
  // destroyed after it.
  LoopbackHandler answering(LoopbackResponse response) {
    return [this, response](const LoopbackRequest& request) {
      std::lock_guard lock(mutex_);
      seen_ = request;
      return response;
    };
  }
  // Copies the request under the lock, so the test can examine it while the server goes on
  // handling others. Before the first request it is a default-constructed one.
  LoopbackRequest get() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  mutable std::mutex mutex_;
  LoopbackRequest seen_;
};

// Writes a minimal request. Without a body it sends no Content-Length at all, which is what the
// empty POST in the router table relies on.
std::string request_line(const std::string& method, const std::string& target, const std::string& body = "") {
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!body.empty()) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return request + "\r\n" + body;
}

// Has two routes and a fallback. The capture route repeats the body in its answer, so a test can
// see that the request reached the right handler with its content.
LoopbackRouter sample_router(LoopbackRouter::Match match) {
  LoopbackRouter router(match, [](const LoopbackRequest&) {
    return LoopbackResponse{404, {{"Content-Type", "text/plain; charset=utf-8"}}, "Not found"};
  });
  router.on("GET", "/health", [](const LoopbackRequest&) { return LoopbackResponse{200, {}, "health"}; });
  router.on("POST", "/auth/capture",
            [](const LoopbackRequest& request) { return LoopbackResponse{200, {}, "capture:" + request.body}; });
  return router;
}

// The same table runs against both ways of matching. They part only where a query is present:
// "/health?probe=1" reaches the route by path but is a 404 by whole target. Case, a trailing
// slash, percent-encoding and a fragment all count as differences in both.
TEST(LoopbackRouter, MatchesMethodAndTargetExactly) {
  struct Case {
    std::string method;
    std::string target;
    std::string body;
    std::string by_path;    // answer when routing on the path
    std::string by_target;  // answer when routing on the whole target
  };
  const std::vector<Case> cases = {
      {"GET", "/health", "", "health", "health"},
      {"GET", "/health?probe=1", "", "health", "Not found"},
      {"GET", "/health?", "", "health", "Not found"},
      {"HEAD", "/health", "", "", ""},  // a 404 without its body
      {"POST", "/health", "x", "Not found", "Not found"},
      {"OPTIONS", "/health", "", "Not found", "Not found"},
      {"GET", "/Health", "", "Not found", "Not found"},
      {"GET", "/health/", "", "Not found", "Not found"},
      {"GET", "/%68ealth", "", "Not found", "Not found"},
      {"POST", "/auth/capture", "abc", "capture:abc", "capture:abc"},
      {"POST", "/auth/capture?next=1", "abc", "capture:abc", "Not found"},
      {"POST", "/auth/capture", "", "capture:", "capture:"},
      {"GET", "/auth/capture", "", "Not found", "Not found"},
      {"DELETE", "/auth/capture", "", "Not found", "Not found"},
      {"PROPFIND", "/health", "", "Not found", "Not found"},
      {"get", "/health", "", "Not found", "Not found"},
      {"GET", "/health#top", "", "Not found", "Not found"},
      {"POST", "/" + std::string(8000, 'a'), "x", "Not found", "Not found"},
  };
  for (auto match : {LoopbackRouter::Match::path_only, LoopbackRouter::Match::whole_target}) {
    auto server = start_server(sample_router(match));
    for (const auto& c : cases) {
      auto answer = parse_answer(raw_exchange(server->port(), request_line(c.method, c.target, c.body)));
      const std::string& expected = match == LoopbackRouter::Match::path_only ? c.by_path : c.by_target;
      std::string label = c.method + " " + c.target.substr(0, 40);
      EXPECT_EQ(answer.body, expected) << label;
      // HEAD has to be excluded by hand: its expected body is empty and so differs from "Not
      // found", although the expected status is 404.
      bool routed = expected != "Not found" && c.method != "HEAD";
      EXPECT_EQ(answer.status, routed ? 200 : 404) << label;
    }
  }
}

// The target arrives undecoded, with %20 and %2F as they were sent. Header names are looked up
// without regard to case, and of two equal names the lookup returns the first while the list keeps
// both.
TEST(LoopbackServer, HandsTheRequestOverAsReceived) {
  LastRequest last;
  auto server = start_server(last.answering({204, {}, ""}));
  std::string body = R"({"a":1})";
  std::string request = "POST /a%20b/c?q=%2F&x HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port()) +
                        "\r\nOrigin: http://other.example\r\nContent-Type: application/json\r\n"
                        "X-Twice: one\r\nX-Twice: two\r\nContent-Length: 7\r\n\r\n" +
                        body;
  EXPECT_EQ(parse_answer(raw_exchange(server->port(), request)).status, 204);

  LoopbackRequest seen = last.get();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/a%20b/c?q=%2F&x");
  EXPECT_EQ(seen.path(), "/a%20b/c");
  EXPECT_EQ(seen.header("host"), "127.0.0.1:" + std::to_string(server->port()));
  EXPECT_EQ(seen.header("ORIGIN"), "http://other.example");
  EXPECT_EQ(seen.header("content-type"), "application/json");
  EXPECT_EQ(seen.header("x-twice"), "one");
  EXPECT_EQ(std::count(seen.headers.begin(), seen.headers.end(), HttpHeader{"X-Twice", "two"}), 1);
  EXPECT_EQ(seen.body, body);
  EXPECT_FALSE(seen.body_truncated);
  EXPECT_FALSE(seen.body_error);
}

// The handler's status and headers go out without additions of the same name, and repeated headers
// stay separate lines. The Range header in the request must not turn the answer into a partial
// one. The value with a line break must not produce a header line of its own.
TEST(LoopbackServer, SendsTheResponseAsTheHandlerBuiltIt) {
  auto server = start_server([](const LoopbackRequest&) {
    return LoopbackResponse{418,
                            {{"Content-Type", "text/plain; charset=utf-8"},
                             {"Cache-Control", "no-store"},
                             {"X-Custom", "a"},
                             {"X-Custom", "b"},
                             {"X-Bad", "a\r\nInjected: 1"}},
                            "short and stout"};
  });
  std::string request = "GET / HTTP/1.1\r\nHost: x\r\nRange: bytes=0-3\r\n\r\n";
  auto answer = parse_answer(raw_exchange(server->port(), request));
  EXPECT_EQ(answer.status, 418);
  EXPECT_EQ(answer.body, "short and stout");
  EXPECT_EQ(count_lines(answer.head, "Content-Type: text/plain; charset=utf-8\r\n"), 1u);
  EXPECT_EQ(count_lines(answer.head, "Content-Type:"), 1u);
  EXPECT_EQ(count_lines(answer.head, "Cache-Control: no-store\r\n"), 1u);
  EXPECT_EQ(count_lines(answer.head, "X-Custom: "), 2u);
  EXPECT_EQ(answer.head.find("Injected"), std::string::npos);
}

// With a limit of 16 bytes, a body of exactly 16 is complete and one of 100000 is cut to its first
// 16 and marked truncated. The handler is called either way. Chunked bodies are joined, 5 and 6
// bytes giving the 11 of "hello world", and multipart ones are passed on unparsed.
TEST(LoopbackServer, CutsTheBodyAtItsLimitAndStillAnswers) {
  struct Case {
    std::string name;
    std::string request;
    std::string body;
    bool truncated;
  };
  const std::string chunked = "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
  std::string trailers;
  // About 7.6 kB of trailer lines, far more than the body limit, to show that trailers are not
  // counted as body.
  for (int i = 0; i < 100; ++i) trailers += "X-Trailer-" + std::to_string(i) + ": " + std::string(60, 't') + "\r\n";
  const std::vector<Case> cases = {
      {"under", request_line("POST", "/c", "0123456789"), "0123456789", false},
      {"exact", request_line("POST", "/c", "0123456789abcdef"), "0123456789abcdef", false},
      {"over", request_line("POST", "/c", std::string(100000, 'x')), std::string(16, 'x'), true},
      {"chunked", chunked, "hello world", false},
      {"chunked with trailers", chunked.substr(0, chunked.size() - 2) + trailers + "\r\n", "hello world", false},
      {"multipart",
       "PUT /c HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=B\r\nContent-Length: 13\r\n\r\n--B\r\nraw--B--",
       "--B\r\nraw--B--", false},
  };
  LastRequest last;
  LoopbackServerOptions options;
  options.body_limit = 16;
  auto server = start_server(last.answering({200, {}, "ok"}), options);
  for (const auto& c : cases) {
    auto answer = parse_answer(raw_exchange(server->port(), c.request));
    EXPECT_EQ(answer.status, 200) << c.name;
    EXPECT_EQ(answer.body, "ok") << c.name;
    LoopbackRequest seen = last.get();
    EXPECT_EQ(seen.body, c.body) << c.name;
    EXPECT_EQ(seen.body_truncated, c.truncated) << c.name;
    EXPECT_FALSE(seen.body_error) << c.name;
  }
  EXPECT_EQ(last.get().header("content-type"), "multipart/form-data; boundary=B");
}

TEST(LoopbackServer, ReportsABodyThatEndsEarly) {
  LastRequest last;
  auto server = start_server(last.answering({400, {}, "bad"}));
  int fd = testing::connect_loopback(server->port());
  // Announces 50 bytes and sends 9. Only the sending half is then shut, so the answer can still be
  // read.
  testing::send_all(fd, "POST /c HTTP/1.1\r\nHost: x\r\nContent-Length: 50\r\n\r\nonly this");
  ::shutdown(fd, SHUT_WR);
  testing::read_to_end(fd);
  ::close(fd);
  EXPECT_TRUE(last.get().body_error.has_value());
  EXPECT_EQ(last.get().body, "only this");

  // Trailer lines without end count against the head's limit.
  fd = testing::connect_loopback(server->port());
  // The zero chunk ends the body, but the blank line is held back, so the server has to go on
  // reading trailer lines.
  testing::send_all(fd, "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n");
  const std::string line = "X-More: " + std::string(1000, 'm') + "\r\n";
  std::string answer;
  // Reading runs beside the sending loop, so neither direction has to wait for the other.
  std::thread reader([&] { answer = testing::read_to_end(fd); });
  // Each line has 1010 bytes, so 200 of them make 202000. The body "abc" was complete before and
  // is still handed over, together with the error.
  for (int i = 0; i < 200; ++i) testing::send_all(fd, line);
  ::shutdown(fd, SHUT_WR);
  reader.join();
  ::close(fd);
  EXPECT_EQ(parse_answer(answer).status, 400);
  EXPECT_EQ(last.get().body_error, "the request's trailers are too long");
  EXPECT_EQ(last.get().body, "abc");
}

// Each handler call raises a counter on entry and lowers it on exit, and the highest value seen is
// kept. The pause of 30 ms gives four simultaneous clients time to overlap, in which case the
// maximum would reach 2.
TEST(LoopbackServer, AnswersOneRequestAtATime) {
  std::atomic<int> active{0};
  std::atomic<int> most{0};
  auto server = start_server([&](const LoopbackRequest&) {
    int now = ++active;
    most = std::max(most.load(), now);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    --active;
    return LoopbackResponse{200, {}, "done"};
  });
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&] {
      if (parse_answer(raw_exchange(server->port(), request_line("GET", "/slow"))).body == "done") ++answered;
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(answered, 4);
  EXPECT_EQ(most, 1);
}

TEST(LoopbackServer, SlowAndIdleClientsNeverHoldTheHandler) {
  LoopbackServerOptions options;
  options.request_deadline = std::chrono::minutes(10);  // only reading apart from the handler helps here
  auto server = start_server([](const LoopbackRequest&) { return LoopbackResponse{200, {}, "up"}; }, options);
  // The crowd connects before the ordinary client and is still there during its request. That
  // client has 2 s, so a server that waited for the crowd first would fail the test.
  testing::SlowClients crowd(server->port(), 20);
  auto client = HttpClient::create({.timeout = std::chrono::seconds(2), .env = [](std::string_view) {
                                      return std::optional<std::string>();
                                    }});
  auto answered = client.value().send({"GET", "http://127.0.0.1:" + std::to_string(server->port()) + "/", {}, {}});
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_EQ(answered.value().body, "up");
}

// The deadline of 300 ms covers the whole request, not the pause between bytes: one byte every 20
// ms keeps the connection busy and must not extend it. The stage reached decides the answer:
// nothing for a silent client, 408 during the head, and the handler's own answer during the body.
TEST(LoopbackServer, ARequestMustArriveWholeWithinItsDeadline) {
  LastRequest last;
  LoopbackServerOptions options;
  options.request_deadline = std::chrono::milliseconds(300);
  auto server = start_server(last.answering({400, {}, "cut"}), options);
  struct Case {
    std::string name;
    std::string start;  // then one byte every 20 ms, unless empty
    std::string answer_start;
  };
  const std::vector<Case> cases = {
      {"silent", "", ""},
      {"trickling head", "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: ", "HTTP/1.1 408 Request Timeout\r\n"},
      {"trickling body", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = testing::connect_loopback(server->port());
    testing::send_all(fd, c.start);
    std::atomic<bool> answered{false};
    std::thread trickle([&] {
      // Runs until the reply has been read. The server may close at any moment, and MSG_NOSIGNAL
      // turns a write to a closed connection into an error instead of a signal that ends the
      // process.
      while (!c.start.empty() && !answered) {
        ::send(fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    // Returns when the server closes the connection, so the flag is set only after the deadline
    // has done its work.
    std::string answer = testing::read_to_end(fd);
    answered = true;
    trickle.join();
    ::close(fd);
    if (c.answer_start.empty()) {
      EXPECT_EQ(answer, "");  // nothing was asked, nothing is owed
    } else {
      EXPECT_EQ(answer.substr(0, c.answer_start.size()), c.answer_start);
    }
  }
  // Of the three cases only the trickling body gets as far as the handler, so this is its request,
  // with the bytes that had arrived by then.
  EXPECT_EQ(last.get().body_error, "the request did not arrive whole in time");
  EXPECT_GT(last.get().body.size(), 0u);
}

TEST(LoopbackServer, AHeadMustArriveWithinItsOwnDeadline) {
  LastRequest last;
  LoopbackServerOptions options;
  // The two limits lie far apart, 200 ms and 2 minutes, so it is clear which of them frees a
  // connection.
  options.head_deadline = std::chrono::milliseconds(200);
  options.request_deadline = std::chrono::minutes(2);
  auto server = start_server(last.answering({200, {}, "up"}), options);

  // More unfinished heads than the server has connection slots: once their
  // deadline passes, the slots are free long before the request deadline.
  std::vector<int> half_sent;
  for (int i = 0; i < 300; ++i) {
    half_sent.push_back(testing::connect_loopback(server->port()));
    testing::send_all(half_sent.back(), "GET /health HTTP/1.1\r\nHost: x\r\nX-Never: ");
  }
  // The client gives up after 60 s, which is before the request deadline. An answer therefore
  // means that the head deadline released the slots.
  auto client = HttpClient::create({.timeout = std::chrono::seconds(60), .env = [](std::string_view) {
                                      return std::optional<std::string>();
                                    }});
  auto answered = client.value().send({"GET", "http://127.0.0.1:" + std::to_string(server->port()) + "/", {}, {}});
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_EQ(answered.value().body, "up");
  EXPECT_TRUE(testing::read_to_end(half_sent.front()).starts_with("HTTP/1.1 408 "));
  for (int fd : half_sent) ::close(fd);

  // A body may take longer than the head deadline.
  int fd = testing::connect_loopback(server->port());
  testing::send_all(fd, "POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\n\r\nabc");
  // A wait of 600 ms is three times the head deadline. The head was complete before it, so the
  // remaining three bytes are still accepted.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  testing::send_all(fd, "def");
  EXPECT_EQ(parse_answer(testing::read_to_end(fd)).body, "up");
  ::close(fd);
  EXPECT_EQ(last.get().body, "abcdef");
  EXPECT_FALSE(last.get().body_error);
}

// Bodies larger than the bound on what the server holds still arrive whole,
// one after another, while requests without a body keep being answered.
TEST(LoopbackServer, BodiesPastTheHeldBoundWaitTheirTurn) {
  LoopbackServerOptions options;
  // Each body has 256 KiB, four times what the server may hold, and eight are sent at once. The
  // body limit of 1 MiB is well above that, so none is truncated.
  options.held_limit = 64 * 1024;
  options.body_limit = 1024 * 1024;
  auto server = start_server([](const LoopbackRequest& request) {
    return LoopbackResponse{200, {}, std::to_string(request.body.size()) + ":" + request.body.substr(0, 1)};
  }, options);
  std::vector<std::thread> senders;
  std::vector<std::string> answers(8);
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop changes it. Each sender writes its own
    // element of the vector and uses its own letter, so an answer given to the wrong sender would
    // be noticed.
    senders.emplace_back([&, i] {
      answers[i] = parse_answer(raw_exchange(server->port(), request_line("POST", "/up", std::string(256 * 1024, static_cast<char>('a' + i))))).body;
    });
  }
  // Sent while the uploads are under way. The answer "0:" is the size and first letter of an empty
  // body.
  EXPECT_EQ(parse_answer(raw_exchange(server->port(), request_line("GET", "/health"))).body, "0:");
  for (auto& sender : senders) sender.join();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(answers[i], "262144:" + std::string(1, static_cast<char>('a' + i)));
}

// A fast sender gets a share of the reading thread, not all of it.
TEST(LoopbackServer, AFloodingSenderDoesNotHoldTheOthers) {
  LoopbackServerOptions options;
  options.body_limit = 1024;
  auto server = start_server([](const LoopbackRequest&) { return LoopbackResponse{200, {}, "up"}; }, options);
  std::atomic<bool> done{false};
  std::thread flood([&] {
    int fd = testing::connect_loopback(server->port());
    testing::send_all(fd, "POST /flood HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
    // Chunk sizes are hexadecimal: 10000 stands for 65536 bytes, the length of the string that
    // follows. No closing chunk is ever sent, so the request does not end by itself.
    const std::string chunk = "10000\r\n" + std::string(0x10000, 'f') + "\r\n";
    while (!done && ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
    }
    ::close(fd);
  });
  auto client = HttpClient::create({.timeout = std::chrono::seconds(20), .env = [](std::string_view) {
                                      return std::optional<std::string>();
                                    }});
  for (int i = 0; i < 5; ++i) {
    auto answered = client.value().send({"GET", "http://127.0.0.1:" + std::to_string(server->port()) + "/health", {}, {}});
    ASSERT_TRUE(answered) << answered.error();
    EXPECT_EQ(answered.value().body, "up");
  }
  // Must come before the join, since the flooding loop ends when it sees the flag or when a send
  // fails.
  done = true;
  flood.join();
}

// Streams 48 MiB in three ways: with a length, without one as chunks, and to a client that never
// reads. The first two must arrive complete. The third must be cut off, and the producer must not
// have made the whole body for it.
TEST(LoopbackServer, StreamsAsTheClientReadsAndCutsOffOneThatStops) {
  constexpr std::uint64_t kSize = 48ull * 1024 * 1024;
  std::atomic<std::uint64_t> made_for_the_stalled{0};
  std::atomic<bool> stalled_cut_off{false};
  LoopbackServerOptions options;
  options.request_deadline = std::chrono::milliseconds(500);
  auto server = start_server([&](const LoopbackRequest& request) {
    if (request.path() == "/small") return LoopbackResponse{200, {}, "small"};
    const bool stalled = request.path() == "/stalled";
    LoopbackResponse response{200, {{"Content-Type", "application/octet-stream"}}, {}};
    std::optional<std::uint64_t> length;
    if (request.path() != "/chunked") length = kSize;
    // The stream function runs after the handler has returned, when the handler's locals are gone,
    // so stalled is captured by value. The references that remain are to variables of the test,
    // which outlive the server.
    response.stream = LoopbackResponse::Stream{length, [&, stalled](const auto& write) {
      const std::string piece(64 * 1024, 'z');
      // The size is a multiple of the piece, 768 pieces of 64 KiB, so the loop ends on exactly
      // kSize bytes.
      for (std::uint64_t sent = 0; sent < kSize; sent += piece.size()) {
        // A false result means that the client can take no more. The producer then has to stop and
        // return false itself, so the body is not treated as complete.
        if (!write(piece)) {
          if (stalled) stalled_cut_off = true;
          return false;
        }
        if (stalled) made_for_the_stalled += piece.size();
      }
      return true;
    }};
    return response;
  }, options);
  const std::string base = "http://127.0.0.1:" + std::to_string(server->port());
  auto client = HttpClient::create({.timeout = std::chrono::seconds(60), .env = [](std::string_view) {
                                      return std::optional<std::string>();
                                    }});

  int stalled = testing::connect_loopback(server->port());
  // Sends a request and never reads from this socket, so what the server writes piles up until it
  // can write no further.
  testing::send_all(stalled, request_line("GET", "/stalled"));
  // Others are answered while that client reads nothing.
  auto small = client.value().send({"GET", base + "/small", {}, {}});
  ASSERT_TRUE(small) << small.error();
  EXPECT_EQ(small.value().body, "small");
  for (const std::string target : {"/whole", "/chunked"}) {
    std::uint64_t received = 0;
    bool all_z = true;
    auto streamed = client.value().send_streaming({"GET", base + target, {}, {}}, [&](const auto&, std::string_view chunk) {
      received += chunk.size();
      // Checks each chunk as it passes, so 48 MiB need not be kept for a comparison at the end.
      all_z = all_z && chunk.find_first_not_of('z') == std::string_view::npos;
      return true;
    });
    ASSERT_TRUE(streamed) << streamed.error();
    EXPECT_FALSE(streamed.value().body_error) << target;
    EXPECT_EQ(received, kSize) << target;
    EXPECT_TRUE(all_z) << target;
  }
  // Polls for up to 600 * 50 ms = 30 s, since the cut-off happens on the server's side at a time
  // the test cannot know.
  for (int i = 0; i < 600 && !stalled_cut_off; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(stalled_cut_off);
  // What was made for it is what the socket buffers and a bounded queue hold.
  EXPECT_LT(made_for_the_stalled.load(), kSize / 2);
  ::close(stalled);
}

// Each request breaks the framing or the size limit of a head and must be answered by the server
// itself. The conflicting lengths matter because they leave open where the body ends. A head of
// over 70000 bytes gets 431, the others 400.
TEST(LoopbackServer, RefusesWhatCannotBeReadAsHttp) {
  LastRequest last;
  auto server = start_server(last.answering({200, {}, "handled"}));
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {"no version", "GET /\r\nHost: x\r\n\r\n", 400},
      {"a folded header", "GET / HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n  2\r\n\r\n", 400},
      {"length and chunks", "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400},
      {"another coding", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
      {"a head too long", "GET / HTTP/1.1\r\nX-Long: " + std::string(70000, 'a') + "\r\n\r\n", 431},
  };
  for (const auto& c : cases) {
    auto answer = parse_answer(raw_exchange(server->port(), c.request));
    EXPECT_EQ(answer.status, c.status) << c.name;
  }
  // Still the default-constructed request, so the handler was not called for any row. The valid
  // request after it shows that the server kept working.
  EXPECT_EQ(last.get().method, "");
  EXPECT_EQ(parse_answer(raw_exchange(server->port(), request_line("GET", "/"))).body, "handled");
}

// An exception in the handler becomes a 500 whose head does not carry the exception's text, and
// the next request is served as usual.
TEST(LoopbackServer, KeepsServingAfterAHandlerThrows) {
  auto server = start_server([](const LoopbackRequest& request) -> LoopbackResponse {
    if (request.target == "/boom") throw std::runtime_error("secret detail");
    return LoopbackResponse{200, {}, "fine"};
  });
  auto failed = parse_answer(raw_exchange(server->port(), request_line("GET", "/boom")));
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.head.find("secret detail"), std::string::npos);
  EXPECT_EQ(parse_answer(raw_exchange(server->port(), request_line("GET", "/next"))).body, "fine");
}

// The first server picks a port, and the second asks for the same one and must be told which
// address is in use. Destroying the first, although it was never started, has to make the port
// available again.
TEST(LoopbackServer, RefusesAPortThatIsTaken) {
  auto first = LoopbackServer::bind({}, [](const LoopbackRequest&) { return LoopbackResponse{}; });
  ASSERT_TRUE(first);
  std::uint16_t port = first.value()->port();
  EXPECT_NE(port, 0);

  LoopbackServerOptions options;
  options.port = port;
  auto second = LoopbackServer::bind(options, [](const LoopbackRequest&) { return LoopbackResponse{}; });
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "127.0.0.1:" + std::to_string(port) + ": Address already in use");

  // A server that never served still gives its port back.
  first.value().reset();
  auto third = LoopbackServer::bind(options, [](const LoopbackRequest&) { return LoopbackResponse{}; });
  // The error is read only when the bind failed, as a successful result has none to show.
  EXPECT_TRUE(third) << (third ? "" : third.error());
}

// After stop() the port no longer accepts connections, so connecting throws. The second server is
// stopped at once, perhaps before its thread has begun to serve, and stop() must still return.
TEST(LoopbackServer, StopEndsServingAndJoins) {
  auto server = start_server([](const LoopbackRequest&) { return LoopbackResponse{200, {}, "up"}; });
  std::uint16_t port = server->port();
  EXPECT_EQ(parse_answer(raw_exchange(port, request_line("GET", "/"))).body, "up");
  server->stop();
  EXPECT_THROW(testing::connect_loopback(port), std::runtime_error);

  // Stopping right after starting must not hang.
  auto quick = start_server([](const LoopbackRequest&) { return LoopbackResponse{}; });
  quick->stop();
}

}  // namespace
}  // namespace didazur::platform
