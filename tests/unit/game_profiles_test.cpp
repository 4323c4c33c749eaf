/*
 * Checks the path from a typed handle to an open collection. The normalised handle becomes both
 * the last part of the profile key and the file name, and open_profile then loads that file into
 * the Profiles map under the key. Opens on one map share what earlier ones left there, since an
 * entry stays after success and after failure alike.
 */
#include <gtest/gtest.h>

#include "game_companion/profiles.hpp"
#include "game_fixture.hpp"

namespace kv3::game_companion {

using testing::kProfileId;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

namespace fs = std::filesystem;

TEST(GameProfiles, NormalisedHandles) {
  // Runs of white space become one space, the ends are trimmed and letters are lowered, also
  // outside ASCII: É (C3 89) turns into é (C3 A9). An underscore is no white space, so "a b" and
  // "a_b" stay different handles.
  EXPECT_EQ(normalize_handle("  Foo \t Bar  "), "foo bar");
  EXPECT_EQ(normalize_handle("AEGS\xC2\xA0Gladius"), "aegs gladius") << "Unicode white space";
  EXPECT_EQ(normalize_handle("\xC3\x89LAN"), "\xC3\xA9lan");
  EXPECT_EQ(normalize_handle(""), "");
  EXPECT_TRUE(handles_match("Jon_Arris", " JON_ARRIS "));
  EXPECT_FALSE(handles_match("a b", "a_b"));
}

TEST(GameProfiles, KeysAndFiles) {
  TempDir dir;
  const std::string upper_id = "6F1C2D3E-4B5A-4968-8776-A5B4C3D2E1F0";
  auto where = profile_key_and_path(dir.path(), "qdr-corp", upper_id, " Foo  Bar ");
  ASSERT_TRUE(where) << where.error();
  // The id keeps its upper case in both key and path; only the handle is normalised, from " Foo
  // Bar " to "foo bar".
  EXPECT_EQ(where->key, "qdr-corp:" + upper_id + ":foo bar");
  EXPECT_EQ(where->file, dir.path() / "game-companion" / "qdr-corp" / upper_id / "foo bar.json");
  EXPECT_TRUE(fs::is_directory(where->file.parent_path()));

  EXPECT_EQ(profile_key_and_path(dir.path(), "s", kProfileId, "Jon_Arris")->file.filename(), "jon_arris.json");

  // Each row breaks one rule: 61 characters where 60 pass, a full stop, a letter outside ASCII, no
  // handle, an id without hyphens, an id in braces, and an id ending in z, which is no hex digit.
  const struct {
    std::string id, handle;
  } refused[] = {
      {kProfileId, std::string(61, 'a')},
      {kProfileId, "Jon.Arris"},
      {kProfileId, "J\xC3\xB6n"},
      {kProfileId, ""},
      {"6f1c2d3e4b5a49688776a5b4c3d2e1f0", "Jon"},
      {"{6f1c2d3e-4b5a-4968-8776-a5b4c3d2e1f0}", "Jon"},
      {"6f1c2d3e-4b5a-4968-8776-a5b4c3d2e1fz", "Jon"},
  };
  for (const auto& c : refused)
    EXPECT_EQ(profile_key_and_path(dir.path(), "s", c.id, c.handle).error(), "A profile with an RSI handle is required.")
        << c.id << " " << c.handle;
  EXPECT_TRUE(profile_key_and_path(dir.path(), "s", kProfileId, std::string(60, 'a')));

  EXPECT_EQ(profile_key_and_path({}, "s", kProfileId, "Jon").error(), "Local storage unavailable.");
  // A plain file as the base makes creating the folders below it fail, which is reported apart
  // from having no base at all.
  write_file(dir.path() / "blocked", "a file where a folder should be");
  EXPECT_EQ(profile_key_and_path(dir.path() / "blocked", "s", kProfileId, "Jon").error(),
            "Local collection storage unavailable.");
}

// File names and profiles match one to one: spellings of one handle share a
// file, different handles never do.
TEST(GameProfiles, FileNamesMatchProfilesOneToOne) {
  TempDir dir;
  auto where = [&](const char* handle) { return *profile_key_and_path(dir.path(), "s", kProfileId, handle); };
  EXPECT_EQ(where("Foo  Bar").file, where(" foo bar ").file);
  EXPECT_EQ(where("Foo  Bar").key, where(" foo bar ").key);
  EXPECT_NE(where("a b").file, where("a_b").file);
  EXPECT_NE(where("a b").key, where("a_b").key);
  EXPECT_EQ(where("A_B").file.filename(), "a_b.json");
}

TEST(GameProfiles, OpeningLoadsTheCollectionOnce) {
  TempDir dir;
  Profiles profiles;
  fs::path file = dir.path() / "me.json";
  auto opened = open_profile(profiles, "k", file);
  ASSERT_TRUE(opened);
  EXPECT_TRUE((*opened)->loaded);
  EXPECT_TRUE((*opened)->reading.catching_up);
  EXPECT_EQ((*opened)->collection, Saved{}) << "no file yet: an empty collection";

  write_file(dir.path() / "other.json", R"({"enabled":true,"entries":{},"watchlist":["x"]})");
  auto other = open_profile(profiles, "k2", dir.path() / "other.json");
  EXPECT_EQ((*other)->collection.watchlist, std::set<std::string>{"x"});

  // Loaded once: a later change on disk is not seen.
  write_file(dir.path() / "other.json", R"({"enabled":false,"entries":{},"watchlist":[]})");
  EXPECT_TRUE((*open_profile(profiles, "k2", dir.path() / "other.json"))->collection.enabled);
}

TEST(GameProfiles, UnreadableCollectionsAreKept) {
  TempDir dir;
  Profiles profiles;
  const struct {
    std::string name, bytes, message;
  } cases[] = {
      {"bad.json", "{not json", "Saved collection is unreadable. It has been kept."},
      {"big.json", std::string(8'000'001, ' '), "Saved collection is too large."},
  };
  for (const auto& c : cases) {
    fs::path file = dir.path() / c.name;
    write_file(file, c.bytes);
    // The second attempt must fail with the same message: a failed open leaves an entry with
    // loaded false, so the file is tried again and opens once it is gone.
    for (int attempt = 0; attempt < 2; ++attempt)
      EXPECT_EQ(open_profile(profiles, c.name, file).error(), c.message);
    EXPECT_FALSE(profiles.at(c.name).loaded);
    EXPECT_EQ(read_file(file).size(), c.bytes.size());
    fs::remove(file);
    EXPECT_TRUE(open_profile(profiles, c.name, file)) << "removing the file lets it open";
  }

  // The JSON is 44 bytes, and 44 + 7,999,956 spaces gives exactly 8,000,000, the largest size
  // accepted; trailing white space is valid JSON. One byte more is refused in the table above.
  write_file(dir.path() / "exact.json", R"({"enabled":true,"entries":{},"watchlist":[]})" + std::string(7'999'956, ' '));
  ASSERT_EQ(fs::file_size(dir.path() / "exact.json"), 8'000'000u);
  EXPECT_TRUE(open_profile(profiles, "exact", dir.path() / "exact.json"));

  fs::create_directories(dir.path() / "folder.json");
  EXPECT_EQ(open_profile(profiles, "folder", dir.path() / "folder.json").error(), "Saved collection unavailable.");
}

TEST(GameProfiles, AtMostTwentyFourProfiles) {
  TempDir dir;
  Profiles profiles;
  // The limit counts keys, not files: all 24 share one path that does not exist. A known key such
  // as k3 still opens when the map is full.
  for (int i = 0; i < 24; ++i) ASSERT_TRUE(open_profile(profiles, "k" + std::to_string(i), dir.path() / "x.json"));
  EXPECT_EQ(open_profile(profiles, "k24", dir.path() / "x.json").error(),
            "Close other game connections before opening another profile.");
  EXPECT_TRUE(open_profile(profiles, "k3", dir.path() / "x.json"));
}

}  // namespace kv3::game_companion
