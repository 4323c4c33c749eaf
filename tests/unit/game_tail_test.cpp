#include <gtest/gtest.h>

#include "game_companion/tail.hpp"
#include "game_context/log_line.hpp"
#include "game_fixture.hpp"

namespace kv3::game_companion {

namespace fs = std::filesystem;
using testing::append_file;
using testing::TempDir;
using testing::write_file;

namespace {

constexpr const char* kMe = "Jon_Arris";

std::string login(const std::string& handle = kMe) {
  return "<2025-04-19T08:06:14.200Z> [Notice] <Legacy login response> [CIG-net] User Login Success - Handle[" +
         handle + "] - Time[1]\n";
}
std::string join(const std::string& shard) {
  return "<2025-04-19T08:06:35.103Z> [Notice] <Join PU> address[1.2.3.4] port[1] shard[" + shard + "] x\n";
}

class Tail : public ::testing::Test {
 protected:
  Tail() {
    log = dir.path() / "LIVE" / "Game.log";
    fs::create_directories(log.parent_path());
    profile.collection.path = log;
    profile.collection.enabled = true;
    profile.reading.catching_up = true;
  }
  void pass() {
    clock.advance(std::chrono::seconds(10));
    read_new_log_lines(profile, kMe, clock);
  }
  uint64_t now() const { return game_context::unix_now(clock); }

  TempDir dir;
  fs::path log;
  ManualClock clock;
  GameProfile profile;
};

}  // namespace

TEST_F(Tail, NothingIsReadWhenDisabledOrUnbound) {
  write_file(log, login());
  profile.collection.enabled = false;
  pass();
  profile.collection.enabled = true;
  profile.collection.path.reset();
  pass();
  EXPECT_FALSE(profile.reading.last_read_at);
  EXPECT_EQ(profile.revision, 0u);
}

TEST_F(Tail, AnEmptyFileEndsCatchingUp) {
  write_file(log, "");
  pass();
  EXPECT_FALSE(profile.reading.catching_up);
  EXPECT_EQ(profile.reading.last_read_at, now());
  EXPECT_EQ(profile.revision, 1u) << "catching up ended";
}

TEST_F(Tail, CatchesUpOneMebibyteAtATime) {
  std::string filler = "<2025-04-19T08:06:14.200Z> [Notice] <Other> " + std::string(80, 'x') + "\n";
  std::string text = login();
  while (text.size() < 3 * kReadChunk) text += filler;
  text.resize(3 * kReadChunk - 1);
  text += "\n";
  write_file(log, text);

  for (int i = 1; i <= 3; ++i) {
    pass();
    EXPECT_EQ(profile.reading.offset, i * kReadChunk);
    EXPECT_EQ(profile.reading.catching_up, i < 3) << "pass " << i;
  }
  EXPECT_EQ(profile.log_handle, kMe);
  auto read_at = profile.reading.last_read_at;
  auto revision = profile.revision;
  pass();
  EXPECT_EQ(profile.reading.last_read_at, read_at) << "the quick test read nothing";
  EXPECT_EQ(profile.revision, revision);

  append_file(log, join("pub_new"));
  pass();
  EXPECT_EQ(profile.shard, "pub_new");
  EXPECT_EQ(profile.revision, revision + 1);
}

TEST_F(Tail, ALineSplitAcrossPassesIsCutToItsFirstCharacters) {
  // 16,384 characters (more bytes: "é" takes two) end in the middle of the handle.
  std::string head = "User Login Success - ";
  std::string filler;
  for (size_t i = head.size(); i < kMaxPendingChars - 9; ++i) filler += "\xC3\xA9";
  std::string first = head + filler + "Handle[Jo";
  std::string dropped(18000 - kMaxPendingChars, 'x');
  write_file(log, first + dropped);
  pass();
  EXPECT_EQ(profile.reading.pending, first);
  EXPECT_FALSE(profile.log_handle);

  append_file(log, "n]" + std::string(1998, 'x') + "\r\n");
  pass();
  EXPECT_EQ(profile.log_handle, "Jon") << "the parser saw the first 16,384 and the last 2,000 characters";
  EXPECT_TRUE(profile.reading.pending.empty());
}

TEST_F(Tail, ARewrittenLogIsReadAgainFromTheStart) {
  write_file(log, login() + join("pub_a"));
  pass();
  ASSERT_EQ(profile.shard, "pub_a");
  ASSERT_FALSE(profile.reading.catching_up);

  // Shorter than what was read.
  write_file(log, login());
  pass();
  EXPECT_FALSE(profile.shard);
  EXPECT_EQ(profile.log_handle, kMe);
  EXPECT_EQ(profile.reading.offset, login().size());

  // Longer, but its first bytes differ.
  write_file(log, login("Jon_Arrix") + join("pub_b") + join("pub_c"));
  pass();
  EXPECT_EQ(profile.log_handle, "Jon_Arrix");

  // Same start, but the bytes before the read offset changed.
  std::string text = login() + join("pub_d");
  write_file(log, text);
  pass();
  ASSERT_EQ(profile.shard, "pub_d");
  text.replace(text.size() - 10, 3, "zzz");
  write_file(log, text + join("pub_e"));
  pass();
  EXPECT_EQ(profile.shard, "pub_e");
  EXPECT_EQ(profile.session_started_at, "2025-04-19T08:06:35.103Z") << "read again from the first line";
}

TEST_F(Tail, ALogTouchedWithoutGrowingIsReadAgain) {
  write_file(log, login() + join("pub_a"));
  pass();
  profile.shard = "changed by nobody";
  fs::last_write_time(log, fs::last_write_time(log) - std::chrono::hours(1));
  pass();
  EXPECT_EQ(profile.shard, "pub_a");
  profile.shard = "changed again";
  pass();
  EXPECT_EQ(profile.shard, "changed again") << "untouched: the quick test";
}

TEST_F(Tail, AMissingLogSaysWhatToDoOnce) {
  pass();
  EXPECT_EQ(profile.reading.message, kWaitingForLog);
  EXPECT_EQ(profile.revision, 1u);
  pass();
  EXPECT_EQ(profile.revision, 1u);

  write_file(log, login());
  pass();
  EXPECT_FALSE(profile.reading.message);
  EXPECT_EQ(profile.log_handle, kMe);
  EXPECT_EQ(profile.revision, 2u);
}

TEST_F(Tail, LinksAndFoldersAreNotRead) {
  write_file(dir.path() / "real.log", login());
  fs::create_symlink(dir.path() / "real.log", log);
  pass();
  EXPECT_FALSE(profile.log_handle);
  EXPECT_FALSE(profile.reading.message);
  profile.collection.path = dir.path();
  pass();
  EXPECT_FALSE(profile.reading.last_read_at);
}

TEST_F(Tail, InvalidBytesBecomeReplacementCharacters) {
  write_file(log, "\xFF\xFE" + login() + join("pub_\xC3"));
  pass();
  EXPECT_FALSE(profile.log_handle) << "the first line does not begin with the time";
  EXPECT_FALSE(profile.reading.catching_up);
  append_file(log, login() + join("pub_ok"));
  pass();
  EXPECT_EQ(profile.shard, "pub_ok");
}

}  // namespace kv3::game_companion
