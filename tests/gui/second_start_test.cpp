// The built program, under a window manager (KV3_NEEDS_WM): a second start
// hands its arguments to the running instance and exits 0 without a window of
// its own; the running instance shows `controls` unless the second start
// carried a case link, and the shown window shows its page. A data folder it
// cannot write, or a running instance that does not answer, stops it with a
// message. The program renders as users get it (KV3_DEFAULT_RENDERING:
// WebKit's compositing is on).
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "child_processes.hpp"
#include "gui_harness.hpp"
#include "screenshot.hpp"
#include "x_desk.hpp"  // last: Xlib macros
#include <X11/Xutil.h>

extern char** environ;

namespace {

std::string shell(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  return out;
}

// Starts the program; its standard error goes to `error_file` when given.
pid_t start(const std::vector<std::string>& args, const std::string& error_file = "") {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!error_file.empty())
    posix_spawn_file_actions_addopen(&actions, 2, error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

using kv3::test::wait_exit;

// The process ids that the top-level windows name (_NET_WM_PID), one per line.
std::string window_owners() {
  return shell("for w in $(xdotool search --name '' 2>/dev/null); do"
               " xprop -id $w _NET_WM_PID 2>/dev/null | sed -n 's/.* = //p'; done | sort -u");
}

// The ids of the windows titled like `controls`, and whether one is mapped.
std::string controls_windows(bool only_visible) {
  return shell(std::string("xdotool search ") + (only_visible ? "--onlyvisible " : "") +
               "--name '^KV-3 Public .* Pellacrest Systems$' 2>/dev/null");
}

bool eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 6000; ++i) {  // two minutes: a loaded machine starts the program slowly
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(SecondStart, HandsTheLinkOverAndExitsZeroWithoutAWindow) {
  const auto root = kv3::testing::GuiHarness::make_user_folders();
  const std::string socket = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/space.qdrcorp.kv3.public.instance";
  pid_t first = start({KV3_BINARY});
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(socket) && !controls_windows(false).empty(); }));
  auto owns_a_window = [](pid_t pid) { return window_owners().find(std::to_string(pid) + "\n") != std::string::npos; };
  // The window's title and its process id are set by separate requests.
  EXPECT_TRUE(eventually([&] { return owns_a_window(first); }));

  pid_t second = start({KV3_BINARY, "pellacrest-kv3://case/0f8fad5b-d9cb-469f-a165-70867728950e"});
  EXPECT_EQ(wait_exit(second, std::chrono::seconds(60)), 0);
  EXPECT_FALSE(owns_a_window(second));  // it ends before it connects to the display

  // Without a case link the running instance shows `controls`.
  pid_t third = start({KV3_BINARY});
  EXPECT_EQ(wait_exit(third, std::chrono::seconds(60)), 0);
  EXPECT_TRUE(eventually([&] { return !controls_windows(true).empty(); }));
  EXPECT_FALSE(owns_a_window(third));

  kill(first, SIGTERM);
  wait_exit(first, std::chrono::seconds(20));
}

// The first id of a list of window ids (0 when there is none).
unsigned long first_window(const std::string& ids) { return std::strtoul(ids.c_str(), nullptr, 10); }

// A second start shows `controls`; the test waits until it shows its page,
// keeps what it saw last as <shot>.png, and hides it again (its close button
// hides it).
void second_start_shows_controls(kv3::test::XDesk& desk, const std::string& shot) {
  pid_t second = start({KV3_BINARY});
  EXPECT_EQ(wait_exit(second, std::chrono::seconds(60)), 0);
  unsigned long controls = 0;
  ASSERT_TRUE(eventually([&] { return (controls = first_window(controls_windows(true))) != 0; }))
      << "controls is not shown";
  GdkPixbuf* seen = nullptr;
  const bool shown = eventually([&] {
    if (GdkPixbuf* now = kv3::test::window_shot(desk.display(), controls)) {
      if (seen) g_object_unref(seen);
      seen = now;
    }
    return kv3::testing::shows_launcher(kv3::testing::look_of(seen));
  });
  const kv3::testing::Look look = kv3::testing::look_of(seen);
  EXPECT_TRUE(shown) << "the page area of controls is " << look.green * 100 << "% green, " << look.light * 100
                     << "% light (" << shot << ".png)";
  kv3::testing::save_shot(seen, shot);
  if (seen) g_object_unref(seen);
  desk.ask_to_close(controls);
  ASSERT_TRUE(eventually([&] { return controls_windows(true).empty(); }));
}

