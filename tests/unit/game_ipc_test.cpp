// The game companion's IPC commands end to end through the command handler:
// argument decoding, the calling window, the file dialog of the connect flow
// (scripted through the fake host's dialogs), the radio page's location and
// the session logs, all on real temporary folders.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>

#include "config/product.hpp"
#include "game_companion/commands.hpp"
#include "game_companion/connect.hpp"
#include "game_companion/radio_location.hpp"
#include "game_companion/session_logs.hpp"
#include "game_fixture.hpp"
#include "kv3/base/crypto.hpp"
#include "shell/command_table.hpp"

namespace kv3::game_companion {

namespace fs = std::filesystem;
using testing::append_file;
using testing::kProfileId;
using testing::kSlug;
using testing::read_file;
using testing::write_file;

namespace {

constexpr const char* kMe = testing::kPlayer;
// The label ends in the organization's slug, the same one that stands in the page opened by SetUp.
constexpr const char* kWorkspace = "workspace-qdr-corp";

using testing::login;
// `second` counts from 08:00:00 and may pass 59: 80 gives 08:01:20. The line ends with a newline,
// so results can be joined into a log.
std::string entered(const std::string& place, int second = 20) {
  char time[40];
  std::snprintf(time, sizeof time, "2025-04-19T08:%02d:%02d.000Z", second / 60, second % 60);
  return "<" + std::string(time) + "> [Notice] <SHUDEvent_OnNotification> Added notification \"Entered " + place +
         " Jurisdiction: \" [3] to queue.\n";
}

// One reply of a command: its JSON text, or its message.
struct Answer {
  std::optional<std::string> text;
  std::optional<std::string> error;
  // An error gives a JSON null, just like the reply `null`, so a test that must tell them apart
  // looks at `text` or `error`.
  Json json() const { return text ? Json::parse(*text) : Json(); }
};

// The fixture opens a workspace window but no profile, so profile_count() shows whether a call got
// far enough to create one.
class GameIpc : public ::testing::Test, protected testing::CompanionApp {
 protected:
  void SetUp() override { open(kWorkspace, "/org/qdr-corp/kv-3"); }

  // Returns the fake window so that a test can change or remove its address afterwards.
  std::shared_ptr<host::fake::FakeWindow> open(const std::string& label, const std::string& path) {
    auto built = app.build_window({.label = label, .url = config::service_origin() + path});
    EXPECT_TRUE(built.ok());
    return app.window(label);
  }

  // Through the command handler, pumping the main thread (the dialog runs there).
  Answer invoke(const std::string& command, Json args, const std::string& label = kWorkspace) {
    // Filled in only when absent, so a test can pass a bad id or handle of its own.
    if (!args.contains("profileId")) args["profileId"] = kProfileId;
    if (!args.contains("handle")) args["handle"] = kMe;
    auto responder = std::make_shared<host::fake::RecordingResponder>();
    host::InvokeRequest request;
    request.command = command;
    request.args = std::move(args);
    request.window_label = label;
    EXPECT_TRUE(lib::handle_invoke(app, request, responder));
    // The reply need not be there when handle_invoke returns, so the test keeps the app running
    // until it arrives.
    EXPECT_TRUE(app.run_until([&] { return responder->sends > 0; })) << command << " never answered";
    // A second reply to the same call would go unseen without this check.
    EXPECT_EQ(responder->sends, 1);
    return {responder->text, responder->error};
  }

  // The next dialog's answer.
  void answer_dialog(std::optional<fs::path> path) {
    // The queued answers and the list of shown dialogs are guarded by the same mutex.
    std::lock_guard lock(app.dialogs_.mutex);
    app.dialogs_.answers.push_back(std::move(path));
  }
  size_t dialogs_shown() {
    std::lock_guard lock(app.dialogs_.mutex);
    return app.dialogs_.opens_shown.size();
  }
  Answer connect(std::optional<fs::path> chosen, const std::string& command = "game_connect") {
    // The answer has to be queued before the call, because invoke returns only once the command
    // has replied. No path stands for cancelling.
    answer_dialog(std::move(chosen));
    return invoke(command, Json::object());
  }

