#pragma once
// What the benchmarks that start the program give both sides alike: service
// pages from a stand-in service in the benchmark's own process (reached
// through a proxy, as in the GUI tests), the same pages in the same number of
// windows, a session bus as on a desktop, and a watch on the pages loading
// that runs in the UI process of either side.
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/product.hpp"
#include "fake_service.hpp"
#include "lib/window_kinds.hpp"
#include "second_screen/geometry.hpp"

namespace kv3::bench {

// The public workspace's page, which the program opens at start.
inline const std::string kWorkspacePath = "/org/qdr-corp/kv-3";

// The mission stations the benchmarks open beside the public workspace: the
// id of the i-th (from 1).
inline std::string station_id(int i) {
  char id[40];
  std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
  return id;
}

inline std::string station_path(int i) { return "/org/qdr-corp/mission-station/mission/" + station_id(i); }

// The service pages of `windows` windows in all, the launcher's among them:
// the public workspace, then mission stations of its workspace.
inline std::vector<std::string> service_page_paths(int windows) {
  std::vector<std::string> paths{kWorkspacePath};
  for (int i = 1; i < windows - 1; ++i) paths.push_back(station_path(i));
  return paths;
}

inline std::string service_address(const std::string& path) { return kv3::config::service_origin() + path; }

// A stand-in service in this process answering every path with a small page
// that has a script, a style sheet and an image, as service pages have. Its
// port and certificate reach the child processes through the environment.
class StandInService {
 public:
  StandInService() {
    service_.route("GET", "/_next/app.css", kv3::test::FakeReply::text(200, "main{font:14px system-ui}", "text/css"));
    service_.route("GET", "/_next/app.js",
                   kv3::test::FakeReply::text(200, "document.documentElement.dataset.ready='1';", "text/javascript"));
    service_.route("GET", "/_next/mark.svg",
                   kv3::test::FakeReply::text(200, "<svg xmlns='http://www.w3.org/2000/svg' width='8' height='8'/>",
                                              "image/svg+xml"));
    service_.fallback([](const kv3::test::RecordedRequest&) {
      return kv3::test::FakeReply::html(
          "<!doctype html><meta charset=utf-8><title>KV-3</title>"
          "<link rel=stylesheet href='/_next/app.css'><script src='/_next/app.js'></script>"
          "<main><h1>Public radio</h1><img src='/_next/mark.svg' alt=''></main>");
    });
    char pattern[] = "/tmp/kv3-bench-cert-XXXXXX";
    const int fd = mkstemp(pattern);
    if (fd >= 0) {
      (void)!write(fd, service_.certificate_pem().data(), service_.certificate_pem().size());
      close(fd);
    }
    cert_ = pattern;
    setenv("KV3_BENCH_SERVICE_PORT", std::to_string(service_.port()).c_str(), 1);
    setenv("KV3_BENCH_SERVICE_CERT", cert_.c_str(), 1);
  }
  ~StandInService() { unlink(cert_.c_str()); }
  StandInService(const StandInService&) = delete;
  StandInService& operator=(const StandInService&) = delete;

