#pragma once
// Test-only setup of a WebKit context that reaches the fake service: a proxy
// routes every https host to it, and its certificate is trusted for the
// service host and for the extra hosts given (cross-origin test pages).
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <webkit2/webkit2.h>

#include "fake_service.hpp"
#include "host/gtk.hpp"

namespace kv3::test {

inline void route_context_to(WebKitWebContext* context, const FakeService& service,
                             const std::vector<std::string>& extra_hosts = {}) {
  std::string proxy = "http://127.0.0.1:" + std::to_string(service.port());
  auto* settings = webkit_network_proxy_settings_new(proxy.c_str(), nullptr);
  webkit_website_data_manager_set_network_proxy_settings(webkit_web_context_get_website_data_manager(context),
                                                         WEBKIT_NETWORK_PROXY_MODE_CUSTOM, settings);
  webkit_network_proxy_settings_free(settings);
  GError* error = nullptr;
  GTlsCertificate* certificate = g_tls_certificate_new_from_pem(service.certificate_pem().c_str(), -1, &error);
  if (!certificate) {
    g_clear_error(&error);
    return;
  }
  webkit_web_context_allow_tls_certificate_for_host(context, certificate, service.host().c_str());
  for (const auto& host : extra_hosts) webkit_web_context_allow_tls_certificate_for_host(context, certificate, host.c_str());
  g_object_unref(certificate);
}

// Runs the GTK loop until `done` holds or `limit_ms` passes (real time).
inline bool pump_until(const std::function<bool()>& done, int limit_ms = 60000) {
  return host::gtk::run_main_loop_until(done, std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms));
}

inline void pump_for(int ms) {
  pump_until([] { return false; }, ms);
}

// The top-level loads of a view from now on, each event with the view's
// address at that moment.
class LoadWatch {
 public:
  explicit LoadWatch(WebKitWebView* view) : view_(WEBKIT_WEB_VIEW(g_object_ref(view))) {
    id_ = g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent e, gpointer self) {
      const char* uri = webkit_web_view_get_uri(v);
      static_cast<LoadWatch*>(self)->loads_.push_back({e, uri ? uri : ""});
    }), this);
  }
  ~LoadWatch() {
    g_signal_handler_disconnect(view_, id_);
    g_object_unref(view_);
  }
  LoadWatch(const LoadWatch&) = delete;
  LoadWatch& operator=(const LoadWatch&) = delete;

  // Whether a load of `address` committed and finished after the view named
  // `first` (a load of it started or committed). The view names the address
  // it goes to next as soon as that load is asked for, so a finish alone may
  // be the end of the load before.
  bool finished_after(const std::string& first, const std::string& address) const {
    bool named = false, committed = false;
    for (const auto& [event, uri] : loads_) {
      named = named || (event != WEBKIT_LOAD_FINISHED && uri == first);
      committed = committed || (named && event == WEBKIT_LOAD_COMMITTED && uri == address);
      if (committed && event == WEBKIT_LOAD_FINISHED && uri == address) return true;
    }
    return false;
  }
  std::string describe() const {
    static const char* const kNames[] = {"started", "redirected", "committed", "finished"};
    std::string text;
    for (const auto& [event, uri] : loads_) text += std::string("\n  ") + kNames[event] + " " + uri;
    return text.empty() ? " no load" : text;
  }

 private:
  WebKitWebView* view_;
  gulong id_ = 0;
  std::vector<std::pair<WebKitLoadEvent, std::string>> loads_;
};

}  // namespace kv3::test
