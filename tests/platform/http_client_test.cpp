/*
 * Drives HttpClient against servers inside the test process and checks both what the client sends
 * and what it hands back. Most tests register answers on a FakeHostedService, send through a
 * client from make_client, then compare the response with the requests the fake recorded.
 * RawServer supplies exact bytes for broken or endless answers, and TlsServer supplies https with
 * its own certificate. A pattern runs through the results: a failed result means no usable head
 * arrived, while trouble after the head leaves a successful result with body_error set. Fakes
 * shared by several cases are cleared between them, because the request counts are part of the
 * proof.
 */
#include "platform/http_client.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/raw_socket.hpp"
#include "support/fakes/fake_hosted_service.hpp"

namespace didazur::platform {
namespace {

using namespace std::chrono_literals;
using testing::FakeHostedService;
using testing::FakeResponse;
using testing::RawServer;

// Gives a test a ready client, or throws with the error text from create, which ends the test as a
// failure. The lookup is filled in only when the caller set none, so the proxy test can pass its
// own variables through the same helper.
HttpClient make_client(HttpClientOptions options = {}) {
  // The machine's own proxy settings must not reach the fakes.
  if (!options.env) options.env = [](std::string_view) { return std::optional<std::string>(); };
  // The lookup has to be in place before this line, since the options are moved into create here.
  auto client = HttpClient::create(std::move(options));
  if (!client) throw std::runtime_error(client.error());
  return std::move(client.value());
}

// The returned lookup owns its copy of the map, so it stays valid after the argument is gone. A
// name missing from the map gives nullopt, which is different from a variable that is set but
// empty.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Finds a port by letting a server bind with default options and reading which one it got. The
// server is destroyed on return, so nothing of this test listens there and a connection to it is
// refused.
std::uint16_t free_port() {
  auto server = LoopbackServer::bind({}, [](const LoopbackRequest&) { return LoopbackResponse{}; });
  return server.value()->port();  // closed again when the server goes
}

// Sends one request per method and body shape, then compares it field by field with what the fake
// recorded. The rows include a POST without a body and a body with control bytes, so neither a
// missing body nor unprintable content may change the request.
TEST(HttpClient, SendsTheRequestAndReturnsTheResponse) {
  struct Case {
    std::string method;
    std::optional<std::string> body;
    HttpHeaders headers;
  };
  const std::vector<Case> cases = {
      {"GET", std::nullopt, {{"authorization", "Bearer tok"}}},
      {"POST", R"({"email":"a@b.c"})", {{"content-type", "application/json"}, {"apikey", "anon"}}},
      {"POST", std::nullopt, {}},
      {"PUT", "raw bytes \x01\x02", {}},
      {"PATCH", "{}", {{"content-type", "application/json"}}},
      {"DELETE", std::nullopt, {{"x-trace", "t-1"}}},
  };
  FakeHostedService hosted;
  hosted.on("GET", "/api/v1/apps?limit=200&offset=0",
            {200, R"({"items":[]})", {{"X-Request-Id", "r-1"}, {"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}}});
  // The four writing methods share one answer. GET has its own, registered with its query string,
  // because the query is part of the target being compared.
  for (const auto& method : {"POST", "PUT", "PATCH", "DELETE"}) hosted.on(method, "/api/v1/apps", {201, "made"});
  auto client = make_client();
  for (const auto& c : cases) {
    // The fake lives through the whole loop. Clearing it makes the count of one below, and
    // seen[0], belong to the current case.
    hosted.clear_requests();
    std::string target = c.method == "GET" ? "/api/v1/apps?limit=200&offset=0" : "/api/v1/apps";
    auto sent = client.send({c.method, hosted.base_url() + target, c.headers, c.body});
    ASSERT_TRUE(sent) << sent.error();
    const auto& response = sent.value();
    auto seen = hosted.requests();
    ASSERT_EQ(seen.size(), 1u) << c.method;
    EXPECT_EQ(seen[0].method, c.method);
    EXPECT_EQ(seen[0].target, target);
    // On the receiving side an absent body and an empty one look the same, so nullopt is compared
    // as an empty string.
    EXPECT_EQ(seen[0].body, c.body.value_or(""));
    for (const auto& header : c.headers) EXPECT_EQ(seen[0].header(header.name), header.value) << header.name;
    // Nothing of curl's own besides framing: no invented content type, no Expect.
    if (!find_header(c.headers, "content-type")) {
      EXPECT_FALSE(seen[0].header("content-type")) << c.method;
    }
    EXPECT_FALSE(seen[0].header("expect"));
    EXPECT_FALSE(response.body_error);
    if (c.method == "GET") {
      EXPECT_EQ(response.status, 200);
      EXPECT_EQ(response.body, R"({"items":[]})");
      EXPECT_EQ(response.header("x-request-id"), "r-1");
      // The registered answer names no content type, so this value is one the fake supplies by
      // itself.
      EXPECT_EQ(response.header("content-type"), "application/json");
      // Looking a header up by name yields a single value. Counting the second cookie shows that
      // repeated headers are kept as separate entries instead of being merged or overwritten.
      EXPECT_EQ(std::count(response.headers.begin(), response.headers.end(), HttpHeader{"Set-Cookie", "b=2"}), 1);
    } else {
      EXPECT_EQ(response.status, 201);
      EXPECT_EQ(response.body, "made");
    }
  }
}

// A 404 or 500 is a successful send: the result fails only when no response could be had. An empty
// body, as with the 500 and the HEAD, must not be mistaken for one that was cut, so body_error
// stays unset.
TEST(HttpClient, AnyStatusIsAResponse) {
  FakeHostedService hosted;
  hosted.on("GET", "/missing", {404, R"({"message":"Not here"})"});
  hosted.on("GET", "/broken", {500, ""});
  hosted.on("HEAD", "/head", {204, ""});
  auto client = make_client();
  struct Case {
    std::string method;
    std::string path;
    int status;
    std::string body;
  };
  for (const auto& c : std::vector<Case>{{"GET", "/missing", 404, R"({"message":"Not here"})"},
                                         {"GET", "/broken", 500, ""},
                                         {"HEAD", "/head", 204, ""}}) {
    auto sent = client.send({c.method, hosted.base_url() + c.path, {}, std::nullopt});
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ(sent.value().status, c.status);
    EXPECT_EQ(sent.value().body, c.body);
    EXPECT_FALSE(sent.value().body_error);
  }
}

TEST(HttpClient, TimeOutCoversTheWholeRequest) {
  {
    FakeHostedService stalled;  // its delay ends when it goes
    stalled.on("GET", "/slow", {200, "late", {}, 10s});
    HttpClientOptions options;
    // The answer is held back for 10 s, so a limit of 200 ms has to expire first. No head has
    // arrived by then, which makes this a failed result and not a response with body_error.
    options.timeout = 200ms;
    auto timed_out = make_client(options).send({"GET", stalled.base_url() + "/slow", {}, std::nullopt});
    ASSERT_FALSE(timed_out);
    EXPECT_NE(timed_out.error().find("timed out"), std::string::npos) << timed_out.error();
  }
  FakeHostedService hosted;
  hosted.on("GET", "/bit-slow", {200, "in time", {}, 100ms});
  // The same kind of delay, 100 ms this time, must not matter to a client whose options set no
  // limit.
  auto answered = make_client().send({"GET", hosted.base_url() + "/bit-slow", {}, std::nullopt});  // no time-out
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_EQ(answered.value().body, "in time");
}

// Exercises the stall limit on both sides of the head. Silence before the head fails the send,
// while silence in the middle of a body returns the response with what had arrived and the reason
// in body_error. The wording is the same in both, with the limit of 1 s written as 1000 ms.
TEST(HttpClient, AStallLimitEndsATransferThatMovesNothing) {
  HttpClientOptions options;
  options.stall_timeout = 1s;
  options.connect_timeout = 5s;
  {
    FakeHostedService silent;  // no head for 10 s
    silent.on("GET", "/silent", {200, "late", {}, 10s});
    auto waited = make_client(options).send({"GET", silent.base_url() + "/silent", {}, std::nullopt});
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error(), "nothing was received for 1000 ms");
  }
  FakeHostedService stalling;
  FakeResponse half(200, std::string(1000, 'x'));
  // The body has 1000 bytes and the fake goes quiet after 400, so exactly those 400 must be kept.
  half.stall_after = 400;
  stalling.on("GET", "/half", half);
  const auto started = std::chrono::steady_clock::now();
  auto cut = make_client(options).send({"GET", stalling.base_url() + "/half", {}, std::nullopt});
  ASSERT_TRUE(cut) << cut.error();
  EXPECT_EQ(cut.value().body, std::string(400, 'x'));
  EXPECT_EQ(cut.value().body_error, "nothing was received for 1000 ms");
  // No overall time-out is set here, so the elapsed time is what shows that the stall limit ended
  // the transfer promptly.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(HttpClient, ABodyCutShortStillGivesTheHead) {
  struct Case {
    std::string name;
    bool hold_open;
    std::string error_part;
  };
  // The two rows differ in who ends the exchange. With false the server closes after its bytes and
  // the client reports a closed transfer; with true the connection stays open and the 300 ms
  // time-out ends it.
  for (const auto& c : std::vector<Case>{{"closed early", false, "transfer closed"}, {"stalled", true, "timed out"}}) {
    // The head announces 100 bytes and only the 5 of "short" follow, so the client knows that 95
    // are missing.
    RawServer server("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 100\r\nX-Hint: partial\r\n\r\nshort", c.hold_open);
    HttpClientOptions options;
    options.timeout = 300ms;
    auto sent = make_client(options).send({"GET", "http://127.0.0.1:" + std::to_string(server.port()) + "/", {}, {}});
    // Called ahead of the assertions, because a failing ASSERT_TRUE leaves the test at once and
    // would skip it.
    server.release();
    ASSERT_TRUE(sent) << c.name << ": " << sent.error();
    EXPECT_EQ(sent.value().status, 502) << c.name;
    EXPECT_EQ(sent.value().header("x-hint"), "partial") << c.name;
    EXPECT_EQ(sent.value().body, "short") << c.name;
    ASSERT_TRUE(sent.value().body_error) << c.name;
    EXPECT_NE(sent.value().body_error->find(c.error_part), std::string::npos) << *sent.value().body_error;
  }
}

// An https server on 127.0.0.1 with a certificate of its own, which a
// client trusts only when handed certificate_pem(). GET /to?url=... redirects.
struct TlsServer {
  // Builds a key and a certificate in memory, signs the one with the other, and starts serving.
  // When the constructor returns, port is set and the accept loop has its own thread, so a test
  // can use base_url() straight away.
  TlsServer() {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    cert = X509_new();
    // The version field counts from zero, so 2 stands for X.509 version 3, the one that allows the
    // extension added below.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    // Valid from now for 3600 seconds, which covers a test run and leaves nothing to renew.
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    // Issuer and subject are the same name, which makes the certificate self-signed: it can act as
    // its own trust anchor.
    X509_set_issuer_name(cert, name);
    // The URLs name the host by address, and a client matches an address against an IP entry of
    // this extension.
    X509_EXTENSION* address = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, "IP:127.0.0.1");
    // X509_add_ext stores a copy, so the extension made here is still owned by this function and
    // is freed on the next line.
    X509_add_ext(cert, address, -1);
    X509_EXTENSION_free(address);
    // Signing comes last because the signature covers the fields set above; a later change to any
    // of them would make it invalid.
    X509_sign(cert, key, EVP_sha256());
    server = std::make_unique<httplib::SSLServer>(cert, key);
    server->Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("secret", "text/plain"); });
    // The redirect target comes from the query, so a test can choose it per request and needs no
    // further route.
    server->Get("/to", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", req.get_param_value("url"));
    });
    // Binding happens on the constructing thread and listening on the new one. That order fixes
    // the port before anyone can ask for it.
    port = static_cast<std::uint16_t>(server->bind_to_any_port("127.0.0.1"));
    thread = std::thread([this] { server->listen_after_bind(); });
  }
  // The order matters: stop() makes the listening call return, join() waits for that, and only
  // then is the server destroyed. The certificate and key go last, after the server that was built
  // from them.
  ~TlsServer() {
    server->stop();
    thread.join();
    server.reset();
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  // BIO_get_mem_data hands out a pointer into the BIO's own buffer, not a copy. The string
  // therefore has to be built before BIO_free, and the size comes from the call because the data
  // is not null-terminated.
  std::string certificate_pem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return pem;
  }
  std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port); }

  // The struct owns this key and the certificate below as raw pointers and frees both in the
  // destructor.
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  std::unique_ptr<httplib::SSLServer> server;
  std::uint16_t port = 0;
  // Its function holds this, so the object has to stay at one address while the thread runs.
  std::thread thread;
};

