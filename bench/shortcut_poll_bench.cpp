// What the overlay shortcut's poll costs while the overlay is open: the CPU
// time per second of the polling thread and of the X server, beside a bare
// loop that reads the key map once every 20 ms on a connection of its own.
// The poll runs as the program runs it (its own thread, the real keyboard
// reading, the system clock), over the fake host: once with no key held,
// once with the shortcut's keys held (XTest), where every key it checks is
// looked at; the bare loop runs under both too (held keys repeat, which costs
// the X server its own share).
//
//   tests/gui/with-x.sh build/bench/bench_shortcut_poll_bench [seconds]
#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "game_view/overlay.hpp"
#include "lib/host_state.hpp"
#include "shell/window_builder.hpp"
#include "platform/keyboard_state.hpp"
#include "windows_fixture.hpp"

#include <X11/Xlib.h>  // last: its macros (Status, Bool) would rename names above
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

using namespace std::chrono_literals;
using Seconds = std::chrono::duration<double>;

// The time a task (a process, or a thread as /proc/<pid>/task/<tid>) has run
// on a CPU, in milliseconds.
std::optional<double> cpu_ms(const std::string& proc_dir) {
  std::ifstream in(proc_dir + "/schedstat");
  unsigned long long ns = 0;
  if (!(in >> ns)) return std::nullopt;
  return static_cast<double>(ns) / 1e6;
}

// The process at the other end of the X connection: the X server.
std::optional<pid_t> x_server_pid(Display* display) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (getsockopt(ConnectionNumber(display), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.pid <= 0)
    return std::nullopt;
  return peer.pid;
}

// This process's thread of that name.
std::optional<std::string> thread_named(std::string_view name) {
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return std::nullopt;
  std::optional<std::string> found;
  while (dirent* e = readdir(tasks)) {
    if (e->d_name[0] == '.') continue;
    const std::string dir = std::string("/proc/self/task/") + e->d_name;
    std::string comm;
    std::getline(std::ifstream(dir + "/comm"), comm);
    if (comm == name) found = dir;
  }
  closedir(tasks);
  return found;
}

struct Cost {
  double reader_ms_per_s = 0;  // the polling thread, or the bare loop's
  double server_ms_per_s = 0;
};

// CPU per second of `reader_dir` and the X server over `span`.
Cost measure(const std::string& reader_dir, pid_t server, Seconds span) {
  const std::string server_dir = "/proc/" + std::to_string(server);
  const auto reader0 = cpu_ms(reader_dir), server0 = cpu_ms(server_dir);
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(span);
  const auto reader1 = cpu_ms(reader_dir), server1 = cpu_ms(server_dir);
  const double seconds = Seconds(std::chrono::steady_clock::now() - t0).count();
  if (!reader0 || !reader1 || !server0 || !server1) {
    std::fprintf(stderr, "cannot read the CPU times (/proc/.../schedstat)\n");
    std::exit(1);
  }
  return {(*reader1 - *reader0) / seconds, (*server1 - *server0) / seconds};
}

// Presses the overlay's default shortcut, Ctrl+Alt+I, or lets it go.
void hold_shortcut(Display* display, bool down) {
  for (KeySym key : {XK_Control_L, XK_Alt_L, XK_i})
    XTestFakeKeyEvent(display, XKeysymToKeycode(display, key), down, CurrentTime);
  XSync(display, False);
}

// With no key held, and with the shortcut held.
struct Costs {
  Cost up, held;
};

// Measures `span` with no key held, then `span` with the shortcut held.
Costs up_and_held(Display* display, const std::string& reader_dir, pid_t server, Seconds span) {
  Costs costs;
  costs.up = measure(reader_dir, server, span);
  hold_shortcut(display, true);
  costs.held = measure(reader_dir, server, span);
  hold_shortcut(display, false);
  return costs;
}

