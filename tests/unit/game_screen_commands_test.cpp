// game_read_screen and game_watch_screen through the command handler, on the
// fake host (scripted dialogs) and a manual clock, with a fake reader: a
// shell script that prints a prepared line, optionally held until the test
// lets it go.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "child_processes.hpp"
#include "config/product.hpp"
#include "game_fixture.hpp"
#include "game_screen/commands.hpp"
#include "game_screen/state.hpp"
#include "shell/command_table.hpp"
#include "watched_clock.hpp"

namespace kv3::game_screen {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lib::Json;
using testing::write_file;

constexpr const char* kWorkspace = "workspace-qdr-corp";
constexpr const char* kOverlay = "game-overlay-qdr-corp";
// Its keys stand in another order than in the reply, so a test that compares the reply text shows
// it was rebuilt, not passed through.
const std::string kReading = R"({"lines":[],"preview":null,"elapsedMs":5,"text":"HELLO","mode":"review","sampledAt":7,"message":null})";

// Held by shared pointer, as the handler may answer after start has returned.
struct Pending {
  std::shared_ptr<host::fake::RecordingResponder> responder = std::make_shared<host::fake::RecordingResponder>();
  bool answered() const { return responder->sends > 0; }
};

// Both states run the same fake reader script, which talks to the test through files in dir: mode
// and image record how it was called, out holds the line to print, hold blocks it and done marks
// its end. A test queues dialog answers first, starts a command, then lets finish drive the clock
// until the answer comes.
class GameScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    app.set_clock(clock);
    app.manage(reading);
    app.manage(watching);
    reading->reader = watching->reader = dir.path() / "reader.sh";
    // The order in the script matters: mode and image are written before the wait on hold, so a
    // test can see that the reader has started while it is still blocked, and done is touched only
    // after the output.
    write_file(reading->reader,
               "#!/bin/sh\n"
               "d='" + dir.path().string() + "'\n"
               "printf '%s\\n' \"$1\" > \"$d/mode\"\n"
               "printf '%s\\n' \"$ULMIX_SCREEN_IMAGE\" > \"$d/image\"\n"
               "if [ -p \"$d/hold\" ]; then read x < \"$d/hold\"; fi\n"
               "cat \"$d/out\"\n"
               "touch \"$d/done\"\n");
    fs::permissions(reading->reader, fs::perms::owner_all);
    prints(kReading);
    window(kWorkspace, "/org/qdr-corp/kv-3");
    window(kOverlay, "/org/qdr-corp/game-overlay");
    fs::create_directories(dir.path() / "local");
    write_file(dir.path() / "local" / "markspire.json", R"({"shortcut":null,"screenWatch":true})");
  }

  void window(const std::string& label, const std::string& path) {
    ASSERT_TRUE(app.build_window({.label = label, .url = config::service_origin() + path}).ok());
  }
  void prints(const std::string& line) { write_file(dir.path() / "out", line + "\n"); }
  void hold_reader() { ASSERT_EQ(::mkfifo((dir.path() / "hold").c_str(), 0600), 0); }
  void release_reader() {
    // Opening the pipe for writing waits until the script has opened it for reading, so the name
    // can be removed straight after without stranding that reader, and the next run finds no hold.
    std::ofstream(dir.path() / "hold") << "go\n";
    fs::remove(dir.path() / "hold");
  }
  // Gives an empty line while the file does not exist yet, so it can be polled; afterwards the
  // file keeps the last run's value until the next run overwrites it.
  std::string reader_saw(const char* what) {
    std::ifstream in(dir.path() / what);
    std::string line;
    std::getline(in, line);
    return line;
  }

  Pending start(const std::string& command, Json args, const std::string& label) {
    Pending p;
    host::InvokeRequest request;
    request.command = command;
    request.args = std::move(args);
    request.window_label = label;
    EXPECT_TRUE(lib::handle_invoke(app, request, p.responder));
    return p;
  }
  // Waits for the answer; once the fake reader has printed its line and
  // ended, and its output is read, the clock moves on poll by poll, each
  // move seen by the launcher before the next, so that it sees the reader
  // end. Moved any sooner, a loaded machine would see the clock run seconds
  // ahead while the reader exits or the launcher waits for a core.
  Pending& finish(Pending& p) {
    const fs::path done = dir.path() / "done";
    // The done file alone is too early a sign, since the script touches it before it exits; the
    // process must be gone and the thread that reads its output ended too.
    const auto reader_ended = [&] {
      return fs::exists(done) && test::child_processes(reading->reader.filename()).empty() &&
             test::threads_named("kv3-reader-out") == 0;
    };
    EXPECT_TRUE(app.run_until([&] {
      if (p.answered()) return true;
      // Time moves only while something waits on the clock, so a reading may end later on the
      // clock than it started; tests on pacing therefore count from a start noted beforehand.
      if (clock->waiters() > 0 && reader_ended()) {
        clock->advance(100ms);
        EXPECT_TRUE(clock->wait_until_seen());
      }
      return false;
    })) << "never answered";
    // A mark left behind would make the next reader count as having printed before it did.
    fs::remove(done);
    return p;
  }
  std::string error(const Pending& p) { return p.responder->error.value_or("<no error>"); }
  Json value(const Pending& p) { return p.responder->text ? Json::parse(*p.responder->text) : Json(); }

  Pending read(const std::string& mode, const std::string& label = kWorkspace) {
    auto p = start("game_read_screen", {{"mode", mode}}, label);
    return finish(p);
  }
  Pending watch(const std::string& view, const std::string& label = kOverlay) {
    auto p = start("game_watch_screen", {{"view", view}}, label);
    return finish(p);
  }
  // Queues the answer to a coming confirmation, so call it before the command starts; pick_next
  // does the same for the file pick, where nullopt stands for Cancel.
  void confirm_next(bool ok) {
    std::lock_guard lock(app.dialogs_.mutex);
    app.dialogs_.confirm_answers.push_back(ok);
  }
  void pick_next(std::optional<fs::path> path) {
    std::lock_guard lock(app.dialogs_.mutex);
    app.dialogs_.answers.push_back(std::move(path));
  }
  // Moves the clock to `since` + `after`.
  void advance_to(Clock::Steady::time_point since, Clock::Steady::duration after) {
    // The step must not be negative: finish may already have moved the clock past the target, and
    // then the test's timing no longer holds.
    ASSERT_LE(clock->now(), since + after);
    clock->advance(since + after - clock->now());
  }

  // dir comes first because the app's paths are built from it, and members are initialised in the
  // order they are declared.
  testing::TempDir dir;
  std::shared_ptr<test::WatchedClock> clock = std::make_shared<test::WatchedClock>();
  host::fake::FakeApp app{host::Paths{dir.path() / "local", dir.path() / "roaming", dir.path() / "res"}};
  std::shared_ptr<State> reading = std::make_shared<State>();
  std::shared_ptr<WatchState> watching = std::make_shared<WatchState>();
};

