#pragma once
// Semantic versions (semver.org 2.0.0): parsing and precedence.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv3::updater {

struct Version {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers
  std::string build;                     // ignored by precedence
};

std::optional<Version> parse_version(std::string_view text);
// Precedence: build metadata does not count; a pre-release sorts below its release.
std::strong_ordering compare(const Version& a, const Version& b);

}  // namespace kv3::updater
