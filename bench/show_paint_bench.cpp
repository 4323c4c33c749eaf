// How soon `controls` shows its page when a second start of the program
// shows it, on the road a user takes: the built program starts (first
// start), its hidden `controls` loads its page, then a second start asks for
// it; timed from the second start to the first screenshot of the window that
// shows the page's content (the launcher's card with its text, not only the
// window's own colour). Beside it, a bare program: one WebKitGTK view in a
// window built hidden that loads the same page from the same asset table, in
// WebKit's default rendering, shown the same while after its load; timed from
// the show. Each run is a fresh process with fresh per-user folders; this
// process watches the screen over its own X connection. Run by hand under an
// X server with a window manager, without WEBKIT_DISABLE_COMPOSITING_MODE:
//   build/bench/bench_show_paint_bench [runs] [settle-ms]
// `settle-ms` (3000 by default) is how long the page stays hidden after it
// has loaded (the program: after `controls` is built) before it is shown.
#include <gtk/gtk.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bare_view.hpp"
#include "gtk_host.hpp"
#include "gui_harness.hpp"
#include "screenshot.hpp"
#include "self_child.hpp"
#include "stats.hpp"
#include "x11.hpp"  // after the test support: Xlib's macros clash with GoogleTest
#include "x_desk.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using kv3::bench::median;
using kv3::bench::percentile;

const std::string kPage = "kv3://localhost/index.html";

int settle_ms() {
  const char* text = std::getenv("KV3_BENCH_SETTLE_MS");
  return text ? std::atoi(text) : 3000;
}

long long now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Tells the watcher which X window was shown and when the show began
// (steady clock, shared by both processes).
void report_shown(GtkWidget* window, long long at) {
  std::printf("shown %lu %lld\n", GDK_WINDOW_XID(gtk_widget_get_window(window)), at);
  std::fflush(stdout);
}

// The bare program: one web view in a hidden 740 x 590 window that loads the
// same page from the same asset table, shown and presented `settle-ms` after
// it has loaded, in WebKit's default rendering.
int child_bare() {
  gtk_init(nullptr, nullptr);
  static GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 740, 590);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  static GtkWidget* view = webkit_web_view_new_with_context(kv3::bench::bare_local_context());
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show(view);
  gtk_widget_realize(window);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                     if (event != WEBKIT_LOAD_FINISHED) return;
                     g_timeout_add(settle_ms(), [](gpointer) -> gboolean {
                       const long long at = now_ns();
                       gtk_widget_show(window);
                       gtk_window_present_with_time(GTK_WINDOW(window), GDK_CURRENT_TIME);
                       report_shown(window, at);
                       return G_SOURCE_REMOVE;
                     }, nullptr);
                   }),
                   nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), kPage.c_str());
  gtk_main();
  return 1;
}

int ignore_x_errors(Display*, XErrorEvent*) { return 0; }  // a window may go between two requests

// Whether the window shows the page's content now.
bool shows_page(Display* x, unsigned long window) {
  GdkPixbuf* shot = kv3::test::window_shot(x, window);
  const bool shows = kv3::testing::shows_launcher(kv3::testing::look_of(shot));
  if (shot) g_object_unref(shot);
  return shows;
}

// Milliseconds from `from` (steady clock, ns) to the first moment the window
// shows the page's content; none within a minute.
std::optional<double> until_page_shows(Display* x, unsigned long window, long long from) {
  const auto limit = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < limit) {
    if (shows_page(x, window)) return static_cast<double>(now_ns() - from) / 1e6;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return std::nullopt;
}

// The top-level X window titled like `controls` (0 when there is none); the
// window manager puts it in a frame of its own.
unsigned long controls_window(Display* x, Window under) {
  char* name = nullptr;
  if (XFetchName(x, under, &name) && name) {
    const bool found = std::string(name).starts_with("KV-3 Public ");
    XFree(name);
    if (found) return under;
  }
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(x, under, &root, &parent, &children, &count)) return 0;
  unsigned long found = 0;
  for (unsigned i = 0; i < count && !found; ++i) found = controls_window(x, children[i]);
  if (children) XFree(children);
  return found;
}

