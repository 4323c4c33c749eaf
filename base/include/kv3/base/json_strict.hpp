#pragma once
// The strict JSON reader for files and outside input: a repeated key, a
// leading byte-order mark, trailing text and values nested 128 or more levels
// deep (the outermost value counts as level 1) are refused.
#include <nlohmann/json.hpp>
#include <string_view>

#include "kv3/base/result.hpp"

namespace kv3 {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

struct StrictJsonOptions {
  int max_depth = 127;  // deepest level accepted
};

// The failure message is a short technical description (callers replace it with
// their own user-facing text).
Result<Json> parse_json_strict(std::string_view text, StrictJsonOptions options = {});
Result<OrderedJson> parse_ordered_json_strict(std::string_view text, StrictJsonOptions options = {});

// Exact whole number: an integer JSON value, or a float with no fractional part
// within the range of T.
std::optional<uint64_t> json_exact_unsigned(const Json& v);
std::optional<int64_t> json_exact_integer(const Json& v);

}  // namespace kv3
