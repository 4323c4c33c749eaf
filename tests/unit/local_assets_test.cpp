// The asset table as the local-page scheme serves it.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "config/context.hpp"
#include "kv3/base/crypto.hpp"
#include "config/local_assets.hpp"

namespace kv3::config {
namespace {

std::string source_file(const std::string& name) {
  std::ifstream in(std::string(KV3_SOURCE_DIR) + "/dist-kv3/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string csp_hash_of(const std::string& bytes) {
  auto d = sha256(bytes);
  return "'sha256-" + base64_encode(std::string(d.begin(), d.end())) + "'";
}

TEST(LocalAssets, TheTableHoldsTheSevenPagesDecodedToTheirSourceFiles) {
  const auto table = compiled_asset_table();
  std::vector<std::string> keys;
  for (const auto& e : table.entries) {
    keys.emplace_back(e.key);
    auto decoded = decode_asset(e);
    ASSERT_TRUE(decoded) << e.key;
    EXPECT_EQ(*decoded, source_file(std::string(e.key.substr(1)))) << e.key;
    EXPECT_EQ(decoded->size(), e.decoded_size);
  }
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"/index.html", "/kv3-emblem.webp", "/kv3.css", "/kv3.js",
                                            "/private-radio-sheet.js", "/private-radio.css",
                                            "/private-radio.html"}));
}

TEST(LocalAssets, ScriptHashesAreTheDigestsOfTheServedScripts) {
  const auto table = compiled_asset_table();
  auto js = serve_local_asset(table, "", "/kv3.js");
  auto sheet = serve_local_asset(table, "", "/private-radio-sheet.js");
  ASSERT_TRUE(js && sheet);
  EXPECT_EQ(table.launcher_script_hash, csp_hash_of(js->bytes));
  EXPECT_EQ(table.sheet_script_hash, csp_hash_of(sheet->bytes));
  EXPECT_EQ(table.launcher_script_hash.size(), 53u);
  EXPECT_EQ(table.sheet_script_hash.size(), 53u);
}

TEST(LocalAssets, LookupOrderFallsBackToTheLauncherPage) {
  const auto table = compiled_asset_table();
  const struct {
    const char* request;
    const char* key;
  } cases[] = {
      {"", "/index.html"},           {"/", "/index.html"},
      {"/index.html", "/index.html"}, {"/kv3.js", "/kv3.js"},
      {"/private-radio", "/private-radio.html"},
      {"/private-radio.html", "/private-radio.html"},
      {"/unknown", "/index.html"},    {"/kv3", "/index.html"},
      {"/KV3.JS", "/index.html"},     {"/kv3.js/", "/index.html"},
      {"//kv3.js", "/index.html"},
  };
  for (const auto& c : cases) {
    auto* e = find_asset(table, c.request);
    ASSERT_NE(e, nullptr) << c.request;
    EXPECT_EQ(e->key, c.key) << c.request;
  }
}

TEST(LocalAssets, OnlyHtmlPagesCarryThePolicy) {
  const auto table = compiled_asset_table();
  const struct {
    const char* request;
    const char* mime;
    bool csp;
  } cases[] = {
      {"/", "text/html", true},
      {"/private-radio", "text/html", true},
      {"/kv3.js", "text/javascript", false},
      {"/kv3.css", "text/css", false},
      {"/kv3-emblem.webp", "image/webp", false},
      {"/private-radio-sheet.js", "text/javascript", false},
  };
  for (const auto& c : cases) {
    auto served = serve_local_asset(table, "default-src 'self'", c.request);
    ASSERT_TRUE(served) << c.request;
    EXPECT_EQ(served->mime_type, c.mime) << c.request;
    EXPECT_EQ(served->csp.has_value(), c.csp) << c.request;
  }
}

TEST(LocalAssets, ABrokenStreamIsNotServed) {
  static const uint8_t junk[] = {0x1b, 0xff, 0xff, 0x00, 0x12};
  const config::AssetEntry broken[] = {{"/index.html", junk, sizeof junk, 10}};
  AssetTable table{broken, "", ""};
  EXPECT_FALSE(decode_asset(broken[0]));
  EXPECT_FALSE(serve_local_asset(table, "", "/"));
}

}  // namespace
}  // namespace kv3::config
