// How soon a window shows its page when a second start of its program shows
// it, on the road a user takes: the program starts (first start) and builds
// the window hidden, which loads its page; `settle-ms` after the window is
// built a second start hands over to the first and exits, and the first shows
// the window. Timed from the second start to the first screenshot of the
// window that shows the page's content (the launcher's card with its text,
// not only the window's own colour). The program is the built kv3 (its
// `controls`); beside it the static page's limit, a bare program (this
// benchmark in a child mode): one WebKitGTK view painted without acceleration
// (policy NEVER) in a window built hidden that loads the same page from the
// same asset table and is shown when its own second start knocks on a socket.
// The process environment is left in WebKit's default rendering, so kv3's
// `controls` paints as its window description sets it. Each run is a fresh process with fresh
// per-user folders, caches included, as on a user's first day: the GL shader
// cache starts cold. The sides alternate which runs first in each round. This
// process watches the screen over its own X connection. Run by hand under an
// X server with a window manager, e.g.:
//   KV3_WM=openbox tests/gui/with-x.sh build/bench/bench_show_paint_bench [runs] [settle-ms]
// `settle-ms` (3000 by default) is how long after the first start's window
// was built the second start comes.
#include <gtk/gtk.h>
#include <fcntl.h>
#include <signal.h>
#include <glib-unix.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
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

// Where the bare program's first start waits for its second start.
std::string bare_socket_path() {
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  return std::string(run ? run : "/tmp") + "/show-paint-bare.socket";
}

sockaddr_un bare_socket_address() {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = bare_socket_path();
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  return address;
}

// The bare program's first start: one web view painted without acceleration
// in a hidden 740 x 590 window titled like `controls`, that loads the same
// page from the same asset table, and is shown and presented when a second
// start of the bare program knocks on its socket.
int child_bare() {
  gtk_init(nullptr, nullptr);
  static GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "KV-3 Public bare");
  gtk_window_set_default_size(GTK_WINDOW(window), 740, 590);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", kv3::bench::bare_local_context(),
                                            "settings", settings, nullptr));
  g_object_unref(settings);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show(view);
  gtk_widget_realize(window);
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un address = bare_socket_address();
  unlink(address.sun_path);
  if (listener < 0 || bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 4) != 0)
    return 1;
  g_unix_fd_add(listener, G_IO_IN, [](int fd, GIOCondition, gpointer) -> gboolean {
    close(accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
    gtk_widget_show(window);
    gtk_window_present_with_time(GTK_WINDOW(window), GDK_CURRENT_TIME);
    return G_SOURCE_CONTINUE;
  }, nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), kPage.c_str());
  gtk_main();
  return 1;
}

// The bare program's second start: GTK set up as a program starts, then the
// hand-over to the first start, then the end.
int child_bare_second() {
  gtk_init(nullptr, nullptr);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un address = bare_socket_address();
  const bool handed = fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  if (fd >= 0) close(fd);
  return handed ? 0 : 1;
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

pid_t spawn_quiet(const char* program, const char* mode) {
  char* argv[] = {const_cast<char*>(program), const_cast<char*>(mode), nullptr};
  if (!mode) argv[1] = nullptr;
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (posix_spawn(&pid, program, &quiet, nullptr, argv, environ) != 0) pid = 0;
  posix_spawn_file_actions_destroy(&quiet);
  return pid;
}

void end_process(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// A program's two starts: the first start's argument (none for none) and
// the second start's.
struct Program {
  const char* path;
  const char* first;
  const char* second;
};

// One run of a program's road: the first start, its hidden window built and
// `settle-ms` later a second start; the time from the second start to the
// first screenshot of the window that shows the page's content.
std::optional<double> measure(Display* x, const Program& program) {
  const std::filesystem::path root = kv3::testing::GuiHarness::make_user_folders();
  // Software GL keeps its compiled shaders here: the run's own empty folder.
  setenv("MESA_SHADER_CACHE_DIR", (root / "cache" / "mesa_shader_cache").c_str(), 1);
  std::optional<double> ms;
  const pid_t first = spawn_quiet(program.path, program.first);
  unsigned long window = 0;
  const auto limit = Clock::now() + std::chrono::seconds(60);
  while (first && !(window = controls_window(x, DefaultRootWindow(x))) && Clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (window) {
    std::this_thread::sleep_for(std::chrono::milliseconds(settle_ms()));
    const long long at = now_ns();
    if (const pid_t second = spawn_quiet(program.path, program.second)) {
      ms = until_page_shows(x, window, at);
      waitpid(second, nullptr, 0);
    }
  }
  if (first) end_process(first);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return ms;
}

std::string self_path() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--child-bare") return child_bare();
  if (argc > 1 && std::string(argv[1]) == "--child-bare-second") return child_bare_second();
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 8;
  if (argc > 2) setenv("KV3_BENCH_SETTLE_MS", argv[2], 1);
  g_unsetenv("WEBKIT_DISABLE_COMPOSITING_MODE");  // kv3 paints as users get it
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
  } sides[] = {{"kv3, second start to its page in controls",
                [](Display* x) { return measure(x, {KV3_BINARY, nullptr, nullptr}); }, {}},
               {"static page's limit (bare, no acceleration)", [self = self_path()](Display* x) {
                  return measure(x, {self.c_str(), "--child-bare", "--child-bare-second"});
                }, {}}};
  for (int i = 0; i < runs; ++i) {
    // Interleaved, so load changes hit each alike; the side that runs first
    // alternates, so neither always follows the other's leftovers.
    for (int k = 0; k < 2; ++k) {
      auto& side = sides[(i + k) % 2];
      auto sample = side.measure(x);
      if (!sample) {
        std::fprintf(stderr, "%s, run %d: the page never showed\n", side.name, i + 1);
        return 1;
      }
      side.ms.push_back(*sample);
    }
  }
  XCloseDisplay(x);
  std::printf("from a second start to the first frame that shows the page (ms), %d runs each, cold caches, second "
              "start %d ms after the first start's window was built\n",
              runs, settle_ms());
  std::printf("%-44s %7s %7s %7s %7s   %s\n", "", "min", "median", "p90", "max", "all");
  for (const auto& side : sides) {
    std::printf("%-44s %7.0f %7.0f %7.0f %7.0f  ", side.name, percentile(side.ms, 0), median(side.ms),
                percentile(side.ms, 0.9), percentile(side.ms, 1));
    for (double ms : side.ms) std::printf(" %.0f", ms);
    std::printf("\n");
  }
  const double ratio = median(sides[0].ms) / median(sides[1].ms);
  std::printf("target: kv3 within 1.2x of the static page's limit: %.2fx (medians %.0f ms and %.0f ms, spreads "
              "%.0f-%.0f ms and %.0f-%.0f ms), %s\n",
              ratio, median(sides[0].ms), median(sides[1].ms), percentile(sides[0].ms, 0), percentile(sides[0].ms, 1),
              percentile(sides[1].ms, 0), percentile(sides[1].ms, 1), ratio <= 1.2 ? "met" : "NOT met");
  return 0;
}
