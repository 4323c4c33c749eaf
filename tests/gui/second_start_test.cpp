// The built program, under a window manager (KV3_NEEDS_WM): a second start
// hands its arguments to the running instance and exits 0 without a window of
// its own; the running instance shows `controls` unless the second start
// carried a case link, and the shown window shows its page. A data folder it
// cannot write, or a running instance that does not answer, stops it with a
// message. A start that comes once Ctrl+Q has decided the running
// instance's end becomes the running instance itself and opens its link; one
// that comes while the running instance asks its page whether it may end
// waits for the page's answer.
// The program renders as users get it (KV3_DEFAULT_RENDERING: WebKit's
// compositing is on).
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
#include <functional>
#include <memory>
#include <optional>
#include <vector>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "child_processes.hpp"
#include "fake_service.hpp"
#include "gtk_host.hpp"
#include "gui_harness.hpp"
#include "kv3/base/clock.hpp"
#include "program_harness.hpp"
#include "program_roles.hpp"
#include "real_time_wait.hpp"
#include "screenshot.hpp"
#include "shell/command_table.hpp"
#include "lib/round_trip.hpp"
#include "shell/deep_links.hpp"
#include "shell/setup.hpp"
#include "shell/startup.hpp"
#include "typed_keys.hpp"
#include "x_desk.hpp"  // last: Xlib macros
#include <X11/Xutil.h>
#undef Status  // Xlib's; this file's own code names the host's

extern char** environ;

namespace {

using kv3::test::write_mark;
using kv3::test::read_mark;
using kv3::test::own_arguments;
using kv3::test::gtk_window;
using kv3::test::page_shown;

// ---- roles: this test binary plays the program ----

constexpr const char* kRoleVariable = "KV3_SECOND_START_ROLE";  // "quitting", "asking" or "second"
constexpr const char* kMarkVariable = "KV3_SECOND_START_MARK";  // the file the role writes
const std::string kCaseId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The stand-in service of a role: the public workspace's page, which accepts
// the quit's question at once.
kv3::test::FakeService& role_service() {
  static kv3::test::FakeService* service = [] {
    auto* s = new kv3::test::FakeService();
    s->route("GET", kv3::lib::kPublicWorkspacePath,
             kv3::test::FakeReply::html("<!doctype html><title>KV-3</title><script>"
                                        "addEventListener('ulmix:desktop-prepare-quit', (e) =>"
                                        " window.__ULMIX_ZADIDER__.replyToRestart(e.detail.id, true));</script>"));
    return s;
  }();
  return *service;
}

// Runs `step` every 20 ms until it returns true.
void every_20ms(std::function<bool()> step) {
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, 20,
      +[](gpointer data) -> gboolean {
        return (*static_cast<std::function<bool()>*>(data))() ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
      },
      new std::function<bool()>(std::move(step)), [](gpointer data) { delete static_cast<std::function<bool()>*>(data); });
}

// The running program, quit with Ctrl+Q by the test: "ready" once its
// workspace page shows with the keyboard. The moment the quit is decided
// (its page accepted), it writes "decided" and holds its main thread until
// the test lets it go on (the mark's ".go" file), as a program busy while it
// ends: a later start meanwhile meets an instance whose end is decided.
[[noreturn]] void run_as_program_quitting(const std::string& mark) {
  kv3::testing::route_every_context_to(role_service());
  auto backend = host::gtk::make_backend(own_arguments());
  kv3::lib::RunOptions options;
  options.invoke = [handle = kv3::lib::invoke_handler(), mark](host::App& app, const host::InvokeRequest& request,
                                                              host::ResponderPtr responder) {
    handle(app, request, std::move(responder));
    if (request.command != "acknowledge_restart") return;
    write_mark(mark, "decided");
    (void)kv3::test::eventually([&] { return std::filesystem::exists(mark + ".go"); }, std::chrono::minutes(2));
  };
  options.setup = [mark](host::App& app) -> kv3::Status {
    if (auto s = kv3::lib::setup_app(app); !s) return s;
    const std::string page = role_service().origin() + kv3::lib::kPublicWorkspacePath;
    every_20ms([&app, mark, page, focused = false]() mutable {
      if (!page_shown(app, kv3::lib::kPublicWorkspaceLabel, page)) return false;
      auto window = gtk_window(app, kv3::lib::kPublicWorkspaceLabel);
      if (!std::exchange(focused, true)) (void)window->set_focus();
      if (!gtk_window_is_active(window->window())) return false;
      write_mark(mark, "ready");
      return true;
    });
    return {};
  };
  kv3::lib::run(*backend, options);
}