  fs::path channel(const std::string& name = "LIVE") {
    // The name of this folder is what the commands report as the channel, such as LIVE or PTU.
    fs::path folder = dir.path() / "StarCitizen" / name;
    fs::create_directories(folder);
    return folder;
  }
  fs::path game_log(const std::string& text, const std::string& name = "Game.log", const std::string& ch = "LIVE") {
    fs::path log = channel(ch) / name;
    write_file(log, text);
    return log;
  }
  // The file is named after the handle in lower case.
  fs::path collection_file() const { return collection_folder() / "jon_arris.json"; }
  // The lock ends with the statement, so the next command can take it.
  size_t profile_count() { return state->profiles.lock()->size(); }
};

// ---------------------------------------------------------------- game_status, game_change

TEST_F(GameIpc, StatusAndChangeReplies) {
  // A new profile is at revision 0: `since` equal answers null, anything else the snapshot.
  EXPECT_EQ(invoke("game_status", {{"since", 0}}).text, "null");
  // The last value is the largest unsigned 64-bit number, which must still be decoded and not
  // refused.
  for (Json since : {Json(nullptr), Json(1), Json(18446744073709551615u)}) {
    auto a = invoke("game_status", {{"since", since}});
    ASSERT_TRUE(a.text) << since;
    EXPECT_TRUE(a.text->starts_with(R"({"configured":false,"enabled":false,"channel":null,"handle":null,)"))
        << *a.text;
    EXPECT_EQ(a.json()["revision"], 0);
  }
  // Negative and fractional numbers already fail as arguments, so the message names the argument
  // and the command.
  for (Json since : {Json(-1), Json(1.5)}) {
    auto a = invoke("game_status", {{"since", since}});
    ASSERT_TRUE(a.error) << since;
    EXPECT_TRUE(a.error->starts_with("Invalid argument \"since\" of command game_status")) << *a.error;
  }

  // Every change answers the whole snapshot, never null, also a removal of nothing.
  auto removed = invoke("game_change", {{"action", "owned"}, {"name", "Nothing Held"}});
  ASSERT_TRUE(removed.text);
  // The removal found nothing but still raised the revision from 0.
  EXPECT_EQ(removed.json()["revision"], 1);
  auto added = invoke("game_change", {{"action", "watch"}, {"name", " Cutter "}, {"value", true}});
  // The name is kept trimmed and in lower case.
  EXPECT_EQ(added.json()["watchlist"], Json::array({"cutter"}));
  EXPECT_EQ(invoke("game_status", {{"since", 1}}).json()["revision"], 2) << "lower than the revision";
  EXPECT_EQ(invoke("game_status", {{"since", 3}}).json()["revision"], 2) << "higher than the revision";
  EXPECT_EQ(invoke("game_status", {{"since", 2}}).text, "null");

  // A name that is a number ends the call before any profile is touched.
  auto numbered = invoke("game_change", {{"action", "owned"}, {"name", 5}, {"value", true}});
  ASSERT_TRUE(numbered.error);
  EXPECT_TRUE(numbered.error->starts_with("Invalid argument \"name\" of command game_change")) << *numbered.error;
  // Still `null` for 2, so the refused call did not raise the revision.
  EXPECT_EQ(invoke("game_status", {{"since", 2}}).text, "null");
}

TEST_F(GameIpc, AnUnknownActionIsRefusedOnlyAfterTheProfileOpened) {
  fs::create_directories(collection_folder());
  write_file(collection_file(), "{not a collection");
  // `Owned` differs from the known action `owned` only in case. The unreadable file is reported
  // first, which shows that the profile is loaded before the action is judged.
  EXPECT_EQ(invoke("game_change", {{"action", "Owned"}, {"name", "x"}}).error,
            "Saved collection is unreadable. It has been kept.");
  EXPECT_EQ(read_file(collection_file()), "{not a collection");

  fs::remove(collection_file());
  // The failed load leaves an entry that is not marked loaded, so the next call tries again once
  // the file is gone.
  EXPECT_EQ(profile_count(), 1u) << "created, not loaded";
  EXPECT_EQ(invoke("game_change", {{"action", "Owned"}, {"name", "x"}}).error, "Game connection action unavailable.");
  EXPECT_FALSE(fs::exists(collection_file())) << "nothing saved";
  // Kept locked to the end of the test, as the line below looks inside the guarded map; a command
  // called after this would have to wait for it.
  auto profiles = state->profiles.lock();
  EXPECT_TRUE(profiles->begin()->second.loaded);
}

TEST_F(GameIpc, ReadLocationFalseNeverTouchesTheClipboard) {
  ASSERT_TRUE(connect(game_log(login())).text);
  ASSERT_TRUE(invoke("game_status", {{"readLocation", true}}).text);  // notes the clipboard
  // All three counters are added up, so even a glance at the sequence number or the owner would
  // show.
  const int before = clipboard->sequence_reads + clipboard->owner_checks + clipboard->text_reads;
  clipboard->copy("Coordinates: x:1 y:2 z:3", true);
  for (Json read : {Json(false), Json(nullptr)}) {
    clock->advance(std::chrono::seconds(1));
    auto a = invoke("game_status", {{"readLocation", read}});
    EXPECT_EQ(a.json()["position"], nullptr);
  }
  clock->advance(std::chrono::seconds(1));
  EXPECT_EQ(invoke("game_status", Json::object()).json()["position"], nullptr);
  EXPECT_EQ(clipboard->sequence_reads + clipboard->owner_checks + clipboard->text_reads, before);

  clock->advance(std::chrono::seconds(1));
  // Four seconds have passed since the clipboard was noted, fewer than the 30 that would make this
  // look only note it again. The copy is still new because the calls in between never looked.
  auto taken = invoke("game_status", {{"readLocation", true}});
  EXPECT_EQ(taken.json()["position"]["label"], "Game coordinates");
}

TEST_F(GameIpc, CallerChecksComeFirst) {
  open("workspace-other", "/org/other/distress");
  auto overlay = open("game-overlay-qdr-corp", "/org/qdr-corp/game-overlay");
  auto unreadable = open("workspace-third", "/org/third/kv-3");
  // With no address the window's page cannot be judged, which has a message of its own.
  unreadable->set_url(std::nullopt);
  // `controls` and `workspace-closed` were never opened. `workspace-other` is open, but on its
  // distress page, which does not count as its workspace.
  const struct {
    const char* command;
    const char* label;
    const char* message;
  } cases[] = {
      {"game_status", "workspace-other", "Workspace required"},
      {"game_change", "workspace-third", "Workspace unavailable"},
      {"game_session_logs", "controls", "The calling window is no longer open."},
      {"game_connect", "workspace-other", "Workspace required"},
      {"radio_location_status", "workspace-third", "Workspace unavailable"},
      {"radio_location_connect", "workspace-other", "Workspace required"},
      {"radio_location_status", "workspace-closed", "The calling window is no longer open."},
  };
  for (const auto& c : cases) {
    // These arguments are valid for game_change, so only the caller can be the reason for its
    // refusal.
    Json args = {{"action", "owned"}, {"name", "x"}};
    EXPECT_EQ(invoke(c.command, args, c.label).error, c.message) << c.command << " from " << c.label;
  }
  // The profile checks come next, still before any dialog or profile.
  EXPECT_EQ(invoke("game_connect", {{"profileId", "not-a-uuid"}}).error, "A profile with an RSI handle is required.");
  EXPECT_EQ(invoke("radio_location_connect", {{"handle", "bad.handle"}}).error,
            "A profile with an RSI handle is required.");
  EXPECT_EQ(dialogs_shown(), 0u);
  EXPECT_EQ(profile_count(), 0u);
  // The refusals leave nothing on disk either, not even the folder.
  EXPECT_FALSE(fs::exists(dir.path() / "local" / "game-companion"));
}

// ---------------------------------------------------------------- choosing Game.log

TEST_F(GameIpc, TheDialogAsksForGameLog) {
  ASSERT_TRUE(connect(game_log(login())).text);
  // Held for the rest of the test, as `shown` refers into the guarded list.
  std::lock_guard lock(app.dialogs_.mutex);
  ASSERT_EQ(app.dialogs_.opens_shown.size(), 1u);
  const auto& shown = app.dialogs_.opens_shown[0];
  EXPECT_EQ(shown.title, "Choose Game.log");
  ASSERT_EQ(shown.filters.size(), 1u);
  EXPECT_EQ(shown.filters[0].name, "Game log");
  EXPECT_EQ(shown.filters[0].patterns, std::vector<std::string>{"*.log"});
  EXPECT_EQ(shown.parent_label, kWorkspace);
}

// The folder is filled with look-alikes. The choice must be an absolute path, links are followed,
// and what they lead to must be a regular file whose whole name is Game.log, in whatever case.
TEST_F(GameIpc, OnlyAFileNamedGameLogIsBound) {
  const fs::path live = channel();
  const fs::path real = game_log(login());
  write_file(live / "other.txt", login());
  // A folder with the right name, to show that the name alone is not enough.
  fs::create_directories(live / "folder" / "Game.log");
  fs::create_symlink(live / "other.txt", live / "Game.log.lnk");
  fs::create_symlink(real, live / "pointer.log");
  fs::create_directories(dir.path() / "links");
  // This link has the right name but leads to other.txt, so it must be refused.
  fs::create_symlink(live / "other.txt", dir.path() / "links" / "Game.log");
  write_file(live / "Game.log.bak", login());
  write_file(live / "Game.txt", login());
  write_file(live / "xgame.log", login());
  ::mkfifo((live / "fifo").c_str(), 0600);
  fs::create_symlink(live / "fifo", dir.path() / "links" / "GAME.LOG");

  const std::string wrong = std::string(kWrongGameLog);
  const struct {
    fs::path chosen;
    std::optional<fs::path> bound;  // else the message
    std::string message;
  } cases[] = {
      {real, real, ""},
      {live / "pointer.log", real, ""},  // a link is judged by its target
      {dir.path() / "links" / "Game.log", std::nullopt, wrong},
      {live / "Game.log.lnk", std::nullopt, wrong},
      {live / "Game.log.bak", std::nullopt, wrong},
      {live / "Game.txt", std::nullopt, wrong},
      {live / "xgame.log", std::nullopt, wrong},
      {live / "folder" / "Game.log", std::nullopt, wrong},
      {dir.path() / "links" / "GAME.LOG", std::nullopt, wrong},  // a pipe, not a regular file
      {live / "missing" / "Game.log", std::nullopt, "Game.log unavailable."},
      {fs::path(), std::nullopt, "Choose a local Game.log."},
      {"LIVE/Game.log", std::nullopt, "Choose a local Game.log."},
  };
  for (const auto& c : cases) {
    // The result is the path after following links, which is why pointer.log comes back as the
    // real Game.log.
    auto checked = check_chosen_game_log(c.chosen);
    if (c.bound) {
      ASSERT_TRUE(checked) << c.chosen << ": " << checked.error();
      EXPECT_EQ(*checked, *c.bound);
    } else {
      EXPECT_EQ(checked.error(), c.message) << c.chosen;
    }
  }

  // Through the command: a refusal leaves nothing behind, a pick binds the final path.
  EXPECT_EQ(connect(live / "Game.log.lnk").error, wrong);
  // A refused choice does not even create the collection file.
  EXPECT_FALSE(fs::exists(collection_file()));
  auto bound = connect(live / "pointer.log");
  ASSERT_TRUE(bound.text) << *bound.error;
  EXPECT_EQ(bound.json()["state"], "watching");
  EXPECT_EQ(bound.json()["channel"], "LIVE");
  // The whole text is compared, so the order of the keys counts too, and the saved path is that of
  // the link's target.
  EXPECT_EQ(read_file(collection_file()),
            R"({"path":")" + real.string() +
                R"(","enabled":true,"entries":{},"watchlist":[],"dismissed":[],"trades":{},"workbook":null,"workbook_revision":0})");
}