// Each row is a URL that cannot be answered, paired with a piece of text the error must contain.
// Matching a part and not the whole message leaves room for details that differ between TLS
// libraries or systems.
TEST(HttpClient, FailuresNameTheirCause) {
  FakeHostedService hosted;
  TlsServer self_signed;
  std::string plain = "127.0.0.1:" + std::to_string(hosted.port());
  struct Case {
    std::string name;
    std::string url;
    std::string cause;
    std::string or_cause = {};
  };
  const std::vector<Case> cases = {
      {"refused", "http://127.0.0.1:" + std::to_string(free_port()) + "/", "Couldn't connect to server (Connection refused)"},
      // A resolver without network may give up instead of answering.
      {"dns", "http://no-such-host.invalid/", "Could not resolve host: no-such-host.invalid", "Resolving timed out"},
      {"tls to a plain server", "https://" + plain + "/", "SSL"},
      {"certificate not trusted", "https://127.0.0.1:" + std::to_string(self_signed.port) + "/",
       "SSL certificate problem"},
      {"file scheme", "file:///etc/hostname", "Protocol \"file\" not supported"},
      {"ftp scheme", "ftp://" + plain + "/", "Protocol \"ftp\" not supported"},
      {"malformed", "http://[::1/", "URL"},
  };
  HttpClientOptions options;
  // Puts an upper bound on rows that might otherwise wait long, such as name resolution on a
  // machine without a network.
  options.timeout = 5s;
  auto client = make_client(options);
  for (const auto& c : cases) {
    auto sent = client.send({"GET", c.url, {}, std::nullopt});
    // The status is read only if the assertion fails, which is when sent holds a value.
    ASSERT_FALSE(sent) << c.name << " answered " << sent.value().status;
    // An empty or_cause has to be skipped. Searching for an empty string succeeds at position 0,
    // so without the check every message would pass.
    bool named = sent.error().find(c.cause) != std::string::npos ||
                 (!c.or_cause.empty() && sent.error().find(c.or_cause) != std::string::npos);
    EXPECT_TRUE(named) << c.name << ": " << sent.error();
  }
}

