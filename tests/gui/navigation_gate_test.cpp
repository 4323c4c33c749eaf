// The navigation gate asks a window's handler about top-level navigations
// only, before their request leaves the engine; frames load untouched; pages
// that keep leaving, or keep moving through their history, are held, in a
// bare gated view and in the program's own windows; the gate's socket, which
// any process of the user can reach, holds under a flood of connections and
// when the program is out of files, and a web process that reaches it late
// still has its navigations asked about. The views render as users get it
// (KV3_DEFAULT_RENDERING).
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>

#include "fake_service.hpp"
#include "file_limits.hpp"
#include "gtk_host.hpp"
#include "hand_clock.hpp"
#include "helper_process.hpp"
#include "host/page_returns.hpp"
#include "kv3/base/clock.hpp"
#include "lib/window_kinds.hpp"
#include "navigation_gate.hpp"
#include "page_boxes.hpp"
#include "program_harness.hpp"
#include "shell/window_builder.hpp"
#include "web_view.hpp"
#include "webkit_test_env.hpp"
// Last: Xlib's macros would rename names in the headers above.
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

namespace {

using kv3::test::FakeReply;
using kv3::test::FakeService;
using kv3::test::RecordedRequest;
using kv3::test::pump_until;

// What the web processes' connects to the gate do: every web process this
// program starts loads the double of the system in
// tests/preload/gate_faults.cpp, which stalls or refuses them as a test says
// here. Set up before any web process starts, for this program's children
// only: the program itself runs already (an instrumented one would refuse
// the preload).
class GateFaults {
 public:
  // `fault` until the end of the test: "stall MS N", "refuse N" or "refuse".
  explicit GateFaults(const std::string& fault) { std::ofstream(folder() / "fault") << fault << '\n'; }
  ~GateFaults() { pass(); }
  GateFaults(const GateFaults&) = delete;
  GateFaults& operator=(const GateFaults&) = delete;
  // Every connect passes from now on.
  void pass() { std::filesystem::remove(folder() / "fault"); }

  // What the connects to the gate of web process `pid` did, in order
  // ("stalled", "refused", "passed"), from the `from`th on.
  static std::vector<std::string> done_by(int pid, size_t from = 0) {
    std::vector<std::string> done;
    for (size_t i = from; i < lines().size(); ++i) {
      std::istringstream line(lines()[i]);
      int by = 0;
      std::string what;
      if (line >> by >> what && by == pid) done.push_back(what);
    }
    return done;
  }
  // How many connects all web processes made so far: a mark for done_by.
  static size_t done_count() { return lines().size(); }

  static const std::filesystem::path& folder() { return folder_; }

 private:
  static std::vector<std::string> lines() {
    std::vector<std::string> all;
    std::ifstream done(folder() / "done");
    for (std::string line; std::getline(done, line);) all.push_back(line);
    return all;
  }

  // In the folder tests/gui/with-x.sh removes when the program ends, also
  // when it fails; else in the temporary folder, removed at a normal end.
  static std::filesystem::path set_up() {
    const char* homes = std::getenv("KV3_GUI_HOMES");
    const std::filesystem::path parent =
        homes && homes[0] == '/' ? std::filesystem::path(homes) : std::filesystem::temp_directory_path();
    std::string folder = (parent / "kv3-gate-faults-XXXXXX").string();
    if (!mkdtemp(folder.data())) return {};
    std::string preload = std::string(KV3_FAKES_DIR) + "/libgate_faults.so";
    if (const char* others = std::getenv("LD_PRELOAD"); others && *others) preload += std::string(":") + others;
    setenv("LD_PRELOAD", preload.c_str(), 1);
    setenv("KV3_GATE_FAULTS", folder.c_str(), 1);
    return folder;
  }
  struct Removed {
    ~Removed() {
      std::error_code ignored;
      if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
    }
  };
  static inline const std::filesystem::path folder_ = set_up();
  static inline const Removed removed_{};
};

class NavigationGate : public ::testing::Test {
 protected:
  void SetUp() override {
    gtk_init(nullptr, nullptr);
    service_.route("GET", "/page.html", FakeReply::html(
        "<title>page</title><iframe id=same src='/framed.html'></iframe>"
        "<iframe id=cross src='https://frames.test/cross.html'></iframe>"));
    service_.route("GET", "/framed.html", FakeReply::html("<title>framed</title>"));
    service_.route("GET", "/framed2.html", FakeReply::html("framed2"));
    service_.route("GET", "/cross.html", FakeReply::html("cross"));
    service_.route("GET", "/allowed.html", FakeReply::html("<title>allowed</title>"));
    service_.route("GET", "/denied.html", FakeReply::html("<title>denied</title>"));
    service_.route("GET", "/bounce", FakeReply::redirect(302, "/denied.html"));
    service_.route("GET", "/leaving.html",
                   FakeReply::html("<title>leaving</title><script>location.href = 'about:srcdoc'</script>"));
    // Each leaves on its first load in the view; brought back, says so.
    for (const char* path : {"/one.html", "/two.html", "/three.html", "/four.html", "/five.html"})
      service_.route("GET", path, FakeReply::html(
          "<script>if (sessionStorage.getItem(location.href)) document.title = 'back ' + location.pathname;"
          " else { sessionStorage.setItem(location.href, '1'); location.href = 'about:srcdoc'; }</script>"));
    // Pages that leave, and once brought back go on by themselves to an
    // address that leaves again.
    service_.route("GET", "/a.html", leaves_then("location.href = '/b.html'"));
    service_.route("GET", "/b.html", leaves_then("location.href = '/a.html'"));
    service_.route("GET", "/query.html",
                   leaves_then("location.search = 'n=' + (Number(new URLSearchParams(location.search).get('n')) + 1)"));
    service_.route("GET", "/fragment.html",
                   leaves_then("location.hash = 'n' + (Number(location.hash.slice(2)) + 1); location.reload()"));
    service_.route("GET", "/reloads.html", leaves_then("location.reload()"));
    // Every load of it is redirected to a new `?t=`, where it leaves.
    service_.route("GET", "/moving.html", [issued = std::make_shared<std::atomic<int>>(0),
                                           served = std::make_shared<std::atomic<int>>(0)](const RecordedRequest& r) {
      if (r.target == "/moving.html?t=" + std::to_string(issued->load()) && served->load() < issued->load()) {
        served->store(issued->load());
        return FakeReply::html("<script>location.href = 'about:srcdoc'</script>");
      }
      return FakeReply::redirect(302, "/moving.html?t=" + std::to_string(++*issued));
    });

    auto* manager = webkit_website_data_manager_new_ephemeral();
    context_ = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    host::gtk::navigation_gate_prepare_context(context_);
    // The program's own pages: their title is their path.
    webkit_web_context_register_uri_scheme(context_, "kv3", +[](WebKitURISchemeRequest* request, gpointer) {
      const std::string html = "<title>" + std::string(webkit_uri_scheme_request_get_path(request)) + "</title>";
      GInputStream* body = g_memory_input_stream_new_from_data(g_strdup(html.c_str()), -1, g_free);
      webkit_uri_scheme_request_finish(request, body, -1, "text/html");
      g_object_unref(body);
    }, nullptr, nullptr);
    kv3::test::route_context_to(context_, service_, {"frames.test"});
    view_ = host::gtk::new_web_view("web-context", context_);
    host::gtk::navigation_gate_attach(
        view_,
        [this](const std::string& url) {
          asked_.push_back(url);
          return url.find("/denied") == std::string::npos && url.rfind("data:", 0) != 0 && url != "about:srcdoc" &&
                 !(refuses_ && refuses_(url));
        },
        {.now = [this] { return clock_.now(); },
         .kept_leaving = [this](const std::string& page) { kept_leaving_.push_back(page); }});
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show_all(window_);
  }
  void TearDown() override {
    gtk_widget_destroy(window_);
    g_object_unref(context_);
  }

