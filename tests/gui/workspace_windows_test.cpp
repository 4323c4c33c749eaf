// The program started with a case link, on the real engine, with its service
// origin routed to a stand-in service and a recording stand-in for the system
// browser: the public workspace window at the case page with the bridge, the
// navigation policy on real links and frames, the shared storage of one
// workspace, a killed web process reported to `controls`, a window closed
// before its page came, and full screen that no window manager carries out
// reported as unavailable.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string_view>
#include <tuple>
#include <vector>

#include "config/context.hpp"
#include "fake_service.hpp"
#include "glib_warnings.hpp"
#include "gtk_keys.hpp"
#include "host/page_returns.hpp"
#include "gui_harness.hpp"
#include "hand_clock.hpp"
#include "lib/caller.hpp"
#include "lib/host_state.hpp"
#include "lib/window_kinds.hpp"
#include "radio_view/sheet.hpp"
#include "screenshot.hpp"
#include "gtk_host.hpp"
#include "shell/deep_links.hpp"
#include "shell/startup.hpp"
#include "shell/window_builder.hpp"
#include "stand_in_browser.hpp"
#include "webkit_test_env.hpp"
#include <gdk/gdkx.h>
#include "x_desk.hpp"  // last: Xlib macros

namespace kv3 {
namespace {

using test::FakeReply;

const std::string kCase = "6f1d2a8c-93b4-4e0f-a7d2-5c3e9b1f0a64";
const std::string kLabel = "workspace-qdr-corp";
const std::string kCasePage = "/org/qdr-corp/kv-3?case=" + kCase;

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

test::FakeService& service() {
  static test::FakeService* s = [] {
    auto* s = new test::FakeService();
    const std::string page =
        "<!doctype html><meta charset=utf-8><title>KV-3</title>"
        "<a id=external href='https://news.example.org/today?x=1'>news</a>"
        "<a id=other href='/org/mbt-radio/kv-3'>another workspace</a>"
        "<a id=framed href='/org/qdr-corp/frames'>frames</a>";
    s->route("GET", "/org/qdr-corp/kv-3", FakeReply::html(page));
    s->route("GET", "/org/mbt-radio/kv-3", FakeReply::html("<title>mbt</title>"));
    s->route("GET", "/org/early/kv-3", FakeReply::never());
    s->route("GET", "/org/qdr-corp/radio/display",
             FakeReply::html("<!doctype html><title>radio</title><body style='margin:0;background:#7a3dbf'>"));
    s->route("GET", "/org/qdr-corp/leaving",
             FakeReply::html("<title>leaving</title><script>location.href = 'about:srcdoc'</script>"));
    s->route("GET", "/org/qdr-corp/frames",
             FakeReply::html("<!doctype html><title>frames</title>"
                             "<iframe id=same src='/embed/chart'></iframe>"
                             "<iframe id=cross src='https://frames.example.net/widget'></iframe>"));
    s->route("GET", "/embed/chart", FakeReply::html("<title>chart</title><a id=leave href='/docs/x'>x</a>"));
    s->route("GET", "/embed/next", FakeReply::html("<title>next</title>"));
    s->route("GET", "/widget", FakeReply::html("<title>widget</title>"));
    s->route("GET", "/docs/x", FakeReply::html("<title>docs</title>"));
    // Plain-http addresses on a workspace page.
    s->route("GET", "/org/qdr-corp/plain",
             FakeReply::html("<!doctype html><title>plain</title>"
                             "<a id=link href='http://plain.example.org/leak?x=1'>leak</a>"
                             "<form id=form method=post action='http://plain.example.org/form'>"
                             "<input name=secret value=s3cret></form>"
                             "<img id=image src='http://plain.example.org/pixel.png'>"
                             "<audio id=sound src='http://plain.example.org/sound.ogg' preload=auto></audio>"));
    // Downloads a page offers: an attachment, a `download` link, a data
    // address, a name with folder parts, and one that stalls midway.
    s->route("GET", "/org/qdr-corp/files",
             FakeReply::html("<!doctype html><title>files</title>"
                             "<a id=attachment href='/api/export.csv'>export</a>"
                             "<a id=named download='report.csv' href='/api/report'>report</a>"
                             "<a id=data download='note.txt' href='data:text/plain,hello'>note</a>"
                             "<a id=folders href='/api/odd'>odd</a>"
                             "<a id=stalled href='/api/stalled.bin'>stalled</a>"));
    auto attachment = [](std::string name, std::string body) {
      FakeReply r = FakeReply::text(200, std::move(body), "text/csv");
      r.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + name + "\"");
      return r;
    };
    s->route("GET", "/api/export.csv", attachment("export.csv", "new export"));
    s->route("GET", "/api/report", FakeReply::text(200, "new report"));
    s->route("GET", "/api/odd", attachment("../../odd.txt", "odd"));
    FakeReply stalled = attachment("stalled.bin", std::string(4096, 's'));
    stalled.mode = FakeReply::Mode::StallBody;
    stalled.stall_after = 1024;
    s->route("GET", "/api/stalled.bin", stalled);
    return s;
  }();
  return *s;
}

// The program as run() starts it (its setup, menus, command handler and
// access tables), with the case link in upper case on its command line.
testing::GuiHarness& gui() {
  static bool first = true;
  if (first) {
    first = false;
    host::gtk::set_web_context_hook([](void* context) {
      test::route_context_to(WEBKIT_WEB_CONTEXT(context), service(), {"frames.example.net"});
    });
  }
  auto context = lib::on_config_thread([] { return config::generated_context(config::compiled_asset_table()); });
  host::Builder builder = lib::make_builder({});
  builder.access_check(context.access);
  return testing::GuiHarness::build(std::move(builder), config::host_config(context),
                                    {"kv3", "PELLACREST-KV3://case/" + upper(kCase)});
}

std::filesystem::path browser_log() {
  static const auto log = [] {
    auto path = std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) / "browser.log";
    test::register_stand_in_browser(path);
    return path;
  }();
  return log;
}