// What the running program sees, written to <mark>.seen for the test: the
// pass it writes it in, how many hand-overs later starts made (each try
// counted), and the case its workspace page shows once no link is on its way
// to the page ("-" while one is, or when no case shows).
void tell_what_the_program_sees(host::App& app, const std::string& mark, int pass) {
  auto window = gtk_window(app, kv3::lib::kPublicWorkspaceLabel);
  const char* uri = window ? webkit_web_view_get_uri(window->view()) : nullptr;
  const bool settled = uri && !webkit_web_view_is_loading(window->view()) &&
                       !app.state<kv3::lib::StartOpening>().links.snapshot().opening;
  const std::string page = settled ? uri : "";
  const auto at = page.find("?case=");
  const int hand_overs = dynamic_cast<host::gtk::GtkApp&>(app).hand_overs_received();
  write_mark(mark + ".seen", std::to_string(pass) + " " + std::to_string(hand_overs) + " " +
                                 (at == std::string::npos ? "-" : page.substr(at + 6)));
}

// The running program whose page holds the quit's question until the test
// has it answer (the mark's ".answer" file: "true" or "false"). It writes
// "ready" once its page shows with the keyboard, "asking" while the quit's
// question is out, "left while asked" should its page be navigated meanwhile,
// and "opened" once the case page shows after the question.
[[noreturn]] void run_as_program_asking(const std::string& mark) {
  static kv3::test::FakeService service;
  service.route("GET", kv3::lib::kPublicWorkspacePath,
                kv3::test::FakeReply::html("<!doctype html><title>KV-3</title><script>"
                                           "addEventListener('ulmix:desktop-prepare-quit', (e) => {"
                                           " window.asked = e.detail.id; });"
                                           "window.answer = (allowed) =>"
                                           " window.__ULMIX_ZADIDER__.replyToRestart(window.asked, allowed);"
                                           "</script>"));
  kv3::testing::route_every_context_to(service);
  auto backend = host::gtk::make_backend(own_arguments());
  kv3::lib::RunOptions options;
  options.setup = [mark](host::App& app) -> kv3::Status {
    if (auto s = kv3::lib::setup_app(app); !s) return s;
    // The page holds the question until the test answers: a silent page's
    // wait (45 s of the program's clock) never runs out meanwhile, however
    // long a loaded machine takes over the starts the test makes first.
    app.set_clock(std::make_shared<kv3::ManualClock>());
    const std::string page = service.origin() + kv3::lib::kPublicWorkspacePath;
    const std::string case_page = page + "?case=" + kCaseId;
    every_20ms([&app, mark, page, case_page, focused = false, answered = false, pass = 0]() mutable {
      tell_what_the_program_sees(app, mark, ++pass);
      auto window = gtk_window(app, kv3::lib::kPublicWorkspaceLabel);
      const std::string now = read_mark(mark);
      if (now.empty()) {
        if (!page_shown(app, kv3::lib::kPublicWorkspaceLabel, page)) return false;
        if (!std::exchange(focused, true)) (void)window->set_focus();
        if (gtk_window_is_active(window->window())) write_mark(mark, "ready");
      } else if (kv3::lib::quit_or_restart_open(app)) {
        const char* uri = webkit_web_view_get_uri(window->view());
        const char* state = uri && page == uri && now != "left while asked" ? "asking" : "left while asked";
        if (now != state) write_mark(mark, state);
        const std::string answer = read_mark(mark + ".answer");
        if (!answer.empty() && !std::exchange(answered, true)) (void)window->eval("answer(" + answer + ");");
      } else if (answered && page_shown(app, kv3::lib::kPublicWorkspaceLabel, case_page)) {
        write_mark(mark, "opened");
        return true;
      }
      return false;
    });
    return {};
  };
  kv3::lib::run(*backend, options);
}

