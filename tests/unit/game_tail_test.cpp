/*
 * Runs read_new_log_lines over real files in a temporary folder and checks what it leaves in the
 * profile. The reading part of the profile carries the offset, the unfinished line and the
 * catching-up flag from one pass to the next, so the order of file changes and passes is what each
 * test is about. Tests often plant a marker in profile.shard: if it survives, the log's shard line
 * was not read again. The revision shows whether a pass changed anything worth publishing.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "game_companion/tail.hpp"
#include "game_context/log_line.hpp"
#include "game_fixture.hpp"

namespace kv3::game_companion {

namespace fs = std::filesystem;
using testing::append_file;
using testing::TempDir;
using testing::write_file;

namespace {

constexpr const char* kMe = testing::kPlayer;

using testing::login;
// The text between the brackets is what ends up in profile.shard. The time is the same in each
// such line, and one test expects it as the session start.
std::string join(const std::string& shard) {
  return "<2025-04-19T08:06:35.103Z> [Notice] <Join PU> address[1.2.3.4] port[1] shard[" + shard + "] x\n";
}

// Creates the LIVE folder but not the log, so a test that writes nothing starts with a missing
// file.
class Tail : public ::testing::Test {
 protected:
  Tail() {
    log = dir.path() / "LIVE" / "Game.log";
    fs::create_directories(log.parent_path());
    profile.collection.path = log;
    profile.collection.enabled = true;
    profile.reading.catching_up = true;
  }
  // The clock moves before reading, so a pass that really reads leaves a different last_read_at.
  // An unchanged value means the pass stopped early.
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
  // The loop overshoots three chunks. Cutting to one byte less and adding a newline gives exactly
  // 3 * kReadChunk bytes ending in a complete line, so the third pass finishes the file with
  // nothing pending.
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
  // One revision step per changed pass, however many lines it read.
  EXPECT_EQ(profile.revision, revision + 1);
}

TEST_F(Tail, ALineSplitAcrossPassesIsCutToItsFirstCharacters) {
  // 16,384 characters (more bytes: "é" takes two) end in the middle of the handle.
  std::string head = "User Login Success - ";
  // The head has 21 characters and "Handle[Jo" has 9, so the filler supplies 16,384 - 30 = 16,354
  // characters of two bytes each. A limit counted in bytes would cut long before the handle.
  std::string filler;
  for (size_t i = head.size(); i < kMaxPendingChars - 9; ++i) filler += "\xC3\xA9";
  std::string first = head + filler + "Handle[Jo";
  // 18,000 - 16,384 = 1,616 characters beyond the limit, which must not be kept as pending.
  std::string dropped(18000 - kMaxPendingChars, 'x');
  write_file(log, first + dropped);
  pass();
  EXPECT_EQ(profile.reading.pending, first);
  EXPECT_FALSE(profile.log_handle);

  // "n]" and 1,998 more make 2,000 characters. Joined straight to the kept "Handle[Jo" they give
  // "Handle[Jon]"; had any dropped x stayed between them, the name would be wrong.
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
  // The saved offset now lies past the end of the file. Starting over also clears the shard, since
  // the new log names none.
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
  // The last ten characters are "[pub_d] x" and the newline, so this overwrites "[pu" and leaves
  // the first line alone. The file also grows, so neither its size nor its start gives the rewrite
  // away.
  text.replace(text.size() - 10, 3, "zzz");
  write_file(log, text + join("pub_e"));
  pass();
  EXPECT_EQ(profile.shard, "pub_e");
  EXPECT_EQ(profile.session_started_at, "2025-04-19T08:06:35.103Z") << "read again from the first line";
}

TEST_F(Tail, ALogTouchedWithoutGrowingIsReadAgain) {
  // A newer time with the old size is also what a pass sees in the middle of
  // an append: a touch only when the next pass still finds no new bytes.
  struct Case {
    std::chrono::hours shift;
    int passes_to_reset;
  };
  // A time moved back cannot come from an append, so one pass is enough. A time moved forward
  // needs a second pass that still finds the old size.
  for (auto [shift, passes_to_reset] : {Case{-std::chrono::hours(1), 1}, Case{std::chrono::hours(1), 2}}) {
    SCOPED_TRACE(shift.count());
    write_file(log, login() + join("pub_a"));
    // Both cases share one profile, so the second must not inherit the first one's offset and file
    // time.
    start_reading_over(profile);
    pass();
    fs::last_write_time(log, fs::last_write_time(log) + shift);
    // Nothing in the log says this, so only reading the join line again can turn it back into
    // "pub_a".
    profile.shard = "changed by nobody";
    for (int i = 1; i < passes_to_reset; ++i) {
      pass();
      EXPECT_EQ(profile.shard, "changed by nobody") << "pass " << i;
    }
    pass();
    EXPECT_EQ(profile.shard, "pub_a") << "read again";
    profile.shard = "changed again";
    pass();
    EXPECT_EQ(profile.shard, "changed again") << "untouched: the quick test";
  }
}

TEST_F(Tail, ANewerTimeFollowedByNewBytesIsAnAppend) {
  write_file(log, login() + join("pub_a"));
  pass();
  profile.shard = "kept";
  // Imitates the first half of an append: the time has moved but the bytes are not there yet. The
  // pass after it may only suspect a touch.
  fs::last_write_time(log, fs::last_write_time(log) + std::chrono::seconds(1));
  pass();
  append_file(log, "<2025-04-19T08:07:00.000Z> [Notice] <Other> x\n");
  pass();
  // A second pass after the bytes arrive, in case the suspicion was kept and acted on late.
  pass();
  EXPECT_EQ(profile.shard, "kept") << "not read again";
  EXPECT_FALSE(profile.reading.catching_up);
}

// A writer thread appends while passes run as fast as they can. A write moves
// the file's time before its size, so passes land between the two. The only
// pacing: the writer writes once every few passes, and a pass starts once
// every write begun before the previous pass ended is over (two passes inside
// one write could not tell it from a touch). A reset shows as catching up
// again, since the log is larger than one read.
TEST_F(Tail, PassesDuringAppendsNeverReadAgain) {
  // One and a half chunks take two passes to read. After a reset the first pass therefore stops
  // short of the end and leaves catching_up set, which the loop below can see.
  std::string text = login() + join("pub_a");
  const std::string filler = "<2025-04-19T08:06:40.000Z> [Notice] <Other> " + std::string(60, 'x') + "\n";
  while (text.size() < kReadChunk + kReadChunk / 2) text += filler;
  write_file(log, text);
  pass();
  pass();
  ASSERT_FALSE(profile.reading.catching_up);

  const std::string appended = "<2025-04-19T08:07:00.000Z> [Notice] <Other> appended\n";
  // 100,000 / 3 gives 33,333 writes. The last has w = 33,332 and waits for 99,996 passes, so the
  // writer is never left waiting for passes that do not come.
  constexpr int kPasses = 100'000, kWrites = kPasses / 3;
  std::atomic<int> passes{0};
  std::atomic<int> started{0}, done{0};
  std::thread writer([&] {
    int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    for (int w = 0; w < kWrites; ++w) {
      while (passes.load() < 3 * w) std::this_thread::yield();
      // Raised before the write and matched by done after it, so the two differ for as long as a
      // write may be under way.
      started.fetch_add(1);
      (void)!::write(fd, appended.data(), appended.size());
      done.fetch_add(1);
    }
    ::close(fd);
  });
  int resets = 0;
  while (passes.load() < kPasses || done.load() < kWrites) {
    read_new_log_lines(profile, kMe, clock);
    if (profile.reading.catching_up) {
      // Counted once, then read to the end, so one reset is not counted again by the following
      // passes.
      ++resets;
      while (profile.reading.catching_up) read_new_log_lines(profile, kMe, clock);
    }
    // Taken after the pass. Waiting for done to reach it closes the writes already begun, while a
    // new one may still start and overlap the next pass, which is the case under test.
    const int begun = started.load();
    while (done.load() < begun) std::this_thread::yield();
    passes.fetch_add(1);
  }
  writer.join();
  EXPECT_EQ(resets, 0);
  // Picks up lines written after the loop's last pass, so the offset can be compared with the full
  // size.
  read_new_log_lines(profile, kMe, clock);
  EXPECT_EQ(profile.reading.offset, text.size() + kWrites * appended.size()) << "every line read once";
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
  // Clearing the message and reading the login happen in one pass and count as one change.
  EXPECT_EQ(profile.revision, 2u);
}

// The link leads to a readable log, yet nothing is read through it. No waiting message appears
// either, because something does exist at the path.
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
  // The two bytes before the time spoil the first line, and the lone \xC3 is an unfinished UTF-8
  // sequence. The lines appended later must still be parsed.
  write_file(log, "\xFF\xFE" + login() + join("pub_\xC3"));
  pass();
  EXPECT_FALSE(profile.log_handle) << "the first line does not begin with the time";
  EXPECT_FALSE(profile.reading.catching_up);
  append_file(log, login() + join("pub_ok"));
  pass();
  EXPECT_EQ(profile.shard, "pub_ok");
}

}  // namespace kv3::game_companion