// Collects what `controls` hears of `event` from now on in window.heard[event]
// (one listener per event, whichever test added it first).
void listen_in_controls(const std::string& event) {
  auto& g = gui();
  ASSERT_TRUE(g.wait_loaded("controls", "kv3://localhost/index.html"));
  auto r = g.eval("controls", "window.heard = window.heard || {}; const name = '" + event +
                                  "'; const listening = name in window.heard; window.heard[name] = [];"
                                  " if (!listening) await window.__KV3_HOST__.listen(name,"
                                  " (e) => window.heard[name].push(e.payload));"
                                  " return true;");
  ASSERT_TRUE(r) << r.error();
}

// The failures heard other than unresponsive reports (a loaded machine), as
// the page's JSON text, members in the order they came.
std::string exits_heard() {
  auto r = gui().eval("controls",
                      "const heard = window.heard['ulmix:workspace-failed'] || [];"
                      " return JSON.stringify(heard.filter((e) => e.kind !== 2));");
  return r && r->is_string() ? r->get<std::string>() : "";
}

host::Json heard(const std::string& event) {
  auto r = gui().eval("controls", "return window.heard['" + event + "'];");
  return r ? *r : host::Json();
}
const std::string& case_page() {
  static const std::string url = service().origin() + kCasePage;
  return url;
}

void click(const std::string& label, const std::string& id) {
  auto r = gui().eval(label, "document.getElementById('" + id + "').click(); return true;");
  ASSERT_TRUE(r) << r.error();
}

TEST(WorkspaceWindows, StartedWithACaseLinkThePublicWorkspaceOpensAtTheCaseWithTheBridge) {
  auto& g = gui();
  ASSERT_TRUE(g.run_until([] { return !service().requests_to("/org/qdr-corp/kv-3").empty(); }));
  EXPECT_EQ(service().requests_to("/org/qdr-corp/kv-3").at(0).target, kCasePage);
  ASSERT_TRUE(g.show_page(kLabel, case_page()));
  auto bridge = g.eval(kLabel,
                       "const b = window.__ULMIX_ZADIDER__;"
                       " return [typeof b, Object.isFrozen(b), typeof b.saveFile, document.title];");
  ASSERT_TRUE(bridge) << bridge.error();
  EXPECT_EQ(*bridge, (host::Json{"object", true, "function", "KV-3"}));
}

