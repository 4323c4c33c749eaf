// The X11 clipboard of the game companion against a real selection owner:
// the change counter, the owner rule for Wine prefixes, the text, and the
// coordinates read end to end.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "game_coordinates/coordinates.hpp"
#include "game_fixture.hpp"
#include "helper_process.hpp"
#include "real_time_wait.hpp"
#include "platform/clipboard.hpp"

namespace kv3 {

namespace fs = std::filesystem;

namespace {

// The clipboard owner helper, started as `argv0` outside any Wine prefix but
// the one it is given.
class Child : public test::HelperProcess {
 public:
  // The same helper program plays owner, game and native editor; `argv0` and the environment make
  // the difference. The constructor returns after the helper's first line, yet the test's own X
  // connection may hear of a new owner later, so the tests still wait on the counter or the text.
  Child(std::string argv0, std::vector<std::string> args, std::vector<std::string> extra_env)
      : HelperProcess(std::string(KV3_FAKES_DIR) + "/clipboard_owner", std::move(argv0), std::move(args),
                      std::move(extra_env), {"WINEPREFIX"}) {
    EXPECT_EQ(line(), "ready");
  }
};

// Up to a minute: the X server may be slow under load.
bool eventually(const std::function<bool()>& pred) {
  return kv3::test::eventually(pred, std::chrono::minutes(1), std::chrono::milliseconds(10));
}

// Waits for an X event to reach the clipboard's counter.
bool counter_passes(platform::Clipboard& clipboard, uint32_t from) {
  // Compares for difference, not for growth, so any new value counts. On a timeout it answers
  // false.
  return eventually([&] { return clipboard.sequence_number() != from; });
}

// The owner poses as explorer.exe and not as the game, so a positive answer from owner_is_game()
// rests on the shared prefix and not on the owner's own name.
const char* kExplorer = "C:\\windows\\system32\\explorer.exe";
const char* kGame = "C:\\Program Files\\Roberts Space Industries\\StarCitizen\\LIVE\\Bin64\\StarCitizen.exe";

}  // namespace

TEST(GameClipboardX11, CountsChangesAndReadsTheText) {
  auto clipboard = platform::x11_clipboard();
  uint32_t start = clipboard->sequence_number();
  ASSERT_NE(start, 0u) << "an X server is running";
  // `opened` and `text` are separate answers: a clipboard without an owner can be opened and has
  // no text.
  auto empty = clipboard->read_text(1024);
  EXPECT_TRUE(empty.opened);
  EXPECT_FALSE(empty.text) << "nobody owns the clipboard";

  // Declared before the child, so the folder is removed only after the child object is destroyed.
  testing::TempDir prefix;
  Child owner(kExplorer, {"own", "Coordinates: x:1 y:2 z:3"}, {"WINEPREFIX=" + prefix.path().string()});
  ASSERT_TRUE(counter_passes(*clipboard, start));
  auto text = clipboard->read_text(1024);
  EXPECT_TRUE(text.opened);
  EXPECT_EQ(text.text, "Coordinates: x:1 y:2 z:3");
  // The text has 24 characters; with a limit of 10 the answer is no text at all, not the first 10
  // characters.
  EXPECT_FALSE(clipboard->read_text(10).text) << "longer than asked for";

  // Read before the command is sent; read afterwards, it might already include the change and the
  // wait would never see another.
  uint32_t seen = clipboard->sequence_number();
  owner.send("copy second text\n");
  EXPECT_EQ(owner.line(), "copied");
  ASSERT_TRUE(counter_passes(*clipboard, seen)) << "taking the clipboard again counts as a change";
  EXPECT_EQ(clipboard->read_text(1024).text, "second text");
}

TEST(GameClipboardX11, TheOwnerMustShareAWinePrefixWithTheGame) {
  auto clipboard = platform::x11_clipboard();
  testing::TempDir prefix, other_prefix;
  const std::string in_prefix = "WINEPREFIX=" + prefix.path().string();
  Child owner(kExplorer, {"own", "x"}, {in_prefix});
  ASSERT_TRUE(counter_passes(*clipboard, 0));
  // A counter that starts above 0 passes the wait before this one at once, so it is the text that
  // shows the owner has the clipboard.
  ASSERT_TRUE(eventually([&] { return clipboard->read_text(64).text.has_value(); }));
  EXPECT_FALSE(clipboard->owner_is_game()) << "no game runs";
  {
    // Each game lives in its own block, so the one in the other prefix is destroyed before the
    // next starts.
    Child game(kGame, {"wait"}, {"WINEPREFIX=" + other_prefix.path().string()});
    EXPECT_FALSE(clipboard->owner_is_game()) << "the game runs in another prefix";
  }
  {
    Child game(kGame, {"wait"}, {in_prefix});
    EXPECT_TRUE(clipboard->owner_is_game());
    EXPECT_TRUE(platform::wine_prefix_runs_game(owner.pid()));
    EXPECT_FALSE(platform::wine_prefix_runs_game(game.pid() + 100000));
  }
  // A native program in the same prefix is no Wine process.
  Child game(kGame, {"wait"}, {in_prefix});
  // The game runs in this same prefix and the environment matches the first owner's, so only the
  // program name can make the answer false.
  Child native("/usr/bin/some-editor", {"own", "y"}, {in_prefix});
  // Waits for "y" itself, since the earlier owner's "x" would satisfy a check for any text.
  ASSERT_TRUE(eventually([&] { return clipboard->read_text(64).text == "y"; }));
  EXPECT_FALSE(clipboard->owner_is_game());
}

TEST(GameClipboardX11, CoordinatesCopiedInTheGameAreRead) {
  auto clipboard = platform::x11_clipboard();
  ManualClock clock;
  // Carries what was seen from one call to the next, so all three looks must use the same object.
  game_coordinates::ClipboardWatch watch;
  testing::TempDir prefix;
  const std::string in_prefix = "WINEPREFIX=" + prefix.path().string();
  Child game(kGame, {"wait"}, {in_prefix});
  Child owner(kExplorer, {"own", "Coordinates: x:0 y:0 z:0"}, {in_prefix});
  ASSERT_TRUE(counter_passes(*clipboard, 0));

  // Valid coordinates are already on the clipboard and the game shares the prefix, yet a fresh
  // watch reports nothing: text from before the first look is not taken as a new copy.
  EXPECT_FALSE(game_coordinates::read_clipboard_coordinates(watch, *clipboard, clock)) << "the first look notes";
  uint32_t seen = clipboard->sequence_number();
  owner.send("copy Coordinates: x:-18930539540.392 y:-2610158765.018 z:-1108.250\n");
  EXPECT_EQ(owner.line(), "copied");
  ASSERT_TRUE(counter_passes(*clipboard, seen));
  // The test moves the clock by hand, so five seconds pass for the watch without a real wait.
  clock.advance(std::chrono::seconds(5));
  auto found = game_coordinates::read_clipboard_coordinates(watch, *clipboard, clock);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (game_coordinates::GameCoordinates{-18930539540.392, -2610158765.018, -1108.25}));
  clock.advance(std::chrono::seconds(5));
  // Time has moved on but the clipboard has not changed, so the same coordinates are not reported
  // again.
  EXPECT_FALSE(game_coordinates::read_clipboard_coordinates(watch, *clipboard, clock)) << "read once";
}

}  // namespace kv3
