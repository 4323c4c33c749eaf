/*
 * Parses version strings into SemVer values and orders them by precedence. parse_semver peels the
 * text from the right, build first and then pre-release, and what is left has to be three numbers;
 * a malformed piece makes the whole result empty. compare_precedence splits the stored pre-release
 * again and relies on the parser having checked it. Build metadata plays no part in the order.
 */
#include "kv3/base/semver.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

namespace kv3 {
namespace {

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// Digits without a leading zero that fit 64 bits.
std::optional<uint64_t> numeric(std::string_view s) {
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Keeps empty parts, so "1..2" gives three and "" gives one; parse_semver then refuses the empty
// ones through is_identifier or numeric.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t end = s.find(sep, start);
    parts.push_back(s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  // The plus is cut off first because build text may hold hyphens: 1.0.0+a-b has no pre-release.
  if (size_t plus = text.find('+'); plus != std::string_view::npos) {
    std::string_view build = text.substr(plus + 1);
    for (auto id : split(build, '.'))
      if (!is_identifier(id)) return std::nullopt;
    v.build = std::string(build);
    text = text.substr(0, plus);
  }
  if (size_t dash = text.find('-'); dash != std::string_view::npos) {
    std::string_view pre = text.substr(dash + 1);
    // Leading zeros are refused here but not in the build: 1.0.0-01 fails and 1.0.0+01 passes.
    for (auto id : split(pre, '.'))
      if (!is_identifier(id) || (is_digits(id) && !numeric(id))) return std::nullopt;
    v.pre_release = std::string(pre);
    text = text.substr(0, dash);
  }
  auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  auto a = numeric(core[0]), b = numeric(core[1]), c = numeric(core[2]);
  if (!a || !b || !c) return std::nullopt;
  v.major = *a;
  v.minor = *b;
  v.patch = *c;
  return v;
}

std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  if (a.pre_release.empty() || b.pre_release.empty())
    return a.pre_release.empty() <=> b.pre_release.empty();  // the release ranks above
  const auto xs = split(a.pre_release, '.'), ys = split(b.pre_release, '.');
  const size_t n = std::min(xs.size(), ys.size());
  for (size_t i = 0; i < n; ++i) {
    const std::string_view x = xs[i], y = ys[i];
    const bool xn = is_digits(x), yn = is_digits(y);
    if (xn && yn) {
      // Both fit 64 bits: the parser refused any that does not.
      if (auto c = *numeric(x) <=> *numeric(y); c != 0) return c;
    } else if (xn != yn) {
      // A numeric identifier ranks below one with letters, which gives 1.0.0-2 < 1.0.0-10 <
      // 1.0.0-a.
      return xn ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = x.compare(y) <=> 0; c != 0) {
      return c;
    }
  }
  // With the shared identifiers equal, the longer list ranks higher: alpha < alpha.1.
  return xs.size() <=> ys.size();
}

}  // namespace kv3