TEST(WorkspaceWindows, AnExternalLinkGoesToTheBrowserAndAnotherWorkspaceIsRefused) {
  auto& g = gui();
  ASSERT_TRUE(g.show_page(kLabel, case_page()));
  const auto log = browser_log();
  const std::string opened = test::read_text(log) + "open https://news.example.org/today?x=1\n";
  listen_in_controls("ulmix:workspace-boundary");
  ASSERT_TRUE(g.hide("controls"));
  const size_t mark = g.emitted_count();

  click(kLabel, "external");
  ASSERT_TRUE(g.run_until([&] { return test::read_text(log) == opened; })) << test::read_text(log);
  EXPECT_TRUE(g.controls_hidden_since(mark));

  // The refusal is told after anything the external link could have told.
  click(kLabel, "other");
  ASSERT_TRUE(g.run_until([&] { return !heard("ulmix:workspace-boundary").empty(); }));
  EXPECT_EQ(heard("ulmix:workspace-boundary"), host::Json::array({"qdr-corp"}));
  EXPECT_TRUE(g.visible("controls"));
  // Neither address was fetched; the window keeps the case page.
  EXPECT_TRUE(service().requests_to("/org/mbt-radio/kv-3").empty());
  EXPECT_TRUE(service().requests_to("/today").empty());
  EXPECT_TRUE(g.wait_loaded(kLabel, case_page()));
  EXPECT_EQ(test::read_text(log), opened);
}

TEST(WorkspaceWindows, FramesOfAnyOriginLoadWithoutBrowserOrBoundary) {
  auto& g = gui();
  const auto log = browser_log();
  const std::string before = test::read_text(log);
  ASSERT_TRUE(g.show_page(kLabel, case_page()));
  listen_in_controls("ulmix:workspace-boundary");
  ASSERT_TRUE(g.hide("controls"));
  const size_t mark = g.emitted_count();
  click(kLabel, "framed");
  ASSERT_TRUE(g.wait_loaded(kLabel, service().origin() + "/org/qdr-corp/frames"));
  ASSERT_TRUE(g.run_until([&] {
    return service().requests_to("/embed/chart").size() == 1 && service().requests_to("/widget").size() == 1;
  }));
  EXPECT_EQ(*service().requests_to("/widget")[0].header("host"), "frames.example.net");
  // A frame navigating to a page that the top level may not show is its own
  // business: it loads there, and nobody is told.
  auto r = g.eval(kLabel, "document.getElementById('same').contentWindow.location = '/embed/next'; return true;");
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(g.run_until([&] { return service().requests_to("/embed/next").size() == 1; }));
  r = g.eval(kLabel, "document.getElementById('cross').src = 'https://frames.example.net/docs/x'; return true;");
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(g.run_until([&] { return service().requests_to("/docs/x").size() == 1; }));
  // A top-level navigation is decided before its request leaves: had a frame's
  // been taken for one, `controls` would be shown by now.
  EXPECT_TRUE(g.controls_hidden_since(mark));
  // The frame's request has arrived; its new document comes a moment later.
  const auto titles = [&] {
    auto r = g.eval(kLabel, "return [document.title, document.getElementById('same').contentDocument.title];");
    return r ? *r : host::Json(r.error());
  };
  EXPECT_TRUE(g.run_until([&] { return titles() == host::Json{"frames", "next"}; })) << titles();

  // Markers that come after anything the frames could have told: an external
  // address and another workspace, asked for by the top level.
  ASSERT_TRUE(g.eval(kLabel, "location.href = 'https://news.example.org/marker'; return true;"));
  ASSERT_TRUE(g.run_until([&] { return test::read_text(log) != before; }));
  EXPECT_EQ(test::read_text(log), before + "open https://news.example.org/marker\n");
  ASSERT_TRUE(g.eval(kLabel, "location.href = '/org/mbt-radio/kv-3'; return true;"));
  ASSERT_TRUE(g.run_until([&] { return !heard("ulmix:workspace-boundary").empty(); }));
  EXPECT_EQ(heard("ulmix:workspace-boundary"), host::Json::array({"qdr-corp"}));
}