// A value with a line break would become two header lines, and a space or an empty name does not
// form a valid header name. A method with a space is refused likewise. The empty request list at
// the end shows that refusal happens before anything is sent.
TEST(HttpClient, RefusesHeadersItCannotSendSafely) {
  FakeHostedService hosted;
  auto client = make_client();
  for (const auto& header : std::vector<HttpHeader>{{"x-evil", "a\r\nInjected: 1"}, {"bad name", "v"}, {"", "v"}}) {
    auto sent = client.send({"GET", hosted.base_url() + "/", {header}, std::nullopt});
    EXPECT_FALSE(sent) << header.name;
  }
  EXPECT_FALSE(client.send({"BAD METHOD", hosted.base_url() + "/", {}, std::nullopt}));
  EXPECT_TRUE(hosted.requests().empty());
}

// A 303 turns the POST into a GET. Only GET is registered for /done, so the body "landed" also
// proves the change of method. With following switched off, the 303 itself is the response and its
// Location stays readable.
TEST(HttpClient, FollowsRedirectsUnlessToldNotTo) {
  FakeHostedService hosted;
  hosted.on("POST", "/submit", {303, "", {{"Location", "/done"}}});
  hosted.on("GET", "/done", {200, "landed"});
  auto sent = make_client().send({"POST", hosted.base_url() + "/submit", {}, "form"});
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(sent.value().status, 200);
  EXPECT_EQ(sent.value().body, "landed");
  EXPECT_EQ(hosted.requests_to("GET", "/done").size(), 1u);

  HttpClientOptions options;
  options.follow_redirects = false;
  auto stayed = make_client(options).send({"POST", hosted.base_url() + "/submit", {}, "form"});
  ASSERT_TRUE(stayed) << stayed.error();
  EXPECT_EQ(stayed.value().status, 303);
  EXPECT_EQ(stayed.value().header("location"), "/done");
}

