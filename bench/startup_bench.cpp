// Start-up cost of kv3 against a bare WebKitGTK window loading the same page:
// the time from process start until the `controls` page has loaded, the peak
// resident memory of the UI process, and the resident memory of the UI
// process with its web and network processes at that moment. Each run is a
// fresh process with fresh per-user folders. Run by hand under an X server:
//   build/bench/bench_startup_bench [runs]
//   build/bench/bench_startup_bench --workspace [runs]
// With --workspace the clock runs until the public workspace window has
// loaded its page too, from a stand-in service in this process (the program's
// web contexts are routed to it as in the GUI tests); the bare program then
// shows the same page in a second view with its own storage.
#include <gtk/gtk.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "config/context.hpp"
#include "config/product.hpp"
#include "child_processes.hpp"
#include "fake_service.hpp"
#include "gui_harness.hpp"
#include "gtk_host.hpp"
#include "host/gtk.hpp"
#include "shell/startup.hpp"
#include "bare_view.hpp"
#include "self_child.hpp"
#include "stats.hpp"

namespace {

using kv3::bench::median;

const std::string kPage = "kv3://localhost/index.html";
const std::string kWorkspacePath = "/org/qdr-corp/kv-3";

// Resident memory of a process, KiB.
long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// This process and every process it started (web and network processes).
long tree_rss_kib() {
  long total = rss_kib(getpid());
  for (pid_t child : kv3::test::child_processes()) total += rss_kib(child);
  return total;
}

[[noreturn]] void report_ready() {
  std::printf("ready %ld\n", tree_rss_kib());
  std::fflush(stdout);
  std::_Exit(0);
}

// The stand-in service, when the parent runs one: its port and certificate.
const char* stand_in_port() { return std::getenv("KV3_BENCH_SERVICE_PORT"); }

void route_to_stand_in(WebKitWebContext* context) {
  std::string proxy = std::string("http://127.0.0.1:") + stand_in_port();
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
  webkit_web_context_allow_tls_certificate_for_host(context, certificate, std::string(kv3::config::service_host()).c_str());
  g_object_unref(certificate);
}

// The program's own start-up, as run() does it, up to the loaded launcher page
// (and the public workspace page, with a stand-in service).
int child_kv3() {
  const bool workspace = stand_in_port() != nullptr;
  if (workspace) host::gtk::set_web_context_hook([](void* c) { route_to_stand_in(WEBKIT_WEB_CONTEXT(c)); });
  auto backend = host::gtk::make_backend({"kv3"});
  auto builder = kv3::lib::make_builder({});
  auto context = kv3::lib::on_config_thread(
      [] { return kv3::config::generated_context(kv3::config::compiled_asset_table()); });
  builder.access_check(context.access);
  auto built = backend->build(std::move(builder), kv3::config::host_config(context));
  if (!built) return 1;
  auto* gtk = dynamic_cast<host::gtk::GtkApplication*>(built->get());
  const std::string workspace_page = kv3::config::service_origin() + kWorkspacePath;
  if (!gtk->run_until(
          [&] {
            return gtk->page_loaded("controls", kPage) &&
                   (!workspace || gtk->page_loaded("workspace-qdr-corp", workspace_page));
          },
          std::chrono::seconds(120)))
    return 1;
  report_ready();
}

// A bare window: one web view in a hidden 740 x 590 window, the same page
// served under the same scheme from the same asset table.
int child_bare() {
  gtk_init(nullptr, nullptr);
  WebKitWebContext* context = kv3::bench::bare_local_context();
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 740, 590);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show(view);
  gtk_widget_realize(window);
  static int pending = 1;
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                     if (event == WEBKIT_LOAD_FINISHED && --pending == 0) report_ready();
                   }),
                   nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), kPage.c_str());
  if (stand_in_port()) {
    // The workspace page in a 1040 x 900 window with storage of its own.
    ++pending;
    const std::string dir = std::string(std::getenv("XDG_DATA_HOME")) + "/workspace";
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new("base-data-directory", dir.c_str(), nullptr);
    WebKitWebContext* own = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    route_to_stand_in(own);
    GtkWidget* second = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(second), 1040, 900);
    GtkWidget* page = webkit_web_view_new_with_context(own);
    gtk_container_add(GTK_CONTAINER(second), page);
    gtk_widget_show_all(second);
    g_signal_connect(page, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                       if (event == WEBKIT_LOAD_FINISHED && --pending == 0) report_ready();
                     }),
                     nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(page), (kv3::config::service_origin() + kWorkspacePath).c_str());
  }
  gtk_main();
  return 1;
}

