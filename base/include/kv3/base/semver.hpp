#pragma once
// Semantic versions (semver.org 2.0.0): parsing and precedence.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kv3 {

struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string pre_release;  // dot-separated identifiers: "preview.22"
  std::string build;        // ignored by precedence
  bool operator==(const SemVer&) const = default;
};

// Nothing for any other text. A numeric identifier must fit 64 bits, so that
// precedence can compare it as a number.
std::optional<SemVer> parse_semver(std::string_view text);
// Precedence: build metadata does not count; a pre-release sorts below its release.
std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b);

}  // namespace kv3
