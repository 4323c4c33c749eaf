/*
 * Checks how the saved rendering preference is read back: first the text rules on strings alone,
 * then the file around them, then the load at program start. A reading ends as a bool or as a
 * warning, and each kind of failure has its own message. Absent data counts as acceleration on,
 * while damaged data gives a warning. The parser is tried without a file, so the second test can
 * limit itself to size, absence and a path that cannot be read.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "rendering/preferences_file.hpp"
#include "windows_fixture.hpp"

namespace kv3::rendering {
namespace {

TEST(RenderingPrefsFile, ReadingRules) {
  const std::string invalid(kPrefsInvalid), too_new(kPrefsTooNew);
  struct Case {
    std::string text;
    std::variant<bool, std::string> expected;
  };
  // An object may leave out either key, and an array gives version and flag by position: "[1]" and
  // "[]" both read as true. Version 0, 2 or 255 is reported as too new, but 256, -1, 1.5 and even
  // 1.0 are invalid. Unknown or repeated keys, a third array item and a byte order mark are
  // invalid too.
  const Case cases[] = {
      {R"({"version":1,"gpu_acceleration":true})", true},
      {R"({"version":1,"gpu_acceleration":false})", false},
      {"{}", true},
      {R"({"gpu_acceleration":false})", false},
      {R"({"version":1})", true},
      {" \t\r\n{\"gpu_acceleration\":false} \r\n\t", false},
      {"[1,false]", false},
      {"[1]", true},
      {"[]", true},
      {R"({"version":2,"gpu_acceleration":false})", too_new},
      {R"({"version":0,"gpu_acceleration":false})", too_new},
      {"[255]", too_new},
      {"[2,true]", too_new},
      {R"({"version":256})", invalid},
      {R"({"version":1.5})", invalid},
      {R"({"version":1.0})", invalid},
      {R"({"version":-1})", invalid},
      {R"({"version":"1"})", invalid},
      {R"({"gpu_acceleration":"false"})", invalid},
      {R"({"gpu_acceleration":0})", invalid},
      {R"({"gpu_acceleration":null})", invalid},
      {R"({"version":1,"extra":true})", invalid},
      {R"({"gpu_acceleration":true,"gpu_acceleration":false})", invalid},
      {R"({"gpu_acceleration":true} {})", invalid},
      {R"({"gpu_acceleration":true}x)", invalid},
      {"\xEF\xBB\xBF{}", invalid},
      {"[1,true,true]", invalid},
      {"[1,\"true\"]", invalid},
      {"true", invalid},
      {"", invalid},
      {"{", invalid},
  };
  for (const auto& c : cases) {
    auto got = parse_rendering_prefs(c.text);
    // The alternative held by the expected value picks the check: a bool must parse to that value,
    // a string must be the exact error.
    if (auto* enabled = std::get_if<bool>(&c.expected)) {
      ASSERT_TRUE(got) << c.text << " -> " << got.error();
      EXPECT_EQ(*got, *enabled) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error(), std::get<std::string>(c.expected)) << c.text;
    }
  }
  // Writer and reader are tied together here: what one produces the other must accept.
  EXPECT_EQ(*parse_rendering_prefs(rendering_prefs_text(false)), false);
  EXPECT_EQ(rendering_prefs_text(true), R"({"version":1,"gpu_acceleration":true})");
}

TEST(RenderingPrefsFile, SizeLimitAndUnreadableFiles) {
  test::WindowsFixture f;
  auto path = f.root / "local" / "rendering.json";
  auto reading = [&] { return read_rendering_prefs(path); };

  EXPECT_EQ(reading(), PrefsReading(true));  // absent

  std::string body = R"({"gpu_acceleration":false})";
  // Spaces after the JSON are allowed, so size is the sole difference between the two files: 26
  // characters and 4,070 spaces make 4,096 bytes and are read, one space more is refused. The
  // stream is a temporary, closed at the end of the statement and thus before the reading.
  std::ofstream(path, std::ios::trunc) << body << std::string(4096 - body.size(), ' ');
  EXPECT_EQ(reading(), PrefsReading(false));
  std::ofstream(path, std::ios::trunc) << body << std::string(4097 - body.size(), ' ');
  ASSERT_TRUE(std::holds_alternative<PrefsWarning>(reading()));
  EXPECT_EQ(std::get<PrefsWarning>(reading()).message, kPrefsInvalid);

  std::filesystem::remove(path);
  // An entry that exists but cannot be read as a file must not pass for an absent one, which would
  // silently give the default.
  std::filesystem::create_directory(path);  // a folder where the file should be
  ASSERT_TRUE(std::holds_alternative<PrefsWarning>(reading()));
  EXPECT_EQ(std::get<PrefsWarning>(reading()).message, kPrefsUnreadable);

  // Without a local data folder the load only warns.
  f.app->paths_.local_data.clear();
  load_rendering_preferences(*f.app);
  auto prefs = f.app->state<State>().preference.snapshot();
  // Both flags stay on, so the program starts with the default and the warning tells why.
  EXPECT_TRUE(prefs.active_enabled && prefs.stored_enabled);
  EXPECT_EQ(prefs.load_warning, std::string(kPrefsUnavailable));
}

}  // namespace
}  // namespace kv3::rendering