  // Leaves on every arrival but the one that brings it back, where it does `then`.
  static FakeReply leaves_then(const std::string& then) {
    return FakeReply::html("<script>if (sessionStorage.getItem('left') === location.href) {"
                           " sessionStorage.removeItem('left'); " + then + "; }"
                           " else { sessionStorage.setItem('left', location.href); location.href = 'about:srcdoc'; }"
                           "</script>");
  }
  std::string page(const std::string& path) { return service_.origin() + path; }
  std::string title() { return webkit_web_view_get_title(view_) ? webkit_web_view_get_title(view_) : ""; }
  void run(const std::string& script) {
    webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  void load_page() {
    webkit_web_view_load_uri(view_, page("/page.html").c_str());
    ASSERT_TRUE(pump_until([&] {
      return title() == "page" && service_.requests_to("/framed.html").size() == 1 &&
             service_.requests_to("/cross.html").size() == 1;
    }));
  }

  // The view's place in its history: how many entries lie behind it.
  guint history_position() {
    GList* back = webkit_back_forward_list_get_back_list(webkit_web_view_get_back_forward_list(view_));
    const guint length = g_list_length(back);
    g_list_free(back);
    return length;
  }

  // A page titled `name` whose whole width is the site's own history buttons,
  // a third each.
  enum class HistoryButton { Back, BackTwo, Forward };
  static FakeReply with_history_buttons(const std::string& name) {
    return FakeReply::html(
        "<title>" + name + "</title><style>button { position: fixed; top: 0; width: 33%; height: 100%; }</style>"
        "<button style='left: 0' onclick='history.back()'>Back</button>"
        "<button style='left: 33%' onclick='history.go(-2)'>Back two</button>"
        "<button style='right: 0' onclick='history.forward()'>Forward</button>");
  }
  // A click with real X input on one of those buttons, half-way down.
  void click(HistoryButton button) {
    GtkWidget* widget = GTK_WIDGET(view_);
    const int width = gtk_widget_get_allocated_width(widget), height = gtk_widget_get_allocated_height(widget);
    const int x = button == HistoryButton::Back ? width / 6 : button == HistoryButton::BackTwo ? width / 2 : width * 5 / 6;
    int left = 0, top = 0;
    gdk_window_get_origin(gtk_widget_get_window(widget), &left, &top);
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    XTestFakeMotionEvent(display, -1, left + x, top + height / 2, CurrentTime);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XSync(display, False);
  }

  FakeService service_;
  WebKitWebContext* context_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
  std::vector<std::string> asked_;
  std::function<bool(const std::string&)> refuses_;  // more the handler refuses
  kv3::ManualClock clock_;
  std::vector<std::string> kept_leaving_;
};

TEST_F(NavigationGate, FramesLoadWithoutAskingTheHandler) {
  load_page();
  run("document.getElementById('same').contentWindow.location = '/framed2.html'");
  // The gate answers before a request leaves: by the time the frame's request
  // arrives, any question about it has been asked.
  ASSERT_TRUE(pump_until([&] { return service_.requests_to("/framed2.html").size() == 1; }));
  EXPECT_EQ(asked_, std::vector<std::string>{page("/page.html")});
  EXPECT_EQ(service_.requests_to("/cross.html")[0].header("host"), "frames.test");
}

TEST_F(NavigationGate, ARefusedTopLevelNavigationNeverReachesTheNetwork) {
  load_page();
  run("location.href = '/denied.html'");
  ASSERT_TRUE(pump_until([&] { return asked_.size() == 2; }));
  run("location.href = '/bounce'");
  ASSERT_TRUE(pump_until([&] { return asked_.size() == 4; }));
  // The page stays, without an error page, also after a refused redirect.
  ASSERT_TRUE(pump_until([&] { return webkit_web_view_get_uri(view_) == page("/page.html"); }));
  EXPECT_EQ(title(), "page");

  // A navigation allowed after them is the marker: once it has loaded, a
  // refused request that had slipped through would have arrived.
  run("location.href = '/allowed.html'");
  ASSERT_TRUE(pump_until([&] { return title() == "allowed"; }));
  EXPECT_EQ(asked_, (std::vector<std::string>{page("/page.html"), page("/denied.html"), page("/bounce"),
                                              page("/denied.html"), page("/allowed.html")}));
  EXPECT_TRUE(service_.requests_to("/denied.html").empty());
  EXPECT_EQ(service_.requests_to("/bounce").size(), 1u);
}

TEST_F(NavigationGate, LocalDocumentsAreAskedAboutInTheTopFrameOnly) {
  load_page();
  // Each navigation of the top frame after another is the marker that the one
  // before was decided.
  run("document.getElementById('same').src = 'data:text/html,<title>inner</title>'");
  run("location.href = 'data:text/html,<title>top</title>'");
  ASSERT_TRUE(pump_until([&] { return asked_.size() == 2; }));
  EXPECT_EQ(asked_.back(), "data:text/html,<title>top</title>");
  EXPECT_EQ(title(), "page");
  run("location.href = 'mailto:ops@example.org'");
  run("location.href = '/allowed.html'");
  ASSERT_TRUE(pump_until([&] { return title() == "allowed"; }));
  EXPECT_EQ(asked_, (std::vector<std::string>{page("/page.html"), "data:text/html,<title>top</title>",
                                              page("/allowed.html")}));
}

TEST_F(NavigationGate, TheProgramsOwnPagesLoadWhereTheHandlerAllowsThem) {
  load_page();
  run("location.href = 'kv3://localhost/denied.html'");
  ASSERT_TRUE(pump_until([&] { return asked_.size() == 2; }));
  // An allowed page after it is the marker that the refusal was decided.
  run("location.href = 'kv3://localhost/allowed.html'");
  ASSERT_TRUE(pump_until([&] { return title() == "/allowed.html"; }));
  EXPECT_EQ(asked_[1], "kv3://localhost/denied.html");
  EXPECT_EQ(asked_.back(), "kv3://localhost/allowed.html");
  EXPECT_EQ(std::count(asked_.begin(), asked_.end(), "kv3://localhost/denied.html"), 1);
}

// A refused frame-source document in the top level brings the page back, but
// a page that goes there on every load is brought back only three times; then
// the window is told, and nothing loads by itself any more until the window
// went kFirstSettle without a return.
TEST_F(NavigationGate, APageThatKeepsLeavingIsHeldUntilTheWindowSettled) {
  webkit_web_view_load_uri(view_, page("/leaving.html").c_str());
  ASSERT_TRUE(pump_until([&] { return kept_leaving_.size() == 1; }));
  EXPECT_EQ(kept_leaving_[0], page("/leaving.html"));
  EXPECT_EQ(service_.requests_to("/leaving.html").size(), 4u);

  clock_.advance(host::kFirstSettle - std::chrono::seconds(1));
  webkit_web_view_load_uri(view_, page("/leaving.html").c_str());
  ASSERT_TRUE(pump_until([&] { return kept_leaving_.size() == 2; }));
  EXPECT_EQ(service_.requests_to("/leaving.html").size(), 5u);

  clock_.advance(std::chrono::seconds(1));
  webkit_web_view_load_uri(view_, page("/leaving.html").c_str());
  ASSERT_TRUE(pump_until([&] { return kept_leaving_.size() == 3; }));
  EXPECT_EQ(service_.requests_to("/leaving.html").size(), 9u);
}

// Pages that each leave once are each brought back, on a clock that never
// moves; the window brings pages back four times until it settles (goes
// kFirstSettle without a return), so a fifth one is kept leaving. Once the
// window settled, a page that keeps leaving is brought back three times again.
TEST_F(NavigationGate, FourPagesThatEachLeaveOnceAreAllBroughtBack) {
  for (const std::string path : {"/one.html", "/two.html", "/three.html", "/four.html"}) {
    webkit_web_view_load_uri(view_, page(path).c_str());
    ASSERT_TRUE(pump_until([&] { return title() == "back " + path || !kept_leaving_.empty(); })) << path;
    ASSERT_TRUE(kept_leaving_.empty()) << path << " was taken for a page that keeps leaving";
    EXPECT_EQ(service_.requests_to(path).size(), 2u);
  }
  webkit_web_view_load_uri(view_, page("/five.html").c_str());
  ASSERT_TRUE(pump_until([&] { return title() == "back /five.html" || !kept_leaving_.empty(); }));
  ASSERT_EQ(kept_leaving_.size(), 1u) << "/five.html was brought back";
  EXPECT_EQ(kept_leaving_[0], page("/five.html"));
  EXPECT_EQ(service_.requests_to("/five.html").size(), 1u);

  clock_.advance(host::kFirstSettle);
  webkit_web_view_load_uri(view_, page("/leaving.html").c_str());
  ASSERT_TRUE(pump_until([&] { return kept_leaving_.size() == 2; }));
  EXPECT_EQ(kept_leaving_[1], page("/leaving.html"));
  EXPECT_EQ(service_.requests_to("/leaving.html").size(), 4u);
}

// A page that leaves, or goes on after each return to another address that
// leaves, is kept leaving after a few loads on a clock that never moves: a
// page by its origin and path, whatever its query or fragment, three returns;
// a window's pages four in all.
struct LeavingPattern {
  const char* name;
  const char* first;  // the address loaded
  const char* kept;   // the address `kept_leaving` gets
  size_t loads;       // requests the service sees
};
void PrintTo(const LeavingPattern& pattern, std::ostream* out) { *out << pattern.name; }

class LeavingPatterns : public NavigationGate, public ::testing::WithParamInterface<LeavingPattern> {};

TEST_P(LeavingPatterns, EndKeptLeavingAfterAFewLoads) {
  const LeavingPattern& pattern = GetParam();
  webkit_web_view_load_uri(view_, page(pattern.first).c_str());
  // A pattern the cap misses loads without end: stop it well past the cap.
  ASSERT_TRUE(pump_until([&] { return !kept_leaving_.empty() || service_.request_count() > 30; }));
  EXPECT_EQ(kept_leaving_, std::vector<std::string>{page(pattern.kept)});
  EXPECT_EQ(service_.request_count(), pattern.loads);

  // Nothing loads by itself after: a load of another page is the marker.
  webkit_web_view_load_uri(view_, page("/allowed.html").c_str());
  ASSERT_TRUE(pump_until([&] { return title() == "allowed"; }));
  EXPECT_EQ(service_.request_count(), pattern.loads + 1);
  EXPECT_EQ(kept_leaving_.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    NavigationGate, LeavingPatterns,
    ::testing::Values(LeavingPattern{"two_pages_alternating", "/a.html", "/a.html", 9},
                      LeavingPattern{"a_new_query_each_round", "/query.html", "/query.html?n=3", 7},
                      LeavingPattern{"a_new_fragment_and_a_reload_each_round", "/fragment.html", "/fragment.html#n3", 7},
                      LeavingPattern{"leaves_on_every_load", "/leaving.html", "/leaving.html", 4},
                      LeavingPattern{"reloads_itself", "/reloads.html", "/reloads.html", 7},
                      // Two requests a load: the redirect and the page.
                      LeavingPattern{"redirected_to_a_new_t", "/moving.html", "/moving.html?t=4", 8}),
    [](const ::testing::TestParamInfo<LeavingPattern>& info) { return std::string(info.param.name); });

// Pages that wait before leaving, as the program's clock counts it: each
// arrival stays `pace`, then leaves. Held within a few loads at any pace the
// window does not settle in; a page that stays a minute is brought back once
// more before it is held.
struct PatientPattern {
  const char* name;
  const char* first;  // the address loaded
  std::chrono::milliseconds pace;
  size_t loads;  // requests the service sees
};
void PrintTo(const PatientPattern& pattern, std::ostream* out) { *out << pattern.name; }

class PatientPages : public NavigationGate, public ::testing::WithParamInterface<PatientPattern> {
 protected:
  void SetUp() override {
    NavigationGate::SetUp();
    // Arrives and stays, its title counting the view's loads, until the test
    // sends it away; brought back, it does `then` instead.
    const auto stays_then = [](const std::string& then) {
      return FakeReply::html("<script>const n = Number(sessionStorage.getItem('loads')) + 1;"
                             " sessionStorage.setItem('loads', n);"
                             " if (sessionStorage.getItem('left') === location.href) {"
                             " sessionStorage.removeItem('left'); " + then + "; }"
                             " else document.title = 'here ' + n;</script>");
    };
    service_.route("GET", "/patient.html", stays_then("document.title = 'here ' + n"));
    // /path/N: brought back, goes on to /path/N+1. /hop/N: asked again (a
    // return), redirected to /hop/N+1.
    service_.fallback([stays_then, served = std::make_shared<std::set<std::string>>()](const RecordedRequest& r) {
      const std::string path = r.path();
      const auto next = [&](const std::string& prefix) {
        return prefix + std::to_string(std::stoi(path.substr(prefix.size())) + 1);
      };
      if (path.starts_with("/path/")) return stays_then("location.href = '" + next("/path/") + "'");
      if (path.starts_with("/hop/") && !served->insert(path).second) return FakeReply::redirect(302, next("/hop/"));
      if (path.starts_with("/hop/")) return stays_then("document.title = 'here ' + n");
      return FakeReply::text(404, "");
    });
  }
};

TEST_P(PatientPages, AreKeptLeavingAfterAFewLoads) {
  const PatientPattern& pattern = GetParam();
  webkit_web_view_load_uri(view_, page(pattern.first).c_str());
  std::string arrival;
  for (;;) {
    // A pattern the cap misses loads without end: stop it well past the cap.
    ASSERT_TRUE(pump_until([&] {
      return (title().starts_with("here ") && title() != arrival && !webkit_web_view_is_loading(view_)) ||
             !kept_leaving_.empty() || service_.request_count() > 30;
    }));
    if (!kept_leaving_.empty() || service_.request_count() > 30) break;
    arrival = title();
    clock_.advance(pattern.pace);
    run("sessionStorage.setItem('left', location.href); location.href = 'about:srcdoc'");
  }
  EXPECT_EQ(kept_leaving_.size(), 1u);
  EXPECT_EQ(service_.request_count(), pattern.loads);
}

INSTANTIATE_TEST_SUITE_P(
    NavigationGate, PatientPages,
    ::testing::Values(PatientPattern{"same_page_at_once", "/patient.html", std::chrono::seconds(0), 4},
                      PatientPattern{"same_page_3_4_s", "/patient.html", std::chrono::milliseconds(3400), 4},
                      PatientPattern{"same_page_10_s", "/patient.html", std::chrono::seconds(10), 4},
                      PatientPattern{"same_page_a_minute", "/patient.html", std::chrono::minutes(1), 5},
                      // Two loads a return: the page again and the next path.
                      PatientPattern{"a_new_path_each_round_at_once", "/path/0", std::chrono::seconds(0), 9},
                      PatientPattern{"a_new_path_each_round_2_6_s", "/path/0", std::chrono::milliseconds(2600), 9},
                      PatientPattern{"a_new_path_each_round_10_s", "/path/0", std::chrono::seconds(10), 9},
                      PatientPattern{"a_new_path_each_round_a_minute", "/path/0", std::chrono::minutes(1), 11},
                      // Two requests a return: the redirect and the next page.
                      PatientPattern{"redirected_to_a_new_page_at_once", "/hop/0", std::chrono::seconds(0), 9},
                      PatientPattern{"redirected_to_a_new_page_2_6_s", "/hop/0", std::chrono::milliseconds(2600), 9},
                      PatientPattern{"redirected_to_a_new_page_10_s", "/hop/0", std::chrono::seconds(10), 9},
                      PatientPattern{"redirected_to_a_new_page_a_minute", "/hop/0", std::chrono::minutes(1), 11}),
    [](const ::testing::TestParamInfo<PatientPattern>& info) { return std::string(info.param.name); });

// A return that never commits, refused by the window or held by the service
// until another page is loaded, still counts for the page that left; the page
// loaded next is not taken for it and keeps its own count.
class UncommittedReturns : public NavigationGate, public ::testing::WithParamInterface<bool> {};

TEST_P(UncommittedReturns, LeaveTheNextPageItsOwnCount) {
  const bool refused = GetParam();
  const std::string stuck = page("/stuck.html");
  // Leaves on every load; its third return, its fourth load, never commits.
  service_.route("GET", "/stuck.html", [this](const RecordedRequest&) {
    return service_.requests_to("/stuck.html").size() <= 3 ? FakeReply::html("<script>location.href = 'about:srcdoc'</script>")
                                                           : FakeReply::never();
  });
  refuses_ = [this, refused, stuck](const std::string& url) {
    return refused && url == stuck && std::count(asked_.begin(), asked_.end(), stuck) == 4;
  };
  webkit_web_view_load_uri(view_, stuck.c_str());
  if (refused)
    ASSERT_TRUE(pump_until(
        [&] { return std::count(asked_.begin(), asked_.end(), stuck) == 4 && !webkit_web_view_is_loading(view_); }));
  else
    ASSERT_TRUE(pump_until([&] { return service_.requests_to("/stuck.html").size() == 4; }));
  EXPECT_TRUE(kept_leaving_.empty());

  webkit_web_view_load_uri(view_, page("/one.html").c_str());
  ASSERT_TRUE(pump_until([&] { return title() == "back /one.html" || !kept_leaving_.empty(); }));
  EXPECT_TRUE(kept_leaving_.empty()) << kept_leaving_[0] << " was kept leaving";
  EXPECT_EQ(service_.requests_to("/stuck.html").size(), refused ? 3u : 4u);
}

INSTANTIATE_TEST_SUITE_P(NavigationGate, UncommittedReturns, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "refused_by_the_window" : "held_by_the_service");
                         });

// A page that left itself once and was brought back keeps the refused
// document's entry in its history, between the page and its return. The
// user's moves through history (the site's Back, Forward and Back two,
// clicked) go past that entry as a plain view goes past the document (after,
// the return, the page, the page before; and forward again) without taking a
// move for the page leaving: the moves count nothing, and the page, leaving
// itself three more times, is brought back twice and then kept leaving.
TEST_F(NavigationGate, HistoryMovesGoPastARefusedEntryWithoutCountingALeave) {
  for (const char* name : {"before", "left", "after"})
    service_.route("GET", "/" + std::string(name) + ".html", with_history_buttons(name));
  WebKitBackForwardList* history = webkit_web_view_get_back_forward_list(view_);
  const auto position = [&] { return history_position(); };
  // Shows `path` at `index` in the history, or the history lost entries (a
  // move was taken for the page leaving, and the page came back as a new entry).
  const auto shows = [&](const char* path, guint index) -> ::testing::AssertionResult {
    const auto there = [&] {
      const char* uri = webkit_web_view_get_uri(view_);
      return uri && uri == page(path) && position() == index && !webkit_web_view_is_loading(view_);
    };
    if (!pump_until([&] { return there() || webkit_back_forward_list_get_length(history) != 5; }) || !there())
      return ::testing::AssertionFailure() << "not at " << path << " (" << index << "): at "
                                           << webkit_web_view_get_uri(view_) << " (" << position() << ") of "
                                           << webkit_back_forward_list_get_length(history);
    return ::testing::AssertionSuccess();
  };
  const auto leave = [&] { run("location.href = 'about:srcdoc'"); };

  webkit_web_view_load_uri(view_, page("/before.html").c_str());
  ASSERT_TRUE(pump_until([&] { return title() == "before" && !webkit_web_view_is_loading(view_); }));
  run("location.href = '/left.html'");
  ASSERT_TRUE(pump_until([&] { return title() == "left" && !webkit_web_view_is_loading(view_); }));
  leave();
  ASSERT_TRUE(pump_until([&] { return service_.requests_to("/left.html").size() == 2 && position() == 3; }));
  run("location.href = '/after.html'");
  ASSERT_TRUE(pump_until([&] { return title() == "after" && !webkit_web_view_is_loading(view_); }));
  ASSERT_TRUE(shows("/after.html", 4));

  // before, left, (about:srcdoc), left, [after]
  click(HistoryButton::Back);
  ASSERT_TRUE(shows("/left.html", 3));
  click(HistoryButton::Back);
  ASSERT_TRUE(shows("/left.html", 1));
  click(HistoryButton::Back);
  ASSERT_TRUE(shows("/before.html", 0));
  click(HistoryButton::Forward);
  ASSERT_TRUE(shows("/left.html", 1));
  click(HistoryButton::Forward);
  ASSERT_TRUE(shows("/left.html", 3));
  click(HistoryButton::Forward);
  ASSERT_TRUE(shows("/after.html", 4));
  click(HistoryButton::BackTwo);
  ASSERT_TRUE(shows("/left.html", 1));
  EXPECT_TRUE(kept_leaving_.empty());

  for (size_t returns = 2; returns <= host::kMostPageReturns; ++returns) {
    const size_t loads = service_.requests_to("/left.html").size();
    leave();
    ASSERT_TRUE(pump_until([&] {
      return (service_.requests_to("/left.html").size() > loads && title() == "left" &&
              !webkit_web_view_is_loading(view_)) || !kept_leaving_.empty();
    }));
    ASSERT_TRUE(kept_leaving_.empty()) << "return " << returns << " was refused";
  }
  leave();
  ASSERT_TRUE(pump_until([&] { return !kept_leaving_.empty(); }));
  EXPECT_EQ(kept_leaving_, std::vector<std::string>{page("/left.html")});
}

// What the bouncing page does by itself, the user may do on purpose: the
// site's own Back and Forward, clicked over and over across the refused
// entry, go past it each time and count nothing.
TEST_F(NavigationGate, TheUsersBackAndForwardGoPastARefusedEntryAsOftenAsClicked) {
  service_.route("GET", "/before.html", FakeReply::html("<title>before</title>"));
  service_.route("GET", "/left.html", with_history_buttons("left"));
  WebKitBackForwardList* history = webkit_web_view_get_back_forward_list(view_);
  const auto position = [&] { return history_position(); };
  const auto settled_at = [&](guint index) {
    const auto there = [&] { return title() == "left" && position() == index && !webkit_web_view_is_loading(view_); };
    return pump_until([&] { return there() || !kept_leaving_.empty(); }) && there();
  };
  webkit_web_view_load_uri(view_, page("/before.html").c_str());
  ASSERT_TRUE(pump_until([&] { return title() == "before" && !webkit_web_view_is_loading(view_); }));
  run("location.href = '/left.html'");
  ASSERT_TRUE(settled_at(1));
  run("location.href = 'about:srcdoc'");
  // before, left, (about:srcdoc), [left]
  ASSERT_TRUE(pump_until([&] { return service_.requests_to("/left.html").size() == 2; }));
  ASSERT_TRUE(settled_at(3));

  for (int round = 0; round < 4; ++round) {
    click(HistoryButton::Back);
    ASSERT_TRUE(settled_at(1)) << "Back " << round;
    click(HistoryButton::Forward);
    ASSERT_TRUE(settled_at(3)) << "Forward " << round;
  }
  EXPECT_TRUE(kept_leaving_.empty());
  EXPECT_EQ(webkit_back_forward_list_get_length(history), 4u);
}

// Pages that leave each time they are shown, but go through history first:
// one adds an entry without a top-level commit and then leaves; one left once
// and then moves back or forward over the refused entry on every show, or
// jumps over it, never landing on it. Each with the back-forward cache, and
// kept out of it (an HTTPS page sent with `Cache-Control: no-store`, which
// WebKit does not keep), where every load of it reaches the service. Held
// within a few loads, as a page that leaves on every load (at most 8 loads,
// 6 requests): the entry added is where the leave starts, not a move through
// history; a move the page makes by itself, wherever it lands, counts as a
// return.
struct HistoryPattern {
  const char* name;
  const char* on_show;  // what the page does each time it is shown
  bool kept_out_of_cache;
  size_t requests;        // for the page, until it is held
  bool moves_in_history;  // false: every leave is brought back as a new load, never stepped over
  // The move that is held lands on the page: stopped as it starts, its
  // request may have left already, one more.
  bool held_move_may_ask = false;
};
void PrintTo(const HistoryPattern& pattern, std::ostream* out) { *out << pattern.name; }

class PagesThatGoThroughHistory : public NavigationGate, public ::testing::WithParamInterface<HistoryPattern> {};

TEST_P(PagesThatGoThroughHistory, AreKeptLeavingAfterAFewLoads) {
  const HistoryPattern& pattern = GetParam();
  FakeReply reply = FakeReply::html("<iframe id=f src='/framed.html'></iframe><script>"
                                    "addEventListener('pageshow', () => setTimeout(() => { " +
                                    std::string(pattern.on_show) + " }, 0))</script>");
  if (pattern.kept_out_of_cache) reply.headers.emplace_back("Cache-Control", "no-store");
  service_.route("GET", "/history.html", reply);
  struct Commits {
    int all = 0, of_the_page = 0;
  } commits;
  const gulong watch = g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event,
                                                                              gpointer counted) {
    if (event != WEBKIT_LOAD_COMMITTED) return;
    ++static_cast<Commits*>(counted)->all;
    if (!g_str_has_prefix(webkit_web_view_get_uri(view), "about:")) ++static_cast<Commits*>(counted)->of_the_page;
  }), &commits);
  int moves = 0;
  // The history changes with no entry added or removed only by a move through it.
  WebKitBackForwardList* history = webkit_web_view_get_back_forward_list(view_);
  const gulong move_watch = g_signal_connect(history, "changed", G_CALLBACK(+[](WebKitBackForwardList*,
      WebKitBackForwardListItem* added, GList* removed, gpointer n) {
    if (!added && !removed) ++*static_cast<int*>(n);
  }), &moves);
  webkit_web_view_load_uri(view_, page("/history.html").c_str());
  // A pattern the caps miss loads without end: stop it well past them.
  ASSERT_TRUE(pump_until([&] { return !kept_leaving_.empty() || commits.all > 40; })) << commits.all << " commits";
  g_signal_handler_disconnect(view_, watch);
  g_signal_handler_disconnect(history, move_watch);
  ASSERT_EQ(kept_leaving_.size(), 1u) << commits.all << " commits";
  EXPECT_EQ(host::page_of(kept_leaving_[0]), page("/history.html"));
  if (!pattern.moves_in_history) {
    EXPECT_EQ(moves, 0) << "a leave was taken for a move through history";
  }
  EXPECT_LE(commits.of_the_page, 8);

  // Nothing loads by itself after: a load of another page is the marker.
  webkit_web_view_load_uri(view_, page("/allowed.html").c_str());
  ASSERT_TRUE(pump_until([&] { return title() == "allowed"; }));
  const size_t requests = service_.requests_to("/history.html").size();
  EXPECT_GE(requests, pattern.requests);
  EXPECT_LE(requests, pattern.requests + (pattern.held_move_may_ask ? 1 : 0));
  if (pattern.kept_out_of_cache) {
    EXPECT_LE(requests, 6u);
  }
  EXPECT_EQ(kept_leaving_.size(), 1u);
}