// A later start with a case link: should it become the running instance, it
// writes "opened" once the link's case page shows and ends with code 42.
[[noreturn]] void run_as_second_start(const std::string& mark) {
  kv3::testing::route_every_context_to(role_service());
  auto backend = host::gtk::make_backend(own_arguments());
  kv3::lib::RunOptions options;
  options.setup = [mark](host::App& app) -> kv3::Status {
    if (auto s = kv3::lib::setup_app(app); !s) return s;
    const std::string page = role_service().origin() + kv3::lib::kPublicWorkspacePath + "?case=" + kCaseId;
    every_20ms([&app, mark, page] {
      if (!page_shown(app, kv3::lib::kPublicWorkspaceLabel, page)) return false;
      write_mark(mark, "opened");
      app.exit(42);
      return true;
    });
    return {};
  };
  kv3::lib::run(*backend, options);
}

// A process started with a role plays it before any test runs.
class Roles : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* role = std::getenv(kRoleVariable);
    const char* mark = std::getenv(kMarkVariable);
    if (!role || !mark) return;
    if (std::string(role) == "quitting") run_as_program_quitting(mark);
    if (std::string(role) == "asking") run_as_program_asking(mark);
    if (std::string(role) == "second") run_as_second_start(mark);
    std::_Exit(97);
  }
};
[[maybe_unused]] ::testing::Environment* const kRoles = ::testing::AddGlobalTestEnvironment(new Roles);

// Starts this binary in `role` with `args` after the program path; its
// standard error goes to `error_file` when given.
pid_t start_role(const char* role, const std::string& mark, const std::vector<std::string>& args = {},
                 const std::string& error_file = "") {
  setenv(kRoleVariable, role, 1);
  setenv(kMarkVariable, mark.c_str(), 1);
  std::vector<std::string> all{"/proc/self/exe"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!error_file.empty())
    posix_spawn_file_actions_addopen(&actions, 2, error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  unsetenv(kRoleVariable);
  unsetenv(kMarkVariable);
  return pid;
}

// Whether the process waits in poll() on one descriptor: a start that has
// handed its arguments over and waits for the running instance's answer
// (before that it sleeps between tries, or has not reached the hand-over).
bool waits_for_one_answer(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  long number = -1;
  std::string fds, count;
  in >> number >> fds >> count;
  return (number == 7 || number == 271) && count == "0x1";  // poll, ppoll (x86-64)
}

std::string shell(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  return out;
}

// Starts the program; its standard error goes to `error_file` when given,
// and `unset` names a variable of this process's environment it goes without.
pid_t start(const std::vector<std::string>& args, const std::string& error_file = "", const std::string& unset = "") {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e)
    if (unset.empty() || !std::string_view(*e).starts_with(unset + "=")) envp.push_back(*e);
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!error_file.empty())
    posix_spawn_file_actions_addopen(&actions, 2, error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

using kv3::test::wait_exit;
using kv3::test::ended_now;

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

// Four minutes: a loaded machine starts the program slowly, and a show or a
// close that comes during the start waits behind it.
constexpr auto kLongestWait = std::chrono::minutes(4);
bool eventually(const std::function<bool()>& pred) { return kv3::test::eventually(pred, kLongestWait); }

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

  kv3::test::signal_child(first, SIGTERM);
  wait_exit(first, std::chrono::seconds(20));
}

// The first id of a list of window ids (0 when there is none).
unsigned long first_window(const std::string& ids) { return std::strtoul(ids.c_str(), nullptr, 10); }

// What the X server says of a window no picture of which could be taken.
std::string window_state(Display* x, unsigned long window) {
  XWindowAttributes at{};
  if (!XGetWindowAttributes(x, window, &at)) return "the window is gone";
  int left = 0, top = 0;
  Window child = 0;
  XTranslateCoordinates(x, window, DefaultRootWindow(x), 0, 0, &left, &top, &child);
  const char* state = at.map_state == IsViewable ? "viewable" : at.map_state == IsUnmapped ? "unmapped" : "unviewable";
  return std::string("the window is ") + state + ", " + std::to_string(at.width) + "x" + std::to_string(at.height) +
         " at " + std::to_string(left) + "," + std::to_string(top) + " on a " +
         std::to_string(DisplayWidth(x, DefaultScreen(x))) + "x" + std::to_string(DisplayHeight(x, DefaultScreen(x))) +
         " screen";
}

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
  std::string unseen;  // why the last picture could not be taken
  const bool shown = eventually([&] {
    if (GdkPixbuf* now = kv3::test::window_shot(desk.display(), controls)) {
      if (seen) g_object_unref(seen);
      seen = now;
    } else {
      unseen = window_state(desk.display(), controls);
    }
    return kv3::testing::shows_launcher(kv3::testing::look_of(seen));
  });
  const kv3::testing::Look look = kv3::testing::look_of(seen);
  EXPECT_TRUE(shown) << "the page area of controls is " << look.green * 100 << "% green, " << look.light * 100
                     << "% light (" << shot << ".png)" << (unseen.empty() ? "" : "; no picture: " + unseen);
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
    kv3::test::signal_child(first, SIGTERM);
    wait_exit(first, std::chrono::seconds(20));
  }
}

