/*
 * Pins down the small helpers the rest builds on: strict Base64 in both alphabets, the two ways to
 * end the process, UUID text, a clock moved by hand and a lock that remembers a holder that threw.
 * The tests share no state.
 */
#include <gtest/gtest.h>

#include <csignal>

#include <thread>

#include "kv3/base/clock.hpp"
#include "kv3/base/crypto.hpp"
#include "kv3/base/fatal.hpp"
#include "kv3/base/guarded.hpp"
#include "kv3/base/uuid.hpp"

namespace kv3 {

TEST(Base64, RoundTripsAndRefusesMalformedText) {
  const struct { std::string plain, encoded; } cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {std::string("\0\xff", 2), "AP8="}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.plain), c.encoded);
    EXPECT_EQ(base64_decode(c.encoded), c.plain);
  }
  // "Zh==" has valid letters but spare bits that are not zero: one byte needs only the top two
  // bits of the second letter, and h is 100001. "Zm9=" fails the same way, where "Zm8=" is right.
  for (const char* bad : {"Zg=", "Zg", "Z===", "Zm9v!A==", "=Zm9", "Zh==", "Zm9=", "Zm9v\n"}) EXPECT_FALSE(base64_decode(bad)) << bad;
  EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
  EXPECT_EQ(base64url_decode("-_8"), "\xfb\xff");
  EXPECT_EQ(base64url_decode(""), "");
  for (const char* bad : {"-_8=", "+_8", "/_8", "Zh", "Z", "Zm9v!"}) EXPECT_FALSE(base64url_decode(bad)) << bad;
}

// A start-up failure ends the process with status 1; a fault of the program
// aborts, so that it leaves a crash report. Both say why on one line.
TEST(FatalDeathTest, AStartFailureEndsWithStatusOneAProgramFaultAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(fatal("ULMIX could not start: no display"), ::testing::ExitedWithCode(1),
              "^ULMIX could not start: no display\n$");
  EXPECT_EXIT(program_fault("the tables do not hold"), ::testing::KilledBySignal(SIGABRT),
              "^the tables do not hold\n$");
}

TEST(Uuid, NewUuidsAreVersion4AndDistinct) {
  auto a = new_uuid(), b = new_uuid();
  EXPECT_TRUE(is_uuid_text(a));
  EXPECT_NE(a, b);
  // Eight digits, a dash, four digits and a dash come first, so index 14 is the version digit.
  EXPECT_EQ(a[14], '4');
  EXPECT_FALSE(is_uuid_text("123"));
  EXPECT_FALSE(is_uuid_text("0123456789012345678901234567890123456"));
}

TEST(ManualClock, WaiterWakesOnlyWhenTimePasses) {
  ManualClock clock;
  bool finished = false;
  std::thread t([&] {
    EXPECT_FALSE(clock.wait_until(clock.now() + std::chrono::seconds(45), [] { return false; }));
    finished = true;
  });
  // The thread reads now() for its deadline. Advancing before it waits could put the deadline past
  // 45 seconds, and join would hang.
  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.advance(std::chrono::seconds(44));
  EXPECT_EQ(clock.waiters(), 1);
  clock.advance(std::chrono::seconds(1));
  t.join();
  EXPECT_TRUE(finished);
}

TEST(Guarded, HolderThatThrowsPoisonsTheValue) {
  Guarded<int> g(1);
  EXPECT_FALSE(g.lock().poisoned());
  try {
    // Unwinding destroys l while the exception is in flight, which poisons the value.
    auto l = g.lock();
    throw 1;
  } catch (int) {
  }
  EXPECT_TRUE(g.lock().poisoned());
}

}  // namespace kv3
