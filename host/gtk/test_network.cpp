/*
 * Stores one process-wide proxy and certificate setting and copies it onto a web context when
 * asked; a context handled before the setting is stored stays unrouted until it is applied again.
 */
#include "test_network.hpp"

#include <mutex>
#include <optional>

#include "host/gtk.hpp"

namespace host::gtk {
namespace {

std::mutex g_mutex;
std::optional<TestNetwork> g_network;

}  // namespace

void route_web_contexts_for_tests(TestNetwork network) {
  std::lock_guard lock(g_mutex);
  g_network = std::move(network);
}

void apply_test_network(WebKitWebContext* context) {
  // Held to the end, so a concurrent route_web_contexts_for_tests cannot replace the strings
  // behind the c_str() pointers in use.
  std::lock_guard lock(g_mutex);
  if (!g_network) return;
  auto* settings = webkit_network_proxy_settings_new(g_network->proxy.c_str(), nullptr);
  webkit_website_data_manager_set_network_proxy_settings(webkit_web_context_get_website_data_manager(context),
                                                         WEBKIT_NETWORK_PROXY_MODE_CUSTOM, settings);
  webkit_network_proxy_settings_free(settings);
  GError* error = nullptr;
  GTlsCertificate* certificate = g_tls_certificate_new_from_pem(g_network->certificate_pem.c_str(), -1, &error);
  // If the PEM text does not parse, the proxy set above stays in force without the per-host
  // certificate exceptions.
  if (!certificate) {
    g_clear_error(&error);
    return;
  }
  for (const auto& host : g_network->hosts)
    webkit_web_context_allow_tls_certificate_for_host(context, certificate, host.c_str());
  g_object_unref(certificate);
}

}  // namespace host::gtk