constexpr const char* kPushesThenLeaves =
    "history.pushState(null, '', '/history.html?signed-out=' + history.length); location.href = 'about:srcdoc'";
constexpr const char* kNewFragmentThenLeaves = "location.hash = 'n' + history.length; location.href = 'about:srcdoc'";
constexpr const char* kFrameLoadsThenLeaves =
    "const f = document.getElementById('f'); f.onload = () => { location.href = 'about:srcdoc'; };"
    " f.src = '/framed2.html?n=' + history.length;";
constexpr const char* kPushesGoesBackThenLeaves =
    "history.pushState(null, '', '/history.html?signed-out=' + history.length);"
    " addEventListener('popstate', () => { location.href = 'about:srcdoc'; }, {once: true}); history.back();";
// Left once; then, brought back, back over the refused entry, forward over it
// again, and so on.
constexpr const char* kLeftOnceThenBounces =
    "if (!sessionStorage.getItem('left')) { sessionStorage.setItem('left', '1'); location.href = 'about:srcdoc'; }"
    " else { const n = Number(sessionStorage.getItem('shows')) + 1; sessionStorage.setItem('shows', n);"
    " if (n % 2) history.back(); else history.forward(); }";
// Left once; then, brought back, jumps over the refused entry to the page
// before it and back again, never landing on the entry.
constexpr const char* kLeftOnceThenJumps =
    "if (!sessionStorage.getItem('left')) { sessionStorage.setItem('left', '1'); location.href = 'about:srcdoc'; }"
    " else { const n = Number(sessionStorage.getItem('shows')) + 1; sessionStorage.setItem('shows', n);"
    " history.go(n % 2 ? -2 : 2); }";
