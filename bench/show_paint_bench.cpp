// How soon a hidden window whose page has loaded shows that page once it is
// shown: the time from the show to the first screenshot of the window's page
// area that holds more than one colour (an unpainted window is one colour:
// black, or the window's own background). kv3 shows `controls` as a second
// start does; the bare program shows a plain WebKitGTK window that loaded the
// same page while hidden, with WebKit's default rendering and with its
// software rendering. Each run is a fresh process with fresh per-user
// folders; this process watches the screen over its own X connection. Run by
// hand under an X server with a window manager:
//   build/bench/bench_show_paint_bench [runs] [settle-ms]
// `settle-ms` (3000 by default) is how long the page stays hidden after it
// has loaded, before the window is shown.
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bare_view.hpp"
#include "config/context.hpp"
#include "gtk_host.hpp"
#include "gui_harness.hpp"
#include "self_child.hpp"
#include "shell/menu.hpp"
#include "shell/startup.hpp"
#include "stats.hpp"
#include "x11.hpp"  // after the test support: Xlib's macros clash with GoogleTest
#include <X11/Xutil.h>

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

// Shows the window through `show` and tells the watcher which X window it is,
// where the page lies in it and when the show began (steady clock, shared by
// both processes).
void show_and_report(GtkWidget* window, GtkWidget* view, const std::function<void()>& show) {
  const long long at = now_ns();
  show();
  int x = 0, y = 0;
  gtk_widget_translate_coordinates(view, window, 0, 0, &x, &y);
  GtkAllocation page{};
  gtk_widget_get_allocation(view, &page);
  std::printf("shown %lu %d %d %d %d %lld\n", GDK_WINDOW_XID(gtk_widget_get_window(window)), x, y, page.width,
              page.height, at);
  std::fflush(stdout);
}

// The program's own start-up up to the loaded `controls` page, hidden as at
// every start; then `controls` is shown as a second start shows it. Its setup
// builds the menu only, so that no other window stands beside it.
int child_kv3() {
  auto backend = host::gtk::make_backend({"kv3"});
  auto builder = kv3::lib::make_builder({.setup = [](host::App& app) { return kv3::lib::install_app_menu(app); }});
  auto context = kv3::lib::on_config_thread(
      [] { return kv3::config::generated_context(kv3::config::compiled_asset_table()); });
  builder.access_check(context.access);
  auto built = backend->build(std::move(builder), kv3::config::host_config(context));
  if (!built) return 1;
  auto* gtk = dynamic_cast<host::gtk::GtkApplication*>(built->get());
  host::App& app = (*built)->app();
  if (!gtk->run_until([&] { return gtk->page_loaded("controls", kPage); }, std::chrono::seconds(120))) return 1;
  const auto shown_at = Clock::now() + std::chrono::milliseconds(settle_ms());
  gtk->run_until([&] { return Clock::now() >= shown_at; }, std::chrono::seconds(120));
  auto controls = std::dynamic_pointer_cast<host::gtk::GtkWebWindow>(app.get_window("controls"));
  if (!controls) return 1;
  show_and_report(GTK_WIDGET(controls->window()), GTK_WIDGET(controls->view()),
                  [&] { kv3::lib::on_second_instance(app, {"kv3"}, "/"); });
  gtk->run_until([] { return false; }, std::chrono::seconds(120));
  return 0;
}

// A bare window: one web view in a hidden 740 x 590 window that loads the
// same page from the same asset table, shown and presented the same while
// after it has loaded; with WebKit's default rendering, or its software
// rendering (as kv3 renders where the machine has no GPU).
int child_bare(bool software) {
  gtk_init(nullptr, nullptr);
  static GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 740, 590);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  static GtkWidget* view = webkit_web_view_new_with_context(kv3::bench::bare_local_context());
  if (software)
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show(view);
  gtk_widget_realize(window);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                     if (event != WEBKIT_LOAD_FINISHED) return;
                     g_timeout_add(settle_ms(), [](gpointer) -> gboolean {
                       show_and_report(window, view, [] {
                         gtk_widget_show(window);
                         gtk_window_present_with_time(GTK_WINDOW(window), GDK_CURRENT_TIME);
                       });
                       return G_SOURCE_REMOVE;
                     }, nullptr);
                   }),
                   nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), kPage.c_str());
  gtk_main();
  return 1;
}