// The top level may show a blank page, but a frame-source document is no page
// of a workspace: sent there, the window shows its page again.
TEST(WorkspaceWindows, TheTopLevelMayGoBlankButNotToAFrameSourceDocument) {
  auto& g = gui();
  ASSERT_TRUE(g.run_until([&] { return g.app().get_window(kLabel) != nullptr; }));
  ASSERT_TRUE(g.show_page(kLabel, case_page()));
  auto window = std::dynamic_pointer_cast<host::gtk::GtkWebWindow>(g.app().get_window(kLabel));
  ASSERT_TRUE(window);
  {
    test::LoadWatch watch(window->view());
    ASSERT_TRUE(g.eval(kLabel, "location.href = 'about:srcdoc'; return true;"));
    EXPECT_TRUE(g.run_until([&] { return watch.finished_after("about:srcdoc", case_page()); })) << watch.describe();
    EXPECT_TRUE(g.wait_loaded(kLabel, case_page()));
  }
  ASSERT_TRUE(g.eval(kLabel, "location.href = 'about:blank'; return true;"));
  EXPECT_TRUE(g.wait_loaded(kLabel, "about:blank"));
}

// A page that leaves itself for a frame-source document on every load is
// brought back three times, then the window says so on its error page; F5 and
// Ctrl+R load the page again, brought back no more until the window settled.
TEST(WorkspaceWindows, APageThatKeepsLeavingEndsOnAnErrorPageThatTheReloadKeysTryAgain) {
  auto& g = gui();
  const std::string label = "station-qdr-corp__leaving__" + kCase;
  const std::string path = "/org/qdr-corp/leaving";
  const std::string says = "This page kept leaving itself. Choose Retry to load it again.";
  ASSERT_TRUE(g.run_until([&] { return g.app().get_window(kLabel) != nullptr; }));
  ASSERT_TRUE(g.hide("controls"));
  // A window of its own: it has brought back no page before, on any clock.
  test::HandClock hand(g.app());
  const size_t before = service().requests_to(path).size();
  ASSERT_TRUE(lib::build_workspace_window(g.app(), "qdr-corp", label, path).ok());
  auto window = std::dynamic_pointer_cast<host::gtk::GtkWebWindow>(g.app().get_window(label));
  ASSERT_TRUE(window);
  // The error page of a fresh document (window.before gone), after `loads`
  // requests for the page in all; its words name the button it shows.
  const auto ends_on_error_page = [&](size_t loads) -> ::testing::AssertionResult {
    Result<host::Json> shown = fail("not asked");
    if (g.run_until([&] {
          shown = g.eval(label, "return [window.before === undefined, document.readyState,"
                                " !!document.body?.innerText.includes('" + says + "'),"
                                " document.querySelector('h1')?.textContent === '" + says + "',"
                                " document.getElementById('retry')?.textContent];");
          return service().requests_to(path).size() >= before + loads && shown &&
                 *shown == host::Json{true, "complete", true, true, "Retry"};
        }))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << service().requests_to(path).size() - before
                                         << " requests for the page; it shows "
                                         << (shown ? shown->dump() : shown.error());
  };

  ASSERT_TRUE(ends_on_error_page(4));
  EXPECT_EQ(service().requests_to(path).size(), before + 4);
  EXPECT_EQ(*window->url(), service().origin() + path);
  // Nothing on an error page could answer a close, and a window with a title
  // bar gets its error page without a Close of its own.
  EXPECT_FALSE(*window->page_can_answer());
  auto offers_close = g.eval(label, "return !!document.getElementById('close');");
  ASSERT_TRUE(offers_close) << offers_close.error();
  EXPECT_EQ(*offers_close, false);
  GdkPixbuf* shot = testing::save_screenshot(*window, "page_kept_leaving");
  if (shot) g_object_unref(shot);

  // Before the window settled, a reload loads the page once more and ends there.
  ASSERT_TRUE(g.eval(label, "window.before = true; return true;"));
  test::press_key(window->window(), GDK_KEY_F5, GdkModifierType(0));
  ASSERT_TRUE(ends_on_error_page(5));
  EXPECT_EQ(service().requests_to(path).size(), before + 5);

  hand.clock().advance(host::kFirstSettle);
  ASSERT_TRUE(g.eval(label, "window.before = true; return true;"));
  test::press_key(window->window(), GDK_KEY_r, GDK_CONTROL_MASK);
  ASSERT_TRUE(ends_on_error_page(9));
  EXPECT_EQ(service().requests_to(path).size(), before + 9);
  ASSERT_TRUE(window->destroy());
}

