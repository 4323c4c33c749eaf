// The screen reader for real (KV3_NEEDS_WM: openbox manages the windows):
// a stand-in game window shows known words where the game draws its HUD,
// the reader runs through the launcher, and what it read is checked against
// where the words were drawn. Image mode reads generated PNG files.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "game_fixture.hpp"
#include "game_screen/launcher.hpp"
#include "helper_process.hpp"
#include "kv3/base/crypto.hpp"
#include "x_desk.hpp"  // last: Xlib macros

namespace kv3 {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each path is handed to StandIn as argv0, so one helper program can play either the game or its
// launcher.
const char* kGame = "C:\\Program Files\\Roberts Space Industries\\StarCitizen\\LIVE\\Bin64\\StarCitizen.exe";
const char* kLauncher = "C:\\Program Files\\Roberts Space Industries\\RSI Launcher\\RSI Launcher.exe";

struct Box {
  int x = 0, y = 0, width = 0, height = 0;
};

// The stand-in game (or launcher) window, with the boxes of the words it drew.
class StandIn : public test::HelperProcess {
 public:
  StandIn(const char* argv0, const std::string& size)
      : HelperProcess(std::string(KV3_FAKES_DIR) + "/stand_in_game", argv0, {size}) {
    // The child prints one "word NAME x y width height" line for each word and then "ready ID";
    // reading on until "ready" means drawn is complete before a test uses it. Any other line is a
    // non-fatal failure, as ASSERT macros cannot be used in a constructor, and window then stays
    // 0.
    while (true) {
      const std::string got = line();
      std::istringstream words(got);
      std::string tag, word;
      words >> tag >> word;
      if (tag == "ready") {
        // The window id is read as hexadecimal, with or without a leading 0x.
        window = std::stoul(word, nullptr, 16);
        return;
      }
      if (tag != "word") {
        ADD_FAILURE() << "the stand-in did not start: " << got;
        return;
      }
      Box& box = drawn[word];
      words >> box.x >> box.y >> box.width >> box.height;
    }
  }
  std::map<std::string, Box> drawn;
  unsigned long window = 0;
};

Json read(const std::string& mode, std::optional<fs::path> image = std::nullopt) {
  // A failed run is recorded with EXPECT, because ASSERT needs a void function, and the caller
  // gets a null Json.
  auto got = game_screen::run_screen_reader({KV3_SCREEN_READER, mode, std::move(image), 60, system_clock()});
  EXPECT_TRUE(got.ok()) << (got.ok() ? "" : got.error());
  return got.ok() ? *got : Json();
}

// The line holding `word`, or null.
Json line_with(const Json& reading, const std::string& word) {
  // A reading without "lines" counts as having none. The match is by substring and the first hit
  // wins, so the word may sit inside a longer line.
  for (const auto& line : reading.value("lines", Json::array()))
    if (line["text"].get<std::string>().find(word) != std::string::npos) return line;
  return nullptr;
}

// The line's box lies where the word was drawn (the crop starting at `origin`).
void expect_box(const Json& reading, const std::string& word, const Box& drawn, int origin_x = 0) {
  const Json line = line_with(reading, word);
  // This leaves only the helper: the test itself goes on to its next check.
  ASSERT_FALSE(line.is_null()) << word << " in " << reading.dump();
  constexpr int kSlack = 8;
  // Only x is shifted, as the crops checked here start at the window's top. In the stats crop,
  // which starts at 1920 - 864 = 1056, a word drawn at x 1100 is expected near 44.
  EXPECT_NEAR(line["x"].get<int>(), drawn.x - origin_x, kSlack) << word;
  EXPECT_NEAR(line["y"].get<int>(), drawn.y, kSlack) << word;
  // Sizes get twice the slack because both edges may be off: a left edge 8 pixels early and a
  // right edge 8 late make the width 16 too large.
  EXPECT_NEAR(line["width"].get<int>(), drawn.width, 2 * kSlack) << word;
  EXPECT_NEAR(line["height"].get<int>(), drawn.height, 2 * kSlack) << word;
}

// The preview decodes as a JPEG image; its size.
std::pair<int, int> preview_size(const Json& reading) {
  const std::string url = reading.value("preview", "");
  const std::string prefix = "data:image/jpeg;base64,";
  EXPECT_EQ(url.substr(0, prefix.size()), prefix);
  // The start is clamped because substr throws past the end; a missing or short preview then fails
  // the prefix check above without ending the test by an exception.
  auto bytes = base64_decode(url.substr(std::min(url.size(), prefix.size())));
  if (!bytes) return {0, 0};
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("jpeg", nullptr);
  gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes->data()), bytes->size(), nullptr);
  gdk_pixbuf_loader_close(loader, nullptr);
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
  // The pixbuf belongs to the loader, so its size is taken before the unref. Bytes that do not
  // decode give 0 by 0, which matches no size the tests expect.
  std::pair<int, int> size{pixbuf ? gdk_pixbuf_get_width(pixbuf) : 0, pixbuf ? gdk_pixbuf_get_height(pixbuf) : 0};
  g_object_unref(loader);
  return size;
}