TEST_F(GameIpc, AnyLetterCaseOfTheName) {
  for (const char* name : {"GAME.LOG", "game.log", "gAmE.lOg"}) {
    // Each name gets a folder of its own; in one folder they would be a single file on a system
    // that ignores case.
    fs::path log = game_log(login(), name, std::string("CH_") + name);
    auto a = connect(log);
    ASSERT_TRUE(a.text) << name << ": " << *a.error;
    EXPECT_EQ(a.json()["configured"], true);
  }
}

TEST_F(GameIpc, CancellingChangesNothing) {
  // Cancelling answers `null` and is not an error. As no profile exists afterwards, the dialog
  // comes before the profile is opened.
  EXPECT_EQ(connect(std::nullopt).text, "null");
  EXPECT_EQ(profile_count(), 0u) << "no profile opened";

  fs::path log = game_log(login() + entered("Hurston"));
  ASSERT_TRUE(connect(log).text);
  const std::string saved = read_file(collection_file());
  // The snapshot includes the revision, so the comparison at the end also shows that cancelling
  // did not raise it.
  const Json before = invoke("game_status", Json::object()).json();
  EXPECT_EQ(connect(std::nullopt).text, "null");
  EXPECT_EQ(connect(std::nullopt, "radio_location_connect").text, "null");
  EXPECT_EQ(read_file(collection_file()), saved);
  EXPECT_EQ(invoke("game_status", Json::object()).json(), before);
}