// ---------------------------------------------------------------- game_read_screen

TEST_F(GameScreen, ReadingAsksFirstAndRepliesTheReading) {
  confirm_next(true);
  auto p = read("review");
  ASSERT_TRUE(p.responder->text) << error(p);
  EXPECT_EQ(*p.responder->text,
            R"({"text":"HELLO","mode":"review","sampledAt":7,"message":null,"lines":[],"preview":null,"elapsedMs":5})");
  EXPECT_EQ(reader_saw("mode"), "review");
  ASSERT_EQ(app.dialogs_.confirms_shown.size(), 1u);
  const auto& asked = app.dialogs_.confirms_shown[0];
  EXPECT_EQ(asked.title, "Read game screen");
  EXPECT_EQ(asked.text, "Allow one screen reading? After selecting OK, switch back to the game within five seconds.");
  EXPECT_EQ(asked.parent_label, kWorkspace);

  // The refusals that come before any dialog.
  clock->advance(15s);
  // The 15 s have passed, so neither refusal can come from pacing, and the count of dialogs stays
  // at one. Mode names are matched with their case.
  EXPECT_EQ(error(read("Review")), "Choose a supported game screen reading.");
  EXPECT_EQ(error(read("image", "controls")), "Workspace required");
  EXPECT_EQ(app.dialogs_.confirms_shown.size(), 1u);
}