// An origin here is scheme, host and port together, and each refused row changes one of them or
// leaves http entirely. A refused redirect is not an error: the caller gets the 3xx response
// itself, including its body.
TEST(HttpClient, FollowsRedirectsOnlyOnTheRequestsOwnOrigin) {
  FakeHostedService hosted;
  FakeHostedService other;
  const std::string port = std::to_string(hosted.port());
  hosted.on("POST", "/same", {307, "", {{"Location", "/next"}}});
  hosted.on("POST", "/next", {200, "kept"});
  // The redirect has a body of its own, so the case can tell that the caller received this very
  // answer.
  hosted.on("POST", "/away", {307, "moved", {{"Location", other.base_url() + "/landing"}}});
  hosted.on("POST", "/by-name", {308, "", {{"Location", "http://localhost:" + port + "/next"}}});
  // Uses the plain server's port, so the scheme is the one thing that differs from /next on the
  // same origin.
  hosted.on("POST", "/to-https", {302, "", {{"Location", "https://127.0.0.1:" + port + "/next"}}});
  hosted.on("POST", "/to-file", {302, "", {{"Location", "file:///etc/hostname"}}});
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/same", 200, "kept"},
      {"/away", 307, "moved"},    // another port
      {"/by-name", 308, ""},      // another host, though the same machine
      {"/to-https", 302, ""},     // another scheme
      {"/to-file", 302, ""},
  };
  auto client = make_client();
  for (const auto& c : cases) {
    auto sent = client.send({"POST", hosted.base_url() + c.path, {{"apikey", "anon"}}, "password=secret"});
    ASSERT_TRUE(sent) << c.path << ": " << sent.error();
    EXPECT_EQ(sent.value().status, c.status) << c.path;
    EXPECT_EQ(sent.value().body, c.body) << c.path;
  }
  EXPECT_TRUE(other.requests().empty());
  // A 307 on the same origin repeats the request whole.
  const auto repeated = hosted.requests_to("POST", "/next");
  // /by-name and /to-https point at /next as well. A count of one means that only the 307 from
  // /same got there.
  ASSERT_EQ(repeated.size(), 1u);
  EXPECT_EQ(repeated[0].body, "password=secret");
  EXPECT_EQ(repeated[0].header("apikey"), "anon");
}

