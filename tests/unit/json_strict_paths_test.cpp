/*
 * Checks that parse_json_strict lets a callback decide about a repeated key from the path of the
 * object holding it.
 */
#include <gtest/gtest.h>

#include "kv3/base/json_strict.hpp"

namespace kv3 {

TEST(JsonStrictRepeatedKeys, DecidedByThePathOfTheObject) {
  std::vector<std::vector<JsonPathStep>> asked;
  StrictJsonOptions options;
  options.allow_repeated_key = [&](const std::vector<JsonPathStep>& path) {
    asked.push_back(path);
    return !path.empty() && path[0].name == "free";
  };
  auto ok = parse_json_strict(R"({"free":[0,{"k":1,"k":2}],"x":1})", options);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ((*ok)["free"][1]["k"], 2) << "the later member wins";
  ASSERT_EQ(asked.size(), 1u);
  ASSERT_EQ(asked[0].size(), 2u);
  EXPECT_EQ(asked[0][0].name, "free");
  EXPECT_EQ(asked[0][1].index, 1u);

  // The path is empty for the top-level object and starts with "held" in the next text, so the
  // callback refuses both.
  EXPECT_FALSE(parse_json_strict(R"({"x":1,"x":2})", options));
  EXPECT_FALSE(parse_json_strict(R"({"held":{"k":1,"k":2}})", options));
}

}  // namespace kv3