// Adds three entries and leaves once; then, brought back, jumps from its
// return to the first entry it added and back again, over the refused entry.
constexpr const char* kPushesThreeLeavesThenJumps =
    "if (!sessionStorage.getItem('left')) { sessionStorage.setItem('left', '1');"
    " for (let i = 1; i <= 3; ++i) history.pushState(null, '', location.pathname + '?step=' + i);"
    " location.href = 'about:srcdoc'; }"
    " else { const n = Number(sessionStorage.getItem('shows')) + 1; sessionStorage.setItem('shows', n);"
    " history.go(n % 2 ? -4 : 4); }";

INSTANTIATE_TEST_SUITE_P(
    NavigationGate, PagesThatGoThroughHistory,
    ::testing::Values(HistoryPattern{"pushes_then_leaves", kPushesThenLeaves, false, 4, false},
                      HistoryPattern{"pushes_then_leaves_kept_out_of_cache", kPushesThenLeaves, true, 4, false},
                      HistoryPattern{"new_fragment_then_leaves", kNewFragmentThenLeaves, false, 4, false},
                      HistoryPattern{"new_fragment_then_leaves_kept_out_of_cache", kNewFragmentThenLeaves, true, 4, false},
                      HistoryPattern{"frame_loads_then_leaves", kFrameLoadsThenLeaves, false, 4, false},
                      HistoryPattern{"frame_loads_then_leaves_kept_out_of_cache", kFrameLoadsThenLeaves, true, 4, false},
                      // Loaded, brought back; then each move over the entry
                      // lands on a page from the cache, or loads it.
                      // The leave starts on an entry the view went back to
                      // within the page: taken for a move, counted as one.
                      HistoryPattern{"pushes_goes_back_then_leaves", kPushesGoesBackThenLeaves, true, 4, true},
                      HistoryPattern{"left_once_then_bounces", kLeftOnceThenBounces, false, 2, true},
                      HistoryPattern{"left_once_then_bounces_kept_out_of_cache", kLeftOnceThenBounces, true, 5, true},
                      HistoryPattern{"left_once_then_jumps", kLeftOnceThenJumps, false, 2, true},
                      HistoryPattern{"left_once_then_jumps_kept_out_of_cache", kLeftOnceThenJumps, true, 5, true, true},
                      HistoryPattern{"pushes_three_leaves_then_jumps", kPushesThreeLeavesThenJumps, false, 3, true},
                      HistoryPattern{"pushes_three_leaves_then_jumps_kept_out_of_cache", kPushesThreeLeavesThenJumps,
                                     true, 5, true, true}),
    [](const ::testing::TestParamInfo<HistoryPattern>& info) { return std::string(info.param.name); });