TEST(WorkspaceWindows, TwoWindowsOfOneWorkspaceShareLocalStorage) {
  auto& g = gui();
  const std::string second = "station-qdr-corp__board__" + kCase;
  ASSERT_TRUE(g.show_page(kLabel, case_page())) << [&] {
    auto says = g.eval(kLabel, "return location.href + ' ' + document.readyState;");
    auto address = g.app().get_window(kLabel)->url();
    return "the view names " + (address ? *address : address.error()) + ", the page says " +
           (says ? says->dump() : says.error());
  }();
  auto set = g.eval(kLabel, "localStorage.setItem('shared', 'from the first'); return true;");
  ASSERT_TRUE(set) << set.error();
  ASSERT_TRUE(lib::build_workspace_window(g.app(), "qdr-corp", second, "/org/qdr-corp/kv-3").ok());
  ASSERT_TRUE(g.wait_loaded(second, service().origin() + "/org/qdr-corp/kv-3"));
  EXPECT_EQ(*g.eval(second, "return localStorage.getItem('shared');"), "from the first");
  ASSERT_TRUE(g.eval(second, "localStorage.setItem('back', 'from the second'); return true;"));
  // Another web process's write arrives through the storage process, a moment later.
  EXPECT_TRUE(g.run_until([&] { return *g.eval(kLabel, "return localStorage.getItem('back');") == "from the second"; }));
  const auto folder = std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "space.qdrcorp.kv3.public" /
                      "workspaces" / "qdr-corp";
  EXPECT_TRUE(std::filesystem::is_directory(folder)) << folder;
  ASSERT_TRUE(g.app().get_window(second)->destroy());
}

// The plain-http requests that reached the stand-in service (the engine's proxy) for `host`.
size_t plain_http_requests_to(const std::string& host) {
  size_t n = 0;
  for (const auto& r : service().requests())
    if (r.target.starts_with("http://" + host + "/")) ++n;
  return n;
}

TEST(WorkspaceWindows, PlainHttpLinksAndFormsAreDecidedBeforeTheirRequestLeaves) {
  auto& g = gui();
  const auto log = browser_log();
  ASSERT_TRUE(g.run_until([&] { return g.app().get_window(kLabel) != nullptr; }));
  ASSERT_TRUE(g.show_page(kLabel, service().origin() + "/org/qdr-corp/plain"));
  for (auto [id, action, address] : {std::tuple{"link", ".click()", "http://plain.example.org/leak?x=1"},
                                     std::tuple{"form", ".submit()", "http://plain.example.org/form"}}) {
    const std::string before = test::read_text(log);
    ASSERT_TRUE(g.eval(kLabel, std::string("document.getElementById('") + id + "')" + action + "; return true;"));
    ASSERT_TRUE(g.run_until([&] { return test::read_text(log) != before; })) << id;
    // A later address marks the point by which a second open would show.
    const std::string marker = std::string("https://news.example.org/after-") + id;
    ASSERT_TRUE(g.eval(kLabel, "location.href = '" + marker + "'; return true;"));
    ASSERT_TRUE(g.run_until([&] { return test::read_text(log).find(marker) != std::string::npos; }));
    EXPECT_EQ(test::read_text(log), before + "open " + address + "\nopen " + marker + "\n")
        << "the browser gets it once";
    EXPECT_TRUE(g.wait_loaded(kLabel, service().origin() + "/org/qdr-corp/plain")) << "the page stays";
  }
  // Passive content is no navigation: never handed to the browser.
  EXPECT_EQ(test::read_text(log).find("pixel.png"), std::string::npos);
  EXPECT_EQ(test::read_text(log).find("sound.ogg"), std::string::npos);
  EXPECT_EQ(plain_http_requests_to("plain.example.org"), 0u) << "nothing was sent";
}

// Names and contents of the files in `folder`.
std::map<std::string, std::string> files_in(const std::filesystem::path& folder) {
  std::map<std::string, std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    found[entry.path().filename().string()] = test::read_text(entry.path());
  return found;
}