// A start that cannot go on ends with status 1 and its message, neither
// hanging nor crashing: before a running instance that does not answer (its
// socket listens, nothing accepts), and without an X display.
TEST(SecondStart, AStartThatCannotGoOnEndsWithStatusOneAndItsMessage) {
  struct Case {
    const char* name;
    bool stuck_instance;
    const char* unset;
    const char* message;
  };
  const Case cases[] = {
      {"a running instance that does not answer", true, "",
       "ULMIX could not start: single instance: the program is already running but does not answer; close it and "
       "start again\n"},
      {"no X display", false, "DISPLAY", "ULMIX could not start: cannot open the X11 display\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto root = kv3::testing::GuiHarness::make_user_folders();
    const std::string socket_path = (root / "run" / "space.qdrcorp.kv3.public.instance").string();
    int stuck = -1;
    if (c.stuck_instance) {
      stuck = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
      ASSERT_EQ(bind(stuck, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      ASSERT_EQ(listen(stuck, 16), 0);
    }
    const std::string errors = (root / "stderr.txt").string();
    pid_t program = start({KV3_BINARY}, errors, c.unset);
    auto code = wait_exit(program, std::chrono::seconds(120));
    if (stuck >= 0) close(stuck);
    ASSERT_TRUE(code.has_value()) << "the start hangs";
    EXPECT_EQ(*code, 1);
    std::stringstream text;
    text << std::ifstream(errors).rdbuf();
    EXPECT_TRUE(text.str().ends_with(c.message)) << text.str();
  }
}

// A program the test started, watched until it writes a mark or ends.
struct WatchedProgram {
  std::string mark;
  pid_t pid;
  std::optional<int> ended;
  // The program wrote `text` as its mark, still running.
  bool reached(const std::string& text) {
    return kv3::test::reached_while_running(
        pid, ended, [&] { return read_mark(mark) == text; }, kLongestWait);
  }
};

// Once `program` is ready, the user types Ctrl+Q; the program then writes
// `then`.
void type_ctrl_q_once_ready(WatchedProgram& program, const std::string& then) {
  ASSERT_TRUE(program.reached("ready")) << "the program ended with code " << program.ended.value_or(-1);
  kv3::test::XDesk desk;
  ASSERT_TRUE(desk.ok());
  kv3::test::type_chord({XK_Control_L, XK_q}, desk.display());
  ASSERT_TRUE(program.reached(then)) << "the program ended with code " << program.ended.value_or(-1);
}

// A later start with a case link that comes once the quit asked with Ctrl+Q
// is decided, while the ending program is still running: it is not taken by
// the ending program (which would end with it) but becomes the running
// instance itself and opens its link; the ending program ends with code 0.
TEST(SecondStart, AStartWhileCtrlQEndsTheProgramBecomesTheInstanceAndOpensItsLink) {
  const auto root = kv3::testing::GuiHarness::make_user_folders();
  const std::string first_mark = (root / "first").string(), second_mark = (root / "second").string();
  WatchedProgram first{first_mark, start_role("quitting", first_mark), std::nullopt};
  ASSERT_NO_FATAL_FAILURE(type_ctrl_q_once_ready(first, "decided"));

  const pid_t second = start_role("second", second_mark, {"pellacrest-kv3://case/" + kCaseId});
  std::optional<int> second_ended;
  EXPECT_TRUE(eventually([&] {
    second_ended = ended_now(second);
    return second_ended || waits_for_one_answer(second);
  }));
  EXPECT_FALSE(second_ended) << "the later start ended with code " << *second_ended
                             << " while the ending program held its main thread";
  write_mark(first_mark + ".go", "");

  EXPECT_EQ(wait_exit(first.pid, std::chrono::seconds(60)), 0);
  if (!second_ended) second_ended = wait_exit(second, std::chrono::seconds(120));
  EXPECT_EQ(second_ended, 42) << "the later start did not become the running instance";
  EXPECT_EQ(read_mark(second_mark), "opened");
}

// Later starts with a case link that come after Ctrl+Q while the running
// program's page is still asked whether it may end: they are told to wait
// (and say so), past their own 10 s limit, without the page being navigated
// or its answer lost. Refused, the program goes on and opens the link itself
// and the later starts exit 0; accepted, the program ends with code 0 and a
// later start becomes the running instance and opens its link.
TEST(SecondStart, AStartWhileThePageIsAskedWaitsForItsAnswer) {
  struct Case {
    const char* answer;
    int starts;
    std::chrono::seconds asked_at_least;  // how long the page holds the question after the starts are told to wait
  };
  for (const Case& c : {Case{"false", 2, std::chrono::seconds(12)}, Case{"true", 1, std::chrono::seconds(0)}}) {
    SCOPED_TRACE(std::string("the page answers ") + c.answer);
    const auto root = kv3::testing::GuiHarness::make_user_folders();
    const std::string first_mark = (root / "first").string();
    WatchedProgram first{first_mark, start_role("asking", first_mark), std::nullopt};
    ASSERT_NO_FATAL_FAILURE(type_ctrl_q_once_ready(first, "asking"));

    struct Later {
      std::string mark, errors;
      pid_t pid;
      std::optional<int> ended;
    };
    std::vector<Later> later;
    for (int i = 0; i < c.starts; ++i) {
      const std::string mark = (root / ("second-" + std::to_string(i))).string();
      later.push_back({mark, mark + ".stderr", start_role("second", mark, {"pellacrest-kv3://case/" + kCaseId},
                                                         mark + ".stderr"), std::nullopt});
    }
    for (auto& l : later) {
      EXPECT_TRUE(eventually([&] {
        l.ended = ended_now(l.pid);
        return l.ended || read_mark(l.errors).find("this start waits for their answer") != std::string::npos;
      }));
      EXPECT_FALSE(l.ended) << "a later start ended with code " << *l.ended << " while the page was asked";
    }
    const auto told = std::chrono::steady_clock::now();
    EXPECT_TRUE(eventually([&] {
      for (auto& l : later)
        if (!l.ended) l.ended = ended_now(l.pid);
      return std::chrono::steady_clock::now() >= told + c.asked_at_least;
    }));
    for (auto& l : later) EXPECT_FALSE(l.ended) << "a later start ended with code " << *l.ended << ": " << read_mark(l.errors);
    EXPECT_EQ(read_mark(first_mark), "asking");
    write_mark(first_mark + ".answer", c.answer);

    if (std::string(c.answer) == "false") {
      EXPECT_TRUE(first.reached("opened")) << read_mark(first_mark) << ", the program's code "
                                           << first.ended.value_or(-1);
      for (auto& l : later)
        EXPECT_EQ(l.ended ? l.ended : wait_exit(l.pid, std::chrono::seconds(120)), 0) << read_mark(l.errors);
      kv3::test::signal_child(first.pid, SIGTERM);
      wait_exit(first.pid, std::chrono::seconds(20));
    } else {
      EXPECT_EQ(first.ended ? first.ended : wait_exit(first.pid, std::chrono::seconds(120)), 0);
      auto& l = later.front();
      EXPECT_EQ(l.ended ? l.ended : wait_exit(l.pid, std::chrono::seconds(120)), 42)
          << "the later start did not become the running instance: " << read_mark(l.errors);
      EXPECT_EQ(read_mark(l.mark), "opened");
    }
  }
}

// A child of the test, signalled only through its pidfd and reaped once
// (`ended`, the caller's, holds its code then): killed and reaped on any way
// out of the test that leaves it running.
class Child {
 public:
  Child(pid_t pid, std::optional<int>& ended) : pid_(pid), ended_(ended), process_(kv3::platform::ProcessHandle::open(pid)) {}
  ~Child() {
    if (!ended_ && signal(SIGKILL)) waitpid(pid_, nullptr, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  bool signal(int number) { return process_ && process_->signal(number); }
  // Its exit code once it has ended, nothing while it runs.
  std::optional<int> ended() {
    if (!ended_) ended_ = ended_now(pid_);
    return ended_;
  }
  std::optional<int> wait(std::chrono::seconds limit) {
    (void)kv3::test::eventually([&] { return ended().has_value(); }, limit);
    return ended_;
  }

 private:
  pid_t pid_;
  std::optional<int>& ended_;
  kv3::Result<kv3::platform::ProcessHandle> process_;
};

// What the running program wrote last of what it sees
// (tell_what_the_program_sees).
struct Seen {
  int pass = 0, hand_overs = 0;
  std::string shown;
};
Seen seen_by(const std::string& mark) {
  Seen seen;
  std::istringstream(read_mark(mark + ".seen")) >> seen.pass >> seen.hand_overs >> seen.shown;
  return seen;
}

// Forty later starts with case links while the page holds the quit's
// question, each started once the one before waits: the program holds 32 and
// sends those that came first away, to come back at the pace at which it
// tells the others to wait (not at once: each try is a hand-over the program
// counts). Refused, the page shows the link of the last start, not one that
// came back later, and every start exits 0.
TEST(SecondStart, FortyStartsWhileThePageIsAskedEndAtTheLastLink) {
  using namespace std::chrono_literals;
  constexpr int kStarts = 40, kHeld = 32;  // the program holds 32 starts at most
  constexpr auto kComeBack = 2s;           // InstanceLimits::come_back
  const auto root = kv3::testing::GuiHarness::make_user_folders();
  const std::string first_mark = (root / "first").string();
  WatchedProgram first{first_mark, start_role("asking", first_mark), std::nullopt};
  Child program(first.pid, first.ended);
  ASSERT_NO_FATAL_FAILURE(type_ctrl_q_once_ready(first, "asking"));

  auto case_of = [](int number) {
    char id[40];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", number);
    return std::string(id);
  };
  struct Later {
    std::string errors;
    std::optional<int> ended;
    std::unique_ptr<Child> child;  // last: it goes before `ended`
  };
  std::vector<Later> later(kStarts);  // never grows: each child holds its `ended`
  auto sent_away_since = std::chrono::steady_clock::time_point::max();
  for (int i = 0; i < kStarts; ++i) {
    Later& l = later[i];
    const std::string mark = (root / ("later-" + std::to_string(i + 1))).string();
    l.errors = mark + ".stderr";
    if (i == kHeld) sent_away_since = std::chrono::steady_clock::now();
    l.child = std::make_unique<Child>(
        start_role("second", mark, {"pellacrest-kv3://case/" + case_of(i + 1)}, l.errors), l.ended);
    ASSERT_TRUE(eventually([&] {
      return l.child->ended() || read_mark(l.errors).find("this start waits for their answer") != std::string::npos;
    })) << "start " << i + 1;
    ASSERT_FALSE(l.ended) << "start " << i + 1 << " ended with code " << *l.ended << ": " << read_mark(l.errors);
  }

  // Each start sent away comes back at most once in its pace; once each
  // could have come back twice, the program has counted only a few tries
  // more than starts (a bound of twice the pace).
  constexpr int kSentAway = kStarts - kHeld;
  Seen seen;
  ASSERT_TRUE(eventually([&] { return (seen = seen_by(first_mark)).hand_overs >= kStarts + 2 * kSentAway; }));
  const auto paces = (std::chrono::steady_clock::now() - sent_away_since) / (kComeBack / 2);
  EXPECT_LE(seen.hand_overs, kStarts + kSentAway * (1 + paces))
      << "the starts sent away came back faster than their pace";
  for (auto& l : later) EXPECT_FALSE(l.child->ended()) << "a start ended while the page was asked: " << read_mark(l.errors);
  EXPECT_EQ(read_mark(first_mark), "asking");

  write_mark(first_mark + ".answer", "false");
  for (int i = 0; i < kStarts; ++i)
    EXPECT_EQ(later[i].child->wait(120s), 0) << "start " << i + 1 << ": " << read_mark(later[i].errors);
  // Every start has handed its link over; a pass the program makes after
  // this one sees where its page ends.
  const int handed_all = seen_by(first_mark).pass;
  EXPECT_TRUE(eventually([&] {
    seen = seen_by(first_mark);
    return seen.pass > handed_all && seen.shown != "-";
  })) << "the program's code " << program.ended().value_or(-1);
  EXPECT_EQ(seen.shown, case_of(kStarts));

  program.signal(SIGTERM);
  program.wait(20s);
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
