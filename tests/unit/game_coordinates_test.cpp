/*
 * Checks how coordinates copied in the game become a position: the text is parsed, the clipboard
 * is judged by whether a copy is new and the game's own, and a stored position is replaced. The
 * clipboard tests use a fake clipboard and a clock moved by hand, while one watch carries what was
 * seen from look to look. The order of copies, pauses and looks in a test therefore decides its
 * outcome: a first look takes nothing, a later one can take a copy made in between.
 */
#include <gtest/gtest.h>

#include "fake_clipboard.hpp"
#include "game_coordinates/coordinates.hpp"

namespace kv3::game_coordinates {

using testing::FakeClipboard;

// Spaces, commas or nothing at all may part the fields, but their order is fixed and the numbers
// must be finite; x may reach 1e14 but not pass it. 1e-400 underflows to an accepted 0, while
// 1e400 is refused. The bare text is 24 bytes, so 216 spaces bring it exactly to the limit of 240.
TEST(GameCoordinates, CoordinateTexts) {
  const struct {
    std::string text;
    std::optional<GameCoordinates> coordinates;
  } cases[] = {
      {"Coordinates: x:-18930539540.392 y:-2610158765.018 z:-1108.000", GameCoordinates{-18930539540.392, -2610158765.018, -1108.0}},
      {"  COORDINATES: X:1, Y:2, Z:3,  ", GameCoordinates{1, 2, 3}},
      {"coordinates:x:1e3y:+2.5z:-.5", GameCoordinates{1000, 2.5, -0.5}},
      {"Coordinates: x:1 y:2 z:1e-400", GameCoordinates{1, 2, 0}},
      {"Coordinates: x:1 y:2", std::nullopt},
      {"Coordinates: x:1 y:2 z:", std::nullopt},
      {"Coordinates: x:100000000000001 y:2 z:3", std::nullopt},
      {"Coordinates: x:100000000000000 y:2 z:3", GameCoordinates{1e14, 2, 3}},
      {"Coordinates: x:1,5 y:2 z:3", std::nullopt},
      {"Coordinates: x:inf y:2 z:3", std::nullopt},
      {"Coordinates: x:nan y:2 z:3", std::nullopt},
      {"Coordinates: x:1e400 y:2 z:3", std::nullopt},
      {"Coordinates: x:+-1 y:2 z:3", std::nullopt},
      {"Coordinates: x:-+1 y:2 z:3", std::nullopt},
      {"Coordinates: x:1.2.3 y:2 z:3", std::nullopt},
      {"Location: x:1 y:2 z:3", std::nullopt},
      {"Coordinates: y:2 x:1 z:3", std::nullopt},
      {"", std::nullopt},
      {"Coordinates: x:1 y:2 z:3" + std::string(216, ' '), GameCoordinates{1, 2, 3}},
      {"Coordinates: x:1 y:2 z:3" + std::string(217, ' '), std::nullopt},  // 241 bytes
  };
  for (const auto& c : cases) EXPECT_EQ(parse_coordinates_text(c.text), c.coordinates) << c.text;
}

class ClipboardReading : public ::testing::Test {
 protected:
  std::optional<GameCoordinates> look() { return read_clipboard_coordinates(watch, clipboard, clock); }
  // The default of five seconds stays below the thirty after which a look only notes what is
  // there.
  void pass(std::chrono::seconds gap = std::chrono::seconds(5)) { clock.advance(gap); }