int ignore_x_errors(Display*, XErrorEvent*) { return 0; }  // a window not yet viewable cannot be read

// Whether the area holds more than one colour.
bool painted(Display* x, Window window, int left, int top, int width, int height) {
  XImage* image = XGetImage(x, window, left, top, width, height, AllPlanes, ZPixmap);
  if (!image) return false;
  const unsigned long first = XGetPixel(image, 0, 0);
  bool more = false;
  for (int row = 0; row < height && !more; ++row)
    for (int col = 0; col < width && !more; ++col) more = XGetPixel(image, col, row) != first;
  XDestroyImage(image);
  return more;
}

// One run: milliseconds from the show to the first painted frame.
std::optional<double> measure(Display* x, const char* kind) {
  const std::filesystem::path root = kv3::testing::GuiHarness::make_user_folders();
  auto child = kv3::bench::spawn_self(kind);
  if (!child) return std::nullopt;
  std::optional<double> ms;
  FILE* out = fdopen(child->out, "r");
  unsigned long window = 0;
  int left = 0, top = 0, width = 0, height = 0;
  long long shown = 0;
  if (std::fscanf(out, "shown %lu %d %d %d %d %lld", &window, &left, &top, &width, &height, &shown) == 6 &&
      width > 0 && height > 0) {
    const auto limit = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < limit) {
      if (painted(x, window, left, top, width, height)) {
        ms = static_cast<double>(now_ns() - shown) / 1e6;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  kill(child->pid, SIGKILL);
  waitpid(child->pid, nullptr, 0);
  std::fclose(out);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--child-kv3") return child_kv3();
  if (argc > 1 && std::string(argv[1]) == "--child-bare") return child_bare(false);
  if (argc > 1 && std::string(argv[1]) == "--child-bare-software") return child_bare(true);
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 8;
  if (argc > 2) setenv("KV3_BENCH_SETTLE_MS", argv[2], 1);
  Display* x = XOpenDisplay(nullptr);
  if (!x) {
    std::fprintf(stderr, "no X display\n");
    return 1;
  }
  XSetErrorHandler(ignore_x_errors);
  struct Side {
    const char* kind;
    const char* name;
    std::vector<double> ms;
  } sides[] = {{"kv3", "kv3", {}},
               {"bare", "bare window, WebKit's default rendering", {}},
               {"bare-software", "bare window, software rendering", {}}};
  for (int i = 0; i < runs; ++i) {
    for (auto& side : sides) {  // interleaved, so load changes hit each alike
      auto sample = measure(x, side.kind);
      if (!sample) {
        std::fprintf(stderr, "%s run %d: the page never showed\n", side.kind, i + 1);
        return 1;
      }
      side.ms.push_back(*sample);
    }
  }
  XCloseDisplay(x);
  std::printf("show of a hidden window whose page loaded %d ms before, to its first painted frame (ms), %d runs\n",
              settle_ms(), runs);
  std::printf("%-42s %7s %7s %7s %7s\n", "", "min", "median", "p90", "max");
  for (const auto& side : sides)
    std::printf("%-42s %7.0f %7.0f %7.0f %7.0f\n", side.name, percentile(side.ms, 0), median(side.ms),
                percentile(side.ms, 0.9), percentile(side.ms, 1));
  for (int bare = 1; bare <= 2; ++bare) {
    const double ratio = median(sides[0].ms) / median(sides[bare].ms);
    std::printf("target: kv3 within 1.1x of the %s: %.2fx, %s\n", sides[bare].name, ratio,
                ratio <= 1.1 ? "met" : "NOT met");
  }
  return 0;
}