TEST(WorkspaceWindows, DownloadsGoToTheDownloadsFolderUnderNewNamesAndNothingIsLost) {
  auto& g = gui();
  // The user's Downloads folder already holds files of the names offered.
  const auto downloads = std::filesystem::path(std::getenv("XDG_CONFIG_HOME")).parent_path() / "Downloads";
  std::filesystem::create_directories(downloads);
  std::ofstream(std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) / "user-dirs.dirs")
      << "XDG_DOWNLOAD_DIR=\"" << downloads.string() << "\"\n";
  std::ofstream(downloads / "export.csv") << "my export";
  std::ofstream(downloads / "report.csv") << "my report";

  // The test watches the downloads of the workspace's web context.
  ASSERT_TRUE(g.run_until([&] { return g.app().get_window(kLabel) != nullptr; }));
  auto window = std::dynamic_pointer_cast<host::gtk::GtkWebWindow>(g.app().get_window(kLabel));
  ASSERT_TRUE(window);
  static std::vector<WebKitDownload*> started;
  started.clear();
  g_signal_connect(webkit_web_view_get_context(window->view()), "download-started",
                   G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* d, gpointer) {
                     started.push_back(WEBKIT_DOWNLOAD(g_object_ref(d)));
                   }),
                   nullptr);

  ASSERT_TRUE(g.show_page(kLabel, service().origin() + "/org/qdr-corp/files"));
  // One at a time: a second navigation would stop the first.
  const std::pair<const char*, const char*> offered[] = {
      {"attachment", "export (1).csv"}, {"named", "report (1).csv"}, {"data", "note.txt"}, {"folders", "odd.txt"}};
  for (auto [id, saved_as] : offered) {
    click(kLabel, id);
    EXPECT_TRUE(g.run_until([&] { return files_in(downloads).count(saved_as) == 1; })) << id;
  }
  const std::map<std::string, std::string> expected = {{"export.csv", "my export"},
                                                       {"report.csv", "my report"},
                                                       {"export (1).csv", "new export"},
                                                       {"report (1).csv", "new report"},
                                                       {"note.txt", "hello"},
                                                       {"odd.txt", "odd"}};
  EXPECT_EQ(files_in(downloads), expected);

  // A download cancelled midway leaves nothing behind.
  started.clear();
  click(kLabel, "stalled");
  ASSERT_TRUE(g.run_until([&] {
    return started.size() == 1 && webkit_download_get_received_data_length(started[0]) > 0;
  }));
  // Midway only hidden files of the download's own are new.
  for (const auto& [name, bytes] : files_in(downloads))
    EXPECT_TRUE(expected.count(name) || name.starts_with(".kv3-download-")) << name;
  webkit_download_cancel(started[0]);
  EXPECT_TRUE(g.run_until([&] { return files_in(downloads) == expected; }));
  EXPECT_EQ(files_in(downloads), expected);
  for (auto* d : started) g_object_unref(d);
  EXPECT_TRUE(g.wait_loaded(kLabel, service().origin() + "/org/qdr-corp/files")) << "the page stays";
}

TEST(WorkspaceWindows, AKilledWebProcessIsReportedToControls) {
  auto& g = gui();
  listen_in_controls("ulmix:workspace-failed");
  ASSERT_TRUE(g.hide("controls"));
  const size_t mark = g.emitted_count();
  const std::string label = "workspace-mbt-radio";
  ASSERT_TRUE(lib::build_workspace_window(g.app(), "mbt-radio", label, "/org/mbt-radio/kv-3").ok());
  ASSERT_TRUE(g.wait_loaded(label, service().origin() + "/org/mbt-radio/kv-3"));
  ASSERT_TRUE(g.controls_hidden_since(mark));

  ASSERT_TRUE(g.end_web_process(label, SIGKILL));
  ASSERT_TRUE(g.run_until([&] { return exits_heard() != "[]"; }));
  EXPECT_EQ(exits_heard(), R"([{"label":"workspace-mbt-radio","kind":1}])");
  EXPECT_TRUE(g.visible("controls"));
  EXPECT_TRUE(g.app().state<lib::HostState>().failed_labels.with(
      [&](const auto& labels) { return labels.count(label) == 1; }));
  EXPECT_NE(g.app().get_window(label), nullptr) << "the window stays open";
}