struct Sample {
  double ms;
  long peak_kib;
  long tree_kib;
};

// One run: a fresh process and fresh folders; the clock starts before the
// spawn and stops when the child reports its page loaded.
std::optional<Sample> measure(const char* kind) {
  const std::filesystem::path root = kv3::testing::GuiHarness::make_user_folders();
  const auto start = std::chrono::steady_clock::now();
  auto child = kv3::bench::spawn_self(kind);
  if (!child) return std::nullopt;
  char buf[64] = {};
  ssize_t n = read(child->out, buf, sizeof buf - 1);
  const auto ready = std::chrono::steady_clock::now();
  close(child->out);
  int status = 0;
  rusage usage{};
  wait4(child->pid, &status, 0, &usage);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  if (n <= 0 || std::string(buf).rfind("ready ", 0) != 0) return std::nullopt;
  return Sample{std::chrono::duration<double, std::milli>(ready - start).count(), usage.ru_maxrss,
                std::atol(buf + 6)};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--child-kv3") return child_kv3();
  if (argc > 1 && std::string(argv[1]) == "--child-bare") return child_bare();
  int arg = 1;
  const bool workspace = argc > arg && std::string(argv[arg]) == "--workspace";
  if (workspace) ++arg;
  const int runs = argc > arg ? std::max(1, std::atoi(argv[arg])) : 5;

  std::optional<kv3::test::FakeService> service;
  char cert_pattern[] = "/tmp/kv3-bench-cert-XXXXXX";
  if (workspace) {
    service.emplace();
    // A small workspace page with a script, a style sheet and an image, as service pages have.
    service->route("GET", kWorkspacePath,
                   kv3::test::FakeReply::html("<!doctype html><meta charset=utf-8><title>KV-3</title>"
                                              "<link rel=stylesheet href='/_next/app.css'><script src='/_next/app.js'></script>"
                                              "<main><h1>Public radio</h1><img src='/_next/mark.svg' alt=''></main>"));
    service->route("GET", "/_next/app.css", kv3::test::FakeReply::text(200, "main{font:14px system-ui}", "text/css"));
    service->route("GET", "/_next/app.js",
                   kv3::test::FakeReply::text(200, "document.documentElement.dataset.ready='1';", "text/javascript"));
    service->route("GET", "/_next/mark.svg",
                   kv3::test::FakeReply::text(200, "<svg xmlns='http://www.w3.org/2000/svg' width='8' height='8'/>",
                                              "image/svg+xml"));
    int fd = mkstemp(cert_pattern);
    (void)!write(fd, service->certificate_pem().data(), service->certificate_pem().size());
    close(fd);
    setenv("KV3_BENCH_SERVICE_PORT", std::to_string(service->port()).c_str(), 1);
    setenv("KV3_BENCH_SERVICE_CERT", cert_pattern, 1);
  }
  std::vector<double> ms[2], kib[2], tree[2];
  const char* kinds[2] = {"kv3", "bare"};
  for (int i = 0; i < runs; ++i) {
    for (int k = 0; k < 2; ++k) {  // interleaved, so load changes hit both alike
      auto s = measure(kinds[k]);
      if (!s) {
        std::fprintf(stderr, "%s run %d failed\n", kinds[k], i + 1);
        return 1;
      }
      ms[k].push_back(s->ms);
      kib[k].push_back(static_cast<double>(s->peak_kib));
      tree[k].push_back(static_cast<double>(s->tree_kib));
    }
  }
  if (workspace) unlink(cert_pattern);
  std::printf("start-up to the controls page loaded%s, median of %d runs\n",
              workspace ? " and the public workspace page loaded" : "", runs);
  std::printf("%-28s %12s %12s %8s\n", "", "kv3", "bare window", "ratio");
  std::printf("%-28s %12.0f %12.0f %8.2f\n", "time to page loaded (ms)", median(ms[0]), median(ms[1]),
              median(ms[0]) / median(ms[1]));
  std::printf("%-28s %12.1f %12.1f %8.2f\n", "UI process peak RSS (MiB)", median(kib[0]) / 1024,
              median(kib[1]) / 1024, median(kib[0]) / median(kib[1]));
  std::printf("%-28s %12.1f %12.1f %8.2f\n", "all processes RSS (MiB)", median(tree[0]) / 1024,
              median(tree[1]) / 1024, median(tree[0]) / median(tree[1]));
  std::printf("target: kv3 within 1.3x of the bare window on time and UI process memory\n");
  return 0;
}
