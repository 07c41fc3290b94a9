// The app's own URI scheme: every page, script, style and image comes from the embedded asset
// table, under one origin that never changes.

#include <libsoup/soup.h>

#include <string>

#include "window/gtk/window_shell_internal.h"
#include "window/window_shell_protocol.h"

namespace kavo::window::webview {
namespace {

void on_request(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // Owned by the stream below until WebKit has read it.
  auto* response = new PageResponse(page_response(uri != nullptr ? uri : ""));

  GInputStream* stream = g_memory_input_stream_new_from_data(
      response->body.data(), static_cast<gssize>(response->body.size()), nullptr);
  g_object_set_data_full(G_OBJECT(stream), "kavo-page-response", response,
                         [](gpointer data) { delete static_cast<PageResponse*>(data); });

  WebKitURISchemeResponse* answer =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(response->body.size()));
  // A missing file is an answer with a status, not a failed load, so the page sees a 404.
  webkit_uri_scheme_response_set_status(answer, static_cast<guint>(response->status),
                                        response->reason.c_str());
  webkit_uri_scheme_response_set_content_type(answer, response->mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : response->headers)
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(answer, headers);  // takes the headers

  webkit_uri_scheme_request_finish_with_response(request, answer);
  g_object_unref(answer);
  g_object_unref(stream);
}

}  // namespace

void register_page_scheme(WebKitWebContext* context) {
  const std::string scheme(kScheme);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Secure: the pages are a secure context (crypto, storage); CORS-enabled: module scripts and
  // fetch() work between the pages.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_request, nullptr, nullptr);
}

}  // namespace kavo::window::webview