// A thread that reads the key map once every 20 ms.
Costs bare_loop(Display* display, pid_t server, Seconds span) {
  std::atomic<bool> stop{false};
  std::atomic<pid_t> tid{0};
  std::thread loop([&] {
    Display* display = XOpenDisplay(nullptr);
    tid = gettid();
    auto next = std::chrono::steady_clock::now();
    while (!stop) {
      next += 20ms;
      std::this_thread::sleep_until(next);
      char keys[32];
      XQueryKeymap(display, keys);
    }
    XCloseDisplay(display);
  });
  while (!tid) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(1s);  // past its connection's start
  const Costs costs = up_and_held(display, "/proc/self/task/" + std::to_string(tid.load()), server, span);
  stop = true;
  loop.join();
  return costs;
}

// The overlay open over the fake host, its poll reading the real keyboard.
Costs overlay_poll(Display* display, pid_t server, Seconds span) {
  kv3::test::WindowsFixture f([] { return kv3::platform::x11_keyboard_state(); });
  f.app->set_clock(kv3::system_clock());
  host::Monitor primary;
  primary.size = primary.work_size = {1920, 1080};
  primary.primary = true;
  f.app->monitor_list = {primary};
  f.app->state<kv3::lib::HostState>().open_window = kv3::lib::build_workspace_window;
  (void)f.app->build_window({.label = "workspace-alpha", .url = f.service("/org/alpha/kv-3")});
  if (auto opened = kv3::game_view::open_game_overlay_window(*f.app, *f.app->window("workspace-alpha")); !opened) {
    std::fprintf(stderr, "the overlay did not open: %s\n", opened.error().c_str());
    std::exit(1);
  }
  std::optional<std::string> poll;
  // The system keeps the first 15 bytes of a thread's name.
  const std::string_view name = kv3::game_view::kPollThreadName.substr(0, 15);
  for (int i = 0; i < 500 && !(poll = thread_named(name)); ++i)
    std::this_thread::sleep_for(10ms);
  if (!poll) {
    std::fprintf(stderr, "no polling thread\n");
    std::exit(1);
  }
  std::this_thread::sleep_for(1s);  // past its first rounds and its keyboard's start
  const Costs costs = up_and_held(display, *poll, server, span);
  f.app->state<kv3::game_view::State>().stop_polling();
  return costs;
}

}  // namespace

int main(int argc, char** argv) {
  const Seconds span(argc > 1 ? std::atof(argv[1]) : 30.0);
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "no X server: run under tests/gui/with-x.sh\n");
    return 1;
  }
  const auto server = x_server_pid(display);
  if (!server) {
    std::fprintf(stderr, "cannot tell the X server's process\n");
    return 1;
  }
  const Cost idle = measure("/proc/self", *server, 5s);
  const Costs bare = bare_loop(display, *server, span);
  const Costs poll = overlay_poll(display, *server, span);
  XCloseDisplay(display);
  const auto sum = [](const Cost& c) { return c.reader_ms_per_s + c.server_ms_per_s; };

  std::printf("CPU time per second over %.0f s (ms/s; 10 ms/s is 1 %% of a core)\n", span.count());
  std::printf("  X server idle:                          %7.3f\n", idle.server_ms_per_s);
  const auto row = [&](const char* what, const Cost& cost, const Cost& bare_cost) {
    std::printf("  %-34s thread %7.3f   X server %7.3f   sum %7.3f", what, cost.reader_ms_per_s,
                cost.server_ms_per_s, sum(cost));
    if (&cost == &bare_cost) return (void)std::printf("\n");
    const double ratio = sum(cost) / sum(bare_cost);
    std::printf("   %.2fx the bare loop%s\n", ratio, ratio <= 1.3 ? "" : "  ABOVE");
  };
  row("bare loop, no key held:", bare.up, bare.up);
  row("poll, no key held:", poll.up, bare.up);
  row("bare loop, the shortcut held:", bare.held, bare.held);
  row("poll, the shortcut held:", poll.held, bare.held);
  std::printf("  target: within 1.3x the bare loop\n");
  return 0;
}