  FakeClipboard clipboard;
  ManualClock clock;
  ClipboardWatch watch;
  const std::string text = "Coordinates: x:-1.125 y:2.250 z:-3.500";
};

TEST_F(ClipboardReading, OnlyNewCopiesOfTheGameAreRead) {
  clipboard.copy(text, true);
  EXPECT_FALSE(look()) << "the first look only notes the clipboard";
  pass();
  EXPECT_FALSE(look()) << "unchanged";

  clipboard.copy(text, true);
  pass();
  EXPECT_EQ(look(), (GameCoordinates{-1.125, 2.25, -3.5}));
  pass();
  EXPECT_FALSE(look()) << "read once";

  clipboard.copy(text, false);
  pass();
  EXPECT_FALSE(look()) << "copied by another program";
  // The foreign copy was refused by its owner alone, so its text was never fetched.
  EXPECT_EQ(clipboard.text_reads, 1);
  pass();
  EXPECT_FALSE(look()) << "and remembered";
  // One check for each copy made after the first look; the last look found nothing new and did not
  // ask again.
  EXPECT_EQ(clipboard.owner_checks, 2);
}

TEST_F(ClipboardReading, APauseOfThirtySecondsOnlyNotes) {
  ASSERT_FALSE(look());
  clipboard.copy(text, true);
  pass(std::chrono::seconds(30));
  EXPECT_FALSE(look());
  clipboard.copy(text, true);
  // At 29 seconds the copy is still read; at 30 it is noted and lost until the game copies again.
  pass(std::chrono::seconds(29));
  EXPECT_TRUE(look());
}

TEST_F(ClipboardReading, ForgettingStartsOver) {
  ASSERT_FALSE(look());
  clipboard.copy(text, true);
  watch.forget();
  pass();
  EXPECT_FALSE(look()) << "a forgotten watch only notes";
  clipboard.copy(text, true);
  pass();
  EXPECT_TRUE(look());
}

TEST_F(ClipboardReading, FailedOpensAndChangesWhileReadingAreTriedAgain) {
  ASSERT_FALSE(look());
  clipboard.copy(text, true);
  clipboard.fail_open();
  pass();
  EXPECT_FALSE(look());
  clipboard.fail_open(false);
  pass();
  EXPECT_TRUE(look()) << "not remembered after a failed open";

  clipboard.copy(text, true);
  clipboard.change_while_reading();
  pass();
  EXPECT_FALSE(look());
  // No new copy is made here, so the interrupted read must not have been remembered.
  pass();
  EXPECT_TRUE(look()) << "the changed clipboard is examined next time";
}

TEST_F(ClipboardReading, NoAccessAndOversizedTexts) {
  ASSERT_FALSE(look());
  clipboard.copy("Coordinates: x:1 y:2 z:3" + std::string(231, ' '), true);  // 255 units
  pass();
  EXPECT_FALSE(look()) << "longer than 240 bytes for the parser";
  clipboard.copy(std::string(256, 'x'), true);
  pass();
  EXPECT_FALSE(look());
  // The explicit length of 33 is 24 bytes of coordinates, the zero and 8 more; without it the
  // string would end before the zero.
  clipboard.copy(std::string("Coordinates: x:1 y:2 z:3\0trailing", 33), true);
  pass();
  EXPECT_TRUE(look()) << "the text ends at its first zero";
  clipboard.copy("Coordinates: x:1 y:2 z:3 \xFF", true);
  pass();
  EXPECT_FALSE(look()) << "not UTF-8";

  clipboard.copy(text, true);
  clipboard.unavailable();
  pass();
  EXPECT_FALSE(look());
  // Four copies reached the owner check; the fifth, made while the clipboard was unavailable, did
  // not.
  EXPECT_EQ(clipboard.owner_checks, 4);
}

TEST(GameCoordinatesPosition, ReplacesThePosition) {
  std::optional<game_context::Location> position =
      game_context::Location{"Hurston", "Stanton", "2025-01-01T00:00:00.000Z", "x", true, std::nullopt};
  // Nothing of the old record survives: Stanton gives way to no system, and the true flag to
  // false.
  set_coordinates_location(position, {1, 2, 3}, "2025-01-02T00:00:00.000Z", std::nullopt);
  EXPECT_EQ(*position, (game_context::Location{"Game coordinates", std::nullopt, "2025-01-02T00:00:00.000Z",
                                               "/showlocation", false, GameCoordinates{1, 2, 3}}));
}

}  // namespace kv3::game_coordinates
