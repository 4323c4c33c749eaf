// Start-up cost of kv3 against a bare WebKitGTK window loading the same page:
// the time from process start until the `controls` page has loaded, and the
// peak resident memory of the UI process. Each run is a fresh process with
// fresh per-user folders. Run by hand under an X server:
//   build/bench/bench_startup_bench [runs]
#include <gtk/gtk.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "config/context.hpp"
#include "host/gtk.hpp"
#include "lib/startup.hpp"

extern char** environ;

namespace {

const std::string kPage = "kv3://localhost/index.html";

[[noreturn]] void report_ready() {
  std::printf("ready\n");
  std::fflush(stdout);
  std::_Exit(0);
}

// The program's own start-up, as run() does it, up to the loaded launcher page.
int child_kv3() {
  auto backend = host::gtk::make_backend({"kv3"});
  auto builder = kv3::lib::make_builder({});
  auto context = kv3::lib::on_config_thread(
      [] { return kv3::config::generated_context(kv3::lib::compiled_asset_table()); });
  builder.access_check(context.access);
  auto built = backend->build(std::move(builder), kv3::config::host_config(context));
  if (!built) return 1;
  auto* gtk = dynamic_cast<host::gtk::GtkApplication*>(built->get());
  if (!gtk->run_until([&] { return gtk->page_loaded("controls", kPage); }, std::chrono::seconds(120))) return 1;
  report_ready();
}

// A bare window: one web view in a hidden 740 x 590 window, the same page
// served under the same scheme from the same asset table.
int child_bare() {
  gtk_init(nullptr, nullptr);
  static const auto table = kv3::lib::compiled_asset_table();
  static const std::string csp =
      kv3::config::csp_with_hashes(kv3::config::csp_text(), {table.launcher_script_hash, table.sheet_script_hash});
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(
      context, "kv3",
      [](WebKitURISchemeRequest* request, gpointer) {
        auto asset = kv3::lib::serve_local_asset(table, csp, webkit_uri_scheme_request_get_path(request));
        GBytes* bytes = g_bytes_new(asset->bytes.data(), asset->bytes.size());
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, asset->bytes.size());
        webkit_uri_scheme_response_set_content_type(response, asset->mime_type.c_str());
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        if (asset->csp) soup_message_headers_append(headers, "Content-Security-Policy", asset->csp->c_str());
        webkit_uri_scheme_response_set_http_headers(response, headers);
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
        g_bytes_unref(bytes);
      },
      nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "kv3");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "kv3");
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 740, 590);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show(view);
  gtk_widget_realize(window);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                     if (event == WEBKIT_LOAD_FINISHED) report_ready();
                   }),
                   nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), kPage.c_str());
  gtk_main();
  return 1;
}

struct Sample {
  double ms;
  long peak_kib;
};

// One run: a fresh process and fresh folders; the clock starts before the
// spawn and stops when the child reports its page loaded.
std::optional<Sample> measure(const std::string& self, const char* kind) {
  char pattern[] = "/tmp/kv3-bench-XXXXXX";
  const std::filesystem::path root = mkdtemp(pattern);
  for (const char* sub : {"data", "config", "cache", "run"}) std::filesystem::create_directories(root / sub);
  std::filesystem::permissions(root / "run", std::filesystem::perms::owner_all);
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
  int out[2];
  if (pipe(out) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string arg = std::string("--child-") + kind;
  char* argv[] = {const_cast<char*>(self.c_str()), arg.data(), nullptr};
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, environ) != 0) return std::nullopt;
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  char buf[16] = {};
  ssize_t n = read(out[0], buf, sizeof buf - 1);
  const auto ready = std::chrono::steady_clock::now();
  close(out[0]);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  if (n <= 0 || std::string(buf) != "ready\n") return std::nullopt;
  return Sample{std::chrono::duration<double, std::milli>(ready - start).count(), usage.ru_maxrss};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--child-kv3") return child_kv3();
  if (argc > 1 && std::string(argv[1]) == "--child-bare") return child_bare();
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<double> ms[2], kib[2];
  const char* kinds[2] = {"kv3", "bare"};
  for (int i = 0; i < runs; ++i) {
    for (int k = 0; k < 2; ++k) {  // interleaved, so load changes hit both alike
      auto s = measure(self, kinds[k]);
      if (!s) {
        std::fprintf(stderr, "%s run %d failed\n", kinds[k], i + 1);
        return 1;
      }
      ms[k].push_back(s->ms);
      kib[k].push_back(static_cast<double>(s->peak_kib));
    }
  }
  std::printf("start-up to the controls page loaded, median of %d runs\n", runs);
  std::printf("%-28s %12s %12s %8s\n", "", "kv3", "bare window", "ratio");
  std::printf("%-28s %12.0f %12.0f %8.2f\n", "time to page loaded (ms)", median(ms[0]), median(ms[1]),
              median(ms[0]) / median(ms[1]));
  std::printf("%-28s %12.1f %12.1f %8.2f\n", "UI process peak RSS (MiB)", median(kib[0]) / 1024,
              median(kib[1]) / 1024, median(kib[0]) / median(kib[1]));
  std::printf("target: kv3 within 1.3x of the bare window on both\n");
  return 0;
}