// A successful reading carries a null message, which would throw if read as a string, so anything
// but a string becomes "".
std::string message(const Json& reading) { return reading.value("message", Json()).is_string() ? reading["message"].get<std::string>() : ""; }

class ScreenReaderX11 : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running without a display.
  void SetUp() override { ASSERT_TRUE(desk.ok()) << "an X server runs"; }
  test::XDesk desk;
};

TEST_F(ScreenReaderX11, WatchesTheHudPanelsOfTheGameInFront) {
  StandIn game(kGame, "fullscreen");
  ASSERT_TRUE(desk.bring_to_front(game.window));

  const Json cockpit = read("watch-cockpit");
  // The count is asserted first, since the lines below index into the array.
  ASSERT_EQ(cockpit["regions"].size(), 1u) << cockpit.dump();
  EXPECT_EQ(cockpit["regions"][0]["name"], "target");
  EXPECT_NE(cockpit["regions"][0]["text"].get<std::string>().find("ALPHA"), std::string::npos) << cockpit.dump();
  EXPECT_TRUE(cockpit["message"].is_null());
  EXPECT_TRUE(cockpit["sampledAt"].is_number_unsigned());

  const Json mining = read("watch-mining");
  ASSERT_EQ(mining["regions"].size(), 2u) << mining.dump();
  EXPECT_EQ(mining["regions"][0]["name"], "scan");
  EXPECT_NE(mining["regions"][0]["text"].get<std::string>().find("BRAVO"), std::string::npos) << mining.dump();
  EXPECT_EQ(mining["regions"][1]["name"], "cargo");
  EXPECT_NE(mining["regions"][1]["text"].get<std::string>().find("DELTA"), std::string::npos) << mining.dump();
}

TEST_F(ScreenReaderX11, ReadsTheCornerAndTheWholeWindowWhereTheWordsAre) {
  StandIn game(kGame, "fullscreen");
  ASSERT_TRUE(desk.bring_to_front(game.window));

  const Json stats = read("stats");
  EXPECT_TRUE(stats["message"].is_null()) << stats.dump();
  expect_box(stats, "ECHO", game.drawn["ECHO"], 1920 - 864);
  // ALPHA is on the screen, as the review below finds it, so its absence here shows that the crop
  // was applied.
  EXPECT_TRUE(line_with(stats, "ALPHA").is_null()) << "only the top-right corner";
  EXPECT_EQ(preview_size(stats), std::make_pair(864, 411));

  const Json review = read("review");
  EXPECT_TRUE(review["message"].is_null()) << review.dump();
  for (const char* word : {"ALPHA", "BRAVO", "DELTA", "ECHO"}) expect_box(review, word, game.drawn[word]);
  EXPECT_EQ(preview_size(review), std::make_pair(1920, 1080));
  EXPECT_NE(review["text"].get<std::string>().find("ALPHA"), std::string::npos);
}

TEST_F(ScreenReaderX11, AnotherWindowInFrontIsNotTheGame) {
  StandIn game(kGame, "fullscreen");
  ASSERT_TRUE(desk.bring_to_front(desk.own_window()));
  const Json watching = read("watch-mining");
  // The whole object is compared, so a stray extra field or a sample time would fail as well.
  EXPECT_EQ(watching, (Json{{"mode", "watch-mining"}, {"sampledAt", nullptr}, {"regions", Json::array()},
                            {"message", "not-foreground"}}));
  const Json reading = read("review");
  // rfind from position 0 tests for a prefix, which leaves the reader step that follows open.
  EXPECT_EQ(message(reading).rfind("Bring Star Citizen to the foreground. No screen was read. (reader step ", 0), 0u)
      << reading.dump();
  EXPECT_EQ(reading["text"], "");

  // A launcher of the same user, as Wine names it, is not the game either.
  StandIn launcher(kLauncher, "800x600");
  ASSERT_TRUE(desk.bring_to_front(launcher.window));
  EXPECT_EQ(message(read("watch-cockpit")), "not-foreground");
}

