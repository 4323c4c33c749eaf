// The screen reader's arithmetic and output, apart from X and tesseract.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "screen_reader/geometry.hpp"
#include "screen_reader/output.hpp"

namespace kv3::screen_reader {
namespace {

using Json = nlohmann::json;

}  // namespace

// gtest finds PrintTo by argument-dependent lookup, which does not see into an unnamed namespace,
// so that namespace closes before this function and opens again after it. With it a failed
// comparison shows the ultrawide HUD area as 2560x1440+440+0.
void PrintTo(const Rect& r, std::ostream* os) { *os << r.width << "x" << r.height << "+" << r.x << "+" << r.y; }

namespace {

// The HUD area is the widest centred 16:9 part of the client, or the whole client when that is
// narrower. For 2001x900 the part is 1600 wide, the margin 401 / 2 = 200.5 drops to 200, and x is
// 10 + 200 = 210. The stats corner is measured from the client instead, so at 3440 it starts at
// 3440 - 900 = 2540 and reaches past the HUD area's right edge at 3000.
TEST(ScreenReaderGeometry, HudAreaAndStatsCorner) {
  struct Case {
    Rect client;
    Rect hud;
    Rect stats;
  } cases[] = {
      {{0, 0, 3440, 1440}, {440, 0, 2560, 1440}, {2540, 0, 900, 450}},      // ultrawide: centred 16:9
      {{0, 0, 1920, 1080}, {0, 0, 1920, 1080}, {1056, 0, 864, 411}},        // whole width
      {{0, 0, 3840, 2160}, {0, 0, 3840, 2160}, {2940, 0, 900, 450}},        // the corner's own limits
      {{100, 50, 1280, 1024}, {100, 50, 1280, 1024}, {804, 50, 576, 390}},  // narrower than 16:9
      {{10, 20, 2001, 900}, {210, 20, 1600, 900}, {1111, 20, 900, 342}},    // odd margin: floor of half
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hud_area(c.client), c.hud) << c.client.width << "x" << c.client.height;
    EXPECT_EQ(stats_crop(c.client), c.stats) << c.client.width << "x" << c.client.height;
  }
}

TEST(ScreenReaderGeometry, WatchAreas) {
  const Rect client{0, 0, 1920, 1080};
  auto mining = watch_areas("Watch-Mining");
  ASSERT_TRUE(mining) << "letter case is ignored";
  ASSERT_EQ(mining->size(), 2u);
  EXPECT_EQ((*mining)[0].name, "scan");
  EXPECT_EQ((*mining)[1].name, "cargo");
  // The numbers fit shares of the HUD area, each rounded by itself: 0.18 × 1920 = 345.6 gives a
  // width of 346, and 0.42 × 1080 = 453.6 a height of 454.
  EXPECT_EQ(watch_rect(client, (*mining)[0]), (Rect{1478, 367, 346, 454}));
  EXPECT_EQ(watch_rect(client, (*mining)[1]), (Rect{1478, 886, 346, 194}));
  auto cockpit = watch_areas("watch-cockpit");
  ASSERT_TRUE(cockpit && cockpit->size() == 1);
  // The HUD area's own offset is added after the share is taken: 0.36 × 2560 = 921.6 gives 922,
  // and 440 + 922 = 1362.
  EXPECT_EQ(watch_rect({0, 0, 3440, 1440}, (*cockpit)[0]), (Rect{1362, 288, 717, 662})) << "inside the HUD area";
  EXPECT_FALSE(watch_areas("watch-radar"));
  // A mode can count as a watch mode and still have no areas, so a caller must check both answers.
  EXPECT_TRUE(is_watch_mode("WATCH-radar"));
  EXPECT_FALSE(is_watch_mode("review"));

  // 0.18 × 88 = 15.84 → 16 is kept; 0.18 × 80 = 14.4 → 14 is left out.
  EXPECT_TRUE(watch_rect({0, 0, 160, 88}, (*mining)[1]));
  EXPECT_FALSE(watch_rect({0, 0, 160, 80}, (*mining)[1]));
}

TEST(ScreenReaderGeometry, RoundingAndLimits) {
  for (auto [value, rounded] : std::initializer_list<std::pair<double, long long>>{
           {0.5, 0}, {1.5, 2}, {2.5, 2}, {-0.5, 0}, {-1.5, -2}, {2.49, 2}, {2.51, 3}})
    EXPECT_EQ(round_half_even(value), rounded) << value;

  // Both ends of the range are usable, and one side outside it is enough to refuse the client.
  EXPECT_TRUE(client_size_usable({320, 200}));
  EXPECT_TRUE(client_size_usable({16000, 16000}));
  EXPECT_FALSE(client_size_usable({319, 200}));
  EXPECT_FALSE(client_size_usable({320, 199}));
  EXPECT_FALSE(client_size_usable({0, 0})) << "minimised";
  EXPECT_FALSE(client_size_usable({16001, 1000}));

  // The review limit is on the area: 4000 × 4000 = 16,000,000 still passes, and one more row does
  // not.
  EXPECT_FALSE(too_large_for_review({4000, 4000}));
  EXPECT_TRUE(too_large_for_review({4000, 4001}));
  EXPECT_TRUE(image_within_reading_limit({10000, 1600}));
  // Only 1,000,100 pixels, yet refused: a side over 10000 fails whatever the area is.
  EXPECT_FALSE(image_within_reading_limit({10001, 100}));
  EXPECT_FALSE(image_within_reading_limit({4000, 4001}));
  EXPECT_EQ(upscale_factor(699), 2);
  EXPECT_EQ(upscale_factor(700), 1);

  const auto same = [](Size a, Size b) { return a.width == b.width && a.height == b.height; };
  EXPECT_TRUE(same(ocr_size({3840, 2160}), {3840, 2160}));
  // Only a size over the limit is scaled, by its longer side: 4500 × 4096 / 8000 = 2304. The tall
  // case below is bound by its height instead.
  EXPECT_TRUE(same(ocr_size({8000, 4500}), {4096, 2304}));
  EXPECT_TRUE(same(ocr_size({1000, 9000}), {455, 4096}));
  EXPECT_TRUE(same(preview_size({1920, 1080}), {1920, 1080}));
  EXPECT_TRUE(same(preview_size({3840, 2160}), {2560, 1440}));
  EXPECT_TRUE(same(preview_size({5120, 1001}), {2560, 500})) << "500.5 rounds to even";
}

TEST(ScreenReaderOutput, CutsInUtf16UnitsWithoutSplittingACharacter) {
  const std::string text = "a\xC3\xA9\xF0\x9F\x98\x80z";  // a é 😀 z: 1 + 1 + 2 + 1 units
  EXPECT_EQ(cut_utf16(text, 2), "a\xC3\xA9");
  EXPECT_EQ(cut_utf16(text, 3), "a\xC3\xA9") << "half a surrogate pair is left out";
  EXPECT_EQ(cut_utf16(text, 4), "a\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(cut_utf16(text, 100), text);

  const std::string long_text(kMaxTextUnits + 10, 'x');
  // The text is plain ASCII, so its size in bytes equals its UTF-16 units. Only the joined text is
  // cut; a consumer that needs everything has to take the lines.
  auto reading = Json::parse(reading_output("review", 7, {{long_text, 1, 2, 3, 4}}, std::nullopt, 12));
  EXPECT_EQ(reading["text"].get<std::string>().size(), kMaxTextUnits);
  EXPECT_EQ(reading["lines"][0]["text"].get<std::string>().size(), long_text.size()) << "lines are whole";
  auto watching = Json::parse(watching_output("watch-mining", 7, {{"scan", long_text}}, 3));
  EXPECT_EQ(watching["regions"][0]["text"].get<std::string>().size(), kMaxRegionUnits);
}

TEST(ScreenReaderOutput, TheFourForms) {
  const std::string reading =
      reading_output("stats", 1700000000, {{"HELLO", 1, 2, 30, 10}, {"WORLD", 5, 20, 40, 12}}, "data:x", 812);
  // The line feed between HELLO and WORLD has to stay escaped, because the launcher takes a single
  // line of the output as the JSON.
  EXPECT_EQ(reading.find('\n'), std::string::npos) << "one compact line";
  EXPECT_EQ(Json::parse(reading), Json::parse(R"({"lines":[{"text":"HELLO","x":1,"y":2,"width":30,"height":10},
      {"text":"WORLD","x":5,"y":20,"width":40,"height":12}],"preview":"data:x","elapsedMs":812,
      "text":"HELLO\nWORLD","mode":"stats","sampledAt":1700000000,"message":null})"));
  EXPECT_EQ(Json::parse(reading_output("image", 1, {}, std::nullopt, 0))["lines"], Json::array());

  EXPECT_EQ(Json::parse(watching_output("watch-cockpit", 9, {{"target", "A\nB"}}, 40)),
            Json::parse(R"({"mode":"watch-cockpit","sampledAt":9,"regions":[{"name":"target","text":"A\nB"}],
                            "elapsedMs":40,"message":null})"));
  EXPECT_EQ(Json::parse(watching_output("watch-mining", 9, {}, 40))["regions"], Json::array());
  // Nothing was sampled here, so sampledAt is null and there is no elapsedMs; a consumer tells
  // this form from an empty watch by its message.
  EXPECT_EQ(Json::parse(not_in_front_output("watch-mining")),
            Json::parse(R"({"mode":"watch-mining","sampledAt":null,"regions":[],"message":"not-foreground"})"));
  EXPECT_EQ(Json::parse(failure_output("review", with_step("Boom.", 40))),
            Json::parse(R"j({"text":"","mode":"review","sampledAt":null,"message":"Boom. (reader step 40)"})j"));

  // Bytes that are not UTF-8 never stop the line from being written.
  auto odd = Json::parse(failure_output("image", "bad \xFF byte"));
  EXPECT_EQ(odd["message"], "bad \xEF\xBF\xBD byte");
}

}  // namespace
}  // namespace kv3::screen_reader
