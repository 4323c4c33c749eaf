#pragma once
// The strict JSON reader for files and outside input: a repeated key, a
// leading byte-order mark, trailing text (other than white space) and arrays or
// objects nested 128 or more levels deep (the outermost value counts as level
// 1) are refused. Numbers keep their written form: a number written without
// fraction and exponent that fits 64 bits stays a whole number
// (is_number_unsigned / is_number_integer), anything else is a double.
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kv3/base/result.hpp"

namespace kv3 {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// One step from the outermost value to a nested one: a member name, or an
// array position.
struct JsonPathStep {
  std::string name;
  std::optional<size_t> index;
};

struct StrictJsonOptions {
  int max_depth = 127;               // deepest level of arrays and objects accepted
  bool refuse_repeated_keys = true;  // false: the later member wins
  // When set, decides each repeated key instead of refuse_repeated_keys, from
  // the path of the object that holds it: true lets the later member win.
  // (A record may refuse repeats of its own fields while maps inside it keep
  // the later member.)
  std::function<bool(const std::vector<JsonPathStep>& path)> allow_repeated_key;
};

// The failure message is a short technical description (callers replace it with
// their own user-facing text).
Result<Json> parse_json_strict(std::string_view text, StrictJsonOptions options = {});
Result<OrderedJson> parse_ordered_json_strict(std::string_view text, StrictJsonOptions options = {});

// Exact whole number: an integer JSON value, or a double with no fractional
// part within the range of the result type. For "written without fraction or
// exponent, 0 to 2^64-1" use Json::is_number_unsigned() instead.
std::optional<uint64_t> json_exact_unsigned(const Json& v);
std::optional<int64_t> json_exact_integer(const Json& v);

}  // namespace kv3
