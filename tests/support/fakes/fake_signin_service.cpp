/*
 * Imitates a sign-in service over loopback HTTP, with its accounts, pending links and issued
 * sessions held in memory. A request enters through answer, which checks the API key on every
 * sign-in route but verify and hands it to one handler. A password grant and a followed link both
 * end in issue, which mints a signed token and records the session; the user route later takes
 * such a token back and checks its signature and expiry. One mutex guards the shared tables and is
 * not recursive, so helpers that lock it must be called with it released.
 */
#include "support/fakes/fake_signin_service.hpp"

#include <nlohmann/json.hpp>

#include <chrono>

#include "platform/crypto.hpp"
#include "platform/encoding.hpp"

namespace didazur::testing {

namespace {

using nlohmann::json;

// Minting and checking share this fixed key, so a token from the static mint_access_token passes
// the signature check of any instance, even one in another process.
constexpr std::string_view kSigningKey = "fake-signin-signing-key";

std::int64_t now_sec() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string token(std::size_t bytes) {
  auto random = platform::random_hex(bytes);
  return random ? random.value() : std::string(bytes * 2, '0');
}

// Two digits make one byte, so "4a6b" gives 0x4a 0x6b, and an odd last digit is dropped. The input
// must be hex, since std::stoi throws when it finds no digit to convert.
std::string hex_to_bytes(std::string_view hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return bytes;
}

// When a name is repeated the last value wins, because the loop overwrites what it found. An
// absent parameter gives nullopt, which callers can tell from one that is present but empty.
std::optional<std::string> query_param(const LoopbackRequest& request, std::string_view name) {
  auto question = request.target.find('?');
  if (question == std::string::npos) return std::nullopt;
  std::optional<std::string> found;
  for (auto& [key, value] : platform::parse_form_urlencoded(std::string_view(request.target).substr(question + 1))) {
    if (key == name) found = value;
  }
  return found;
}

LoopbackResponse error_reply(int status, std::string_view error_code, std::string_view msg) {
  return json_reply(status, json{{"code", status}, {"error_code", error_code}, {"msg", msg}}.dump());
}

// A missing field and one that is not a string both read as empty, so handlers need no exception
// handling for odd bodies.
std::string text_field(const json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

FakeSigninService::FakeSigninService(std::string anon_key, std::uint16_t port)
    : FakeService(port), anon_key_(std::move(anon_key)) {
  // Started in the constructor body, when the members that answer reads already exist.
  start();
}

void FakeSigninService::on_magic_link(MailHook hook) {
  std::lock_guard lock(mutex_);
  mail_hook_ = std::move(hook);
}

// Stopped here and not left to the base destructor, which runs after this class's mutex and tables
// are gone.
FakeSigninService::~FakeSigninService() { stop(); }

void FakeSigninService::add_user(std::string email, std::string password, std::string user_id) {
  std::lock_guard lock(mutex_);
  // Adding a known address again replaces its password and id.
  users_[std::move(email)] = User{std::move(password), std::move(user_id)};
}

// Links are appended as they are sent, so the search from the back finds the newest. A link that
// was followed is no longer in the list: the result is then an older unused one, or nullopt.
std::optional<std::string> FakeSigninService::magic_link(const std::string& email) const {
  std::lock_guard lock(mutex_);
  for (auto it = links_.rbegin(); it != links_.rend(); ++it) {
    if (it->email == email) {
      // The redirect is encoded because it is a URL inside a query. It travels in the link so that
      // verify can still redirect once the stored entry is gone.
      return base_url() + "/auth/v1/verify?token=" + it->token +
             "&type=magiclink&redirect_to=" + platform::percent_encode_query_value(it->redirect);
    }
  }
  return std::nullopt;
}

std::optional<std::string> FakeSigninService::magic_link_redirect(const std::string& email) const {
  std::lock_guard lock(mutex_);
  for (auto it = links_.rbegin(); it != links_.rend(); ++it) {
    if (it->email == email) return it->redirect;
  }
  return std::nullopt;
}

std::vector<IssuedSession> FakeSigninService::issued_sessions() const {
  std::lock_guard lock(mutex_);
  return sessions_;
}

namespace {

// A JWT signature encodes the 32 raw bytes of the HMAC and not their 64 hex digits, hence the way
// back through hex_to_bytes.
std::string token_signature(std::string_view signed_part) {
  return platform::base64url_encode(hex_to_bytes(platform::hmac_sha256_hex(kSigningKey, signed_part)));
}

}  // namespace

// The expiry is taken as given, so a test can pass a time in the past to get a correctly signed
// but expired token.
std::string FakeSigninService::mint_access_token(const std::string& user_id, const std::string& email,
                                                 std::int64_t expires_at) {
  json header = {{"alg", "HS256"}, {"typ", "JWT"}};
  json payload = {{"aud", "authenticated"}, {"email", email},         {"exp", expires_at},
                  {"iat", now_sec()},       {"role", "authenticated"}, {"sub", user_id}};
  std::string signed_part = platform::base64url_encode(header.dump()) + "." + platform::base64url_encode(payload.dump());
  std::string signature = token_signature(signed_part);
  return signed_part + "." + signature;
}

// Locks the mutex itself to record the session, so the caller must not hold it.
IssuedSession FakeSigninService::issue(const std::string& user_id, const std::string& email) {
  IssuedSession session;
  session.user_id = user_id;
  session.email = email;
  // The same value goes into the session and the token's exp claim: issued at 1700000000, both say
  // 1700003600.
  session.expires_at = now_sec() + kExpiresIn;
  session.access_token = mint_access_token(user_id, email, session.expires_at);
  session.refresh_token = token(12);
  std::lock_guard lock(mutex_);
  sessions_.push_back(session);
  return session;
}

LoopbackResponse FakeSigninService::answer(const LoopbackRequest& request) {
  std::string_view path = request.path();
  // The method counts too: a GET on the token path is not keyed and falls through to the base
  // class.
  const bool keyed = (request.method == "POST" && (path == "/auth/v1/token" || path == "/auth/v1/otp")) ||
                     (request.method == "GET" && path == "/auth/v1/user");
  if (keyed) {
    auto key = request.header("apikey");
    if (!key) return json_reply(401, R"({"message":"No API key found in request"})");
    if (*key != anon_key_) return json_reply(401, R"({"message":"Invalid API key"})");
    if (path == "/auth/v1/user") return user_of_token(request);
    return path == "/auth/v1/token" ? password_grant(request) : send_otp(request);
  }
  // No key is asked for here, because the link is opened from a mail, where no header can be
  // added.
  if (request.method == "GET" && path == "/auth/v1/verify") return verify(request);
  return FakeService::answer(request);
}

LoopbackResponse FakeSigninService::password_grant(const LoopbackRequest& request) {
  // A missing grant_type is refused as well, since an empty optional never equals "password".
  if (query_param(request, "grant_type") != "password") {
    return error_reply(400, "unsupported_grant_type", "Unsupported grant type");
  }
  // With exceptions off, malformed text gives a discarded value that is not an object, so one
  // check covers both bad JSON and JSON of another type.
  json body = json::parse(request.body, nullptr, false);
  if (!body.is_object()) return error_reply(400, "bad_json", "Could not parse request body as JSON");
  std::string email = text_field(body, "email");
  std::string password = text_field(body, "password");
  std::string user_id;
  {
    // The block frees the mutex before issue takes it again; calling issue inside it would
    // deadlock.
    std::lock_guard lock(mutex_);
    auto it = users_.find(email);
    // An unknown address and a wrong password get the same reply.
    if (it == users_.end() || it->second.password != password) {
      return error_reply(400, "invalid_credentials", "Invalid login credentials");
    }
    user_id = it->second.user_id;
  }
  IssuedSession session = issue(user_id, email);
  json reply = {{"access_token", session.access_token},
                {"token_type", "bearer"},
                {"expires_in", kExpiresIn},
                {"expires_at", session.expires_at},
                {"refresh_token", session.refresh_token},
                {"user", {{"id", user_id}, {"aud", "authenticated"}, {"role", "authenticated"}, {"email", email}}}};
  return json_reply(200, reply.dump());
}

LoopbackResponse FakeSigninService::send_otp(const LoopbackRequest& request) {
  json body = json::parse(request.body, nullptr, false);
  if (!body.is_object()) return error_reply(400, "bad_json", "Could not parse request body as JSON");
  std::string email = text_field(body, "email");
  if (email.empty()) return error_reply(400, "validation_failed", "An email address is required");
  // The query parameter wins even when it is empty; the body field counts only when the query has
  // none.
  std::string redirect = query_param(request, "redirect_to").value_or(text_field(body, "email_redirect_to"));
  MailHook hook;
  {
    std::lock_guard lock(mutex_);
    if (!users_.contains(email)) {
      if (!body.value("create_user", false)) return error_reply(422, "otp_disabled", "Signups not allowed for otp");
      // The random password is not told to anyone, so this account signs in by link until add_user
      // sets a password.
      users_[email] = User{token(8), "user-" + token(6)};
    }
    // Earlier links to the same address stay valid, each for one use.
    links_.push_back({token(16), email, redirect});
    hook = mail_hook_;
  }
  // Called on a copy and after the lock is released: magic_link takes the same mutex, and the hook
  // may call back into the service.
  if (hook) hook(email, magic_link(email).value_or(""));
  return json_reply(200, "{}");
}

LoopbackResponse FakeSigninService::verify(const LoopbackRequest& request) {
  auto wanted = query_param(request, "token").value_or("");
  std::optional<MagicLink> link;
  std::string user_id;
  {
    // Finding and erasing the link under one lock means two requests at the same time cannot both
    // redeem it.
    std::lock_guard lock(mutex_);
    for (auto it = links_.begin(); it != links_.end(); ++it) {
      if (it->token == wanted) {
        link = *it;
        links_.erase(it);
        break;
      }
    }
    // The account exists, because send_otp stores a link only for an address in users_ and nothing
    // here removes accounts.
    if (link) user_id = users_[link->email].user_id;
  }
  if (!link) {
    // The stored redirect went with the spent link, so the request's own copy is used. Without one
    // there is nowhere to send the browser, and the reply is a plain 404.
    auto redirect = query_param(request, "redirect_to");
    if (!redirect) return error_reply(404, "otp_expired", "Email link is invalid or has expired");
    return {303,
            {{"Location", *redirect + "#error=access_denied&error_code=otp_expired&error_description=" +
                              platform::percent_encode_query_value("Email link is invalid or has expired")}},
            ""};
  }
  IssuedSession session = issue(user_id, link->email);
  auto enc = [](std::string_view value) { return platform::percent_encode_query_value(value); };
  std::string fragment = "access_token=" + enc(session.access_token) +
                         "&expires_at=" + std::to_string(session.expires_at) +
                         "&expires_in=" + std::to_string(kExpiresIn) + "&refresh_token=" + enc(session.refresh_token) +
                         "&token_type=bearer&type=magiclink";
  return {303, {{"Location", link->redirect + "#" + fragment}}, ""};
}

LoopbackResponse FakeSigninService::user_of_token(const LoopbackRequest& request) {
  auto authorization = request.header("authorization").value_or("");
  // "Bearer " is 7 characters long, so a size of 7 means the token itself is empty.
  if (!authorization.starts_with("Bearer ") || authorization.size() == 7) {
    return error_reply(401, "no_authorization", "This endpoint requires a Bearer token");
  }
  const std::string token = authorization.substr(7);
  const auto last_dot = token.rfind('.');
  const auto first_dot = token.find('.');
  // Equal positions mean one dot or none, while a token needs two. For "aa.bb.cc" the dots are at
  // 2 and 5: "aa.bb" is what was signed, and the payload below is the 2 characters from position
  // 3.
  if (first_dot == last_dot || last_dot == std::string::npos ||
      token_signature(std::string_view(token).substr(0, last_dot)) != token.substr(last_dot + 1)) {
    return error_reply(403, "bad_jwt", "invalid JWT: unable to parse or verify signature, token signature is invalid");
  }
  auto payload = platform::base64url_decode(std::string_view(token).substr(first_dot + 1, last_dot - first_dot - 1));
  // A payload that cannot be decoded becomes null, which fails the object check and gets the same
  // reply as an expired token. A token whose exp equals the current second counts as expired.
  json claims = payload ? json::parse(*payload, nullptr, false) : json();
  if (!claims.is_object() || !claims.contains("exp") || !claims["exp"].is_number_integer() ||
      claims["exp"].get<std::int64_t>() <= now_sec()) {
    return error_reply(403, "bad_jwt", "invalid JWT: unable to parse or verify signature, token is expired");
  }
  const std::string sub = text_field(claims, "sub");
  std::lock_guard lock(mutex_);
  // The table is keyed by address but the token names an id, hence the scan. The empty check
  // matters because an account added without an id would otherwise match a token without a sub.
  for (const auto& [email, user] : users_) {
    if (!sub.empty() && user.user_id == sub) {
      return json_reply(200, json{{"id", sub}, {"aud", "authenticated"}, {"role", "authenticated"}, {"email", email}}
                                 .dump());
    }
  }
  return error_reply(403, "user_not_found", "User from sub claim in JWT does not exist");
}

std::optional<LoopbackResponse> FakeSigninService::control(const LoopbackRequest& request) {
  std::string_view path = request.path();
  if (path == "/__fake/users" && request.method == "POST") {
    json body = json::parse(request.body, nullptr, false);
    if (!body.is_object()) return json_reply(400, R"({"message":"a JSON object is required"})");
    // Absent fields are stored as empty strings, not refused.
    add_user(text_field(body, "email"), text_field(body, "password"), text_field(body, "userId"));
    return json_reply(200, "{}");
  }
  if (path == "/__fake/magic-link" && request.method == "GET") {
    auto link = magic_link(query_param(request, "email").value_or(""));
    if (!link) return json_reply(404, R"({"message":"no magic link was sent to that address"})");
    return json_reply(200, json{{"url", *link}}.dump());
  }
  return FakeService::control(request);
}

}  // namespace didazur::testing
