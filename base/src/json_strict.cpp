/*
 * Parses JSON text into a DOM under stricter rules than nlohmann's own parser, and reads numbers
 * back as integers without loss. parse_strict turns some input away after a look at the raw text,
 * then lets the library's SAX parser drive a StrictBuilder, whose callbacks grow the tree and can
 * stop the parse by returning false. A stack of open containers carries the state between
 * callbacks: a key waits in its level until the value that belongs to it arrives. The two public
 * parsers differ in the DOM type they instantiate.
 */
#include "kv3/base/json_strict.hpp"

#include <cmath>
#include <type_traits>
#include <unordered_set>
#include <vector>

namespace kv3 {
namespace {

template <class J>
constexpr bool kOrdered = std::is_same_v<J, OrderedJson>;

// Builds the value from SAX events, so that repeated keys and depth can be
// judged while reading (nlohmann's own DOM parser silently keeps one of two
// repeated members and has no depth limit).
template <class J>
class StrictBuilder {
 public:
  using string_t = typename J::string_t;
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using binary_t = typename J::binary_t;

  explicit StrictBuilder(StrictJsonOptions options) : options_(options) {}

  bool null() { return put(J(nullptr)); }
  bool boolean(bool v) { return put(J(v)); }
  bool number_integer(number_integer_t v) { return put(J(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(J(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(J(v)); }
  bool string(string_t& v) { return put(J(std::move(v))); }
  bool binary(binary_t&) { return refuse("binary value"); }

  bool start_object(std::size_t) { return open(J::object()); }
  bool start_array(std::size_t) { return open(J::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  // The path handed to allow_repeated_key leads to the object that holds the key and leaves out
  // the key itself. When a repeat gets through, insert() assigns to the same slot again, so the
  // later value wins.
  bool key(string_t& k) {
    Level& level = stack_.back();
    if (options_.refuse_repeated_keys || options_.allow_repeated_key) {
      bool repeated;
      if constexpr (kOrdered<J>) repeated = !level.seen.insert(k).second;
      else repeated = level.value->contains(k);
      if (repeated && !(options_.allow_repeated_key && options_.allow_repeated_key(path())))
        return refuse("repeated key \"" + k + "\"");
    }
    level.key = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    if (error_.empty()) error_ = e.what();
    return false;
  }

  J take() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  // value points into the parent container, or at root_. It stays valid because insert() adds to
  // the innermost open level alone, so a parent's storage cannot move while one of its children is
  // open.
  struct Level {
    J* value;
    string_t key;
    std::unordered_set<string_t> seen;  // only for ordered objects, whose lookup is linear
  };

  // The steps from the outermost value to the innermost open one.
  std::vector<JsonPathStep> path() const {
    std::vector<JsonPathStep> steps;
    // A child that is still open is the last element of its array, so its index is size() - 1. For
    // {"a":[{"b":1,"b":2}]} the second b yields the steps "a" and 0.
    for (size_t i = 0; i + 1 < stack_.size(); ++i) {
      const Level& level = stack_[i];
      if (level.value->is_array())
        steps.push_back({{}, level.value->size() - 1});
      else
        steps.push_back({level.key, std::nullopt});
    }
    return steps;
  }

  bool refuse(std::string why) {
    error_ = std::move(why);
    return false;
  }

  J* insert(J&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Level& top = stack_.back();
    if (top.value->is_array()) {
      top.value->push_back(std::move(v));
      return &top.value->back();
    }
    J& slot = (*top.value)[top.key];
    slot = std::move(v);
    return &slot;
  }

  bool put(J&& v) {
    insert(std::move(v));
    return true;
  }

  // Scalars do not count towards the depth: with max_depth 1, [1] passes and [[1]] is refused.
  bool open(J&& container) {
    if (static_cast<int>(stack_.size()) + 1 > options_.max_depth) return refuse("nested too deeply");
    J* slot = insert(std::move(container));
    stack_.push_back(Level{slot, {}, {}});
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  StrictJsonOptions options_;
  J root_;
  std::vector<Level> stack_;
  std::string error_;
};

template <class J>
Result<J> parse_strict(std::string_view text, StrictJsonOptions options) {
  // Has to be tested here, because the library's lexer would skip the mark silently.
  if (text.starts_with("\xEF\xBB\xBF")) return fail("byte-order mark before the JSON text");
  // The library's lexer takes a NUL byte for the end of the input and would not
  // see what follows it; a raw NUL is never valid JSON anywhere.
  if (text.find('\0') != std::string_view::npos) return fail("malformed JSON: NUL byte");
  StrictBuilder<J> builder(options);
  // strict = true: anything but white space after the value is an error.
  const bool ok = J::sax_parse(text, &builder, nlohmann::detail::input_format_t::json, true, false);
  if (!ok) return fail(builder.error().empty() ? std::string("malformed JSON") : builder.error());
  return builder.take();
}

}  // namespace

Result<Json> parse_json_strict(std::string_view text, StrictJsonOptions options) {
  return parse_strict<Json>(text, options);
}

Result<OrderedJson> parse_ordered_json_strict(std::string_view text, StrictJsonOptions options) {
  return parse_strict<OrderedJson>(text, options);
}

std::optional<uint64_t> json_exact_unsigned(const Json& v) {
  // Goes first because is_number_integer() is true for unsigned values as well.
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) return std::nullopt;  // negative
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // The bound is 2^64 and excluded: a double cannot hold 2^64 - 1, and casting a value out of
    // range is undefined. So 1e3 gives 1000, while 1.5 and 1e20 give nothing.
    if (std::isfinite(d) && d >= 0 && d < 18446744073709551616.0 && std::trunc(d) == d)
      return static_cast<uint64_t>(d);
  }
  return std::nullopt;
}

std::optional<int64_t> json_exact_integer(const Json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // -2^63 is itself an int64_t and is let in; 2^63 is one past the largest and is kept out.
    if (std::isfinite(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0 && std::trunc(d) == d)
      return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

}  // namespace kv3
