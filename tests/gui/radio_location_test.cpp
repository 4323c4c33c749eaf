// The radio page reads the player's location in the real engine: a stand-in
// of the workspace radio page binds a Game.log through radioLocation.connect
// (the real open dialog, answered by the test), then polls
// radioLocation.status while the game appends lines.
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <fstream>
#include <regex>

#include "config/context.hpp"
#include "config/product.hpp"
#include "fake_service.hpp"
#include "game_fixture.hpp"
#include "program_harness.hpp"
#include "config/local_assets.hpp"
#include "shell/startup.hpp"
#include "shell/window_builder.hpp"
#include "webkit_test_env.hpp"

namespace kv3 {
namespace {

namespace fs = std::filesystem;
using host::Json;

// Every script of these tests runs in the window of this label. open_radio_page builds it once and
// later tests find it again.
constexpr const char* kLabel = "workspace-qdr-corp";

// Built on first use and shared by all tests: gui() adds its route here and hands the same object
// to the harness on each call.
test::FakeService& service() {
  static test::FakeService s;
  return s;
}

testing::GuiHarness& gui() {
  // The static's initialiser runs once, ahead of the first program_harness call below, so the
  // settings backend is chosen and the page's route is in place before any window loads.
  static bool prepared = [] {
    // The file chooser keeps its settings in memory, not in a dconf database.
    setenv("GSETTINGS_BACKEND", "memory", 1);
    service().route("GET", "/org/qdr-corp/kv-3", test::FakeReply::html("<title>radio</title><p>kv-3</p>"));
    return true;
  }();
  (void)prepared;
  return testing::program_harness(service());
}

void open_radio_page() {
  auto& g = gui();
  // The tests share one app, so an earlier test may have left the window open. It is then reused
  // as it stands, with the globals that test set on the page.
  if (g.app().get_window(kLabel)) return;
  const std::string page = "https://" + std::string(config::service_host()) + "/org/qdr-corp/kv-3";
  ASSERT_TRUE(lib::build_workspace_window(g.app(), "qdr-corp", kLabel, "/org/qdr-corp/kv-3"));
  ASSERT_TRUE(g.wait_loaded(kLabel, page));
}

// The radio page's call through the injected page bridge.
std::string call_script(const std::string& method, const std::string& profile, const std::string& handle,
                        const std::string& more = "") {
  // The handle is quoted by Json, but the profile goes between single quotes as it is and must
  // hold no quote or backslash. `more` is pasted after the handle, so it brings its own comma, as
  // ", true" does. Both outcomes become a plain result, {value: ...} or {error: message}, so a
  // refused call reaches the test as data and not as a failed script.
  return "window.__ULMIX_ZADIDER__.radioLocation." + method + "('" + profile + "', " + Json(handle).dump() + more +
         ").then(v => ({value: v}), e => ({error: e.message}))";
}

// The visible "Choose Game.log" dialogs.
std::vector<GtkFileChooser*> open_dialogs() {
  std::vector<GtkFileChooser*> found;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    auto* w = GTK_WINDOW(l->data);
    // A toplevel may have no title; the null check has to stand before the std::string comparison.
    const char* title = gtk_window_get_title(w);
    if (GTK_IS_FILE_CHOOSER_DIALOG(w) && gtk_widget_get_visible(GTK_WIDGET(w)) && title &&
        std::string(title) == "Choose Game.log")
      found.push_back(GTK_FILE_CHOOSER(w));
  }
  // Only the list belongs to the caller. The windows stay GTK's, so the returned pointers hold
  // only as long as their dialogs do.
  g_list_free(all);
  return found;
}

// Picks `log` in an open dialog and accepts it.
void choose(GtkFileChooser* dialog, const fs::path& log) {
  // The chooser selects the file only after it has loaded the folder, so the main loop runs until
  // the dialog reports this very path. Accepting earlier could answer without a file.
  gtk_file_chooser_set_filename(dialog, log.c_str());
  bool selected = gui().run_until([&] {
    char* chosen = gtk_file_chooser_get_filename(dialog);
    bool same = chosen && log == chosen;
    g_free(chosen);
    return same;
  });
  EXPECT_TRUE(selected) << "the dialog did not select " << log;
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
}

// Asks the filter about a bare name, with no file behind it. `contains` tells GTK that the display
// name is the one field filled in.
bool filter_admits(GtkFileFilter* filter, const char* name) {
  GtkFileFilterInfo info{};
  info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
  info.display_name = name;
  return gtk_file_filter_filter(filter, &info);
}

// Connects from the page: the player picks `log` in the open dialog.
Json connect(const std::string& profile, const std::string& handle, const fs::path& log) {
  auto& g = gui();
  // The promise is parked on the page, not awaited: it settles only once the dialog is answered,
  // which this same function does further down. Awaiting it here would wait for itself.
  auto started = g.eval(kLabel, "window.__connect = " + call_script("connect", profile, handle) +
                                    "; return true;");
  EXPECT_TRUE(started) << (started ? "" : started.error());
  GtkFileChooser* dialog = nullptr;
  EXPECT_TRUE(g.run_until([&] {
    auto open = open_dialogs();
    // Two open dialogs count as none, so the pick cannot land in another call's dialog.
    dialog = open.size() == 1 ? open[0] : nullptr;
    return dialog != nullptr;
  })) << "no open dialog";
  if (!dialog) return nullptr;

  // One filter, "Game log", that shows *.log in any letter case.
  GSList* filters = gtk_file_chooser_list_filters(dialog);
  EXPECT_EQ(g_slist_length(filters), 1u);
  if (filters) {
    auto* filter = GTK_FILE_FILTER(filters->data);
    EXPECT_STREQ(gtk_file_filter_get_name(filter), "Game log");
    EXPECT_TRUE(filter_admits(filter, "Game.log"));
    EXPECT_TRUE(filter_admits(filter, "GAME.LOG"));
    EXPECT_FALSE(filter_admits(filter, "Game.txt"));
  }
  // Frees the list alone; the filters still belong to the dialog, which is used next.
  g_slist_free(filters);
  choose(dialog, log);

  // Collects the parked promise, whether it has settled by now or not.
  auto answer = g.eval(kLabel, "return await window.__connect;");
  EXPECT_TRUE(answer) << (answer ? "" : answer.error());
  return answer ? *answer : Json();
}

Json status(const std::string& profile, const std::string& handle, bool arm = false) {
  auto answer = gui().eval(kLabel, "return await " + call_script("status", profile, handle, arm ? ", true" : "") + ";");
  EXPECT_TRUE(answer) << (answer ? "" : answer.error());
  return answer ? *answer : Json();
}

// Polls as the page does until `pred` holds for the location.
Json poll_until(const std::string& profile, const std::string& handle, const std::function<bool(const Json&)>& pred) {
  // Kept outside the loop so that after the 60 seconds the caller still gets the last answer to
  // show. An {error: ...} answer has no "value": `pred` never sees it and polling goes on.
  Json last;
  gui().run_until(
      [&] {
        last = status(profile, handle);
        return last.contains("value") && pred(last["value"]);
      },
      std::chrono::seconds(60));
  return last;
}

// One log line, newline included. entered("Hurston", t) is read back by the test below as label
// "Hurston" with observedAt t.
std::string entered(const std::string& place, const std::string& time) {
  return "<" + time + "> [Notice] <SHUDEvent_OnNotification> Added notification \"Entered " + place +
         " Jurisdiction: \" [3] to queue.\n";
}

TEST(RadioLocationInTheEngine, AGeneratedLogIsWatched) {
  open_radio_page();
  testing::TempDir dir;
  const fs::path log = dir.path() / "StarCitizen" / "LIVE" / "Game.log";
  fs::create_directories(log.parent_path());
  const std::string handle = "Gui_Pilot";
  testing::write_file(log, "<2025-04-19T08:06:14.200Z> [Notice] <Legacy login response> [CIG-net] User Login "
                           "Success - Handle[" + handle + "] - Time[1]\n");
  const std::string profile = "0b6f2d6e-5a4c-4d3b-9e2f-1a2b3c4d5e6f";

  auto connected = connect(profile, handle, log);
  EXPECT_EQ(connected, Json::parse(R"({"value":{"configured":true,"state":"watching","catchingUp":false,)"
                                   R"("position":null,"inventory":null}})"));

  // The handle is a good one here, so it is the profile that gets the call refused.
  EXPECT_EQ(status("not-a-profile", handle), Json::parse(R"({"error":"A profile with an RSI handle is required."})"));
  EXPECT_EQ(status(profile, handle, true), connected) << "an armed call reads as well";

  testing::append_file(log, entered("Hurston", "2025-04-19T08:07:00.000Z"));
  // The position was null at connect, so becoming an object is enough to tell that the appended
  // line was read.
  auto first = poll_until(profile, handle, [](const Json& v) { return v["position"].is_object(); });
  EXPECT_EQ(first["value"]["state"], "watching");
  EXPECT_EQ(first["value"]["position"],
            Json::parse(R"({"label":"Hurston","system":"Stanton","observedAt":"2025-04-19T08:07:00.000Z",)"
                        R"("source":"Local game jurisdiction notification; regional observation","inferred":true,)"
                        R"("coordinates":null})"))
      << first;

  testing::append_file(log, entered("Pyro", "2025-04-19T08:09:00.000Z"));
  // Hurston's position is already an object, so the label must be compared too. The is_object
  // check comes first because the position may be null.
  auto moved = poll_until(profile, handle, [](const Json& v) { return v["position"].is_object() && v["position"]["label"] == "Pyro"; });
  EXPECT_EQ(moved["value"]["position"]["system"], "Pyro") << moved;
  EXPECT_EQ(moved["value"]["position"]["observedAt"], "2025-04-19T08:09:00.000Z");

  // Another account signs in to the game: the page is told, and given no places.
  testing::append_file(log, "<2025-04-19T08:10:00.000Z> [Notice] <Legacy login response> [CIG-net] User Login "
                            "Success - Handle[Someone_Else] - Time[1]\n");
  // Waits on the state; the nulls checked next show that Pyro, reported a moment ago, is withheld
  // as well.
  auto other = poll_until(profile, handle, [](const Json& v) { return v["state"] == "different-account"; });
  EXPECT_EQ(other["value"]["position"], nullptr) << other;
  EXPECT_EQ(other["value"]["inventory"], nullptr);
}

// Two pages' dialogs are open at once (none runs a loop of its own); each
// binds its own profile when the player closes it.
TEST(RadioLocationInTheEngine, DialogsOpenSideBySide) {
  open_radio_page();
  auto& g = gui();
  testing::TempDir dir;
  struct Pick {
    std::string handle, profile;
    fs::path log;
  } picks[] = {{"Pilot_A", "1a2b3c4d-0000-4000-8000-00000000000a", dir.path() / "LIVE" / "Game.log"},
               {"Pilot_B", "1a2b3c4d-0000-4000-8000-00000000000b", dir.path() / "PTU" / "Game.log"}};
  std::vector<GtkFileChooser*> dialogs;  // in the order the pages asked
  for (int i = 0; i < 2; ++i) {
    fs::create_directories(picks[i].log.parent_path());
    testing::write_file(picks[i].log, "<2025-04-19T08:06:14.200Z> [Notice] <Legacy login response> [CIG-net] User "
                                      "Login Success - Handle[" + picks[i].handle + "] - Time[1]\n");
    ASSERT_TRUE(g.eval(kLabel, "window.__pick" + std::to_string(i) + " = " +
                                   call_script("connect", picks[i].profile, picks[i].handle) + "; return true;"));
    // Waiting for the count to reach i + 1 before the next page call keeps the dialogs in the
    // order they were asked for.
    ASSERT_TRUE(g.run_until([&] { return open_dialogs().size() == size_t(i + 1); })) << "dialog " << i;
    // GTK's list order is not relied on: only the dialog not yet known is added. At i = 1 two are
    // open, the first is skipped and the other becomes dialogs[1], matching picks[1].
    for (auto* d : open_dialogs())
      if (std::find(dialogs.begin(), dialogs.end(), d) == dialogs.end()) dialogs.push_back(d);
  }
  ASSERT_EQ(dialogs.size(), 2u);
  // The later dialog is answered first.
  choose(dialogs[1], picks[1].log);
  // This answer has to arrive while the first dialog is still open.
  auto second = g.eval(kLabel, "return await window.__pick1;");
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["value"]["state"], "watching") << *second;
  EXPECT_EQ(open_dialogs().size(), 1u);
  choose(dialogs[0], picks[0].log);
  auto first = g.eval(kLabel, "return await window.__pick0;");
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["value"]["state"], "watching") << *first;
}