// The same jumps in the program's own windows, a station window and a
// workspace window, with the back-forward cache and kept out of it: held
// within 8 loads and 6 requests, where the window shows its page saying so.
// A plain view, beside them, loads the page once: there it leaves for the
// document and stays.
struct WindowJumps {
  const char* name;
  bool station;  // else the workspace's own window
  const char* on_show;
  bool kept_out_of_cache;
};
void PrintTo(const WindowJumps& jumps, std::ostream* out) { *out << jumps.name; }

FakeService& program_service() {
  static FakeService* service = new FakeService();
  return *service;
}

// Destroys the program's window of `label` when the test ends, however it ends.
struct WindowClosedAtEnd {
  host::App& app;
  std::string label;
  ~WindowClosedAtEnd() {
    if (auto window = app.get_window(label)) (void)window->destroy();
  }
};

class JumpsInTheProgramsWindows : public ::testing::TestWithParam<WindowJumps> {};

TEST_P(JumpsInTheProgramsWindows, AreHeldWhereAPlainViewLoadsOnce) {
  const WindowJumps& jumps = GetParam();
  FakeService& service = program_service();
  auto& g = kv3::testing::program_harness(service);
  const std::string path = "/org/qdr-corp/jumps/" + std::string(jumps.name);
  FakeReply reply = FakeReply::html("<title>jumps</title><script>addEventListener('pageshow', () => setTimeout(() => { " +
                                    std::string(jumps.on_show) + " }, 0))</script>");
  if (jumps.kept_out_of_cache) reply.headers.emplace_back("Cache-Control", "no-store");
  service.route("GET", path, reply);
  service.route("GET", "/plain" + path, reply);
  const std::string address = service.origin() + path;
  // Requests a run of this case made before in the process.
  const size_t before = service.requests_to(path).size(), plain_before = service.requests_to("/plain" + path).size();

  // The plain view: its own context, no gate.
  auto* manager = webkit_website_data_manager_new_ephemeral();
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  kv3::test::route_context_to(context, service);
  auto* plain = host::gtk::new_web_view("web-context", context);
  GtkWidget* plain_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_container_add(GTK_CONTAINER(plain_window), GTK_WIDGET(plain));
  gtk_widget_show_all(plain_window);
  auto plain_loads = std::make_unique<kv3::test::LoadWatch>(plain);
  webkit_web_view_load_uri(plain, (service.origin() + "/plain" + path).c_str());

  // A window of its own, on a clock that stands still: it never settles.
  kv3::test::HandClock hand(g.app());
  const std::string label = jumps.station ? kv3::lib::station_label("qdr-corp", "jumps", jumps.name)
                                          : kv3::lib::workspace_label("qdr-corp");
  ASSERT_TRUE(kv3::lib::build_workspace_window(g.app(), "qdr-corp", label, path).ok());
  auto window = std::dynamic_pointer_cast<host::gtk::GtkWebWindow>(g.app().get_window(label));
  ASSERT_TRUE(window);
  int page_commits = 0;
  WebKitWebView* view = window->view();
  const gulong watch = g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* view,
      WebKitLoadEvent event, gpointer commits) {
    if (event == WEBKIT_LOAD_COMMITTED && !g_str_has_prefix(webkit_web_view_get_uri(view), "about:"))
      ++*static_cast<int*>(commits);
  }), &page_commits);
  const std::string says = "This page kept leaving itself. Choose Retry to load it again.";
  kv3::Result<host::Json> shown = kv3::fail("not asked");
  // A window the cap misses loads without end: stop it well past the cap.
  // The window's page stands for the address the page moved from.
  const bool held = g.run_until([&] {
    const auto standing_for = window->url();
    shown = standing_for ? g.error_page(label, *standing_for) : kv3::Result<host::Json>(standing_for.error());
    return (shown && (*shown)[0] == says) || page_commits > 40;
  });
  g_signal_handler_disconnect(view, watch);
  ASSERT_TRUE(held && shown) << page_commits << " loads; " << (shown ? shown->dump() : shown.error());
  EXPECT_EQ((*shown)[0], says) << page_commits << " loads";
  // The window's own page is a load of the address too.
  EXPECT_LE(page_commits, 8 + 1);
  if (jumps.kept_out_of_cache) {
    EXPECT_LE(service.requests_to(path).size() - before, 6u);
  }
  EXPECT_EQ(host::page_of(*window->url()), address);
  ASSERT_TRUE(window->destroy());
  ASSERT_TRUE(g.run_until([&] { return !g.app().get_window(label); }));

  // The plain view went to the document the page left for, and stayed.
  ASSERT_TRUE(g.run_until([&] { return plain_loads->finished_after("about:srcdoc", "about:srcdoc"); }))
      << plain_loads->describe();
  EXPECT_EQ(service.requests_to("/plain" + path).size() - plain_before, 1u);
  plain_loads.reset();
  gtk_widget_destroy(plain_window);
  g_object_unref(context);
}