// Covers when a redirect may lead to another origin. It needs both options on, an http target, and
// an original request without a body or a header that identifies the sender. Each row that breaks
// one of these conditions must end with the redirect itself and no request at the other server.
TEST(HttpClient, ARequestWithoutCredentialsFollowsRedirectsElsewhere) {
  FakeHostedService hosted;
  FakeHostedService other;
  const std::string port = std::to_string(hosted.port());
  hosted.on("GET", "/away", {302, "moved", {{"Location", other.base_url() + "/landing"}}});
  hosted.on("POST", "/away", {307, "moved", {{"Location", other.base_url() + "/landing"}}});
  hosted.on("GET", "/by-name", {301, "", {{"Location", "http://localhost:" + std::to_string(other.port()) + "/landing"}}});
  // First step of a chain: POST /submit gives 303, the client issues GET /away on the same origin,
  // and that answers 302 towards the other server. The expected status of 302 shows it stopped
  // there, as POST /away would have given 307.
  hosted.on("POST", "/submit", {303, "", {{"Location", "/away"}}});
  hosted.on("GET", "/to-file", {302, "", {{"Location", "file:///etc/hostname"}}});
  hosted.on("GET", "/to-ftp", {302, "", {{"Location", "ftp://127.0.0.1:" + port + "/x"}}});
  other.on("GET", "/landing", {200, "landed"});
  other.on("POST", "/landing", {200, "landed"});
  struct Case {
    std::string name;
    HttpRequest request;
    // The defaults describe the permitted case, so rows with only a name and a request expect to
    // be followed to a 200.
    bool cross_origin = true;
    bool follow = true;
    int status = 200;
  };
  auto get = [&](std::string path, HttpHeaders headers = {}) {
    return HttpRequest{"GET", hosted.base_url() + path, std::move(headers), std::nullopt};
  };
  const std::vector<Case> cases = {
      {"nothing carried", get("/away")},
      {"another host name", get("/by-name")},
      {"a client that keeps to the origin", get("/away"), false, true, 302},
      {"a client that follows nothing", get("/away"), true, false, 302},
      {"an authorization", get("/away", {{"Authorization", "Bearer t"}}), true, true, 302},
      {"an anon key", get("/away", {{"apikey", "anon"}}), true, true, 302},
      {"a proxy authorization", get("/away", {{"proxy-authorization", "Basic eA=="}}), true, true, 302},
      {"a cookie", get("/away", {{"Cookie", "sid=1"}}), true, true, 302},
      {"a body", {"POST", hosted.base_url() + "/away", {}, "password=secret"}, true, true, 307},
      // The see-other drops the body, not what the request carried.
      {"a body, then a see-other", {"POST", hosted.base_url() + "/submit", {}, "password=secret"}, true, true, 302},
      {"to a file", get("/to-file"), true, true, 302},
      {"to ftp", get("/to-ftp"), true, true, 302},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The other server is shared by all rows, and the count below has to be that of one row.
    other.clear_requests();
    HttpClientOptions options;
    options.cross_origin_redirects = c.cross_origin;
    options.follow_redirects = c.follow;
    auto sent = make_client(options).send(c.request);
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ(sent.value().status, c.status);
    // A followed redirect is seen exactly once at the other server, and one that is not followed
    // must leave no trace there.
    EXPECT_EQ(other.requests().size(), c.status == 200 ? 1u : 0u);
    if (c.status == 200) {
      EXPECT_EQ(sent.value().body, "landed");
      EXPECT_EQ(other.requests()[0].target, "/landing");
    }
  }
}

