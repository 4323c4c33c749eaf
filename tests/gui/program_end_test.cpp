// How the program ends, with the process itself looked at: Quit from the menu
// with no workspace window open ends the process with code 0, and a rendering
// restart runs the program again with its original arguments, the new
// instance becoming the running one instead of handing itself over to the
// instance that is ending, also when a package upgrade replaced the
// program's file meanwhile; when no successor can start, the program goes on.
// Ctrl+Q typed while the game overlay is open (its shortcut polling thread
// running) ends the process with code 0, quit after quit. A workspace page
// that keeps putting alerts before the user holds neither Ctrl+Q nor the
// close of its window.
// The test binary plays the program: a process started with a role in its
// environment runs the program through start-up's `run` and ends as the
// program does.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "config/context.hpp"
#include "gtk_host.hpp"
#include "child_processes.hpp"
#include "compositor.hpp"
#include "fake_service.hpp"
#include "real_time_wait.hpp"
#include "game_view/state.hpp"
#include "gtk_menu_items.hpp"
#include "gui_harness.hpp"
#include "config/local_assets.hpp"
#include "program_harness.hpp"
#include "program_roles.hpp"
#include "shell/deep_links.hpp"
#include "shell/menu.hpp"
#include "shell/setup.hpp"
#include "lib/round_trip.hpp"
#include "shell/startup.hpp"
// Last: Xlib's macros (Bool, Status, ...) would rename names in the headers
// above; this file's own code names the host's Status.
#include <gdk/gdkx.h>
#include "x_client.hpp"
#undef Status

extern char** environ;

namespace kv3 {
namespace {

using test::write_mark;
using test::read_mark;
using test::own_arguments;
using test::gtk_window;
using test::page_shown;

constexpr const char* kRoleVariable = "KV3_PROGRAM_END_ROLE";  // "quit" or "restarted"
constexpr const char* kMarkVariable = "KV3_PROGRAM_END_MARK";  // a file the role writes

std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (auto& a : args) out += a + "\x1f";
  return out;
}

using test::find_menu_item;

// A run that goes wrong must still end: with another code than the test expects,
// and well before the test stops waiting for it.
void end_after_two_minutes_with_99(host::App& app) {
  g_timeout_add_seconds(
      120,
      +[](gpointer a) -> gboolean {
        static_cast<host::App*>(a)->exit(99);
        return G_SOURCE_REMOVE;
      },
      &app);
}

// The program with the menu as start-up installs it and no workspace window.
// Once running, it picks "Quit KV-3" in the menu bar of `controls`, and
// `run` ends the process with the loop's code.
[[noreturn]] void run_as_program_quitting_from_the_menu(const std::string& mark) {
  auto backend = host::gtk::make_backend(own_arguments());
  lib::run(*backend, {.setup = [mark](host::App& app) -> Status {
                        if (auto s = lib::install_app_menu(app); !s) return s;
                        app.post_to_main([&app, mark] {
                          auto controls = std::dynamic_pointer_cast<host::gtk::GtkWebWindow>(app.get_window("controls"));
                          GtkMenuItem* quit = controls ? find_menu_item(GTK_WIDGET(controls->window()), "Quit KV-3") : nullptr;
                          if (!quit) return app.exit(98);
                          write_mark(mark, "picked");
                          gtk_menu_item_activate(quit);
                        });
                        // Should the quit never come, the program ends with another code.
                        end_after_two_minutes_with_99(app);
                        return {};
                      }});
}

// The program with `controls` its only window: the user closes it, and with
// the last window gone the loop ends.
[[noreturn]] void run_as_program_whose_last_window_closes(const std::string& mark) {
  auto backend = host::gtk::make_backend(own_arguments());
  lib::run(*backend, {.setup = [mark](host::App& app) -> Status {
                        app.post_to_main([&app, mark] {
                          auto controls = app.get_window("controls");
                          if (!controls || !controls->close()) return app.exit(98);
                          write_mark(mark, "closed");
                        });
                        end_after_two_minutes_with_99(app);
                        return {};
                      }});
}

// The stand-in service of the overlay role: the public workspace's page and
// the overlay's, neither listening for the quit's question.
test::FakeService& overlay_service() {
  static test::FakeService* service = [] {
    auto* s = new test::FakeService();
    s->route("GET", lib::kPublicWorkspacePath, test::FakeReply::html("<!doctype html><title>KV-3</title>"));
    s->route("GET", "/org/qdr-corp/game-overlay", test::FakeReply::html("<!doctype html><title>overlay</title>"));
    return s;
  }();
  return *service;
}

// The steps of the overlay role, one each turn of a 20 ms timer.
struct OverlayRole {
  host::App& app;
  std::string mark;
  bool asked = false, focused = false;
};

// The workspace's page opens the overlay as its button does; once the
// overlay's page shows and its polling thread runs, the workspace window is
// given the keyboard, and once it has it the role writes "open".
gboolean overlay_role_step(gpointer data) {
  auto& role = *static_cast<OverlayRole*>(data);
  const std::string workspace = lib::kPublicWorkspaceLabel, overlay = "game-overlay-qdr-corp";
  const std::string origin = overlay_service().origin();
  if (!role.asked) {
    if (!page_shown(role.app, workspace, origin + lib::kPublicWorkspacePath)) return G_SOURCE_CONTINUE;
    role.asked = true;
    webkit_web_view_call_async_javascript_function(
        gtk_window(role.app, workspace)->view(), "return await window.__KV3_HOST__.invoke('open_game_overlay', {});",
        -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
          auto& role = *static_cast<OverlayRole*>(data);
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
          if (value) g_object_unref(value);
          if (!error) return;
          write_mark(role.mark, std::string("the overlay did not open: ") + error->message);
          g_error_free(error);
          role.app.exit(98);
        },
        &role);
    return G_SOURCE_CONTINUE;
  }
  if (!page_shown(role.app, overlay, origin + "/org/qdr-corp/game-overlay") ||
      !role.app.state<game_view::State>().poll_running.load())
    return G_SOURCE_CONTINUE;
  auto window = gtk_window(role.app, workspace);
  if (!std::exchange(role.focused, true)) (void)window->set_focus();
  if (!gtk_window_is_active(window->window())) return G_SOURCE_CONTINUE;
  write_mark(role.mark, "open");
  return G_SOURCE_REMOVE;
}

