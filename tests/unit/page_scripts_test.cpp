/*
 * Checks the scripts that are handed to pages. The templates must already carry the configured
 * service origin, while product, slug and rendering mode stay placeholders until
 * page_bridge_script fills them in for one workspace. Both tests lean on count, which tells a
 * single occurrence from a leftover or a duplicate.
 */
#include <gtest/gtest.h>

#include "config/product.hpp"
#include "shell/page_scripts.hpp"

namespace kv3::lib {
namespace {

size_t count(std::string_view text, std::string_view part) {
  size_t n = 0;
  // Resumes one character after each match, so overlapping occurrences count too: "aaa" holds "aa"
  // twice.
  for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(PageScripts, EmbeddedWithTheServiceOriginOfThisBuild) {
  const std::string origin = "\"" + config::service_origin() + "\"";
  for (auto text : {page_bridge_template(), downloads_guard_script()}) {
    EXPECT_EQ(count(text, "__SERVICE_ORIGIN__"), 0u);
    EXPECT_EQ(count(text, origin), 1u);
  }
}

TEST(PageScripts, BridgePlaceholdersAreReplacedEverywhere) {
  auto script = page_bridge_script("qdr-corp", false);
  EXPECT_NE(script.find(R"(var product = "kv3";)"), std::string::npos);
  EXPECT_NE(script.find(R"(var slug = "qdr-corp";)"), std::string::npos);
  EXPECT_NE(script.find(R"(var rendering = "software";)"), std::string::npos);
  for (auto placeholder : {"__ZADIDER_PRODUCT__", "__WORKSPACE_SLUG__", "__RENDERING_MODE__"}) {
    EXPECT_EQ(count(page_bridge_template(), placeholder), 1u) << placeholder;
    EXPECT_EQ(count(script, placeholder), 0u) << placeholder;
  }
  EXPECT_NE(page_bridge_script("qdr", true).find(R"(var rendering = "system";)"), std::string::npos);
  // The slug is a JSON string literal, whatever it holds.
  EXPECT_NE(page_bridge_script("a\"b\\c\n", true).find(R"(var slug = "a\"b\\c\n";)"), std::string::npos);
}

}  // namespace
}  // namespace kv3::lib
