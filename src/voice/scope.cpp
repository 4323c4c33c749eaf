/*
 * Reads a radio scope from JSON, writes it back and judges its content, with the UUID conversions
 * this needs. An object is read by member name and an array by position, and both end in the same
 * per-member reader, keyed by index. Reading checks types only: a scope that was read can still
 * name an unknown source or a malformed id, so is_valid_scope has to be asked separately.
 */
#include "voice/scope.hpp"

#include <algorithm>

#include "kv3/base/uuid.hpp"

namespace kv3::voice {
namespace {

// Takes only 0-9 and a-f: 'c' gives 12, but an upper-case 'C' would give a negative number. The
// canonical text passed in is lower-case.
int hex_value(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

// The order is fixed: an index here selects the case in read_member and is also the position in
// the array form.
const char* const kMembers[] = {"source", "sourceId", "organizationOnly", "netIds", "frequencyHundredths"};

Result<std::optional<std::string>> read_text(const Json& v, const char* name) {
  if (v.is_null()) return std::optional<std::string>{};
  if (!v.is_string()) return fail(std::string("invalid type for \"") + name + "\": expected a string");
  return std::optional<std::string>(v.get<std::string>());
}

// Unlike the other members, this one may not be null; leaving it out of an object keeps the
// default.
Result<bool> read_flag(const Json& v) {
  if (!v.is_boolean()) return fail("invalid type for \"organizationOnly\": expected a boolean");
  return v.get<bool>();
}

Result<std::optional<std::vector<std::string>>> read_net_ids(const Json& v) {
  using Out = std::optional<std::vector<std::string>>;
  if (v.is_null()) return Out{};
  if (!v.is_array()) return fail("invalid type for \"netIds\": expected a sequence");
  std::vector<std::string> ids;
  for (const auto& e : v) {
    if (!e.is_string()) return fail("invalid type for an entry of \"netIds\": expected a string");
    ids.push_back(e.get<std::string>());
  }
  return Out(std::move(ids));
}

Result<std::optional<uint32_t>> read_frequency(const Json& v) {
  using Out = std::optional<uint32_t>;
  if (v.is_null()) return Out{};
  // The JSON library keeps signed and unsigned integers apart, so a 5 built from a signed int
  // takes the next branch. A 5.0 is a floating-point value and is refused.
  if (v.is_number_unsigned() && v.get<uint64_t>() <= UINT32_MAX) return Out(static_cast<uint32_t>(v.get<uint64_t>()));
  if (v.is_number_integer() && !v.is_number_unsigned() && v.get<int64_t>() >= 0 && v.get<int64_t>() <= UINT32_MAX)
    return Out(static_cast<uint32_t>(v.get<int64_t>()));
  return fail("invalid value for \"frequencyHundredths\": expected a whole number from 0 to 4294967295");
}

// Reads member `index` (in the order of kMembers) into the scope.
Status read_member(Scope& scope, size_t index, const Json& v) {
  switch (index) {
    case 0: {
      auto r = read_text(v, "source");
      if (!r) return r.failure();
      scope.source = *r;
      return {};
    }
    case 1: {
      auto r = read_text(v, "sourceId");
      if (!r) return r.failure();
      scope.source_id = *r;
      return {};
    }
    case 2: {
      auto r = read_flag(v);
      if (!r) return r.failure();
      scope.organization_only = *r;
      return {};
    }
    case 3: {
      auto r = read_net_ids(v);
      if (!r) return r.failure();
      scope.net_ids = std::move(*r);
      return {};
    }
    // Index 4. Both callers keep the index below five, one by the name search and the other by the
    // array length check.
    default: {
      auto r = read_frequency(v);
      if (!r) return r.failure();
      scope.frequency_hundredths = *r;
      return {};
    }
  }
}

}  // namespace

std::optional<Uuid> parse_uuid_text(std::string_view text) {
  auto canonical = parse_uuid_any_form(text);  // lower-case hyphenated
  if (!canonical) return std::nullopt;
  Uuid id{};
  size_t byte = 0;
  for (size_t i = 0; i < canonical->size(); i += 2) {
    // Each group has an even number of digits, so a hyphen is only met at the start of a pair, at
    // positions 8, 13, 18 and 23. The 36 characters fill 16 bytes; "3f" becomes 3 * 16 + 15 = 63.
    if ((*canonical)[i] == '-') ++i;
    id[byte++] = static_cast<uint8_t>(hex_value((*canonical)[i]) << 4 | hex_value((*canonical)[i + 1]));
  }
  return id;
}

bool is_uuid_any_form(std::string_view text) { return parse_uuid_any_form(text).has_value(); }

bool is_nil_uuid(const Uuid& id) {
  return std::all_of(id.begin(), id.end(), [](uint8_t b) { return b == 0; });
}

std::string format_hyphenated_id(const Uuid& id) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < id.size(); ++i) {
    // Hyphens before these bytes give groups of 8, 4, 4, 4 and 12 digits, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(digits[id[i] >> 4]);
    out.push_back(digits[id[i] & 0xf]);
  }
  return out;
}

Result<Scope> deserialize_scope(const Json& value) {
  Scope scope;
  if (value.is_object()) {
    for (const auto& [name, member] : value.items()) {
      auto it = std::find(std::begin(kMembers), std::end(kMembers), name);
      // One unknown name fails the whole scope, so a misspelt member is not silently ignored.
      if (it == std::end(kMembers)) return fail("unknown field \"" + name + "\" in the radio scope");
      if (auto s = read_member(scope, static_cast<size_t>(it - std::begin(kMembers)), member); !s) return s.failure();
    }
    return scope;
  }
  if (value.is_array()) {
    // The array form must reach at least "sourceId"; with two entries the remaining members keep
    // their defaults.
    if (value.size() < 2 || value.size() > 5)
      return fail("invalid length " + std::to_string(value.size()) + " for the radio scope");
    for (size_t i = 0; i < value.size(); ++i)
      if (auto s = read_member(scope, i, value[i]); !s) return s.failure();
    return scope;
  }
  return fail("invalid type for the radio scope: expected an object");
}

Status scope_argument_check(const Json& value) {
  if (auto scope = deserialize_scope(value); !scope) return scope.failure();
  return {};
}

// Absent values are written as null, which deserialize_scope reads back as absent.
Json scope_to_json(const Scope& scope) {
  Json out = Json::object();
  out["frequencyHundredths"] = scope.frequency_hundredths ? Json(*scope.frequency_hundredths) : Json(nullptr);
  out["netIds"] = scope.net_ids ? Json(*scope.net_ids) : Json(nullptr);
  out["organizationOnly"] = scope.organization_only;
  out["source"] = scope.source ? Json(*scope.source) : Json(nullptr);
  out["sourceId"] = scope.source_id ? Json(*scope.source_id) : Json(nullptr);
  return out;
}

bool is_valid_scope(const Scope& scope) {
  if (scope.frequency_hundredths && *scope.frequency_hundredths > kMaxFrequencyHundredths) return false;
  if (scope.net_ids) {
    if (scope.net_ids->size() > kMaxNetIds) return false;
    for (const auto& id : *scope.net_ids)
      if (!is_uuid_any_form(id)) return false;
  }
  // Source and id go together: neither is a valid scope, one without the other is not.
  if (!scope.source && !scope.source_id) return true;
  if (!scope.source || !scope.source_id) return false;
  const auto& s = *scope.source;
  return (s == "opord" || s == "briefing" || s == "mission") && is_uuid_any_form(*scope.source_id);
}

}  // namespace kv3::voice
