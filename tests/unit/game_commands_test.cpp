/*
 * Drives the two game commands, change and status, against a companion app with a fake clock and
 * clipboard. A change checks its input, edits the profile in memory, raises the revision and saves
 * the file; a status poll reads the bound log and answers with a snapshot or with nothing new.
 * Tests look at the answer, the saved file and sometimes the profile itself, which lives in
 * state->profiles behind a lock. Any test that edits a profile directly must release that lock
 * before it calls a command, since the commands take it too.
 */
#include <gtest/gtest.h>

#include "game_companion/commands.hpp"
#include "game_companion/tail.hpp"
#include "game_fixture.hpp"

namespace kv3::game_companion {

namespace fs = std::filesystem;
using testing::append_file;
using testing::CompanionApp;
using testing::kProfileId;
using testing::kSlug;
using testing::read_file;
using testing::write_file;

namespace {

constexpr const char* kMe = testing::kPlayer;

using testing::login;

class Commands : public ::testing::Test, protected CompanionApp {
 protected:
  // Sends one action for the fixture's profile. Leaving value out acts like false: it removes a
  // blueprint or switches the connection off.
  Result<CompanionSnapshot> change(std::string_view action, std::optional<std::string_view> name = std::nullopt,
                                   std::optional<bool> value = std::nullopt, std::string_view handle = kMe) {
    return game_change_body(app, kSlug, kProfileId, handle, action, name, value);
  }
  // The answer has two layers: the Result says whether the call worked, and the optional inside is
  // empty when the caller's revision is current. The clock moves five seconds first, so no two
  // polls happen at the same time.
  Result<StatusAnswer> status(std::optional<uint64_t> since = std::nullopt, bool read_location = false,
                              std::string_view handle = kMe) {
    clock->advance(std::chrono::seconds(5));
    return game_status_body(app, kSlug, kProfileId, handle, since, read_location);
  }
  fs::path collection_file() const { return collection_folder() / "jon_arris.json"; }
  // Gives the key and file of a profile, for tests that reach into state. It dereferences the
  // result unchecked, so the handle must be a valid one.
  ProfileLocation where(std::string_view handle = kMe) {
    return *profile_key_and_path(app.paths().local_data, kSlug, kProfileId, handle);
  }
  // Writes the log into a folder named LIVE, from which the snapshot's channel is taken, and binds
  // it without going through a command. The check is EXPECT rather than ASSERT because ASSERT
  // can't be used in a function that returns a value.
  fs::path bind(const std::string& text) {
    fs::path log = dir.path() / "LIVE" / "Game.log";
    fs::create_directories(log.parent_path());
    write_file(log, text);
    auto bound = bind_game_log(*state, where(), log, kMe);
    EXPECT_TRUE(bound) << bound.error();
    return log;
  }
};

}  // namespace

TEST_F(Commands, ChangesAreSavedAtOnce) {
  // Removing a name that was never watched still counts as a change: the revision becomes 1 and
  // the file is created.
  auto s = change("watch", "Not Watched", false);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->revision, 1u);
  EXPECT_EQ(read_file(collection_file()),
            R"({"path":null,"enabled":false,"entries":{},"watchlist":[],"dismissed":[],"trades":{},"workbook":null,"workbook_revision":0})");

