/*
 * Limits how often pages are returned to, per page and in total, forgetting counted returns after
 * a quiet spell that lengthens each time it is used.
 */
#include "host/page_returns.hpp"

#include <algorithm>

#include "kv3/base/url.hpp"

namespace host {

std::string page_of(std::string_view address) {
  auto url = kv3::parse_url(address);
  if (!url) return std::string(address.substr(0, address.find_first_of("?#")));
  url->username.clear();
  url->password.clear();
  url->query.reset();
  url->fragment.reset();
  return url->serialize();
}

bool count_return(ReturnCount& count, std::string_view address, kv3::Clock::Steady::time_point now,
                  const ReturnCaps& caps) {
  if (!count.returns.empty()) {
    const auto without_return = now - count.returns.back().at;
    if (without_return >= kLongestSettle) {
      // A spell this long also puts settle back to its initial value.
      count = {};
    } else if (without_return >= count.settle) {
      // `settle` is below kLongestSettle here, so it grows at most to that.
      count.returns.clear();
      count.settle *= kSettleGrowth;
    }
  }
  std::string page = page_of(address);
  const auto page_returns = static_cast<size_t>(
      std::count_if(count.returns.begin(), count.returns.end(), [&](const auto& r) { return r.page == page; }));
  // A refused return is not recorded, so the quiet spell still runs from the last one counted.
  if (page_returns >= caps.page || count.returns.size() >= caps.window) return false;
  count.returns.push_back({now, std::move(page)});
  return true;
}

}  // namespace host