INSTANTIATE_TEST_SUITE_P(
    NavigationGate, JumpsInTheProgramsWindows,
    ::testing::Values(WindowJumps{"station_jumps", true, kLeftOnceThenJumps, false},
                      WindowJumps{"station_jumps_kept_out_of_cache", true, kLeftOnceThenJumps, true},
                      WindowJumps{"station_pushes_three_then_jumps", true, kPushesThreeLeavesThenJumps, false},
                      WindowJumps{"station_pushes_three_then_jumps_kept_out_of_cache", true,
                                  kPushesThreeLeavesThenJumps, true},
                      WindowJumps{"workspace_jumps", false, kLeftOnceThenJumps, false},
                      WindowJumps{"workspace_jumps_kept_out_of_cache", false, kLeftOnceThenJumps, true},
                      WindowJumps{"workspace_pushes_three_then_jumps", false, kPushesThreeLeavesThenJumps, false},
                      WindowJumps{"workspace_pushes_three_then_jumps_kept_out_of_cache", false,
                                  kPushesThreeLeavesThenJumps, true}),
    [](const ::testing::TestParamInfo<WindowJumps>& info) { return std::string(info.param.name); });

// ---- The gate's socket, which any process of the user can reach ----

// The name of this program's gate socket (without its "@"), found as any
// process of the user finds it: listed in /proc/net/unix.
std::string gate_socket_name() {
  (void)host::gtk::navigation_gate_listening();  // the gate listens from its first use
  const std::string prefix = "@kv3-navigation-gate-" + std::to_string(getpid()) + "-";
  std::ifstream table("/proc/net/unix");
  std::string line;
  while (std::getline(table, line)) {
    const auto last = line.rfind(' ');
    if (last != std::string::npos && line.compare(last + 1, prefix.size(), prefix) == 0) return line.substr(last + 2);
  }
  return {};
}

// A socket of this process's, not blocking, and its connect to the gate of
// that name.
int new_stream_socket() { return socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0); }
bool connect_to_gate(int fd, const std::string& name) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (name.empty() || name.size() + 1 >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  return connect(fd, reinterpret_cast<sockaddr*>(&address),
                 static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())) == 0;
}

// What the gate sent on `fd` until it closed the connection, once it has
// (the main loop runs meanwhile, up to two minutes); nothing while it is open.
std::optional<std::string> read_until_closed(int fd) {
  std::string got;
  const bool closed = pump_until(
      [&] {
        char buffer[64];
        for (;;) {
          const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
          if (n > 0) got.append(buffer, static_cast<size_t>(n));
          else return n == 0 || (errno != EAGAIN && errno != EINTR);
        }
      },
      120000);
  if (!closed) return std::nullopt;
  return got;
}

// Runs the main loop one pass at a time until `done` or two minutes: a source
// that is always ready would keep pump_until from ever looking.
bool pass_by_pass_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    GSource* cap = g_timeout_source_new(10);
    g_source_set_callback(cap, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(cap, nullptr);
    g_main_context_iteration(nullptr, TRUE);
    g_source_destroy(cap);
    g_source_unref(cap);
  }
  return true;
}