TEST(RadioLocationInTheEngine, ARealLogIsWatched) {
  const fs::path logs = fs::path(KV3_REALDATA_DIR) / "logs";
  if (!fs::is_directory(logs)) GTEST_SKIP() << "no real Game.log files at " << logs;
  fs::path source;
  // Directory order is unspecified; taking the smallest file name picks the same log on each run.
  for (const auto& f : fs::directory_iterator(logs))
    if (source.empty() || f.path().filename() < source.filename()) source = f.path();
  ASSERT_FALSE(source.empty());
  const std::string text = testing::read_file(source);
  std::smatch login;
  // The handle comes from the log's own first login, since a log signed in under another one is
  // reported as "different-account".
  ASSERT_TRUE(std::regex_search(text, login, std::regex(R"(User Login Success - Handle\[([^\]]+)\])")));
  const std::string handle = login[1];

  open_radio_page();
  testing::TempDir dir;
  const fs::path log = dir.path() / "StarCitizen" / "LIVE" / "Game.log";
  fs::create_directories(log.parent_path());
  // The test appends to this copy, leaving the source log as it was.
  fs::copy_file(source, log);
  const std::string profile = "7d3c1b2a-9e8f-4a6b-8c5d-4e3f2a1b0c9d";

  auto connected = connect(profile, handle, log);
  ASSERT_TRUE(connected.contains("value")) << connected;
  EXPECT_EQ(connected["value"]["configured"], true);
  // A long log may still be being read when connect answers, so the state is checked only after
  // catchingUp turns false.
  auto caught_up = poll_until(profile, handle, [](const Json& v) { return v["catchingUp"] == false; });
  EXPECT_EQ(caught_up["value"]["state"], "watching") << caught_up;

  // Lines the game appends later move the player.
  testing::append_file(log, entered("Nyx", "2030-01-01T00:00:00.000Z") + entered("Pyro", "2030-01-01T00:01:00.000Z"));
  // Both lines arrive in one append, so a poll may or may not see Nyx on the way; only the last
  // place is waited for.
  auto moved = poll_until(profile, handle, [](const Json& v) { return v["position"].is_object() && v["position"]["label"] == "Pyro"; });
  EXPECT_EQ(moved["value"]["position"]["observedAt"], "2030-01-01T00:01:00.000Z") << moved;
}

}  // namespace
}  // namespace kv3