 private:
  kv3::test::FakeService service_;
  std::string cert_;
};

// In a child: routes a web context's service requests to the parent's stand-in.
inline void route_to_stand_in(WebKitWebContext* context) {
  const char* port = std::getenv("KV3_BENCH_SERVICE_PORT");
  if (!port) return;
  const std::string proxy = std::string("http://127.0.0.1:") + port;
  auto* settings = webkit_network_proxy_settings_new(proxy.c_str(), nullptr);
  webkit_website_data_manager_set_network_proxy_settings(webkit_web_context_get_website_data_manager(context),
                                                         WEBKIT_NETWORK_PROXY_MODE_CUSTOM, settings);
  webkit_network_proxy_settings_free(settings);
  GError* error = nullptr;
  GTlsCertificate* certificate = g_tls_certificate_new_from_file(std::getenv("KV3_BENCH_SERVICE_CERT"), &error);
  if (!certificate) {
    g_clear_error(&error);
    return;
  }
  webkit_web_context_allow_tls_certificate_for_host(context, certificate,
                                                    std::string(kv3::config::service_host()).c_str());
  g_object_unref(certificate);
}

// The page size the program gives a mission station, a display window opened
// without a saved placement: fitted to the work area of the display (most of
// it), not the 1040 x 900 of the workspace window.
inline std::pair<int, int> station_page_size() {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  host::Monitor m;
  m.scale = gdk_monitor_get_scale_factor(monitor);
  m.work_size = {static_cast<int>(area.width * m.scale), static_cast<int>(area.height * m.scale)};
  // The program's station keeps its menu bar above the page; the bare window
  // has none, so its page is made as tall as the program's.
  GtkWidget* bar = g_object_ref_sink(gtk_menu_bar_new());
  gtk_menu_shell_append(GTK_MENU_SHELL(bar), gtk_menu_item_new_with_label("File"));
  int bar_height = 0;
  gtk_widget_get_preferred_height(bar, nullptr, &bar_height);
  gtk_widget_destroy(bar);
  g_object_unref(bar);
  kv3::second_screen::LogicalInsets insets;
  insets.top = bar_height;
  const auto geometry = kv3::second_screen::display_window_geometry(
      m, std::nullopt, insets, kv3::lib::window_kind_row(kv3::lib::WindowKind::Station).min_inner);
  return {static_cast<int>(geometry.size.width), static_cast<int>(geometry.size.height)};
}

// The bare program's service windows: `paths` in windows of the program's
// sizes (the public workspace 1040 x 900, stations as the program places
// them), shown, one web context with storage of its own (the program's
// workspace windows share their workspace's), each view made by `make_view`
// from that context.
inline void open_bare_service_windows(const std::vector<std::string>& paths,
                                      const std::function<GtkWidget*(WebKitWebContext*)>& make_view) {
  const std::string dir = std::string(std::getenv("XDG_DATA_HOME")) + "/workspace";
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new("base-data-directory", dir.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  route_to_stand_in(context);
  const auto [station_width, station_height] = station_page_size();
  for (const auto& path : paths) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    const bool station = path != kWorkspacePath;
    gtk_window_set_default_size(GTK_WINDOW(window), station ? station_width : 1040, station ? station_height : 900);
    GtkWidget* view = make_view(context);
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), service_address(path).c_str());
  }
}

// Calls `done` once on the main loop when a view has finished loading each
// of `addresses` (a load-changed emission hook, so it sees the program's
// views as well as the bare program's, and wakes nothing meanwhile).
inline void when_loaded(std::vector<std::string> addresses, std::function<void()> done) {
  struct Watch {
    std::multiset<std::string> left;
    std::function<void()> done;
  };
  static Watch watch;
  watch = Watch{{addresses.begin(), addresses.end()}, std::move(done)};
  g_type_class_unref(g_type_class_ref(WEBKIT_TYPE_WEB_VIEW));
  g_signal_add_emission_hook(
      g_signal_lookup("load-changed", WEBKIT_TYPE_WEB_VIEW), 0,
      [](GSignalInvocationHint*, guint n, const GValue* values, gpointer) -> gboolean {
        if (n < 2 || g_value_get_enum(&values[1]) != WEBKIT_LOAD_FINISHED) return TRUE;
        const char* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(g_value_get_object(&values[0])));
        auto it = uri ? watch.left.find(uri) : watch.left.end();
        if (it == watch.left.end()) return TRUE;
        watch.left.erase(it);
        if (!watch.left.empty()) return TRUE;
        // After this emission: the view's handlers see the load finish first.
        g_idle_add_full(
            G_PRIORITY_HIGH,
            [](gpointer) -> gboolean {
              watch.done();
              return G_SOURCE_REMOVE;
            },
            nullptr, nullptr);
        return FALSE;
      },
      nullptr, nullptr);
}

// The services a desktop session already runs: started once before either
// side, so that neither side's first process pays for starting them.
inline void start_session_services() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return;
  for (const char* name : {"org.a11y.Bus", "org.freedesktop.secrets"}) {
    GVariant* started = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "StartServiceByName",
        g_variant_new("(su)", name, 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
    if (started) g_variant_unref(started);
  }
  g_object_unref(bus);
}

// Runs the benchmark again under its own session bus when it has none, so
// that neither side pays for looking for a bus that is not there; then starts
// the session's services.
inline void run_under_session_bus(int argc, char** argv) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS") && !std::getenv("KV3_BENCH_BUS_TRIED")) {
    setenv("KV3_BENCH_BUS_TRIED", "1", 1);
    std::vector<char*> args{const_cast<char*>("dbus-run-session"), const_cast<char*>("--")};
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    args.push_back(const_cast<char*>(self.c_str()));
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execvp(args[0], args.data());
    std::perror("dbus-run-session");  // runs on without a bus
  }
  start_session_services();
}

// One line per target: the ratio, the bound and whether it holds.
inline void print_target(const char* what, double ratio, double bound) {
  std::printf("target %-44s %6.2fx  <= %.2fx  %s\n", what, ratio, bound, ratio <= bound ? "met" : "NOT MET");
}

}  // namespace kv3::bench