TEST_F(GameIpc, ReconnectingStartsReadingAgain) {
  // More than one read's worth of log, so catching up lasts a pass.
  std::string filler;
  while (filler.size() < (1u << 20) + 1000) filler += "<2025-04-19T08:06:15.000Z> [Notice] <Other> filler line\n";
  fs::path live = game_log(login() + filler + entered("Hurston"));
  auto first = connect(live);
  ASSERT_TRUE(first.text);
  EXPECT_EQ(first.json()["catchingUp"], true);
  auto caught_up = invoke("game_status", Json::object()).json();
  EXPECT_EQ(caught_up["catchingUp"], false);
  EXPECT_EQ(caught_up["position"]["label"], "Hurston");

  // The same file again: from its beginning, what was learned forgotten.
  auto again = connect(live).json();
  EXPECT_EQ(again["catchingUp"], true);
  EXPECT_EQ(again["position"], nullptr);
  // The revision goes on rising instead of starting over. game_status answers `null` to an equal
  // `since`, so a number used twice could hide the new state from the caller.
  EXPECT_GT(again["revision"].get<uint64_t>(), caught_up["revision"].get<uint64_t>());

  // Another channel's log: nothing of the first stays.
  auto ptu = connect(game_log(login(), "Game.log", "PTU")).json();
  EXPECT_EQ(ptu["channel"], "PTU");
  EXPECT_EQ(ptu["catchingUp"], false);
  EXPECT_EQ(ptu["position"], nullptr);
  EXPECT_EQ(ptu["context"]["inventoryLocation"], nullptr);
}

