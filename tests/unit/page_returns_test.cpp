// How often a window brings back a page that leaves itself, on the program's
// clock: pages that keep leaving at any pace are held within a few returns,
// pages that leave once and stay are brought back again.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "host/page_returns.hpp"
#include "kv3/base/clock.hpp"

namespace host {
namespace {

using namespace std::chrono_literals;
using Pace = std::chrono::milliseconds;

// Which address leaves in round n.
using Leaving = std::function<std::string(int round)>;

const Leaving kSamePage = [](int) { return std::string("https://svc.test/leaving.html"); };
const Leaving kNewQueryEachRound = [](int n) { return "https://svc.test/leaving.html?n=" + std::to_string(n); };
const Leaving kTwoPagesAlternating = [](int n) {
  return std::string(n % 2 ? "https://svc.test/b" : "https://svc.test/a");
};
const Leaving kNewPageEachRound = [](int n) { return "https://svc.test/path/" + std::to_string(n); };

constexpr int kNeverHeld = 40;

// Returns made before a page is held, each leaving `pace` after the one
// before (the return itself takes no time); kNeverHeld when none is.
int returns_until_held(ReturnCount& count, kv3::ManualClock& clock, Pace pace, const Leaving& leaving,
                       const ReturnCaps& caps = {}) {
  for (int round = 0; round < kNeverHeld; ++round) {
    clock.advance(pace);
    if (!count_return(count, leaving(round), clock.now(), caps)) return round;
  }
  return kNeverHeld;
}
int returns_until_held(Pace pace, const Leaving& leaving, const ReturnCaps& caps = {}) {
  ReturnCount count;
  kv3::ManualClock clock;
  return returns_until_held(count, clock, pace, leaving, caps);
}

TEST(PageReturns, PagesThatKeepLeavingWithinTenSecondsAreHeldAfterAFewReturns) {
  for (Pace pace : {Pace(0), 1ms, 1000ms, 2600ms, 3400ms, 5000ms, 9900ms, 10000ms}) {
    SCOPED_TRACE(std::to_string(pace.count()) + " ms");
    EXPECT_EQ(returns_until_held(pace, kSamePage), 3);
    EXPECT_EQ(returns_until_held(pace, kNewQueryEachRound), 3);
    // Four different pages that each leave once are all brought back.
    EXPECT_EQ(returns_until_held(pace, kNewPageEachRound), 4);
    EXPECT_EQ(returns_until_held(pace, kTwoPagesAlternating), 4);
  }
}

// Each time the window went its settle time without a return and a page
// leaves again, the next settle is four times longer: a page that waits
// longer before leaving gets a return or two more, and only one that stays
// the longest settle (32 min) each time is brought back for ever.
TEST(PageReturns, PatientPagesAreHeldTooUntilTheyStayTheLongestSettle) {
  struct Case {
    Pace pace;
    int same_page, new_page_each_round;
  };
  const Case cases[] = {
      {29s, 3, 4},           {kFirstSettle, 4, 5},          {1min, 4, 5},          {2min - 1ms, 4, 5},
      {2min, 5, 6},          {7min, 5, 6},                  {8min, 6, 7},          {kLongestSettle - 1ms, 6, 7},
      {kLongestSettle, kNeverHeld, kNeverHeld},             {1h, kNeverHeld, kNeverHeld},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.pace.count()) + " ms");
    EXPECT_EQ(returns_until_held(c.pace, kSamePage), c.same_page);
    EXPECT_EQ(returns_until_held(c.pace, kNewPageEachRound), c.new_page_each_round);
  }
}

// Other caps (a window bringing back a page whose process ended) count the
// same way: the page's cap holds one page, the window's every page.
TEST(PageReturns, CapsOfTheirOwnHoldAPageAndTheWindow) {
  const ReturnCaps caps{.page = 2, .window = 3};
  EXPECT_EQ(returns_until_held(0ms, kSamePage, caps), 2);
  EXPECT_EQ(returns_until_held(0ms, kNewPageEachRound, caps), 3);
  EXPECT_EQ(returns_until_held(kFirstSettle, kSamePage, caps), 3);  // the settle grows as before
  // A page's own history moves: a page that moves between entries of two
  // addresses is held as soon as one that moves between its own.
  EXPECT_EQ(returns_until_held(0ms, kSamePage, kOwnMoveCaps), 3);
  EXPECT_EQ(returns_until_held(0ms, kTwoPagesAlternating, kOwnMoveCaps), 3);
}

TEST(PageReturns, APageThatLeftOnceAndStayedIsBroughtBackAgain) {
  ReturnCount count;
  kv3::ManualClock clock;
  const std::string page = kSamePage(0);
  ASSERT_TRUE(count_return(count, page, clock.now()));
  clock.advance(1min);
  EXPECT_TRUE(count_return(count, page, clock.now()));
  // And then keeps leaving: held after its three returns since the window settled.
  EXPECT_TRUE(count_return(count, page, clock.now()));
  EXPECT_TRUE(count_return(count, page, clock.now()));
  EXPECT_FALSE(count_return(count, page, clock.now()));
}

// A held page shows the window's own page; reloaded later, it is brought
// back again once the window settled, and a window that went the longest
// settle without a return gives patient pages their first settle again.
TEST(PageReturns, AHeldPageIsBroughtBackAgainOnceTheWindowSettled) {
  ReturnCount count;
  kv3::ManualClock clock;
  ASSERT_EQ(returns_until_held(count, clock, 0ms, kSamePage), 3);
  clock.advance(kFirstSettle - 1ms);
  EXPECT_EQ(returns_until_held(count, clock, 0ms, kSamePage), 0);
  clock.advance(1ms);
  EXPECT_EQ(returns_until_held(count, clock, 0ms, kSamePage), 3);  // the next settle is 2 min

  clock.advance(kLongestSettle);
  EXPECT_EQ(returns_until_held(count, clock, 1min, kNewPageEachRound), 5);  // as a fresh window's
}

TEST(PageReturns, APageIsItsAddressWithoutQueryFragmentOrUserInfo) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://svc.test/p?a=1#top", "https://svc.test/p"},
      {"https://user:secret@svc.test/p", "https://svc.test/p"},
      {"https://SVC.test:443/p/?", "https://svc.test/p/"},
      {"https://svc.test:8443/p", "https://svc.test:8443/p"},
      {"kv3://localhost/index.html#x", "kv3://localhost/index.html"},
      {"not a url?q#f", "not a url"},
  };
  for (const auto& [address, page] : cases) EXPECT_EQ(page_of(address), page) << address;
}

}  // namespace
}  // namespace host