// The program as it starts, its service routed to the stand-in, with the
// game overlay opened from the workspace's page; the test types Ctrl+Q.
// The program as it starts, its service routed to `service`, with `step`
// run every 20 ms on the role the setup makes from the app and `mark`.
template <typename Role>
[[noreturn]] void run_as_program_with_a_role(test::FakeService& service, GSourceFunc step, const std::string& mark) {
  testing::route_every_context_to(service);
  auto backend = host::gtk::make_backend(own_arguments());
  lib::run(*backend, {.setup = [step, mark](host::App& app) -> Status {
                        if (auto s = lib::setup_app(app); !s) return s;
                        g_timeout_add(20, step, new Role{app, mark});
                        end_after_two_minutes_with_99(app);
                        return {};
                      }});
}

[[noreturn]] void run_as_program_with_the_overlay_open(const std::string& mark) {
  run_as_program_with_a_role<OverlayRole>(overlay_service(), overlay_role_step, mark);
}

// The stand-in service of the alert-loop role: the public workspace's page
// keeps putting alerts before the user from the moment it has loaded, and
// would refuse the quit's question, which it never gets to.
test::FakeService& alert_loop_service() {
  static test::FakeService* service = [] {
    auto* s = new test::FakeService();
    s->route("GET", lib::kPublicWorkspacePath,
             test::FakeReply::html(
                 "<!doctype html><title>KV-3</title><script>"
                 "addEventListener('ulmix:desktop-prepare-quit',"
                 " (e) => window.__ULMIX_ZADIDER__.replyToRestart(e.detail.id, false));"
                 "addEventListener('load', () => setTimeout(() => { for (let n = 1; ; ++n) alert('Saved (' + n + ').'); }));"
                 "</script>"));
    return s;
  }();
  return *service;
}

// A box of the page's over `window`, shown; null when none is.
GtkWindow* box_over(GtkWindow* window) {
  GList* tops = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* t = tops; t && !found; t = t->next)
    if (GTK_IS_MESSAGE_DIALOG(t->data) && gtk_widget_get_visible(GTK_WIDGET(t->data)) &&
        gtk_window_get_transient_for(GTK_WINDOW(t->data)) == window)
      found = GTK_WINDOW(t->data);
  g_list_free(tops);
  return found;
}

struct AlertLoopRole {
  host::App& app;
  std::string mark;
  bool presented = false;
};