TEST_F(GameIpc, TheTwentyFifthProfileIsRefusedAfterTheDialog) {
  {
    // The block ends the lock before connect runs, because the command needs the same map.
    auto profiles = state->profiles.lock();
    // Indexing creates the entry without loading anything, and 24 such entries already fill the
    // limit.
    for (int i = 0; i < 24; ++i) (*profiles)["other:" + std::to_string(i)];
  }
  EXPECT_EQ(connect(game_log(login())).error, "Close other game connections before opening another profile.");
  // The dialog was shown all the same: the limit is checked only when the profile is about to be
  // opened.
  EXPECT_EQ(dialogs_shown(), 1u);
}

// ---------------------------------------------------------------- radio location

TEST_F(GameIpc, OnlyTheWorkspaceWindowOnItsRadioPageReadsTheLocation) {
  open("game-overlay-qdr-corp", "/org/qdr-corp/game-overlay");
  open("radio-display-qdr-corp", "/org/qdr-corp/radio/display");
  open("workspace-beta", "/org/beta/kv-3");
  const std::string open_radio(kOpenRadio);
  // The message depends on the organization as well as on the page: on the distress page the
  // qdr-corp window gets kOpenRadio, while beta gets `Workspace required`. A slash at the end or
  // capital letters make the address a different page.
  const struct {
    const char* label;
    std::optional<std::string> path;  // none: keep the window's page
    std::string message;              // empty: admitted
  } cases[] = {
      {"workspace-qdr-corp", std::nullopt, ""},
      {"workspace-beta", std::nullopt, ""},
      {"game-overlay-qdr-corp", std::nullopt, open_radio},
      {"radio-display-qdr-corp", std::nullopt, open_radio},
      {"workspace-qdr-corp", "/org/qdr-corp/distress", open_radio},
      {"workspace-qdr-corp", "/org/qdr-corp/kv-3/", "Workspace required"},
      {"workspace-qdr-corp", "/org/qdr-corp/KV-3", "Workspace required"},
      {"workspace-beta", "/org/beta/distress", "Workspace required"},
  };
  for (const auto& c : cases) {
    auto window = app.window(c.label);
    // Several rows use the same window, so its address is put back after each one.
    const std::string kept = *window->url();
    if (c.path) window->set_url(config::service_origin() + *c.path);
    auto status = invoke("radio_location_status", Json::object(), c.label);
    if (c.message.empty()) {
      // An admitted call answers the full object even with no log connected, with null for both
      // places.
      EXPECT_EQ(status.text, R"({"configured":false,"state":"disconnected","catchingUp":false,"position":null,"inventory":null})")
          << c.label;
    } else {
      EXPECT_EQ(status.error, c.message) << c.label << " " << c.path.value_or("");
      EXPECT_EQ(invoke("radio_location_connect", Json::object(), c.label).error, c.message) << c.label;
    }
    window->set_url(kept);
  }
  // No answer was queued for the connect calls above, so each had to end before its dialog.
  EXPECT_EQ(dialogs_shown(), 0u);
}

