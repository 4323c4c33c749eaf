/*
 * Feeds texts to the strict JSON parsers and checks what they accept, how they order keys and how
 * numbers come out. The plain and the ordered parser run over one table and must agree on each
 * row. The number test then reads the parsed values through json_exact_unsigned and
 * json_exact_integer, which return nothing when the value does not fit exactly.
 */
#include <gtest/gtest.h>

#include "kv3/base/json_strict.hpp"

namespace kv3 {
namespace {

// nested(2) gives "[[1]]". With "{"k":" and "}" it nests objects instead, so both kinds of
// container are held to the same depth limit.
std::string nested(int levels, std::string_view open = "[", std::string_view close = "]") {
  std::string s;
  for (int i = 0; i < levels; ++i) s += open;
  s += "1";
  for (int i = 0; i < levels; ++i) s += close;
  return s;
}

TEST(StrictJson, RefusesWhatPlainParsingWouldLetThrough) {
  // Rows with a NUL pass an explicit length, since a plain literal would end there and test a
  // shorter text. The default limit shows in the pairs around it: 127 levels pass and 128 fail.
  const struct {
    std::string text;
    bool accepted;
  } cases[] = {
      {R"({"a":1,"b":[true,null,"x"]})", true},
      {" \n{ } \t", true},
      {R"({"a":1,"a":2})", false},
      {R"({"a":{"k":1},"b":{"k":2}})", true},  // same key in two objects
      {R"([{"a":1,"b":{"a":1,"a":1}}])", false},
      {"\xEF\xBB\xBF{}", false},
      {"{} x", false},
      {"{}{}", false},
      {"1 2", false},
      {"", false},
      {"[1,]", false},
      {"{'a':1}", false},
      {"[1e400]", false},
      {"[\"\xff\"]", false},
      {"[\"a\nb\"]", false},
      {"// c\n1", false},
      {std::string("\0{}", 3), false},
      {std::string("[\"a\0b\"]", 7), false},
      {std::string("{\"a\":\0 1}", 9), false},
      {std::string("{}\0", 3), false},
      {std::string("{}\0{\"x\":1}", 10), false},
      {nested(127), true},
      {nested(128), false},
      {nested(127, "{\"k\":", "}"), true},
      {nested(128, "{\"k\":", "}"), false},
      {nested(10000), false},
  };
  for (const auto& c : cases) {
    auto plain = parse_json_strict(c.text);
    auto ordered = parse_ordered_json_strict(c.text);
    EXPECT_EQ(plain.ok(), c.accepted) << c.text.substr(0, 40);
    EXPECT_EQ(ordered.ok(), c.accepted) << c.text.substr(0, 40);
    if (!c.accepted && !plain.ok()) {
      EXPECT_FALSE(plain.error().empty());
    }
  }
}

TEST(StrictJson, OptionsAndOrder) {
  // With the refusal switched off, the last of the repeated members is kept.
  auto later = parse_json_strict(R"({"a":1,"a":2})", {.refuse_repeated_keys = false});
  ASSERT_TRUE(later);
  EXPECT_EQ((*later)["a"], 2);
  EXPECT_TRUE(parse_json_strict(nested(3), {.max_depth = 3}));
  EXPECT_FALSE(parse_json_strict(nested(4), {.max_depth = 3}));
  EXPECT_EQ(parse_json_strict(R"({"a":1,"a":2})").error(), "repeated key \"a\"");

  // "z" stays ahead of "a" and "y" ahead of "b", the order of the text rather than sorted order.
  auto ordered = parse_ordered_json_strict(R"({"z":1,"a":{"y":[1,2],"b":3}})");
  ASSERT_TRUE(ordered);
  EXPECT_EQ(ordered->dump(), R"({"z":1,"a":{"y":[1,2],"b":3}})");
}

TEST(StrictJson, NumbersKeepTheirWrittenForm) {
  // The second number is 2^64 - 1, the largest unsigned 64-bit value; the third is one more and
  // can only be held as a float.
  auto v = parse_json_strict("[0, 18446744073709551615, 18446744073709551616, -1, 1.0, 1e2, 2.5, -9223372036854775808]");
  ASSERT_TRUE(v);
  const Json& a = *v;
  EXPECT_TRUE(a[0].is_number_unsigned());
  EXPECT_TRUE(a[1].is_number_unsigned());
  EXPECT_TRUE(a[2].is_number_float());
  EXPECT_TRUE(a[3].is_number_integer() && !a[3].is_number_unsigned());
  EXPECT_TRUE(a[4].is_number_float());
  EXPECT_TRUE(a[5].is_number_float());

  // A float with a whole value counts as exact, so 1.0 gives 1 and 1e2 gives 100, while 2.5 gives
  // nothing. -1 has only a signed form, and 2^64 - 1 only an unsigned one.
  const struct {
    size_t index;
    std::optional<uint64_t> u;
    std::optional<int64_t> i;
  } cases[] = {
      {0, 0, 0},
      {1, 18446744073709551615u, std::nullopt},
      {2, std::nullopt, std::nullopt},
      {3, std::nullopt, -1},
      {4, 1, 1},
      {5, 100, 100},
      {6, std::nullopt, std::nullopt},
      {7, std::nullopt, INT64_MIN},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_exact_unsigned(a[c.index]), c.u) << c.index;
    EXPECT_EQ(json_exact_integer(a[c.index]), c.i) << c.index;
  }
  // A string of digits is not a number and is not converted.
  EXPECT_EQ(json_exact_unsigned(Json("1")), std::nullopt);
}

}  // namespace
}  // namespace kv3