// The wakes of the gate's listener since `before` that took no connection in
// and did not pause it: each of them is one more turn of a spin.
uint64_t idle_wakes_since(const host::gtk::NavigationGateListening& before) {
  const auto now = host::gtk::navigation_gate_listening();
  const uint64_t useful = (now.accepted - before.accepted) + (now.pauses - before.pauses);
  const uint64_t wakes = now.wakes - before.wakes;
  return wakes > useful ? wakes - useful : 0;
}
constexpr uint64_t kSpinning = 10000;  // idle wakes no listener that holds makes

// Whether the gate has closed `fd` (it may have sent something first).
bool closed_by_gate(int fd) {
  char buffer[64];
  for (;;) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) continue;
    return n == 0 || (errno != EAGAIN && errno != EINTR);
  }
}

// Another process of the user connects and asks without the token: it is
// refused and closed right after the answer, a line without the token being
// never the module's; the module's connection, which showed it, stays and
// asks about the next navigation.
TEST_F(NavigationGate, AConnectionWithoutTheTokenIsClosedWhileTheModulesStays) {
  load_page();
  const auto before = host::gtk::navigation_gate_listening();
  const int stranger = new_stream_socket();
  ASSERT_TRUE(connect_to_gate(stranger, gate_socket_name())) << std::strerror(errno);
  const std::string asks = "0123456789abcdef0123456789abcdef " +
                           std::to_string(webkit_web_view_get_page_id(view_)) + " " + page("/allowed.html") + "\n";
  ASSERT_EQ(send(stranger, asks.data(), asks.size(), MSG_NOSIGNAL), static_cast<ssize_t>(asks.size()));
  std::string told;
  ASSERT_TRUE(pump_until([&] {
    char buffer[64];
    const ssize_t n = recv(stranger, buffer, sizeof buffer, MSG_DONTWAIT | MSG_PEEK);
    if (n > 0) told.assign(buffer, static_cast<size_t>(n));
    return n == 0 || told.find('\n') != std::string::npos;
  }, 120000)) << "no answer";
  EXPECT_EQ(told, "D\n");
  // In the same turn of the loop as the answer.
  EXPECT_TRUE(closed_by_gate(stranger)) << "the gate kept a connection whose line lacked the token";
  close(stranger);

  run("location.href = '/allowed.html'");
  ASSERT_TRUE(pump_until([&] { return title() == "allowed"; }));
  EXPECT_EQ(asked_.back(), page("/allowed.html"));
  EXPECT_EQ(host::gtk::navigation_gate_listening().accepted, before.accepted + 1)
      << "the module had to connect again";
}

// Trouble a web process meets on its way to the gate, and what its connects
// to the gate then did, in order (GateFaults).
struct GateTrouble {
  const char* name;
  const char* fault;
  std::vector<std::string> connects;
};
void PrintTo(const GateTrouble& trouble, std::ostream* out) { *out << trouble.name; }

class TroubleReachingTheGate : public NavigationGate, public ::testing::WithParamInterface<GateTrouble> {};

// A web process held off its core for 3 s between its connect to the gate
// and its first line, on each of its first two connects, as a loaded machine
// may hold it, or refused its first two connects, has its first page asked
// about and loaded. While few connections wait for the token, none is closed
// for its time: the late one's is kept, and a silent connection of another
// process's, made before, still waits after it; a connect that fails is
// made again.
TEST_P(TroubleReachingTheGate, PassesAndTheFirstPageLoads) {
  const int silent = new_stream_socket();
  ASSERT_TRUE(connect_to_gate(silent, gate_socket_name())) << std::strerror(errno);
  const size_t mark = GateFaults::done_count();
  GateFaults faults(GetParam().fault);
  // A refused navigation ends without a commit.
  struct Ends {
    bool committed = false, finished = false;
  } ends;
  const gulong watch = g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event,
                                                                              gpointer ends) {
    if (event == WEBKIT_LOAD_COMMITTED) static_cast<Ends*>(ends)->committed = true;
    if (event == WEBKIT_LOAD_FINISHED) static_cast<Ends*>(ends)->finished = true;
  }), &ends);
  webkit_web_view_load_uri(view_, page("/allowed.html").c_str());
  const bool loaded =
      pump_until([&] { return title() == "allowed" || (ends.finished && !ends.committed); }, 120000) &&
      title() == "allowed";
  g_signal_handler_disconnect(view_, watch);
  faults.pass();
  const auto process = host::gtk::navigation_gate_web_process_id(view_, std::chrono::minutes(2));
  ASSERT_TRUE(process) << process.error();
  const auto done = GateFaults::done_by(*process, mark);
  ASSERT_FALSE(done.empty()) << "the web process did not connect to the gate during the test";
  ASSERT_TRUE(loaded) << "the first page did not load; the web process's connects: " << ::testing::PrintToString(done)
                      << "; the view shows " << (webkit_web_view_get_uri(view_) ? webkit_web_view_get_uri(view_) : "");
  EXPECT_EQ(asked_, std::vector<std::string>{page("/allowed.html")});
  EXPECT_EQ(done, GetParam().connects);
  EXPECT_FALSE(closed_by_gate(silent)) << "a silent connection was closed while few waited";
  close(silent);
}

INSTANTIATE_TEST_SUITE_P(
    NavigationGate, TroubleReachingTheGate,
    ::testing::Values(GateTrouble{"held_3_s_after_each_of_two_connects", "stall 3000 2", {"stalled"}},
                      GateTrouble{"two_connects_refused", "refuse 2", {"refused", "refused", "passed"}}),
    [](const ::testing::TestParamInfo<GateTrouble>& info) { return std::string(info.param.name); });