TEST_F(GameIpc, PlacesAreGivenOnlyWhileWatching) {
  // Both places are filled in for every row, so a null in the output comes from the state or from
  // catching up, not from missing data.
  CompanionSnapshot s;
  s.configured = true;
  s.position = game_context::Location{"Hurston", std::nullopt, "2025-04-19T08:06:20.000Z", "Game jurisdiction", true,
                                      std::nullopt};
  s.context.inventory_location =
      game_context::ContextFact{"Lorville", "2025-04-19T08:06:21.000Z", "Game inventory", std::nullopt};
  const struct {
    const char* state;
    bool catching_up;
    bool given;
  } cases[] = {
      {"watching", false, true},      {"watching", true, false},  {"waiting", false, false},
      {"different-account", false, false}, {"disconnected", false, false},
  };
  for (const auto& c : cases) {
    // The conversion below is handed its snapshot by move, and the next row needs `s` whole.
    CompanionSnapshot copy = s;
    copy.state = c.state;
    copy.catching_up = c.catching_up;
    auto text = write_radio_location(companion_location_for_radio(std::move(copy)));
    const std::string head = std::string(R"({"configured":true,"state":")") + c.state + R"(","catchingUp":)" +
                             (c.catching_up ? "true" : "false");
    // Only `watching` with nothing left to catch up gives the places. An unknown system is written
    // as null in the position but left out of the inventory.
    if (c.given)
      EXPECT_EQ(text, head + R"(,"position":{"label":"Hurston","system":null,"observedAt":"2025-04-19T08:06:20.000Z",)"
                             R"("source":"Game jurisdiction","inferred":true,"coordinates":null},)"
                             R"("inventory":{"label":"Lorville","observedAt":"2025-04-19T08:06:21.000Z","source":"Game inventory"}})");
    else
      EXPECT_EQ(text, head + R"(,"position":null,"inventory":null})") << c.state;
  }

  // Systems when known; coordinates written short, a value that is not finite as null.
  s.state = "watching";
  s.position->system = "Stanton";
  // JSON has no NaN, so z is written as null while x and y keep their values.
  s.position->coordinates = game_context::Coordinates{-1.5, 1e21, std::nan("")};
  s.context.inventory_location->system = "Stanton";
  EXPECT_EQ(write_radio_location(companion_location_for_radio(std::move(s))),
            R"({"configured":true,"state":"watching","catchingUp":false,)"
            R"("position":{"label":"Hurston","system":"Stanton","observedAt":"2025-04-19T08:06:20.000Z",)"
            R"("source":"Game jurisdiction","inferred":true,"coordinates":{"x":-1.5,"y":1e+21,"z":null}},)"
            R"("inventory":{"label":"Lorville","observedAt":"2025-04-19T08:06:21.000Z","source":"Game inventory","system":"Stanton"}})");
  // No location at all gives the same text that a cancelled radio_location_connect answers.
  EXPECT_EQ(write_radio_location(std::nullopt), "null");
}

TEST_F(GameIpc, ArmingTakesOnlyCoordinatesCopiedAfterIt) {
  // Arming a profile never opened creates nothing itself; the read of the call opens it.
  auto first = invoke("radio_location_status", {{"arm", true}});
  ASSERT_TRUE(first.text) << *first.error;
  EXPECT_EQ(profile_count(), 1u);

  answer_dialog(game_log(login() + entered("Hurston")));
  auto connected = invoke("radio_location_connect", Json::object());
  ASSERT_TRUE(connected.text) << *connected.error;
  EXPECT_EQ(connected.json()["state"], "watching");
  EXPECT_EQ(connected.json()["position"]["label"], "Hurston");
  EXPECT_EQ(connected.json()["inventory"], nullptr);

  auto status = [&](Json arm) {
    // Five seconds for each call keep a look well inside the 30 second limit, unless the test adds
    // more.
    clock->advance(std::chrono::seconds(5));
    return invoke("radio_location_status", {{"arm", arm}}).json()["position"];
  };
  const std::string coordinates = "Coordinates: x:12.5 y:-3 z:7";
  EXPECT_EQ(status(nullptr)["label"], "Hurston");  // the first look notes the clipboard
  clipboard->copy(coordinates, true);
  EXPECT_EQ(status(true)["label"], "Hurston") << "armed: copied before the call, not taken";
  EXPECT_EQ(status(false)["label"], "Hurston") << "nothing new since";
  // The same text as before: what makes it count is that it was copied again, not that it differs.
  clipboard->copy(coordinates, true);
  auto taken = status(Json());
  EXPECT_EQ(taken["label"], "Game coordinates");
  EXPECT_EQ(taken["source"], "/showlocation");
  EXPECT_EQ(taken["inferred"], false);
  // The copied text names no system, yet the reply carries one.
  EXPECT_EQ(taken["system"], "Stanton");
  EXPECT_EQ(taken["coordinates"], Json::parse(R"({"x":12.5,"y":-3.0,"z":7.0})"));

  // Not armed: `false`, null and absent do not reset the watch.
  for (Json arm : {Json(false), Json(nullptr)}) {
    // The two texts alternate, so each x can only come from the copy just made.
    clipboard->copy("Coordinates: x:1 y:1 z:1", true);
    EXPECT_EQ(status(arm)["coordinates"]["x"], 1.0) << arm;
    clipboard->copy(coordinates, true);
    EXPECT_EQ(status(arm)["coordinates"]["x"], 12.5) << arm;
  }
  // A look 30 seconds after the previous one only notes the clipboard.
  clipboard->copy("Coordinates: x:2 y:2 z:2", true);
  // With the 5 seconds added by `status` this makes 31, past the limit, so x stays at the 12.5
  // taken last.
  clock->advance(std::chrono::seconds(26));
  EXPECT_EQ(status(false)["coordinates"]["x"], 12.5);
  // Copies by another program are never taken.
  clipboard->copy("Coordinates: x:3 y:3 z:3", false);
  // Only 5 seconds have passed here, so it is the owner and not the pause that keeps this copy
  // out.
  EXPECT_EQ(status(false)["coordinates"]["x"], 12.5);
}

// ---------------------------------------------------------------- session logs

class SessionLogs : public GameIpc {
 protected:
  // The base SetUp opens the window that the commands are called from, so it must run as well.
  void SetUp() override {
    GameIpc::SetUp();
    live = channel();
    backups = live / "logbackups";
    fs::create_directories(backups);
  }
  // Connects a log without the dialog. Slug, profile and handle are the ones that the calls
  // through invoke use by default, so the commands find this same profile.
  void bind(const fs::path& log) {
    auto where = profile_key_and_path(app.paths().local_data, kSlug, kProfileId, kMe);
    ASSERT_TRUE(bind_game_log(*state, *where, log, kMe));
  }
  Answer logs(Json args = Json::object()) { return invoke("game_session_logs", std::move(args)); }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    auto listing = logs();
    EXPECT_TRUE(listing.text) << *listing.error;
    // Given a name because looping over part of a temporary would leave a dangling reference
    // before C++23.
    const Json listed = listing.json();
    for (const auto& l : listed["logs"]) out.push_back(l["name"]);
    return out;
  }
  void backup(const std::string& name, int64_t modified, const std::string& text = "x") {
    write_file(backups / name, text);
    // Set after the text is written, since writing stamps the file with the present time.
    // `modified` counts seconds from 1970 and is converted to the file clock.
    fs::last_write_time(backups / name, fs::file_time_type::clock::from_sys(
                                            std::chrono::sys_seconds(std::chrono::seconds(modified))));
  }
  fs::path live, backups;
};