pid_t start_program() {
  char* argv[] = {const_cast<char*>(KV3_BINARY), nullptr};
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (posix_spawn(&pid, KV3_BINARY, &quiet, nullptr, argv, environ) != 0) pid = 0;
  posix_spawn_file_actions_destroy(&quiet);
  return pid;
}

void end_process(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// One run of the program's road: the first start, `controls` built (hidden)
// and `settle-ms` later a second start; the time from the second start.
std::optional<double> measure_kv3(Display* x) {
  const std::filesystem::path root = kv3::testing::GuiHarness::make_user_folders();
  std::optional<double> ms;
  const pid_t first = start_program();
  unsigned long controls = 0;
  const auto limit = Clock::now() + std::chrono::seconds(60);
  while (first && !(controls = controls_window(x, DefaultRootWindow(x))) && Clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (controls) {
    std::this_thread::sleep_for(std::chrono::milliseconds(settle_ms()));
    const long long at = now_ns();
    if (const pid_t second = start_program()) {
      ms = until_page_shows(x, controls, at);
      waitpid(second, nullptr, 0);
    }
  }
  if (first) end_process(first);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return ms;
}

// One run of the bare program: the time from its show.
std::optional<double> measure_bare(Display* x) {
  const std::filesystem::path root = kv3::testing::GuiHarness::make_user_folders();
  auto child = kv3::bench::spawn_self("bare");
  if (!child) return std::nullopt;
  std::optional<double> ms;
  FILE* out = fdopen(child->out, "r");
  unsigned long window = 0;
  long long shown = 0;
  if (std::fscanf(out, "shown %lu %lld", &window, &shown) == 2) ms = until_page_shows(x, window, shown);
  end_process(child->pid);
  std::fclose(out);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--child-bare") return child_bare();
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 8;
  if (argc > 2) setenv("KV3_BENCH_SETTLE_MS", argv[2], 1);
  Display* x = XOpenDisplay(nullptr);
  if (!x) {
    std::fprintf(stderr, "no X display\n");
    return 1;
  }
  XSetErrorHandler(ignore_x_errors);
  struct Side {
    const char* name;
    std::function<std::optional<double>(Display*)> measure;
    std::vector<double> ms;
  } sides[] = {{"kv3, second start to its page in controls", measure_kv3, {}},
               {"bare window, show to its page", measure_bare, {}}};
  for (int i = 0; i < runs; ++i) {
    for (auto& side : sides) {  // interleaved, so load changes hit each alike
      auto sample = side.measure(x);
      if (!sample) {
        std::fprintf(stderr, "%s, run %d: the page never showed\n", side.name, i + 1);
        return 1;
      }
      side.ms.push_back(*sample);
    }
  }
  XCloseDisplay(x);
  std::printf("to the first frame that shows the page (ms), WebKit's default rendering, %d runs, shown %d ms after "
              "the page loaded\n",
              runs, settle_ms());
  std::printf("%-44s %7s %7s %7s %7s   %s\n", "", "min", "median", "p90", "max", "all");
  for (const auto& side : sides) {
    std::printf("%-44s %7.0f %7.0f %7.0f %7.0f  ", side.name, percentile(side.ms, 0), median(side.ms),
                percentile(side.ms, 0.9), percentile(side.ms, 1));
    for (double ms : side.ms) std::printf(" %.0f", ms);
    std::printf("\n");
  }
  const double ratio = median(sides[0].ms) / median(sides[1].ms);
  std::printf("target: kv3 within 1.1x of the bare window: %.2fx, %s\n", ratio, ratio <= 1.1 ? "met" : "NOT met");
  return 0;
}