// Out of files, the gate's listener cannot take a waiting connection in: it
// stops listening a while and tries again, without spinning, and takes the
// connection in once files are free again.
TEST(NavigationGateListener, PausesWhileOutOfFilesAndTakesTheConnectionInAfter) {
  gtk_init(nullptr, nullptr);
  kv3::testing::DesktopFileLimit limit;
  ASSERT_TRUE(limit.lowered());
  const std::string name = gate_socket_name();  // read from a file, while files can be opened
  ASSERT_FALSE(name.empty());
  const auto before = host::gtk::navigation_gate_listening();
  kv3::testing::AllFilesTaken files;
  ASSERT_TRUE(files.take_the_rest());
  // A file the program closes meanwhile (a web process of an earlier test
  // ending) may let the connection in: then another one waits, from then on.
  // Each asks without the token at once, so that once taken in it is
  // answered and closed.
  int waiting = -1;
  const std::string asks = "no-token 0 https://example.org/\n";
  const auto connect_anew = [&] {
    if (waiting >= 0) close(waiting);
    else files.give_one_back();
    waiting = new_stream_socket();
    return waiting >= 0 && connect_to_gate(waiting, name) &&
           send(waiting, asks.data(), asks.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(asks.size());
  };
  ASSERT_TRUE(connect_anew()) << std::strerror(errno);
  uint64_t accepted = before.accepted, pauses = before.pauses;
  bool connected = true;
  const bool paused_thrice = pass_by_pass_until([&] {
    files.take_the_rest();
    const auto now = host::gtk::navigation_gate_listening();
    if (now.accepted != accepted) {
      accepted = now.accepted;
      pauses = now.pauses;
      connected = connect_anew();
    }
    return !connected || now.pauses >= pauses + 3 || idle_wakes_since(before) > kSpinning;
  });
  const auto out_of_files = host::gtk::navigation_gate_listening();
  const uint64_t idle = idle_wakes_since(before);
  files.give_back();
  ASSERT_TRUE(connected) << std::strerror(errno);
  ASSERT_TRUE(paused_thrice);
  ASSERT_LE(idle, 1u) << "the listener spins";
  EXPECT_FALSE(out_of_files.listening);

  const auto told = read_until_closed(waiting);
  close(waiting);
  EXPECT_EQ(told, "D\n") << "the connection was never taken in and answered, or kept";
  EXPECT_EQ(host::gtk::navigation_gate_listening().accepted, accepted + 1);
}

// How a process of the user floods the gate: it holds its connections, or
// also connects anew each time the gate closed one.
struct Flood {
  const char* name;
  bool again;
};
void PrintTo(const Flood& flood, std::ostream* out) { *out << flood.name; }

class AFloodedGate : public ::testing::TestWithParam<Flood> {};

// A process of the user holds 1,100 connections to the gate, none showing
// the token, under a desktop's limit of 1,024 open files, while a workspace
// window opens: the listener does not spin, the page loads and answers, its
// alert shows headed with its origin (the module tells it through the gate)
// and is answered, and a top-level navigation the module asks about goes.
// The flood's last connections wait on all along, none closed for its time
// (the module's, late with its line, may push one out), and no more than
// eight.
TEST_P(AFloodedGate, KeepsTheProgramAnswering) {
  FakeService& service = program_service();
  auto& g = kv3::testing::program_harness(service);
  const std::string flood = std::string("/org/qdr-corp/flood/") + GetParam().name;
  const std::string path = flood + "/page", next = flood + "/next";
  service.route("GET", path, FakeReply::html("<title>flood</title>"));
  service.route("GET", next, FakeReply::html("<title>next</title>"));
  kv3::testing::DesktopFileLimit limit;
  ASSERT_TRUE(limit.lowered());
  const std::string name = gate_socket_name();
  ASSERT_FALSE(name.empty());
  const auto before = host::gtk::navigation_gate_listening();
  std::vector<std::string> args{name, "1100"};
  if (GetParam().again) args.emplace_back("again");
  // Without the web processes' preload: an instrumented helper would refuse it.
  kv3::test::HelperProcess flooder(std::string(KV3_FAKES_DIR) + "/gate_flooder", "gate_flooder", args, {},
                                   {"LD_PRELOAD"});
  struct KilledAtEnd {
    kv3::test::HelperProcess& helper;
    ~KilledAtEnd() { helper.signal(SIGKILL); }
  } killed_at_end{flooder};
  const std::string label = kv3::lib::workspace_label("qdr-corp");
  ASSERT_TRUE(kv3::lib::build_workspace_window(g.app(), "qdr-corp", label, path).ok());
  WindowClosedAtEnd closed_at_end{g.app(), label};

  ASSERT_TRUE(pass_by_pass_until([&] { return flooder.has_output() || idle_wakes_since(before) > kSpinning; }));
  ASSERT_LE(idle_wakes_since(before), 1u) << "the listener spins";
  ASSERT_EQ(flooder.line(), "held 1100");

  ASSERT_TRUE(g.wait_loaded(label, service.origin() + path));
  auto answered = g.eval(label, "return document.title + ' ' + (6 * 7);");
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_EQ(*answered, "flood 42");

  ASSERT_TRUE(g.app().get_window(label)->eval("setTimeout(() => alert('Still here.'))"));
  ASSERT_TRUE(g.run_until([&] { return kv3::testing::page_box(g.app(), label) != nullptr; })) << "no box";
  GtkDialog* box = kv3::testing::page_box(g.app(), label);
  EXPECT_EQ(kv3::testing::box_asker_line(box), service.origin() + " says:");
  kv3::testing::save_box_shot(g, box, std::string("box_while_the_gate_is_flooded_") + GetParam().name);
  gtk_dialog_response(box, GTK_RESPONSE_OK);
  ASSERT_TRUE(g.run_until([&] { return kv3::testing::page_box(g.app(), label) == nullptr; }));

  const size_t asked_before = service.requests_to(next).size();  // by an earlier run in the process
  ASSERT_TRUE(g.app().get_window(label)->eval("location.href = '" + next + "'"));
  EXPECT_TRUE(g.wait_loaded(label, service.origin() + next));
  EXPECT_EQ(service.requests_to(next).size(), asked_before + 1);
  EXPECT_LE(idle_wakes_since(before), 1u) << "the listener spins";
  const size_t waiting = host::gtk::navigation_gate_listening().waiting;
  EXPECT_GE(waiting, 1u) << "the flood's connections were closed for their time";
  EXPECT_LE(waiting, 8u);
}

INSTANTIATE_TEST_SUITE_P(NavigationGateListener, AFloodedGate,
                         ::testing::Values(Flood{"held", false}, Flood{"held_and_made_again", true}),
                         [](const ::testing::TestParamInfo<Flood>& info) { return std::string(info.param.name); });

// A workspace window whose web process cannot reach the gate at all shows the
// error page, standing for the address it was to load and saying that the
// program could not check it, and no request reaches the service; its Retry,
// once the gate can be reached again, asks again and loads the page. The
// workspace is one no other test opens: its web context is new, so no web
// process of it has connected to the gate before the connects are refused
// (every program window measured got a web process of its own; the check of
// its connects says so should one not).
TEST(NavigationGateUnreachable, ShowsTheErrorPageWhoseRetryLoadsOnceTheGateAnswers) {
  FakeService& service = program_service();
  auto& g = kv3::testing::program_harness(service);
  const std::string slug = "gate-down", label = kv3::lib::workspace_label(slug);
  const std::string path = "/org/gate-down/kv-3", address = service.origin() + path + "?from=start#top";
  service.route("GET", path, FakeReply::html("<title>up</title>"));
  const size_t mark = GateFaults::done_count();
  GateFaults faults("refuse");
  ASSERT_TRUE(kv3::lib::build_workspace_window(g.app(), slug, label, path + "?from=start#top").ok());
  WindowClosedAtEnd closed_at_end{g.app(), label};
  auto window = g.app().get_window(label);
  ASSERT_TRUE(window);

  kv3::Result<host::Json> shown = kv3::fail("not asked");
  const bool error_page = g.run_until([&] { return (shown = g.error_page(label, address)).ok(); });
  const auto process = g.web_process(label);
  ASSERT_TRUE(process) << process.error();
  const auto done = GateFaults::done_by(*process, mark);
  ASSERT_FALSE(done.empty()) << "the window's web process did not connect to the gate during the test";
  EXPECT_EQ(std::count(done.begin(), done.end(), "refused"), static_cast<long>(done.size()));
  const auto standing_for = window->url();
  ASSERT_TRUE(error_page) << shown.error() << "; the window stands for "
                          << (standing_for ? *standing_for : "nothing (" + standing_for.error() + ")");
  EXPECT_EQ((*shown)[0], "Can't open " + service.host() + ".");
  EXPECT_EQ((*shown)[1], address) << "Retry";
  const auto detail = g.eval(label, "return document.querySelector('main > p').textContent;");
  ASSERT_TRUE(detail) << detail.error();
  EXPECT_EQ(*detail, "The program could not check this address before loading it.");
  EXPECT_EQ(standing_for ? *standing_for : standing_for.error(), address);
  EXPECT_TRUE(service.requests_to(path).empty());
  // As the user sees it, once its text is drawn.
  GdkPixbuf* shot = nullptr;
  EXPECT_TRUE(g.run_until([&] {
    if (shot) g_object_unref(shot);
    shot = kv3::testing::save_screenshot(*window, "error_page_of_an_unasked_navigation");
    if (!shot) return false;
    const auto ground = kv3::testing::commonest_colour(shot);
    return kv3::testing::contrast(kv3::testing::most_contrasting(shot, ground), ground) > 3;
  })) << "the error page shows no text";
  if (shot) g_object_unref(shot);

  faults.pass();
  ASSERT_TRUE(g.eval(label, "setTimeout(() => document.getElementById('retry').click()); return true;"));
  ASSERT_TRUE(g.wait_loaded(label, address));
  EXPECT_EQ(service.requests_to(path).size(), 1u);
}

}  // namespace