// A window of every kind: the Private Radio sheet opened as its opener opens
// it, the others by the window builder.
struct KindOfWindow {
  const char* name;
  std::string label;
  bool sheet;
};
std::vector<KindOfWindow> kinds_of_window() {
  return {
      {"Station", lib::station_label("qdr-corp", "map", "7"), false},
      {"RadioDisplay", lib::radio_display_label("qdr-corp"), false},
      {"RadioOverlay", std::string(lib::window_kind_row(lib::WindowKind::RadioOverlay).label_prefix) + "qdr-corp", false},
      {"GameOverlay", lib::game_overlay_label("qdr-corp"), false},
      {"PrivateRadioSheet", lib::sheet_label(kLabel), true},
  };
}

// Every kind of window whose web process ended shows the error page in its
// place, with Retry, and Close where the window has no title bar; Retry
// brings the page back, and so does F5 on the Private Radio sheet, a window
// without reload keys of its own.
class EveryKindOfWindowWhosePageProcessEnded : public ::testing::TestWithParam<KindOfWindow> {};

TEST_P(EveryKindOfWindowWhosePageProcessEnded, OffersAWayBack) {
  auto& g = gui();
  const KindOfWindow& kind = GetParam();
  // The sheet's opener, which the program opens at its start.
  ASSERT_TRUE(g.run_until([&] { return g.app().get_window(kLabel) != nullptr; }));
  ASSERT_TRUE(g.show_page(kLabel, case_page()));
  const std::string path = "/org/qdr-corp/radio/display";
  const std::string page = kind.sheet ? "kv3://localhost/private-radio.html" : service().origin() + path;
  if (auto old = g.app().get_window(kind.label)) {
    ASSERT_TRUE(old->destroy());
  }
  ASSERT_TRUE(g.run_until([&] { return !g.app().get_window(kind.label); }));
  if (kind.sheet) {
    auto spec = radio_view::sheet_spec(g.app(), kind.label, kLabel,
                                       g.app().paths().local_data / "private-radio-webviews" / "qdr-corp", {});
    auto made = g.app().build_window(spec);
    ASSERT_TRUE(made) << made.error();
  } else {
    ASSERT_TRUE(lib::build_workspace_window(g.app(), "qdr-corp", kind.label, path));
  }
  ASSERT_TRUE(g.wait_loaded(kind.label, page));
  auto window = std::dynamic_pointer_cast<host::gtk::GtkWebWindow>(g.app().get_window(kind.label));
  ASSERT_TRUE(window);

  ASSERT_TRUE(g.end_web_process(kind.label, SIGKILL));
  ASSERT_TRUE(g.run_until([&] { return g.error_page(kind.label, page).ok(); }));
  auto offered = *g.error_page(kind.label, page);
  offered.erase(3);  // what has the focus: the window may take none
  EXPECT_EQ(offered, (host::Json{"This page stopped unexpectedly.", page, !window->spec().decorations}));
  if (kind.sheet)
    test::press_key(window->window(), GDK_KEY_F5, GdkModifierType(0));
  else
    click(kind.label, "retry");
  EXPECT_TRUE(g.run_until([&] { return g.shows_loaded_page(kind.label, page); }));
  ASSERT_TRUE(window->destroy());
}

INSTANTIATE_TEST_SUITE_P(WorkspaceWindows, EveryKindOfWindowWhosePageProcessEnded,
                         ::testing::ValuesIn(kinds_of_window()),
                         [](const auto& info) { return std::string(info.param.name); });

// The window's place and size (x, y, width, height) as the X server has them.
std::array<int, 4> x_geometry(const std::string& label) {
  auto window = std::dynamic_pointer_cast<host::gtk::GtkWebWindow>(gui().app().get_window(label));
  std::array<int, 4> r{};
  if (window) gdk_window_get_geometry(gtk_widget_get_window(GTK_WIDGET(window->window())), &r[0], &r[1], &r[2], &r[3]);
  return r;
}