// Once the page's first alert stands, it is given the keyboard, and once it
// has it the role writes the X windows of the workspace and of `controls`.
gboolean alert_loop_step(gpointer data) {
  auto& role = *static_cast<AlertLoopRole*>(data);
  auto workspace = gtk_window(role.app, lib::kPublicWorkspaceLabel);
  auto controls = gtk_window(role.app, "controls");
  GtkWindow* box = workspace && controls ? box_over(workspace->window()) : nullptr;
  if (!box) return G_SOURCE_CONTINUE;
  if (!std::exchange(role.presented, true)) gtk_window_present(box);
  if (!gtk_window_is_active(box)) return G_SOURCE_CONTINUE;
  auto xid = [](GtkWindow* w) { return std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(w)))); };
  write_mark(role.mark, xid(workspace->window()) + " " + xid(controls->window()));
  return G_SOURCE_REMOVE;
}

// The program as it starts, its service routed to the stand-in, its
// workspace page looping on alerts; the test quits or closes.
[[noreturn]] void run_as_program_with_an_alert_loop(const std::string& mark) {
  run_as_program_with_a_role<AlertLoopRole>(alert_loop_service(), alert_loop_step, mark);
}

// The restarted program: once its start-up is over it is the running
// instance (a hand-over to the ending one would have ended it inside the
// build). It writes its pid, arguments and executable, then quits.
[[noreturn]] void run_as_restarted_program(const std::string& mark) {
  auto backend = host::gtk::make_backend(own_arguments());
  lib::run(*backend, {.setup = [mark](host::App& app) -> Status {
                        write_mark(mark, std::to_string(getpid()) + "\n" + joined(own_arguments()) + "\n" +
                                             std::filesystem::read_symlink("/proc/self/exe").string() + "\n");
                        app.exit(0);
                        return {};
                      }});
}

std::filesystem::path own_executable() { return std::filesystem::read_symlink("/proc/self/exe"); }

// The program asks for a rendering restart once it runs; `before` happens
// first. Its successor plays the restarted program.
[[noreturn]] void run_as_program_restarting(const std::function<void()>& before,
                                            const std::function<void(host::App&)>& after = nullptr) {
  auto backend = host::gtk::make_backend(own_arguments());
  lib::run(*backend, {.setup = [before, after](host::App& app) -> Status {
                        before();
                        setenv(kRoleVariable, "restarted", 1);
                        if (auto id = lib::prepare_request(app, std::nullopt, false, true); !id) return id.failure();
                        if (after) after(app);
                        return {};
                      }});
}

// A package upgrade replaces the program's file while it runs, as dpkg does:
// the new file is renamed over the old one.
void replace_own_executable() {
  const auto exe = own_executable();
  std::filesystem::copy_file(exe, exe.string() + ".new");
  std::filesystem::rename(exe.string() + ".new", exe);
}

// Which socket file serves the single-instance name: a new one has another
// inode or a later time of change.
std::optional<std::pair<ino_t, int64_t>> socket_identity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
  return std::pair<ino_t, int64_t>{st.st_ino, int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// The program's file is gone, so no successor can start: the program goes on
// and takes its single-instance name back. It ends with code 42 once the name
// is served anew (a new socket file), with 0 if its loop ended instead.
[[noreturn]] void run_as_program_that_cannot_start_again() {
  static const std::string socket =
      std::string(std::getenv("XDG_RUNTIME_DIR")) + "/" +
      config::host_config(lib::on_config_thread([] { return config::generated_context(config::compiled_asset_table()); }))
          .identifier +
      ".instance";
  static std::optional<std::pair<ino_t, int64_t>> first;
  run_as_program_restarting(
      [] {
        first = socket_identity(socket);
        std::filesystem::remove(own_executable());
      },
      [](host::App& app) {
        g_timeout_add(
            20, +[](gpointer a) -> gboolean {
              auto now = socket_identity(socket);
              if (!first || !now || now == first) return G_SOURCE_CONTINUE;
              static_cast<host::App*>(a)->exit(42);
              return G_SOURCE_REMOVE;
            },
            &app);
        g_timeout_add_seconds(
            120, +[](gpointer a) -> gboolean {
              static_cast<host::App*>(a)->exit(99);
              return G_SOURCE_REMOVE;
            },
            &app);
      });
}

// A process started with a role plays it before any test runs.
class Roles : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* role = std::getenv(kRoleVariable);
    const char* mark = std::getenv(kMarkVariable);
    if (!role || !mark) return;
    if (std::string(role) == "quit") run_as_program_quitting_from_the_menu(mark);
    if (std::string(role) == "last-window") run_as_program_whose_last_window_closes(mark);
    if (std::string(role) == "overlay-open") run_as_program_with_the_overlay_open(mark);
    if (std::string(role) == "alert-loop") run_as_program_with_an_alert_loop(mark);
    if (std::string(role) == "restarted") run_as_restarted_program(mark);
    if (std::string(role) == "upgraded") run_as_program_restarting(replace_own_executable);
    if (std::string(role) == "unstartable") run_as_program_that_cannot_start_again();
    std::_Exit(97);
  }
};
[[maybe_unused]] ::testing::Environment* const kRoles = ::testing::AddGlobalTestEnvironment(new Roles);

