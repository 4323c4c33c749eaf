#pragma once
// How often a window brings back a page that leaves itself for a document
// the window may not show. A page that leaves on every load, or hands over to
// another address that leaves, would load without end, however long it waits
// before leaving; a page that left once and then stayed is brought back again
// later. The same count, under caps of its own (ReturnCaps), holds a window
// that brings back a page whose web process ended, and a page that moves
// through its history by itself: each history move a page makes with no input
// of the user's since it was shown (back, forward or a jump, wherever it
// lands) loads a page as a return does, so one that jumps over the refused
// document's entry on every show would otherwise load without end too.
//
// Returns are remembered until the window settles: it goes `settle` without
// a return, whatever loads meanwhile. `settle` starts at kFirstSettle and
// grows kSettleGrowth-fold each time the window settled and a page left again
// (30 s, 2 min, 8 min, 32 min), so a page that waits longer and longer before
// leaving is still held; a window that goes kLongestSettle without a return
// starts afresh. Among the returns remembered, a page (see `page_of`) has at
// most kMostPageReturns and the window kMostWindowReturns; past either the page
// is held where it left.
//
// Loads until a page is held, paces counted from arrival to leaving:
//   leaves on every load        under 30 s: 4; under 32 min: at most 7
//   hands over to a new page    under 30 s: 9; under 32 min: at most 15
//   (each round two loads: the return and the page's own)
// A page that waits kLongestSettle (32 min) or more before each leaving is
// brought back each time: one round at most every 32 minutes.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "kv3/base/clock.hpp"

namespace host {

// Room for a page that leaves by a slip once or twice, and few enough loads
// (four) that one that leaves on every load is held before a user waits on it.
inline constexpr size_t kMostPageReturns = 3;
// One more than a page's own, so a page that spent its returns does not keep
// the window from bringing back another page that leaves once; and no more,
// so pages that each make a load of their own between returns stop at
// 2 x 4 + 1 = 9 loads.
inline constexpr size_t kMostWindowReturns = kMostPageReturns + 1;
// Past the 10 s a slow page takes to load and run the script that sends it
// away, short of the minute a user spends on a page they read.
inline constexpr std::chrono::seconds kFirstSettle{30};
inline constexpr int kSettleGrowth = 4;
inline constexpr std::chrono::seconds kLongestSettle = kFirstSettle * kSettleGrowth * kSettleGrowth * kSettleGrowth;

// The returns a window remembers. Start with `ReturnCount{}`.
struct ReturnCount {
  struct Return {
    kv3::Clock::Steady::time_point at;
    std::string page;  // page_of the address brought back
  };
  std::vector<Return> returns;                 // since the window last settled, oldest first
  std::chrono::seconds settle = kFirstSettle;  // time without a return that forgets them
};

// What the caps count by: the address without its query, fragment and user
// info, so that a page that comes back under a new query string or fragment
// each round is still the same page.
std::string page_of(std::string_view address);

// How many returns a page and the window may have among those remembered.
// The defaults are those of pages that leave themselves.
struct ReturnCaps {
  size_t page = kMostPageReturns;
  size_t window = kMostWindowReturns;
};

// A page's own history moves: as many as a page's returns, for the window's
// pages together too, so that a page that jumps between entries of other
// addresses loads no more often than one that jumps between its own.
inline constexpr ReturnCaps kOwnMoveCaps{.page = kMostPageReturns, .window = kMostPageReturns};

// Called when the page at `address` went away at `now` (it left itself, its
// web process ended, or it moved through its history by itself): whether to
// bring it back, or let the move load. A return allowed is counted from then,
// whether or not it ever commits; one refused counts nothing.
bool count_return(ReturnCount& count, std::string_view address, kv3::Clock::Steady::time_point now,
                  const ReturnCaps& caps = {});

}  // namespace host