  clock->advance(std::chrono::seconds(100));
  ASSERT_TRUE(change("owned", "  AEGS   Gladius ", true));
  clock->advance(std::chrono::seconds(100));
  s = change("owned", "aegs gladius", true);
  ASSERT_TRUE(s);
  // Both spellings reduce to one key, because case and extra spaces don't count. The first was
  // added 100 seconds after the clock's start and the second 200, and the entry keeps the earlier
  // time.
  ASSERT_EQ(s->blueprints.size(), 1u);
  EXPECT_EQ(s->blueprints[0].name, "  AEGS   Gladius ") << "the first spelling and time stay";
  EXPECT_EQ(s->blueprints[0].acquired_at, 1'700'000'100u);
  EXPECT_EQ(s->revision, 3u);

  // The watchlist holds the reduced key, not the spelling given, unlike an owned entry, which
  // keeps its spelling.
  EXPECT_EQ(change("watch", "Cutter", true)->watchlist, std::vector<std::string>{"cutter"});
  EXPECT_TRUE(change("owned", "AEGS GLADIUS")->blueprints.empty()) << "no value removes";
  EXPECT_FALSE(change("enabled")->enabled);
  EXPECT_TRUE(change("enabled", std::nullopt, true)->enabled);
  EXPECT_NE(read_file(collection_file()).find(R"("enabled":true,"entries":{},"watchlist":["cutter"])"), std::string::npos);
}

TEST_F(Commands, RefusedActionsChangeNothing) {
  const std::string long_name(241, 'a');
  const struct {
    const char* action;
    std::optional<std::string> name;
    const char* message;
  } cases[] = {
      {"owned", std::nullopt, "Choose a blueprint."},
      {"watch", "   ", "Choose a valid blueprint."},
      {"owned", "tab\there", "Choose a valid blueprint."},
      {"owned", "c1\xC2\x85", "Choose a valid blueprint."},
      {"owned", " " + std::string(240, 'a'), "Choose a valid blueprint."},
      {"dismiss", std::nullopt, "Choose a suggestion."},
      {"dismiss", std::string(63, 'a'), "Invalid suggestion."},
      {"dismiss", std::string(63, 'a') + "g", "Invalid suggestion."},
      {"workbook", std::nullopt, "Workbook data required."},
      {"workbook", "not json", "Invalid workbook."},
      {"workbook", R"({"expected":0})", "Invalid workbook."},
      {"workbook", R"({"document":[],"expected":0})", "Invalid workbook."},
      {"workbook", R"([{"document":{}}])", "Invalid workbook."},
      {"workbook", R"({"document":{},"expected":1})", "The workbook changed. Refresh and try again."},
      {"workbook", R"({"document":{},"expected":0.0})", "The workbook changed. Refresh and try again."},
      {"workbook", R"({"document":{},"expected":"0"})", "The workbook changed. Refresh and try again."},
      {"workbook", R"({"document":{}})", "The workbook changed. Refresh and try again."},
      {"Owned", "x", "Game connection action unavailable."},
  };
  // Names are measured as given, so one space before 240 letters is already too long, and control
  // characters are refused, including U+0085, written as C2 85. A suggestion id needs 64
  // hexadecimal digits: one case is a digit short, another ends in g. The expected revision must
  // be the whole number 0 here, so 0.0 and "0" count as a mismatch, as does leaving it out.
  for (const auto& c : cases) {
    auto answer = change(c.action, c.name ? std::optional<std::string_view>(*c.name) : std::nullopt, true);
    EXPECT_EQ(answer.error(), c.message) << c.action;
  }
  EXPECT_TRUE(change("owned", std::string(240, 'a'), true));
  // Only the two accepted names raised the revision, from 0 to 2.
  EXPECT_EQ(change("owned", std::string(240, 'b'), true)->revision, 2u) << "refusals raised nothing";
  EXPECT_FALSE(fs::exists(collection_folder() / "jon_arris.json.tmp"));
}

TEST_F(Commands, ListsStopAtTenThousand) {
  {
    // The lists are filled in memory, which avoids thousands of saves. The block's end releases
    // the lock that the changes below need.
    auto profiles = state->profiles.lock();
    auto p = open_profile(*profiles, where().key, where().file);
    for (int i = 0; i < 10000; ++i) {
      (*p)->collection.entries["e" + std::to_string(i)] = Entry{"E", 1, "manual"};
      (*p)->collection.watchlist.insert("w" + std::to_string(i));
    }
  }
  EXPECT_EQ(change("owned", "new one", true).error(), "The collection is full.");
  EXPECT_EQ(change("watch", "new one", true).error(), "The watchlist is full.");
  // A full list still accepts a name it already holds, since E5 reduces to the existing key e5 and
  // nothing is added.
  EXPECT_TRUE(change("owned", "E5", true));
  EXPECT_TRUE(change("watch", "W5", true));
}

TEST_F(Commands, DismissedIdsAreKeptToTwoThousand) {
  {
    auto profiles = state->profiles.lock();
    auto p = open_profile(*profiles, where().key, where().file);
    for (int i = 0; i < 2000; ++i) {
      char id[65];
      // Gives 64 digits padded with zeros, so ids sort by number; the buffer's last byte holds the
      // terminator.
      std::snprintf(id, sizeof id, "%064d", i + 1);
      (*p)->collection.dismissed.insert(id);
    }
    (*p)->suggestions.push_back({std::string(64, 'A'), "k", "c", std::nullopt, 1, std::nullopt, 1, std::nullopt});
  }
  // The 2000 ids already there plus this one exceed the limit by one, so the smallest, which ends
  // in 1, is dropped. The new id stays because the letter A sorts after the digits.
  auto s = change("dismiss", std::string(64, 'A'));
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->suggestions.empty());
  auto profiles = state->profiles.lock();
  const auto& dismissed = profiles->at(where().key).collection.dismissed;
  EXPECT_EQ(dismissed.size(), 2000u);
  EXPECT_TRUE(dismissed.count(std::string(64, 'A'))) << "upper case kept as given";
  EXPECT_FALSE(dismissed.count(std::string(63, '0') + "1")) << "the smallest went";
}