using test::wait_exit;

using test::eventually;

// Per-user folders of their own (the single-instance socket lives there too).
class ProgramEnd : public ::testing::Test {
 protected:
  void SetUp() override { root_ = testing::GuiHarness::make_user_folders(); }
  void TearDown() override {
    unsetenv(kRoleVariable);
    unsetenv(kMarkVariable);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::string mark() const { return (root_ / "mark").string(); }
  std::filesystem::path root_;
};

// Starts this binary in `role`; its pid, or none when it could not start.
std::optional<pid_t> start_role(const char* role) {
  const auto args = own_arguments();
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  setenv(kRoleVariable, role, 1);
  pid_t pid = 0;
  if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), environ) != 0) return std::nullopt;
  return pid;
}

// Runs this binary in `role`; its exit code, or nullopt when it did not end in time.
std::optional<int> run_role(const char* role) {
  const auto pid = start_role(role);
  return pid ? wait_exit(*pid, std::chrono::seconds(180)) : std::nullopt;
}

TEST_F(ProgramEnd, QuitFromTheMenuWithNoWorkspaceWindowEndsTheProcessWithCode0) {
  setenv(kMarkVariable, mark().c_str(), 1);
  EXPECT_EQ(run_role("quit"), 0);
  EXPECT_EQ(read_mark(mark()), "picked");  // it was the menu's quit that ended it
}

TEST_F(ProgramEnd, ClosingTheLastWindowEndsTheProcessWithCode0) {
  setenv(kMarkVariable, mark().c_str(), 1);
  EXPECT_EQ(run_role("last-window"), 0);
  EXPECT_EQ(read_mark(mark()), "closed");
}

// The polling thread reads the program's windows every 20 ms for as long as
// the overlay is open, also while the quit ends the process: each quit must
// end with code 0, never with a crash.
TEST_F(ProgramEnd, CtrlQWithTheGameOverlayOpenEndsTheProcessWithCode0EveryTime) {
  constexpr int kQuits = 8;
  test::Compositor compositor;  // the overlay opens only on a composited screen
  ASSERT_TRUE(compositor.start());
  test::XClient x;
  ASSERT_TRUE(eventually([&] { return XGetSelectionOwner(x.d, x.atom("_NET_WM_CM_S0")) != 0; },
                         std::chrono::seconds(60)));
  setenv(kMarkVariable, mark().c_str(), 1);
  for (int quit = 1; quit <= kQuits; ++quit) {
    std::filesystem::remove(mark());
    const auto pid = start_role("overlay-open");
    ASSERT_TRUE(pid);
    std::optional<int> ended;
    ASSERT_TRUE(test::reached_while_running(
        *pid, ended, [&] { return read_mark(mark()) == "open"; }, std::chrono::seconds(180)))
        << "quit " << quit << ": the program ended with code " << ended.value_or(-1)
        << " (-1: still running) before the overlay was open: " << read_mark(mark());
    test::type_chord({XK_Control_L, XK_q}, x.d);
    EXPECT_EQ(wait_exit(*pid, std::chrono::seconds(60)), 0) << "quit " << quit << " of " << kQuits;
  }
}

// The user's quit, or the close of the workspace window, answers the alert
// open then, and the page, which keeps opening alerts, never gets to its
// listener: it counts as not answering, and the program ends with code 0
// (after the close, by closing `controls`, its last window), long before the
// question's wait would refuse.
TEST_F(ProgramEnd, AnAlertLoopHoldsNeitherTheQuitNorTheClose) {
  setenv(kMarkVariable, mark().c_str(), 1);
  for (const bool quits : {true, false}) {
    SCOPED_TRACE(quits ? "Ctrl+Q" : "the window's close");
    std::filesystem::remove(mark());
    const auto pid = start_role("alert-loop");
    ASSERT_TRUE(pid);
    std::optional<int> ended;
    ASSERT_TRUE(test::reached_while_running(
        *pid, ended, [&] { return !read_mark(mark()).empty(); }, std::chrono::seconds(180)))
        << "the program ended with code " << ended.value_or(-1) << " (-1: still running) before its page put up an alert";
    unsigned long workspace = 0, controls = 0;
    std::istringstream(read_mark(mark())) >> workspace >> controls;
    test::XClient x;
    if (quits) {
      test::type_chord({XK_Control_L, XK_q}, x.d);
    } else {
      x.ask_to_close(workspace);
      EXPECT_TRUE(x.gone(workspace)) << "the workspace window stayed";
      x.ask_to_close(controls);
    }
    EXPECT_EQ(wait_exit(*pid, std::chrono::seconds(40)), 0);
  }
}

