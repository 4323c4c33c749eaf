#pragma once
// The radio scope a workspace page asks for, and the UUID texts of the radio.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kv3/base/result.hpp"

namespace kv3::voice {

using Json = nlohmann::json;
using Uuid = std::array<uint8_t, 16>;

// A UUID in any of its four text forms (32 digits, hyphenated, braced, URN),
// hexadecimal digits in either case; nothing else, no surrounding spaces.
std::optional<Uuid> parse_uuid_text(std::string_view text);
bool is_uuid_any_form(std::string_view text);
bool is_nil_uuid(const Uuid& id);
// The 36-character lower-case hyphenated form.
std::string format_hyphenated_id(const Uuid& id);

struct Scope {
  std::optional<std::string> source;
  std::optional<std::string> source_id;
  bool organization_only = false;
  std::optional<std::vector<std::string>> net_ids;
  std::optional<uint32_t> frequency_hundredths;
  bool operator==(const Scope&) const = default;
};

inline constexpr uint32_t kMaxFrequencyHundredths = 200000;
inline constexpr size_t kMaxNetIds = 10;

// The command table's check of a "scope" argument: it reads as a Scope.
Status scope_argument_check(const Json& value);

// Reads an object (the five member names only) or an array in member order;
// checks shapes and types only.
Result<Scope> deserialize_scope(const Json& value);
// All five members, absent ones as null.
Json scope_to_json(const Scope& scope);
bool is_valid_scope(const Scope& scope);

}  // namespace kv3::voice