// Checks two limits on redirects between origins: how many are followed, and that https is never
// left for http. Exceeding the count is an error, whereas a redirect that is refused for its
// scheme comes back as a response.
TEST(HttpClient, RedirectsElsewhereStopAtTenAndNeverLeaveHttps) {
  FakeHostedService a;
  FakeHostedService b;
  // Hop n leads from one origin to the other, until hop 11 answers.
  for (int hop = 0; hop < 11; ++hop) {
    // Even hops live on a and odd ones on b, so every redirect crosses origins. Hop 0 on a leads
    // to /hop/1 on b, and hop 10 on a leads to /hop/11 on b, which answers.
    FakeHostedService& from = hop % 2 == 0 ? a : b;
    FakeHostedService& to = hop % 2 == 0 ? b : a;
    from.on("GET", "/hop/" + std::to_string(hop),
            {302, "", {{"Location", to.base_url() + "/hop/" + std::to_string(hop + 1)}}});
  }
  b.on("GET", "/hop/11", {200, "end"});
  TlsServer secure;
  HttpClientOptions options;
  options.cross_origin_redirects = true;
  // The self-signed certificate serves as its own authority, so the client can connect to this one
  // server.
  options.trusted_ca_pem = secure.certificate_pem();
  auto client = make_client(options);

  // From hop 1 the redirects are hops 1 to 10, which is exactly ten and still allowed. Starting at
  // hop 0 below adds one more, and the eleventh is refused.
  auto ten = client.send({"GET", b.base_url() + "/hop/1", {}, std::nullopt});
  ASSERT_TRUE(ten) << ten.error();
  EXPECT_EQ(ten.value().body, "end");
  auto eleven = client.send({"GET", a.base_url() + "/hop/0", {}, std::nullopt});
  ASSERT_FALSE(eleven);
  EXPECT_EQ(eleven.error(), "Maximum (10) redirects followed");

  // Up from http to https is followed, down from https to http is not.
  a.on("GET", "/up", {302, "", {{"Location", secure.base_url() + "/"}}});
  auto up = client.send({"GET", a.base_url() + "/up", {}, std::nullopt});
  ASSERT_TRUE(up) << up.error();
  EXPECT_EQ(up.value().body, "secret");
  // The hops above already reached b, so its record is emptied before checking that the downgrade
  // never gets there.
  b.clear_requests();
  const std::string down_to = b.base_url() + "/hop/11";
  auto down = client.send({"GET", secure.base_url() + "/to?url=" + down_to, {}, std::nullopt});
  ASSERT_TRUE(down) << down.error();
  EXPECT_EQ(down.value().status, 302);
  EXPECT_EQ(down.value().header("Location"), down_to);
  EXPECT_TRUE(b.requests().empty());
}

