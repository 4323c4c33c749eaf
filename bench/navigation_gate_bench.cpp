// Cost of the navigation gate: top-level navigations in a web view whose
// context loads the gate's web-process module (each document request asks the
// UI process over its socket and waits for the answer) against the same
// navigations in a plain context. Pages come from the tests' stand-in service
// on the service origin. Run by hand under an X server:
//   build/bench/bench_navigation_gate_bench [navigations] [rounds]
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fake_service.hpp"
#include "navigation_gate.hpp"
#include "stats.hpp"
#include "webkit_test_env.hpp"

namespace {

using kv3::bench::median;

using kv3::test::FakeReply;
using kv3::test::FakeService;

// Mean milliseconds per top-level navigation over `count` loads in one view.
double per_navigation(FakeService& service, bool gated, int count) {
  auto* manager = webkit_website_data_manager_new_ephemeral();
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  if (gated) host::gtk::navigation_gate_prepare_context(context);
  kv3::test::route_context_to(context, service);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  if (gated)
    host::gtk::navigation_gate_attach(view, [](const std::string&) { return true; },
                                      {.now = [] { return std::chrono::steady_clock::now(); },
                                       .kept_leaving = [](const std::string&) {}});
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);

  static int finished = 0;
  finished = 0;
  gulong handler = g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer) {
                                      if (e == WEBKIT_LOAD_FINISHED) ++finished;
                                    }),
                                    nullptr);
  auto load = [&](int i) {
    const int before = finished;
    webkit_web_view_load_uri(view, (service.origin() + "/page?n=" + std::to_string(i)).c_str());
    kv3::test::pump_until([&] { return finished > before; }, 30000);
  };
  load(-1);  // web process started, connection made
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) load(i);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  g_signal_handler_disconnect(view, handler);
  gtk_widget_destroy(window);
  g_object_unref(context);
  return ms / count;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(nullptr, nullptr);
  const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  FakeService service;
  service.route("GET", "/page", FakeReply::html("<!doctype html><title>page</title><p>page</p>"));
  std::vector<double> gated, plain;
  for (int r = 0; r < rounds; ++r) {  // interleaved, so load changes hit both alike
    gated.push_back(per_navigation(service, true, count));
    plain.push_back(per_navigation(service, false, count));
  }
  std::printf("top-level navigations, %d per view, median of %d views\n", count, rounds);
  std::printf("%-32s %10.2f\n", "with the gate (ms/navigation)", median(gated));
  std::printf("%-32s %10.2f\n", "plain context (ms/navigation)", median(plain));
  std::printf("%-32s %10.2f\n", "difference (ms/navigation)", median(gated) - median(plain));
  return 0;
}
