/*
 * Answers page requests on a custom URI scheme from embedded assets. Registration hands WebKit the
 * asset table as callback data, and each request then looks its path up there, ending in either a
 * not-found error or a 200 response with its own headers.
 */
#include "platform/linux/page_scheme.hpp"

#include <string>

namespace didazur::platform::linux_shell {
namespace {

void serve_page_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto* assets = static_cast<const config::EmbeddedAssets*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto served = config::serve_asset(*assets, path ? path : "");
  if (!served) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "No page asset for %s", path ? path : "");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The GBytes borrows the string's buffer instead of copying it, so the string lives on the heap
  // and is deleted when the last reference to the bytes goes.
  auto* body = new std::string(std::move(served->body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  // With headers of its own, WebKit takes the content type only from them.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", served->content_type.c_str());
  // An empty policy means no header is sent at all.
  if (!served->content_security_policy.empty()) {
    soup_message_headers_append(headers, "Content-Security-Policy", served->content_security_policy.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_request_finish_with_response(request, response);
  // These drop only this function's references; the response holds the stream and the stream holds
  // the bytes for as long as WebKit reads them.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

void register_page_scheme(WebKitWebContext* context, const config::EmbeddedAssets* assets) {
  // The null destroy notifier leaves ownership of the assets with the caller. The const_cast only
  // fits the gpointer parameter, as the callback restores const.
  webkit_web_context_register_uri_scheme(context, kPageScheme, serve_page_request, const_cast<config::EmbeddedAssets*>(assets),
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPageScheme);
}

}  // namespace didazur::platform::linux_shell