// The proxy is an ordinary fake that answers with a different body from the target, so the body
// alone tells which way a request went. NO_PROXY wins over a proxy variable, and HTTPS_PROXY has
// no effect on an http URL.
TEST(HttpClient, TakesProxiesFromTheEnvironmentInEitherCase) {
  FakeHostedService proxy;
  FakeHostedService target;
  std::string proxy_url = proxy.base_url();
  std::string authority = "127.0.0.1:" + std::to_string(target.port());
  // A client sends a plain http proxy the full URL as request target, so the route is registered
  // with scheme and authority.
  proxy.on("GET", "http://" + authority + "/p", {200, "via proxy"});
  target.on("GET", "/p", {200, "direct"});
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"none", {}, "direct"},
      {"lower http_proxy", {{"http_proxy", proxy_url}}, "via proxy"},
      {"upper HTTP_PROXY", {{"HTTP_PROXY", proxy_url}}, "via proxy"},
      {"ALL_PROXY", {{"ALL_PROXY", proxy_url}}, "via proxy"},
      {"lower all_proxy", {{"all_proxy", proxy_url}}, "via proxy"},
      {"https proxy is not for http", {{"HTTPS_PROXY", proxy_url}}, "direct"},
      {"NO_PROXY", {{"HTTP_PROXY", proxy_url}, {"NO_PROXY", "127.0.0.1"}}, "direct"},
      {"lower no_proxy", {{"http_proxy", proxy_url}, {"no_proxy", "localhost,127.0.0.1"}}, "direct"},
  };
  for (const auto& c : cases) {
    HttpClientOptions options;
    options.env = env_of(c.env);
    auto sent = make_client(options).send({"GET", "http://" + authority + "/p", {}, std::nullopt});
    ASSERT_TRUE(sent) << c.name << ": " << sent.error();
    EXPECT_EQ(sent.value().body, c.answer) << c.name;
  }

  // An https URL goes through HTTPS_PROXY as a tunnel.
  HttpClientOptions options;
  options.env = env_of({{"HTTPS_PROXY", proxy_url}});
  options.timeout = 5s;
  proxy.clear_requests();
  auto tunnelled = make_client(options).send({"GET", "https://" + authority + "/p", {}, std::nullopt});
  // The fake does not act as a tunnel, so the request itself fails. What counts is the one CONNECT
  // it recorded, whose target is host and port without scheme or path.
  EXPECT_FALSE(tunnelled);
  auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "CONNECT");
  EXPECT_EQ(seen[0].target, authority);
}

