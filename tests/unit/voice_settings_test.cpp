// The radio audio settings file.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "file_faults.hpp"
#include "radio_fixture.hpp"
#include "voice/audio_settings.hpp"

namespace kv3::voice {
namespace {

class AudioSettings : public test::RadioFixture {
 protected:
  // Worked out on each call, because some tests change the folder midway.
  std::filesystem::path file() { return app.paths().roaming_data / "voice-audio.json"; }
  // Binary mode keeps the bytes as given on every platform, and the temporary stream closes at the
  // end of its statement, so the file is complete when this returns.
  void write(const std::string& bytes) {
    std::filesystem::create_directories(app.paths().roaming_data);
    std::ofstream(file(), std::ios::binary | std::ios::trunc) << bytes;
  }
  std::string text() {
    std::ifstream in(file(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

// A JSON object of exactly `size` bytes.
std::string object_of(size_t size) {
  // The frame takes 8 + 2 bytes, so 32768 gives 32758 letters. A size below 10 would wrap around.
  std::string head = R"({"pad":")", tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// The limit of 32768 bytes is inclusive. A file that holds `null` is read as a present null value,
// which is not the same as reading nothing.
TEST_F(AudioSettings, ReadingGivesNothingForEveryProblem) {
  EXPECT_FALSE(read_audio_settings(app)) << "no file";
  struct Case {
    const char* what;
    std::string bytes;
    bool reads;
  } cases[] = {
      {"32768 bytes", object_of(32768), true},
      {"32769 bytes", object_of(32769), false},
      {"byte-order mark", "\xEF\xBB\xBF{\"a\":1}", false},
      {"cut short", R"({"inputDevice":"Mic)", false},
      {"empty", "", false},
      {"any JSON value", "[1,2]", true},
      {"null", "null", true},
  };
  for (const auto& c : cases) {
    write(c.bytes);
    auto read = read_audio_settings(app);
    EXPECT_EQ(read.has_value(), c.reads) << c.what;
  }
  // The last row left a readable file behind, so this refusal comes from the empty folder path
  // alone. Joined to an empty path, the file name would be relative to the working folder.
  app.paths_.roaming_data.clear();
  EXPECT_FALSE(read_audio_settings(app)) << "folder unknown";
}

// Nothing is merged: after the second save the members of the first are gone. Null is a value like
// the others and reads back as null.
TEST_F(AudioSettings, SavingReplacesTheWholeFileWithCompactJson) {
  ASSERT_TRUE(save_audio_settings(app, {{"outputDevice", "Speakers"}, {"inputGain", 0.5}, {"presets", {1, 2}}}));
  EXPECT_EQ(text(), R"({"inputGain":0.5,"outputDevice":"Speakers","presets":[1,2]})");
  ASSERT_TRUE(save_audio_settings(app, {{"inputGain", 1}}));
  EXPECT_EQ(text(), R"({"inputGain":1})");
  ASSERT_TRUE(save_audio_settings(app, nullptr));
  EXPECT_EQ(text(), "null");
  EXPECT_EQ(read_audio_settings(app), Json());
}

TEST_F(AudioSettings, SaveFailures) {
  // These two bytes are not UTF-8, so the value cannot be written as JSON; the caller gets an
  // error result, not an exception.
  auto invalid = save_audio_settings(app, {{"name", std::string("\xFF\xFE")}});
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error(), "Invalid radio settings.");

  write("{}");
  std::filesystem::create_directories(file().parent_path());
  std::filesystem::remove(file());
  std::filesystem::create_directory(file());  // the file's name is taken by a folder
  auto unwritable = save_audio_settings(app, Json::object());
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(unwritable.error(), "Radio settings could not be saved on this computer.");

  auto blocker = app.paths().roaming_data / "blocker";
  std::ofstream(blocker) << "a file where a folder should be";
  // No folder can be created below a regular file, so making the settings folder fails here,
  // whereas above it is the file that cannot be put in place.
  app.paths_.roaming_data = blocker / "roaming";
  auto no_folder = save_audio_settings(app, Json::object());
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error(), "Radio settings could not be saved on this computer.");

  // An unknown folder has a message of its own, apart from a failed write.
  app.paths_.roaming_data.clear();
  auto unknown = save_audio_settings(app, Json::object());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "The radio settings folder is unavailable.");
}

// Saves at the same moment never mix: the file always holds one whole value.
TEST_F(AudioSettings, ConcurrentSavesKeepTheFileWhole) {
  // Each saver's padding has its own length, so a mixed file would either not parse or break the
  // match: saver 3 must come with 4000 + 1500 = 5500 letters.
  std::vector<std::thread> savers;
  for (int i = 0; i < 8; ++i)
    savers.emplace_back([&, i] {
      for (int k = 0; k < 20; ++k) (void)save_audio_settings(app, {{"saver", i}, {"pad", std::string(4000 + 500 * i, 'x')}});
    });
  for (auto& t : savers) t.join();
  auto read = read_audio_settings(app);
  ASSERT_TRUE(read);
  int saver = (*read)["saver"];
  EXPECT_EQ((*read)["pad"].get<std::string>().size(), size_t(4000 + 500 * saver));
}

// Saves killed at random points leave the old settings or the new ones,
// never none; the next read removes what they left behind.
TEST_F(AudioSettings, SavesKilledAtRandomPointsKeepWholeSettings) {
  // Odd runs write 12000 letters and even ones 3000, so a short value written over a long one
  // would show.
  auto settings = [](int n) { return Json{{"saver", n % 2}, {"pad", std::string(n % 2 ? 12000 : 3000, 'x')}}; };
  // There must be settings before the first kill, since the check accepts no run without a whole
  // value.
  ASSERT_TRUE(save_audio_settings(app, settings(0)));
  test::kill_saving_processes(
      200, [&](int n) { (void)save_audio_settings(app, settings(n)); },
      [&](int run) {
        auto read = read_audio_settings(app);
        ASSERT_TRUE(read == settings(0) || read == settings(1)) << "run " << run << ": [" << test::read_whole(file()) << "]";
      });
  ASSERT_TRUE(test::run_in_later_process(app.paths().roaming_data, [&] { (void)read_audio_settings(app); }));
  std::vector<std::string> left;
  // Exactly one name may remain, so any leftover of a killed save fails the test.
  for (const auto& e : std::filesystem::directory_iterator(app.paths().roaming_data)) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"voice-audio.json"});
}

// Settings inside `state` win over those beside it. A `state` without settings, or one that is no
// object, falls through to the outer member. An outer null is found and returned as null, while no
// result means that neither place had the member.
TEST(AudioSettingsInAnswer, StateSettingsFirstThenOwnSettings) {
  struct Case {
    Json answer;
    std::optional<Json> saved;
  } cases[] = {
      {{{"state", {{"settings", {{"a", 1}}}}}, {"settings", {{"b", 2}}}}, Json{{"a", 1}}},
      {{{"state", {{"connected", true}}}, {"settings", {{"b", 2}}}}, Json{{"b", 2}}},
      {{{"state", 3}, {"settings", nullptr}}, Json()},
      {{{"state", {{"connected", true}}}}, std::nullopt},
      {{{"ok", true}}, std::nullopt},
      {Json::object(), std::nullopt},
      {Json::array({1}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(settings_in_answer(c.answer), c.saved) << c.answer.dump();
}

}  // namespace
}  // namespace kv3::voice
