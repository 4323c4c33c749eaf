// Web-process side of the navigation gate. WebKitGTK's navigation policy does
// not say which frame navigates; the web process knows it before the request
// leaves: a top-level navigation's main request carries "Sec-Fetch-Dest:
// document" (frames carry "iframe", "frame", "embed" or "object"), or, to a
// plain-http address, asks for a document (see is_top_level_navigation). For each
// such request this module asks the UI process, over a private socket and
// synchronously, whether the window allows it, and turns it into a load that
// fails locally when not (cancelling it outright would commit an empty
// document in place of the page). Nothing else is looked at or changed.
// It also tells the UI process which process renders a page, when asked.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include <webkit2/webkit-web-extension.h>

#include "navigation_gate_protocol.hpp"

namespace {

constexpr int kAnswerTimeoutMs = 15000;

std::string g_address;  // abstract socket name, without the leading NUL
std::string g_token;
int g_fd = -1;

void disconnect() {
  if (g_fd >= 0) close(g_fd);
  g_fd = -1;
}

bool connect_gate() {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (g_address.size() + 1 > sizeof(addr.sun_path)) {
    close(fd);
    return false;
  }
  std::memcpy(addr.sun_path + 1, g_address.data(), g_address.size());
  auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + g_address.size());
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), length) != 0) {
    close(fd);
    return false;
  }
  g_fd = fd;
  return true;
}

bool send_all(const std::string& text) {
  size_t sent = 0;
  while (sent < text.size()) {
    ssize_t n = send(g_fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// One answer line: "A" (allow) or "D" (deny).
std::optional<bool> read_answer() {
  std::string line;
  while (line.find('\n') == std::string::npos) {
    pollfd p{g_fd, POLLIN, 0};
    int ready = poll(&p, 1, kAnswerTimeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char buffer[16];
    ssize_t n = recv(g_fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    line.append(buffer, static_cast<size_t>(n));
    if (line.size() > 8) return std::nullopt;
  }
  if (line == "A\n") return true;
  if (line == "D\n") return false;
  return std::nullopt;
}

// Whether the UI allows page `page` to navigate its top level to `uri`. Any
// trouble reaching the UI counts as "no".
bool ask(guint64 page, const char* uri) {
  std::string request = g_token + " " + std::to_string(page) + " " + uri + "\n";
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (g_fd < 0 && !connect_gate()) return false;
    if (send_all(request)) {
      if (auto answer = read_answer()) return *answer;
    }
    disconnect();
  }
  return false;
}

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
  if (!std::strpbrk(uri, "\r\n") && ask(webkit_web_page_get_id(page), uri)) return FALSE;
  webkit_uri_request_set_uri(request, host::navigation_gate::kRefusedAddress);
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
  g_address = address;
  g_token = token;
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
