// Web-process side of the navigation gate. WebKitGTK's navigation policy does
// not say which frame navigates; the web process knows it before the request
// leaves: a top-level navigation's main request carries "Sec-Fetch-Dest:
// document" (frames carry "iframe", "frame", "embed" or "object"), or, to a
// plain-http address, asks for a document (see is_top_level_navigation). For each
// such request this module asks the UI process, over a private socket and
// synchronously, whether the window allows it, and turns it into a load that
// fails locally when not, or when the UI could not be asked in time
// (cancelling it outright would commit an empty document in place of the
// page). Nothing else is looked at or changed.
// It also tells the UI process which process renders a page, when asked, and
// who asks in each of a page's message boxes (box_askers.hpp).
#include <unistd.h>

#include <cstring>
#include <string>

#include <webkit2/webkit-web-extension.h>

#include "box_askers.hpp"
#include "gate_link.hpp"
#include "navigation_gate_protocol.hpp"

namespace {

// Whether `request` is the main request of a top-level navigation. WebKit
// marks those "Sec-Fetch-Dest: document", but sends no fetch metadata to
// plain-http addresses. The program's pages are all on secure origins, where
// WebKit blocks plain-http frames and active content as mixed content before
// any request and upgrades images and media to https (a media element's first
// look at a plain-http address comes without any header and is upgraded
// before it leaves), so a plain-http request for a document is a top-level
// navigation.
bool is_top_level_navigation(const char* uri, SoupMessageHeaders* headers) {
  if (!headers) return false;
  const char* destination = soup_message_headers_get_one(headers, "Sec-Fetch-Dest");
  if (destination) return g_ascii_strcasecmp(destination, "document") == 0;
  const char* accept = soup_message_headers_get_one(headers, "Accept");
  return g_str_has_prefix(uri, "http:") && accept && g_str_has_prefix(accept, "text/html");
}

gboolean on_send_request(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse*, gpointer) {
  const char* uri = webkit_uri_request_get_uri(request);
  if (!uri || !(g_str_has_prefix(uri, "https:") || g_str_has_prefix(uri, "http:"))) return FALSE;
  if (!is_top_level_navigation(uri, webkit_uri_request_get_http_headers(request))) return FALSE;
  using host::webext::GateAnswer;
  const GateAnswer answer =
      std::strpbrk(uri, "\r\n") ? GateAnswer::Refused : host::webext::ask_gate(webkit_web_page_get_id(page), uri);
  switch (answer) {
    case GateAnswer::Allowed:
      break;
    case GateAnswer::Refused:
      webkit_uri_request_set_uri(request, host::navigation_gate::kRefusedAddress);
      break;
    case GateAnswer::Unasked:
      webkit_uri_request_set_uri(request, (std::string(host::navigation_gate::kUnaskedPrefix) + uri).c_str());
      break;
  }
  return FALSE;
}

gboolean on_user_message(WebKitWebPage*, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), host::navigation_gate::kProcessIdMessage) != 0) return FALSE;
  webkit_user_message_send_reply(
      message, webkit_user_message_new(host::navigation_gate::kProcessIdMessage, g_variant_new_int32(getpid())));
  return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "send-request", G_CALLBACK(on_send_request), nullptr);
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_user_message), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                              const GVariant* data) {
  auto* variant = const_cast<GVariant*>(data);
  if (!variant || !g_variant_is_of_type(variant, G_VARIANT_TYPE(host::navigation_gate::kInitDataType))) return;
  const char* address = nullptr;
  const char* token = nullptr;
  g_variant_get(variant, "(&s&s)", &address, &token);
  host::webext::link_to_gate(address, token);
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
  host::webext::watch_box_askers();
}