// Runs a sink that takes everything, one that stops early, and one on a response of unannounced
// length. The sink is given the head along with each chunk, so it can use status and length before
// the body is complete.
TEST(HttpClient, StreamsTheBodyToASink) {
  FakeHostedService hosted;
  std::string package(1 << 20, '\0');
  // Gives a 1 MiB body that uses every byte value, zero included: 31 is odd, so i * 31 modulo 256
  // passes through all 256 before repeating. For example i = 9 gives 279, stored as 23. Lost or
  // swapped bytes thus show up in the comparison.
  for (std::size_t i = 0; i < package.size(); ++i) package[i] = static_cast<char>(i * 31);
  hosted.on("GET", "/package", {200, package, {{"Content-Type", "application/octet-stream"}}});
  auto client = make_client();

  std::string received;
  int chunks = 0;
  std::optional<std::uint64_t> announced;
  auto sent = client.send_streaming({"GET", hosted.base_url() + "/package", {}, std::nullopt},
                                    [&](const HttpResponseHead& head, std::string_view chunk) {
                                      EXPECT_EQ(head.status, 200);
                                      announced = head.content_length;
                                      received.append(chunk);
                                      ++chunks;
                                      return true;
                                    });
  ASSERT_TRUE(sent) << sent.error();
  // The sink has taken the bytes, so the response does not hold them a second time.
  EXPECT_TRUE(sent.value().body.empty());
  EXPECT_EQ(received, package);
  // More than one call shows that the body arrives in pieces instead of being collected first.
  EXPECT_GT(chunks, 1);
  EXPECT_EQ(announced, package.size());

  std::size_t taken = 0;
  // A sink that returns false ends the transfer. The head had arrived, so the result is still a
  // success, with body_error telling that the body is incomplete.
  auto stopped = client.send_streaming({"GET", hosted.base_url() + "/package", {}, std::nullopt},
                                       [&](const HttpResponseHead&, std::string_view chunk) {
                                         taken += chunk.size();
                                         return false;
                                       });
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_TRUE(stopped.value().body_error);
  EXPECT_LT(taken, package.size());

  // Without a Content-Length nothing is announced.
  RawServer unannounced("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nall of it", false);
  // Starts with a value on purpose: if the sink were never called, the final comparison with
  // nullopt would fail.
  std::optional<std::uint64_t> length = 7;
  std::string body;
  auto whole = client.send_streaming({"GET", "http://127.0.0.1:" + std::to_string(unannounced.port()) + "/", {}, {}},
                                     [&](const HttpResponseHead& head, std::string_view chunk) {
                                       length = head.content_length;
                                       body.append(chunk);
                                       return true;
                                     });
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(body, "all of it");
  EXPECT_EQ(length, std::nullopt);
}

TEST(HttpClient, ForTheHeadEndsOnceTheHeadHasArrived) {
  // A body that never ends would hold the call until its time-out.
  RawServer endless("HTTP/1.1 404 Not Found\r\nContent-Length: 1000000\r\nX-Hint: head\r\n\r\nsome", true);
  HttpClientOptions options;
  options.timeout = 30s;
  // The head announces a million bytes, four are sent and the connection stays open. The call can
  // return early only by not waiting for the rest, and leaving the body out this way is not
  // reported as a body_error.
  auto head = make_client(options).send_for_head({"GET", "http://127.0.0.1:" + std::to_string(endless.port()) + "/", {}, {}});
  endless.release();
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ(head.value().status, 404);
  EXPECT_EQ(head.value().header("x-hint"), "head");
  EXPECT_TRUE(head.value().body.empty());
  EXPECT_EQ(head.value().body_error, std::nullopt);

  // Redirects are still followed to the final head.
  FakeHostedService hosted;
  hosted.on("GET", "/moved", {302, "", {{"Location", "/here"}}});
  hosted.on("GET", "/here", {204, ""});
  auto followed = make_client().send_for_head({"GET", hosted.base_url() + "/moved", {}, std::nullopt});
  ASSERT_TRUE(followed) << followed.error();
  EXPECT_EQ(followed.value().status, 204);
  EXPECT_EQ(hosted.requests_to("GET", "/here").size(), 1u);
}

}  // namespace
}  // namespace didazur::platform