TEST_F(Commands, Workbooks) {
  std::string text = R"({"document":{"b":2,"a":{"k":1,"k":3}},"expected":0,"other":true})";
  auto s = change("workbook", text);
  ASSERT_TRUE(s) << s.error();
  // Members other than document and expected are ignored, the last of the repeated keys wins, and
  // keys come out sorted.
  EXPECT_EQ(s->workbook.dump(), R"({"a":{"k":3},"b":2})");
  EXPECT_EQ(s->workbook_revision, 1u);
  // The same text fails the second time because it still expects revision 0 while the workbook is
  // now at 1.
  EXPECT_EQ(change("workbook", text).error(), "The workbook changed. Refresh and try again.");

  std::string padded = R"({"document":{},"expected":1})";
  // Spaces fill the text to exactly 500,000 bytes, the most allowed. With one more it is refused
  // for size, although its expected revision is out of date by then too, so the size is checked
  // first.
  padded += std::string(500'000 - padded.size(), ' ');
  EXPECT_TRUE(change("workbook", padded));
  EXPECT_EQ(change("workbook", padded + " ").error(), "The local workbook is full. Export older records first.");
}

// A workbook is refused when the collection file could not be read back with it.
TEST_F(Commands, AWorkbookTooDeepForTheFileIsRefused) {
  auto workbook = [](int levels) {  // levels of the whole collection file
    // For 127 levels this gives 125 arrays, plus the document and the file's own object.
    int inner = levels - 2;          // the file's object and the document itself
    return R"({"expected":0,"document":{"d":)" + std::string(inner, '[') + std::string(inner, ']') + "}}";
  };
  EXPECT_EQ(change("workbook", workbook(128)).error(), "Invalid workbook.");
  ASSERT_TRUE(change("workbook", workbook(127)));
  // Forgetting the profile in memory forces the next status to load it from the file.
  state->profiles.lock()->clear();
  EXPECT_TRUE(status()) << "the saved file opens again";
}

// A change within the limits whose file would be too large to open again is
// refused.
TEST_F(Commands, ACollectionTooLargeToOpenIsNotSaved) {
  ASSERT_TRUE(change("owned", "first", true));
  auto before = read_file(collection_file());
  {
    auto profiles = state->profiles.lock();
    auto p = open_profile(*profiles, where().key, where().file);
    // With the entry added above this makes 10,000, and names stay under 240 bytes, so no single
    // limit is passed. Each name is written three times, as key, as name and in the watchlist,
    // which comes to about 7 million bytes.
    for (int i = 0; i < 9999; ++i) {
      std::string name = std::to_string(i) + std::string(235, 'n');
      (*p)->collection.entries[name] = Entry{name, 1, "manual"};
      (*p)->collection.watchlist.insert(name);
    }
  }
  // The workbook text is under its own limit of 500,000 bytes, so only the size of the whole
  // collection can refuse it.
  std::string workbook = R"({"expected":0,"document":{"notes":")" + std::string(490'000, 'w') + "\"}}";
  EXPECT_EQ(change("workbook", workbook).error(),
            "The collection is too large to save. Remove entries or export older records first.");
  EXPECT_EQ(read_file(collection_file()), before);
  auto profiles = state->profiles.lock();
  // The refused workbook is gone from memory as well as absent from the file.
  EXPECT_TRUE(profiles->at(where().key).collection.workbook.is_null());
}

TEST_F(Commands, AFailedSaveUndoesTheChange) {
  ASSERT_TRUE(change("watch", "kept", true));
  fs::remove(collection_file());
  // A folder that isn't empty stands where the file belongs, so the replace step fails.
  fs::create_directories(collection_file() / "blocker");
  EXPECT_EQ(change("watch", "lost", true).error(), "Collection could not be replaced. Existing collection kept.");
  fs::remove_all(collection_file());
  // Removing a name that isn't there saves the list as memory holds it, which shows whether "lost"
  // was taken back.
  auto s = change("watch", "again", false);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->watchlist, std::vector<std::string>{"kept"});
  EXPECT_EQ(s->revision, 3u) << "the failed change still counted";
}

TEST_F(Commands, ProfilesAreCheckedBeforeTheLock) {
  EXPECT_EQ(change("owned", "x", true, "bad.handle").error(), "A profile with an RSI handle is required.");
  EXPECT_EQ(game_status_body(app, kSlug, "nope", kMe, std::nullopt, false).error(),
            "A profile with an RSI handle is required.");
  // An unknown action still opens and loads the profile.
  write_file(collection_folder().parent_path().parent_path().parent_path() / "x", "");
  fs::create_directories(collection_folder());
  write_file(collection_file(), "{broken");
  // The answer is about the file and not about the unknown action, so loading comes before the
  // action is looked at.
  EXPECT_EQ(change("nothing").error(), "Saved collection is unreadable. It has been kept.");
}