TEST_F(SessionLogs, NothingWithoutABoundAndEnabledLog) {
  const std::string message = "Connect Game.log in Settings → Game Companion first.";
  EXPECT_EQ(logs().error, message);
  EXPECT_EQ(logs({{"file", "Game.log"}}).error, message);
  bind(game_log(login()));
  ASSERT_TRUE(logs().text);
  // The log is still bound here; switching the connection off is enough to refuse both listing and
  // reading.
  ASSERT_TRUE(invoke("game_change", {{"action", "enabled"}, {"value", false}}).text);
  EXPECT_EQ(logs().error, message);
  EXPECT_EQ(logs({{"file", "Game.log"}}).error, message);
}

TEST_F(SessionLogs, ReadsALogInChunks) {
  std::string text;
  // Numbered lines make the pieces differ, so one read from a wrong offset would spoil the joined
  // text.
  for (int i = 0; text.size() < 5'000'000; ++i) text += "line " + std::to_string(i) + "\n";
  text.resize(5'000'000);
  fs::path log = game_log(text);
  bind(log);

  auto listing = logs();
  ASSERT_TRUE(listing.text);
  EXPECT_TRUE(listing.text->starts_with(R"({"channel":"LIVE","logs":[{"name":"Game.log","bytes":5000000,"modified":)"));
  EXPECT_TRUE(listing.text->ends_with(R"(,"current":true}]})"));
  // The listing gives the modification time in whole seconds, checked here against what the system
  // reports.
  struct stat st {};
  ASSERT_EQ(::lstat(log.c_str(), &st), 0);
  EXPECT_EQ(listing.json()["logs"][0]["modified"], uint64_t(st.st_mtim.tv_sec));

  std::string whole;
  // A chunk holds at most 2000000 bytes, so three calls cover the file: 2000000 + 2000000 +
  // 1000000. Starting exactly at the end gives an empty chunk and no error.
  const struct {
    uint64_t offset;
    size_t bytes;
  } pieces[] = {{0, 2'000'000}, {2'000'000, 2'000'000}, {4'000'000, 1'000'000}, {5'000'000, 0}};
  for (const auto& p : pieces) {
    // `size` fixes the end of what is read, so that pieces fetched one after another belong to the
    // same span.
    auto a = logs({{"file", "Game.log"}, {"offset", p.offset}, {"size", 5'000'000}});
    ASSERT_TRUE(a.text) << *a.error;
    auto j = a.json();
    EXPECT_EQ(j["size"], 5'000'000);
    auto bytes = base64_decode(j["chunk"].get<std::string>());
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), p.bytes) << p.offset;
    whole += *bytes;
    EXPECT_TRUE(a.text->find(R"(],"chunk":")") != std::string::npos) << "chunk and size follow the listing";
  }
  EXPECT_EQ(whole, text);
  EXPECT_EQ(logs({{"file", "Game.log"}}).json()["size"], 5'000'000) << "no size: the current length";

  const std::string changed = "The log changed while it was being read. Try again.";
  // A size beyond the end of the file counts as a change, and so does an offset beyond the size,
  // as in 11 of 10.
  EXPECT_EQ(logs({{"file", "Game.log"}, {"size", 5'000'001}}).error, changed);
  EXPECT_EQ(logs({{"file", "Game.log"}, {"offset", 11}, {"size", 10}}).error, changed);
  auto negative = logs({{"file", "Game.log"}, {"offset", -1}});
  ASSERT_TRUE(negative.error);
  EXPECT_TRUE(negative.error->starts_with("Invalid argument \"offset\" of command game_session_logs"));
  auto numbered = logs({{"file", 3}});
  ASSERT_TRUE(numbered.error);
  EXPECT_TRUE(numbered.error->starts_with("Invalid argument \"file\""));
}

