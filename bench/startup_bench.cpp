// Start-up cost of kv3 against a bare WebKitGTK program loading the same
// pages: the time from process start until the `controls` page and the public
// workspace page have loaded, the peak resident memory of the UI process, and
// the resident memory of the UI process with its web and network processes at
// that moment. The public workspace page comes from a stand-in service in
// this process, to which both sides are routed; the bare program shows the
// launcher page in a hidden 740 x 590 window and the workspace page in a
// shown 1040 x 900 window with storage of its own, as the program does, and
// answers the pages' calls through the program's IPC road (an echo), so that
// both sides' UI processes read the calls the launcher page makes at start. Each
// run is a fresh process with fresh per-user folders; kv3 starts as the
// program does (`run_app`). Run by hand under an X server (the benchmark
// gives itself a session bus when there is none), pinned:
//   taskset -c 4-7 tests/gui/with-x.sh build/bench/bench_startup_bench [runs]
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

#include "child_processes.hpp"
#include "gui_harness.hpp"
#include "gtk_host.hpp"
#include "host/gtk.hpp"
#include "shell/startup.hpp"
#include "bare_view.hpp"
#include "self_child.hpp"
#include "stand_in.hpp"
#include "stats.hpp"

namespace {

using kv3::bench::median;

const std::string kPage = "kv3://localhost/index.html";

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

// Both sides stop the clock when the launcher page and the public workspace
// page have loaded.
void report_when_loaded() {
  kv3::bench::when_loaded({kPage, kv3::bench::service_address(kv3::bench::kWorkspacePath)}, report_ready);
}

// The program's own start-up, as `run` does it.
int child_kv3() {
  host::gtk::set_web_context_hook([](void* c) { kv3::bench::route_to_stand_in(WEBKIT_WEB_CONTEXT(c)); });
  report_when_loaded();
  auto backend = host::gtk::make_backend({"kv3"});
  kv3::lib::run_app(*backend, {});
  return 1;
}

// The bare program: the launcher page served under the same scheme from the
// same asset table in a hidden window, the workspace page in a shown one,
// both answering their pages' calls.
int child_bare() {
  gtk_init(nullptr, nullptr);
  report_when_loaded();
  WebKitWebContext* context = kv3::bench::bare_local_context();
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 740, 590);
  GtkWidget* view = kv3::bench::answering_view(context);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show(view);
  gtk_widget_realize(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), kPage.c_str());
  kv3::bench::open_bare_service_windows({kv3::bench::kWorkspacePath},
                                        kv3::bench::answering_view);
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
  kv3::bench::run_under_session_bus(argc, argv);
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  kv3::bench::StandInService service;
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
  std::printf("start-up to the controls page and the public workspace page loaded, median of %d runs\n", runs);
  std::printf("%-28s %12s %12s %8s %s\n", "", "kv3", "bare", "ratio", "(kv3 min-max / bare min-max)");
  auto line = [](const char* what, const std::vector<double>& a, const std::vector<double>& b, double scale,
                 const char* format) {
    std::printf(format, what, median(a) / scale, median(b) / scale, median(a) / median(b),
                *std::min_element(a.begin(), a.end()) / scale, *std::max_element(a.begin(), a.end()) / scale,
                *std::min_element(b.begin(), b.end()) / scale, *std::max_element(b.begin(), b.end()) / scale);
  };
  line("time to pages loaded (ms)", ms[0], ms[1], 1, "%-28s %12.0f %12.0f %8.2f (%.0f-%.0f / %.0f-%.0f)\n");
  line("UI process peak RSS (MiB)", kib[0], kib[1], 1024, "%-28s %12.1f %12.1f %8.2f (%.1f-%.1f / %.1f-%.1f)\n");
  line("all processes RSS (MiB)", tree[0], tree[1], 1024, "%-28s %12.1f %12.1f %8.2f (%.1f-%.1f / %.1f-%.1f)\n");
  kv3::bench::print_target("start-up time", median(ms[0]) / median(ms[1]), 1.05);
  kv3::bench::print_target("UI process peak memory", median(kib[0]) / median(kib[1]), 1.05);
  return 0;
}