TEST(WorkspaceWindows, WithoutAWindowManagerFullScreenIsReportedUnavailableAndTheWindowKeepsItsSize) {
  auto& g = gui();
  const std::string radio = "radio-display-qdr-corp", page = service().origin() + "/org/qdr-corp/radio/display";
  if (!g.app().get_window(radio)) {
    ASSERT_TRUE(lib::build_workspace_window(g.app(), "qdr-corp", radio, "/org/qdr-corp/radio/display").ok());
  }
  ASSERT_TRUE(g.wait_loaded(radio, page));
  const auto before = x_geometry(radio);
  ASSERT_GT(before[2], 0);
  const std::pair<const char*, const char*> actions[] = {{"second_screen_action", "Fullscreen unavailable."},
                                                         {"radio_view_action", "The display could not change size."}};
  for (auto [command, unavailable] : actions) {
    SCOPED_TRACE(command);
    auto r = g.eval(radio, std::string("try { return {value: await window.__KV3_HOST__.invoke('") + command +
                               "', {action: 'fullscreen'})}; } catch (e) { return {error: e}; }");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, (host::Json{{"error", unavailable}}));
    EXPECT_FALSE(*g.app().get_window(radio)->is_fullscreen());
    EXPECT_EQ(x_geometry(radio), before);
  }
  // On the screen the page stays in its window: beyond its corner is no page.
  // In front, so that the shot shows the whole window.
  gdk_window_raise(gtk_widget_get_window(GTK_WIDGET(
      std::dynamic_pointer_cast<host::gtk::GtkWebWindow>(g.app().get_window(radio))->window())));
  auto inner = g.app().get_window(radio)->inner_position();
  auto size = g.app().get_window(radio)->inner_size();
  ASSERT_TRUE(inner && size);
  const int right = inner->x + size->width, bottom = inner->y + size->height;
  GdkPixbuf* shot = nullptr;
  EXPECT_TRUE(g.run_until([&] {
    if (shot) g_object_unref(shot);
    shot = testing::whole_screen();
    return shot && testing::pixel_of(shot, right - 2, bottom - 2) == 0x7a3dbfu;
  })) << "the page's corner is not painted";
  ASSERT_TRUE(shot);
  testing::save_shot(shot, "fullscreen_without_window_manager");
  ASSERT_LT(right + 2, gdk_pixbuf_get_width(shot));
  ASSERT_LT(bottom + 2, gdk_pixbuf_get_height(shot));
  EXPECT_NE(testing::pixel_of(shot, right + 2, bottom + 2), 0x7a3dbfu);
  g_object_unref(shot);
  ASSERT_TRUE(g.app().get_window(radio)->destroy());
}


// The window manager's close sent as soon as a workspace window is mapped
// with the keyboard, before its page has come: the last workspace window
// goes, and `controls` shows in its place as it goes. Nothing of the closed
// window is used once GTK frees it: not one GLib or GTK warning meanwhile.
TEST(WorkspaceWindows, AWindowClosedBeforeItsPageCameGoesWithoutAWarning) {
  auto& g = gui();
  ASSERT_TRUE(g.run_until([&] { return g.app().get_window(kLabel) != nullptr; }));
  // The window closed is the last of the workspace windows.
  for (auto& open : g.app().windows()) {
    if (!lib::workspace_slug_of_label(open->label())) continue;
    ASSERT_TRUE(open->destroy()) << open->label();
  }
  // The public workspace comes back at its case for the tests after this one.
  struct Reopen {
    host::App& app;
    ~Reopen() { lib::open_public_workspace(app, kCasePage); }
  } reopen{g.app()};
  ASSERT_TRUE(g.hide("controls"));
  const std::string label = "workspace-early";
  const size_t asked = service().requests_to("/org/early/kv-3").size();
  ASSERT_TRUE(lib::build_workspace_window(g.app(), "early", label, "/org/early/kv-3"));
  auto window = std::dynamic_pointer_cast<host::gtk::GtkWebWindow>(g.app().get_window(label));
  ASSERT_TRUE(window);
  ASSERT_TRUE(g.run_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window->window())) != FALSE; }));
  ASSERT_TRUE(window->set_focus());
  ASSERT_TRUE(g.run_until([&] { return gtk_window_is_active(window->window()) != FALSE; }));
  ASSERT_TRUE(g.run_until([&] { return service().requests_to("/org/early/kv-3").size() > asked; }));
  const unsigned long xid = gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(window->window())));
  window.reset();

  test::GlibWarnings warnings;
  test::XDesk desk;
  ASSERT_TRUE(desk.ok());
  desk.ask_to_close(xid);
  ASSERT_TRUE(g.run_until([&] { return !g.app().get_window(label) && g.visible("controls"); }));
  EXPECT_EQ(warnings.logged(), std::vector<std::string>{});
}
}  // namespace
}  // namespace kv3