TEST_F(ProgramEnd, ARenderingRestartComesBackAsANewRunningInstance) {
  // This process is the program that restarts, under the same single-instance
  // name as its successor.
  auto context = lib::on_config_thread([] { return config::generated_context(config::compiled_asset_table()); });
  host::Builder builder = lib::make_builder({.setup = [](host::App&) { return Status{}; }});
  builder.access_check(context.access);
  const auto args = own_arguments();
  auto built = host::gtk::make_backend(args)->build(std::move(builder), config::host_config(context));
  ASSERT_TRUE(built) << built.error();
  auto& application = **built;
  auto& gtk = dynamic_cast<host::gtk::GtkApplication&>(application);
  ASSERT_TRUE(gtk.run_until([&] { return application.app().get_window("controls") != nullptr; }));
  setenv(kRoleVariable, "restarted", 1);  // inherited by the restarted process only
  setenv(kMarkVariable, mark().c_str(), 1);

  // No window to ask: the restart is carried out at once and the loop ends.
  auto id = lib::prepare_request(application.app(), std::nullopt, false, true);
  ASSERT_TRUE(id) << id.error();
  auto code = application.run();
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, 0);

  // This process lives on (its single-instance thread with it) while the new
  // one starts. The new one is a child of this process: one that ends before
  // it writes its mark has handed itself over.
  std::optional<int> ended_early;
  ASSERT_TRUE(eventually(
      [&] {
        int status = 0;
        if (!std::filesystem::exists(mark()) && waitpid(-1, &status, WNOHANG) > 0)
          ended_early = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return ended_early || std::filesystem::exists(mark());
      },
      std::chrono::seconds(180)));
  ASSERT_TRUE(std::filesystem::exists(mark()))
      << "the restarted program ended with code " << ended_early.value_or(-1)
      << " before it became the running instance";
  std::istringstream in(read_mark(mark()));
  std::string pid_line, args_line;
  std::getline(in, pid_line);
  std::getline(in, args_line);
  const pid_t pid = std::stoi(pid_line);
  EXPECT_NE(pid, getpid());
  EXPECT_EQ(args_line, joined(args));
  EXPECT_EQ(wait_exit(pid, std::chrono::seconds(60)), 0);
}

// The program runs from a copy of its own, which the test may replace or remove.
class ProgramCopy : public ProgramEnd {
 protected:
  std::string copy() {
    const auto path = root_ / "bin" / "kv3";
    std::filesystem::create_directories(path.parent_path());
    std::filesystem::copy_file(own_executable(), path);
    return path.string();
  }
  std::optional<int> run_copy(const std::string& path, const char* role, std::chrono::seconds limit) {
    setenv(kRoleVariable, role, 1);
    setenv(kMarkVariable, mark().c_str(), 1);
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) != 0) return std::nullopt;
    return wait_exit(pid, limit);
  }
};

TEST_F(ProgramCopy, AfterAnUpgradeReplacedTheProgramARestartStartsTheNewFile) {
  const auto path = copy();
  EXPECT_EQ(run_copy(path, "upgraded", std::chrono::seconds(180)), 0);

  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(mark()); }, std::chrono::seconds(180)))
      << "the program did not come back after the upgrade";
  std::istringstream in(read_mark(mark()));
  std::string pid_line, args_line, exe_line;
  std::getline(in, pid_line);
  std::getline(in, args_line);
  std::getline(in, exe_line);
  EXPECT_EQ(args_line, joined({path}));
  EXPECT_EQ(exe_line, path);
  // The successor is no child of this process: it is waited for by its pid.
  const pid_t pid = std::stoi(pid_line);
  EXPECT_TRUE(eventually([&] { return kill(pid, 0) != 0; }, std::chrono::seconds(60)));
}

TEST_F(ProgramCopy, ARestartThatCannotStartTheProgramLeavesItRunningAsTheInstance) {
  EXPECT_EQ(run_copy(copy(), "unstartable", std::chrono::seconds(180)), 42);
  EXPECT_FALSE(std::filesystem::exists(mark()));
}

}  // namespace
}  // namespace kv3
