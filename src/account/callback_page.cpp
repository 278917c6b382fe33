// The page the magic link opens on the loopback callback server.
#include "account/auth_callback_server.hpp"

#include "records/json/writer.hpp"

namespace didazur::account {
namespace {

// Stops in the middle of a script statement, right after "var capturePath = ", so whatever is
// appended next must be a complete JavaScript expression. The named raw-string delimiter lets the
// markup contain quotes and parentheses freely.
constexpr std::string_view page_head = R"HTML(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Brelna Didazur Login</title>
<style>
  body { margin: 0; min-height: 100vh; display: flex; align-items: center; justify-content: center;
         background: #0c0a08; color: #e4d4b9; font-family: system-ui, -apple-system, "Segoe UI", sans-serif; }
  .card { box-sizing: border-box; width: calc(100% - 32px); max-width: 720px; padding: 24px;
          background: rgba(30,25,21,0.92); border: 1px solid rgba(255,255,255,0.06); border-radius: 12px; }
  h1 { margin: 0 0 12px; font-size: 20px; }
  #status { margin: 0 0 12px; color: #907c64; }
  #status.ok { color: #00ff99; }
  #status.fail { color: #f16464; }
  pre { margin: 0; padding: 12px; overflow: auto; color: #907c64; background: rgba(0,0,0,0.25); border-radius: 8px; }
</style>
</head>
<body>
<main class="card">
  <h1>Brelna Rivedar Ererera Login</h1>
  <p id="status">Finalizing magic-link login...</p>
  <pre id="details"></pre>
</main>
<script>
(function () {
  var capturePath = )HTML";

// Opens with the semicolon that ends the statement begun in page_head. Browsers do not send the
// fragment to a server, so the script has to post it in a body. It reads hash and search into
// variables before replaceState drops the fragment. Success needs both an HTTP success status and
// a true "ok" in the reply; a reply that is not a JSON object is turned into a failure, and a
// failure without a message shows the status number.
constexpr std::string_view page_tail = R"HTML(;
  var statusLine = document.getElementById("status");
  var details = document.getElementById("details");
  var hash = window.location.hash || "";
  var search = window.location.search || "";
  var href = window.location.href || "";
  // Messages are shown as text, never as markup: they may come from the address.
  function show(text, ok) {
    statusLine.textContent = text;
    statusLine.className = ok ? "ok" : "fail";
  }
  details.textContent = JSON.stringify(
    { path: window.location.pathname, hasHash: hash.length > 0, hasSearch: search.length > 0 }, null, 2);
  // The fragment carries the tokens: keep them out of the address bar and history.
  if (hash) {
    try { window.history.replaceState(null, "", window.location.pathname + search); } catch (e) {}
  }
  fetch(capturePath, {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify({ hash: hash, search: search, href: href })
  }).then(function (response) {
    return response.text().then(function (text) {
      var answer;
      try { answer = JSON.parse(text); } catch (e) { answer = null; }
      if (!answer || typeof answer !== "object") answer = { ok: false, message: "Invalid callback response" };
      if (!response.ok || !answer.ok) {
        var message = typeof answer.message === "string" ? answer.message : "";
        show("Login callback failed: " + (message ? message : "HTTP " + response.status), false);
      } else {
        show("Login complete. Return to Brelna Rivedar Ererera.", true);
      }
    });
  }).catch(function (error) {
    show("Login callback failed: " + (error && error.message ? error.message : String(error)), false);
  });
})();
</script>
</body>
</html>
)HTML";

}  // namespace

// Joins head, quoted path and tail into one page; the order is fixed because the three pieces form
// a single script.
std::string auth_callback_page(std::string_view capture_path) {
  std::string page(page_head);
  // Quoting supplies the quotation marks and escapes, so /auth/capture arrives in the script as
  // the string literal "/auth/capture". Appended bare, it would not be a string and the script
  // would break.
  records::json::append_quoted(page, capture_path);
  page += page_tail;
  return page;
}

}  // namespace didazur::account