TEST_F(ScreenReaderX11, AGameWindowTooSmallToRead) {
  StandIn game(kGame, "300x180");
  ASSERT_TRUE(desk.bring_to_front(game.window));
  const Json watching = read("watch-mining");
  EXPECT_EQ(message(watching).rfind("The game window is minimized or unavailable. (reader step ", 0), 0u)
      << watching.dump();
}

// ---- image mode ----

uint32_t crc32(std::string_view bytes) {
  uint32_t crc = 0xFFFFFFFF;
  for (unsigned char b : bytes) {
    crc ^= b;
    // 0u - (crc & 1) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // applied only for a set bit.
    for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

// A white PNG of the given size, padded with a private chunk to `file_size`
// bytes when asked (decoders skip it).
std::string png(int width, int height, size_t file_size = 0) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
  gdk_pixbuf_fill(pixbuf, 0xFFFFFFFF);
  gchar* data = nullptr;
  gsize size = 0;
  EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf, &data, &size, "png", nullptr, nullptr));
  std::string bytes(data, size);
  g_free(data);
  g_object_unref(pixbuf);
  if (file_size == 0) return bytes;
  // The closing IEND chunk has no data and takes 12 bytes: length, type and checksum, 4 each.
  const size_t iend = bytes.size() - 12;
  // The padding chunk needs 12 such bytes of its own. A 1,000-byte image padded to 12,000,000 gets
  // 11,998,988 bytes of data. file_size must be 0 or at least 12 more than the plain image, or
  // this unsigned subtraction wraps.
  const size_t length = file_size - bytes.size() - 12;
  std::string chunk;
  for (int shift = 24; shift >= 0; shift -= 8) chunk += static_cast<char>((length >> shift) & 0xFF);
  // The lower-case first letter marks the chunk as ancillary, which lets decoders skip it. The
  // checksum covers type and data but not the length, so body is kept apart until it is computed.
  const std::string body = "kvPd" + std::string(length, 'x');
  const uint32_t crc = crc32(body);
  chunk += body;
  for (int shift = 24; shift >= 0; shift -= 8) chunk += static_cast<char>((crc >> shift) & 0xFF);
  // IEND must stay the last chunk, so the padding goes in before it.
  return bytes.insert(iend, chunk);
}

TEST(ScreenReaderImage, LimitsAndAnImageWithoutText) {
  testing::TempDir dir;
  const auto file = [&](const std::string& name, const std::string& bytes) {
    testing::write_file(dir.path() / name, bytes);
    return dir.path() / name;
  };

  const Json blank = read("image", file("blank.png", png(400, 300)));
  EXPECT_TRUE(blank["message"].is_null()) << blank.dump();
  EXPECT_EQ(blank["text"], "");
  EXPECT_EQ(blank["lines"], Json::array());
  EXPECT_EQ(preview_size(blank), std::make_pair(400, 300));

  const Json at_limit = read("image", file("limit.png", png(400, 300, 12'000'000)));
  // This proves the padding is exact; together with the next file, one byte larger, it pins the
  // limit as inclusive.
  ASSERT_EQ(fs::file_size(dir.path() / "limit.png"), 12'000'000u);
  // The dump is cut short because it can hold the whole encoded preview.
  EXPECT_TRUE(at_limit["message"].is_null()) << at_limit.dump().substr(0, 300);

  const Json over = read("image", file("over.png", png(400, 300, 12'000'001)));
  EXPECT_EQ(message(over).rfind("Choose an image smaller than 12 MB. (reader step ", 0), 0u) << over.dump();

  // At 20,002 pixels this has far fewer than the 120,000 of the accepted blank image, so it is
  // refused for the length of a side, not for its area.
  const Json wide = read("image", file("wide.png", png(10'001, 2)));
  EXPECT_EQ(message(wide).rfind("Image dimensions exceed the reading limit. (reader step ", 0), 0u) << wide.dump();
}

}  // namespace
}  // namespace kv3