TEST_F(GameScreen, ReadingsAreFifteenSecondsApart) {
  const auto first_start = clock->now();
  confirm_next(true);
  ASSERT_TRUE(read("stats").responder->text);
  // 14,900 ms after the first start is refused and 15,000 ms passes, which also shows that the
  // refused attempt did not restart the wait.
  advance_to(first_start, 14'900ms);
  EXPECT_EQ(error(read("stats")), "Wait a moment before reading the game screen again.");
  advance_to(first_start, 15s);
  confirm_next(true);
  EXPECT_TRUE(read("stats").responder->text) << "15 s after the last start";

  // Cancel in the confirmation forgets the start; Cancel in the file pick does not.
  clock->advance(15s);
  confirm_next(false);
  EXPECT_EQ(error(read("review")), "Screen reading cancelled.");
  confirm_next(true);
  EXPECT_TRUE(read("review").responder->text) << "let through at once";
  clock->advance(15s);
  pick_next(std::nullopt);
  EXPECT_EQ(error(read("image")), "No image selected.");
  EXPECT_EQ(error(read("image")), "Wait a moment before reading the game screen again.");
  clock->advance(15s);
  pick_next(fs::path());
  EXPECT_EQ(error(read("image")), "No image selected.") << "a pick that is no file-system path";
}

TEST_F(GameScreen, OneReadingAtATime) {
  app.dialogs_.hold_confirms = true;
  auto first = start("game_read_screen", {{"mode", "review"}}, kWorkspace);
  ASSERT_TRUE(app.run_until([&] { return app.dialogs_.held_confirm_count() == 1; }));
  EXPECT_EQ(error(read("stats")), "A screen reading is already running.") << "while the dialog waits";

  // A page moved to another workspace during the dialog: cancelled even with OK.
  app.window(kWorkspace)->set_url(config::service_origin() + "/org/other-corp/kv-3");
  app.dialogs_.answer_confirm(true);
  EXPECT_EQ(error(finish(first)), "Screen reading cancelled.");
  app.window(kWorkspace)->set_url(config::service_origin() + "/org/qdr-corp/kv-3");

  // While the reader runs, and while the state is held at that moment.
  app.dialogs_.hold_confirms = false;
  hold_reader();
  confirm_next(true);
  auto second = start("game_read_screen", {{"mode", "review"}}, kWorkspace);
  ASSERT_TRUE(app.run_until([&] { return reader_saw("mode") == "review"; }));
  // 20 s is beyond the 15 s spacing, so the refusal can only mean that a reader is running; the
  // held reading itself still completes.
  clock->advance(20s);
  EXPECT_EQ(error(read("stats")), "A screen reading is already running.");
  release_reader();
  EXPECT_TRUE(finish(second).responder->text) << error(second);
  {
    // With the mutex held by the test, the command has to answer at once instead of waiting for
    // it; this thread would otherwise never get to release it.
    std::lock_guard held(reading->mutex);
    auto third = start("game_read_screen", {{"mode", "review"}}, kWorkspace);
    EXPECT_EQ(error(finish(third)), "A screen reading is already running.");
  }
}

TEST_F(GameScreen, ImageReadingPicksAScreenshotForTheReader) {
  const fs::path shot = dir.path() / "shot 1.png";
  pick_next(shot);
  prints(R"j({"text":"","mode":"image","sampledAt":null,"message":"Image too wide. (reader step 34)"})j");
  auto p = read("image");
  EXPECT_EQ(*p.responder->text,
            R"j({"text":"","mode":"image","sampledAt":null,"message":"Image too wide. (reader step 34)","lines":null,)j"
            R"j("preview":null,"elapsedMs":null})j")
      << "a failure inside the reader is a reading with its message";
  EXPECT_EQ(reader_saw("image"), shot.string());
  EXPECT_TRUE(app.dialogs_.confirms_shown.empty()) << "no confirmation for a file";
  ASSERT_EQ(app.dialogs_.opens_shown.size(), 1u);
  const auto& asked = app.dialogs_.opens_shown[0];
  EXPECT_EQ(asked.title, "");
  EXPECT_EQ(asked.parent_label, "");
  EXPECT_FALSE(asked.folder);
  ASSERT_EQ(asked.filters.size(), 1u);
  EXPECT_EQ(asked.filters[0].name, "Screenshots");
  EXPECT_EQ(asked.filters[0].patterns, (std::vector<std::string>{"*.png", "*.jpg", "*.jpeg"}));

  // The launcher's messages are the reply.
  clock->advance(15s);
  // A launcher that cannot start its reader gives an error, unlike a reader that reports a failure
  // in its message, which is still a reply.
  reading->reader = dir.path() / "missing-reader";
  pick_next(shot);
  EXPECT_EQ(error(read("image")), "The local screen reader could not start.");
}

TEST(GameScreenReplies, ScreenReadingTakesWhatTheReaderGave) {
  std::string accented;
  for (int i = 0; i < 300; ++i) accented += "\xC3\xA9";
  const std::string png = "data:image/png;base64,AAAA";
  // The prefix "data:image/jpeg;base64," is 23 characters, so big has 1,700,001 in all and is
  // dropped, while fits has 1,700,000 and is kept whole. A long text is cut to its limit, a long
  // preview is not.
  const std::string big = "data:image/jpeg;base64," + std::string(1'700'001 - 23, 'A');
  const std::string fits = "data:image/jpeg;base64," + std::string(1'700'000 - 23, 'A');
  // Rows pair reader output with one field of the reply: a number must be whole and not negative,
  // text of the wrong type becomes empty, a wrong message becomes null, and lines pass in whatever
  // shape they come.
  struct Case {
    Json reader;
    const char* key;
    Json expected;
  } cases[] = {
      {{{"preview", big}}, "preview", nullptr},
      {{{"preview", fits}}, "preview", fits},
      {{{"preview", png}}, "preview", nullptr},
      {{{"preview", "data:image/jpeg;base64,"}}, "preview", "data:image/jpeg;base64,"},
      {{{"lines", {{"odd", 1}}}}, "lines", {{"odd", 1}}},
      {{{"lines", "text"}}, "lines", "text"},
      {Json::object(), "lines", nullptr},
      {{{"sampledAt", -5}}, "sampledAt", nullptr},
      {{{"sampledAt", 3.5}}, "sampledAt", nullptr},
      {{{"sampledAt", 1700000000}}, "sampledAt", 1700000000},
      {{{"elapsedMs", -1}}, "elapsedMs", nullptr},
      {{{"text", 12}}, "text", ""},
      {{{"text", std::string(12'001, 'x')}}, "text", std::string(12'000, 'x')},
      {{{"message", accented}}, "message", accented.substr(0, 480)},  // 240 characters, never half of one
      {{{"message", 5}}, "message", nullptr},
      {Json::array({1, 2}), "text", ""},
  };
  for (const auto& c : cases) {
    const Json reply = Json::parse(screen_reading("review", c.reader).dump());
    EXPECT_EQ(reply[c.key], c.expected) << c.reader.dump().substr(0, 80);
    EXPECT_EQ(reply["mode"], "review");
  }
}

// ---------------------------------------------------------------- game_watch_screen

TEST_F(GameScreen, WatchingRefusals) {
  // Watching belongs to the overlay window; a workspace window gets its own message, and a window
  // of neither kind is refused as in a reading.
  EXPECT_EQ(error(watch("mining", kWorkspace)), "Open MARKSPIRE first.");
  EXPECT_EQ(error(watch("mining", "controls")), "Workspace required");
  // watch-mining is the mode handed to the reader, not a view name, and views are matched with
  // their case.
  EXPECT_EQ(error(watch("watch-mining")), "Choose a game view to watch.");
  EXPECT_EQ(error(watch("Mining")), "Choose a game view to watch.");
  // Settings without screenWatch count as off, and so does a missing file.
  write_file(dir.path() / "local" / "markspire.json", R"({"shortcut":"Ctrl+Alt+I"})");
  EXPECT_EQ(error(watch("mining")), "Screen watching is off. Turn it on in MARKSPIRE Setup.");
  fs::remove(dir.path() / "local" / "markspire.json");
  EXPECT_EQ(error(watch("cockpit")), "Screen watching is off. Turn it on in MARKSPIRE Setup.");
}

TEST_F(GameScreen, SamplesAreOneAtATimeAndPaced) {
  // The reply differs from this line: -1 becomes null, regions are called areas, elapsedMs is left
  // out, and view carries the asked name without the watch- prefix.
  prints(R"({"mode":"watch-mining","sampledAt":-1,"regions":[{"name":"scan","text":"A"}],"elapsedMs":3,"message":null})");
  const auto first_start = clock->now();
  auto p = watch("mining");
  EXPECT_EQ(*p.responder->text, R"({"view":"mining","sampledAt":null,"areas":[{"name":"scan","text":"A"}],"message":null})");
  EXPECT_EQ(reader_saw("mode"), "watch-mining");
  advance_to(first_start, 2'499ms);
  EXPECT_EQ(error(watch("mining")), "Screen watching is pacing itself.");
  advance_to(first_start, 2'500ms);

  prints(R"({"mode":"watch-cockpit","sampledAt":null,"regions":[],"message":"not-foreground"})");
  hold_reader();
  auto running = start("game_watch_screen", {{"view", "cockpit"}}, kOverlay);
  ASSERT_TRUE(app.run_until([&] { return reader_saw("mode") == "watch-cockpit"; }));
  clock->advance(5s);
  EXPECT_EQ(error(watch("mining")), "Screen watching is busy.") << "even after 2,500 ms";
  release_reader();
  EXPECT_EQ(value(finish(running)),
            (Json{{"view", "cockpit"}, {"sampledAt", nullptr}, {"areas", Json::array()}, {"message", "not-foreground"}}));
  {
    std::lock_guard held(watching->mutex);
    clock->advance(5s);
    EXPECT_EQ(error(watch("mining")), "Screen watching is busy.");
  }
}

TEST(GameScreenReplies, AreasFilter) {
  // Of six entries two survive: Scan has the wrong case, "x" is no object, 7 is no string and
  // radar is not a known area. cargo stays although it has no text, which becomes empty.
  EXPECT_EQ(filter_screen_areas(Json::parse(R"([{"name":"scan","text":"A"},{"name":"Scan","text":"B"},
      {"name":"cargo"},"x",{"name":7},{"name":"radar","text":"C"}])")).dump(),
            R"([{"name":"scan","text":"A"},{"name":"cargo","text":""}])");
  EXPECT_EQ(filter_screen_areas(Json::parse(R"({"name":"target","text":"T"})")).dump(),
            R"([{"name":"target","text":"T"}])");
  EXPECT_EQ(filter_screen_areas(Json("scan")).dump(), "[]");
  // 4,001 characters are cut to 4,000, a smaller limit than the 12,000 of a reading's text.
  EXPECT_EQ(screen_watch_result("mining", Json::parse(R"({"regions":[{"name":"cargo","text":")" +
                                                      std::string(4'001, 'z') + R"("}]})"))["areas"][0]["text"],
            std::string(4'000, 'z'));
  // Reader output that is no object still gives a full reply, with the asked view and empty
  // values.
  EXPECT_EQ(screen_watch_result("cockpit", Json::array()).dump(),
            R"({"view":"cockpit","sampledAt":null,"areas":[],"message":null})");
}

}  // namespace
}  // namespace kv3::game_screen