TEST_F(Commands, AnUnusableLockAnswersEveryCall) {
  try {
    auto profiles = state->profiles.lock();
    // The exception leaves the scope while the lock is held, and from then on the lock refuses
    // everyone.
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(change("owned", "x", true).error(), "Game connection unavailable.");
  EXPECT_EQ(status().error(), "Game connection unavailable.");
}

TEST_F(Commands, StatusAnswersNothingWhenThePageIsCurrent) {
  auto first = status(0);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->has_value()) << "revision 0 on a new profile equals since 0";
  // Any revision other than the current one gets a snapshot, even one higher than the profile has
  // reached.
  auto full = status(5);
  ASSERT_TRUE(full && full->has_value());
  EXPECT_EQ((*full)->state, "disconnected");
  EXPECT_TRUE(status(std::nullopt)->has_value());
}

TEST_F(Commands, BindingReadsTheLogAndSavesThePath) {
  fs::path log = bind(login() + "<2025-04-19T08:06:35.103Z> [Notice] <Join PU> shard[pub_a] x\n");
  auto s = status();
  ASSERT_TRUE(s && s->has_value());
  const auto& snap = **s;
  EXPECT_EQ(snap.state, "watching");
  EXPECT_EQ(snap.channel, "LIVE");
  EXPECT_EQ(snap.handle, kMe);
  EXPECT_EQ(snap.shard, "pub_a");
  // Binding also switches the connection on and saves that together with the path.
  EXPECT_NE(read_file(collection_file()).find("\"path\":\"" + log.string() + "\",\"enabled\":true"), std::string::npos);

  // Binding again starts over from the beginning.
  bind(login());
  auto again = status();
  EXPECT_FALSE((**again).shard);
}

TEST_F(Commands, TheClipboardIsReadOnlyWhenEverythingAgrees) {
  const std::string coordinates = "Coordinates: x:1 y:2 z:3";
  fs::path log = bind(login());
  ASSERT_TRUE(status(std::nullopt, true));  // notes the clipboard
  clipboard->copy(coordinates, true);
  auto s = status(std::nullopt, true);
  ASSERT_TRUE(s && s->has_value());
  ASSERT_TRUE((**s).position);
  EXPECT_EQ((**s).position->label, "Game coordinates");
  EXPECT_TRUE((**s).position->observed_at.ends_with(".000Z"));
  auto revision = (**s).revision;

  // Taking coordinates answers a snapshot although `since` was current.
  clipboard->copy(coordinates, true);
  auto taken = status(revision, true);
  ASSERT_TRUE(taken->has_value());
  // Taking the coordinates raises the revision by one, so the page's number is no longer current.
  EXPECT_EQ((**taken).revision, revision + 1);

  // Each case spoils one condition in before and restores it in after, so the next case starts
  // from a working connection. The last two fields default to a request that would read the
  // clipboard.
  struct Case {
    const char* why;
    std::function<void()> before, after;
    bool read_location = true;
    std::string handle = kMe;
  };
  const Case cases[] = {
      {"readLocation false", [] {}, [] {}, false},
      {"another handle asked", [] {}, [] {}, true, "Someone"},
      {"switched off", [&] { ASSERT_TRUE(change("enabled", std::nullopt, false)); },
       [&] { ASSERT_TRUE(change("enabled", std::nullopt, true)); }},
      {"log missing", [&] { fs::rename(log, log.string() + ".away"); }, [&] { fs::rename(log.string() + ".away", log); }},
      {"server change",
       [&] { append_file(log, "<2025-04-19T09:00:00.000Z> [Notice] <Change Server Start> x\n"); },
       [&] { append_file(log, "<2025-04-19T09:00:01.000Z> [Notice] <Change Server End> IsPersistedInGameMode[1]\n"); }},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(status(std::nullopt, true));  // the watch notes the clipboard again
    c.before();
    // Counted after before() and compared after the poll, so equality shows the clipboard's text
    // was not even fetched, rather than fetched and dropped.
    int reads = clipboard->text_reads;
    clipboard->copy(coordinates, true);
    ASSERT_TRUE(status(std::nullopt, c.read_location, c.handle)) << c.why;
    EXPECT_EQ(clipboard->text_reads, reads) << c.why;
    c.after();
  }
}

}  // namespace kv3::game_companion