TEST_F(SessionLogs, SixteenMegabytesAtMost) {
  fs::path log = game_log("");
  fs::resize_file(log, 16'000'001);  // sparse: reads as zero bytes
  bind(log);
  const std::string too_large = "That log is larger than 16 MB.";
  // The file is one byte over the limit, but the limit applies to the size asked for: 16000000
  // passes, and from offset 15000000 it leaves 1000000 bytes. A log that has grown since can thus
  // still be read up to the size first seen.
  auto edge = logs({{"file", "Game.log"}, {"offset", 15'000'000}, {"size", 16'000'000}});
  ASSERT_TRUE(edge.text) << *edge.error;
  EXPECT_EQ(base64_decode(edge.json()["chunk"].get<std::string>())->size(), 1'000'000u);
  EXPECT_EQ(logs({{"file", "Game.log"}, {"offset", 15'000'000}, {"size", 16'000'001}}).error, too_large);
  // With no size given the current length counts, and 16000001 is one byte too many.
  EXPECT_EQ(logs({{"file", "Game.log"}}).error, too_large);
}

// A backup is listed if it is a regular file and not a link, and if its name is UTF-8, at most 160
// bytes long and ends in .log in either case with something before it.
TEST_F(SessionLogs, WhatIsListed) {
  bind(game_log(login()));
  backup("old.LOG", 1'700'000'000);
  backup("Game Build 9.log", 1'700'000'100);
  backup(".log", 1'700'000'200);
  backup(std::string(156, 'n') + ".log", 1'700'000'300);  // 160 bytes
  backup(std::string(157, 'n') + ".log", 1'700'000'400);  // 161 bytes
  backup("notes.txt", 1'700'000'500);
  backup("a.logx", 1'700'000'600);
  backup("bad\xff.log", 1'700'000'700);
  fs::create_directories(backups / "x.log");
  write_file(live / "outside.log", "o");
  fs::create_symlink(live / "outside.log", backups / "link.log");
  backup("target.txt", 1'700'000'800);
  // This link stays inside the folder and is left out too, so being a link is enough, wherever it
  // leads.
  fs::create_symlink(backups / "target.txt", backups / "inside.log");

  // The current log comes first, then the backups from newest to oldest: 1700000300, 1700000100,
  // 1700000000.
  EXPECT_EQ(names(), (std::vector<std::string>{"Game.log", std::string(156, 'n') + ".log", "Game Build 9.log", "old.LOG"}));
  auto listed = logs().json()["logs"];
  EXPECT_EQ(listed[3], Json::parse(R"({"name":"old.LOG","bytes":1,"modified":1700000000,"current":false})"));
  auto read = logs({{"file", "old.LOG"}});
  ASSERT_TRUE(read.text);
  EXPECT_EQ(read.json()["chunk"], base64_encode("x"));

  // Only names of the listing are read, never paths made of them.
  for (const char* file : {"../x.log", "logbackups/old.LOG", "old.log", "game.log", "link.log", "notes.txt", ".log"})
    EXPECT_EQ(logs({{"file", file}}).error, "That log is no longer in the game folder.") << file;
  // The full path of a listed file is refused as well, because it is not the name in the listing.
  EXPECT_EQ(logs({{"file", (backups / "old.LOG").string()}}).error, "That log is no longer in the game folder.");
}

TEST_F(SessionLogs, TheFortyNewestBackups) {
  bind(game_log(login()));
  // The files are ten seconds apart with b44 the newest. The 40 newest run from b44 down to b5,
  // and the current log makes 41 entries.
  for (int i = 0; i < 45; ++i) backup("b" + std::to_string(i) + ".log", 1'700'000'000 + i * 10);
  auto listed = names();
  ASSERT_EQ(listed.size(), 41u);
  EXPECT_EQ(listed[1], "b44.log");
  EXPECT_EQ(listed[40], "b5.log");
  // b4.log exists on disk, but a file that fell out of the listing cannot be read either.
  EXPECT_EQ(logs({{"file", "b4.log"}}).error, "That log is no longer in the game folder.");
  EXPECT_TRUE(logs({{"file", "b5.log"}}).text);
}

TEST_F(SessionLogs, LinkedFoldersAndOddNames) {
  // The current log keeps its listed name whatever the file's own case.
  fs::path upper = game_log("current", "GAME.LOG");
  bind(upper);
  auto read = logs({{"file", "Game.log"}});
  ASSERT_TRUE(read.text) << *read.error;
  EXPECT_EQ(read.json()["chunk"], base64_encode("current"));
  // The name on disk is refused because the listing calls this file Game.log.
  EXPECT_EQ(logs({{"file", "GAME.LOG"}}).error, "That log is no longer in the game folder.");

  // A backups folder that links elsewhere lists nothing.
  backup("kept.log", 1'700'000'000);
  // Game.log and kept.log: the folder is listed while it is a real one, so its absence below is
  // due to the link.
  EXPECT_EQ(names().size(), 2u);
  fs::path elsewhere = dir.path() / "elsewhere";
  // After the move the link stands in the old place, so kept.log can still be reached by the same
  // path and yet is no longer listed.
  fs::rename(backups, elsewhere);
  fs::create_directory_symlink(elsewhere, backups);
  EXPECT_EQ(names(), std::vector<std::string>{"Game.log"});
}

}  // namespace
}  // namespace kv3::game_companion