// `controls` loads its page hidden at start. Shown by a second start at any
// moment of the first start's own loading, it shows that page, and again each
// later time it is shown.
TEST(SecondStart, ControlsShownByASecondStartShowsItsPageEachTime) {
  kv3::test::XDesk desk;
  ASSERT_TRUE(desk.ok());
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });  // a window may go between two requests
  // When the second start comes, by what the first start has done.
  const struct {
    const char* name;
    std::function<bool(const std::filesystem::path& socket)> reached;
  } moments[] = {
      {"listening", [](auto& socket) { return std::filesystem::exists(socket); }},
      {"controls-built", [](auto&) { return !controls_windows(false).empty(); }},
      {"workspace-shown",
       [](auto&) { return !shell("xdotool search --onlyvisible --name '^KV-3 — Public radio$' 2>/dev/null").empty(); }},
  };
  for (const auto& moment : moments) {
    SCOPED_TRACE(std::string("second start once the first is ") + moment.name);
    const auto root = kv3::testing::GuiHarness::make_user_folders();
    const auto socket = root / "run" / "space.qdrcorp.kv3.public.instance";
    pid_t first = start({KV3_BINARY});
    ASSERT_TRUE(eventually([&] { return moment.reached(socket); }));
    for (int round = 1; round <= 2; ++round) {
      SCOPED_TRACE("show " + std::to_string(round));
      second_start_shows_controls(desk, std::string("second-start-") + moment.name + "-" + std::to_string(round));
    }
    kill(first, SIGTERM);
    wait_exit(first, std::chrono::seconds(20));
  }
}

// A running instance that does not answer (its socket listens, nothing
// accepts): a later start stops with the fatal message instead of hanging.
TEST(SecondStart, BeforeAStuckInstanceTheProgramStopsWithAMessage) {
  const auto root = kv3::testing::GuiHarness::make_user_folders();
  const std::string socket_path = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/space.qdrcorp.kv3.public.instance";
  int stuck = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
  ASSERT_EQ(bind(stuck, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(stuck, 16), 0);
  const std::string errors = (root / "stderr.txt").string();
  pid_t program = start({KV3_BINARY}, errors);
  auto code = wait_exit(program, std::chrono::seconds(120));
  close(stuck);
  ASSERT_TRUE(code.has_value()) << "the start hangs";
  EXPECT_NE(*code, 0);
  std::stringstream text;
  text << std::ifstream(errors).rdbuf();
  EXPECT_NE(text.str().find("ULMIX could not start: single instance: the program is already running but does not "
                            "answer; close it and start again"),
            std::string::npos)
      << text.str();
}

// A read-only home, as root can have it too: the data folder's parent is a
// file, so the folder cannot be made.
TEST(SecondStart, AnUnusableDataFolderStopsTheProgramNamingTheFolder) {
  const auto root = kv3::testing::GuiHarness::make_user_folders();
  std::ofstream(root / "blocked") << "a file, not a folder";
  setenv("XDG_DATA_HOME", (root / "blocked" / "data").c_str(), 1);
  const std::string errors = (root / "stderr.txt").string();
  pid_t program = start({KV3_BINARY}, errors);
  auto code = wait_exit(program, std::chrono::seconds(60));
  ASSERT_TRUE(code.has_value());
  EXPECT_NE(*code, 0);
  std::stringstream text;
  text << std::ifstream(errors).rdbuf();
  EXPECT_NE(text.str().find("the web-view data folder could not be used: " +
                            (root / "blocked" / "data" / "space.qdrcorp.kv3.public").string()),
            std::string::npos)
      << text.str();
}

}  // namespace
