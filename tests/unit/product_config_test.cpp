// The product configuration and the generated context.
#include <gtest/gtest.h>

#include "config/context.hpp"
#include "config/product.hpp"
#include "kv3/base/crypto.hpp"
#include "shell/deep_links.hpp"

namespace kv3::config {
namespace {

// The spec is plain data, so these checks need no window and no fixture. The three empty optionals
// or false flags that look alike differ in kind: an unset maximum size or data directory means no
// value was configured, while the flags are settings that are present and off.
TEST(ProductConfig, ControlsWindowIsConfiguredHiddenCentredSizedAndUnaccelerated) {
  auto w = controls_window_spec();
  EXPECT_EQ(w.label, "controls");
  EXPECT_EQ(w.url, "kv3://localhost/index.html");
  EXPECT_EQ(w.title, "KV-3 Public \u00b7 Pellacrest Systems");
  EXPECT_FALSE(w.visible);
  EXPECT_TRUE(w.center);
  EXPECT_EQ(w.inner_size, (host::LogicalSize{740, 590}));
  EXPECT_EQ(w.min_inner_size, (host::LogicalSize{540, 420}));
  EXPECT_FALSE(w.max_inner_size);
  EXPECT_TRUE(w.resizable && w.decorations && w.focus);
  EXPECT_FALSE(w.always_on_top || w.skip_taskbar || w.transparent || w.fullscreen || w.maximized);
  EXPECT_FALSE(w.data_directory);
  EXPECT_FALSE(w.hardware_acceleration);
}

// The policy is checked in three stages: the base text without hashes, the insertion of hashes
// into a short sample policy, and the policy that comes with the page served for "/". A change in
// the order of directives fails the first stage, because the text is compared whole.
TEST(ProductConfig, PolicyHasEightDirectivesAndTakesBothScriptHashes) {
  EXPECT_EQ(csp_text(),
            "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src "
            "https://" + std::string(service_host()) + "; object-src 'none'; base-uri 'none'; frame-src 'none'");
  // The hashes are appended to script-src alone, each after a space: "script-src 'self'" becomes
  // "script-src 'self' 'sha256-a' 'sha256-b'". The directives on both sides also hold 'self' and
  // must come through unchanged.
  EXPECT_EQ(csp_with_hashes("default-src 'self'; script-src 'self'; style-src 'self'", {"'sha256-a'", "'sha256-b'"}),
            "default-src 'self'; script-src 'self' 'sha256-a' 'sha256-b'; style-src 'self'");
  auto host = host_config(generated_context(config::compiled_asset_table()));
  auto page = host.assets("/");
  ASSERT_TRUE(page && page->csp);
  // The closing ";" in the searched text matters: it requires the launcher hash first, the sheet
  // hash second and no further source after them.
  EXPECT_NE(page->csp->find("script-src 'self' " + std::string(launcher_script_hash()) + " " +
                            std::string(sheet_script_hash()) + ";"),
            std::string::npos)
      << *page->csp;
  EXPECT_EQ(host.deep_link_schemes, std::vector<std::string>{"pellacrest-kv3"});
  EXPECT_EQ(host.version, "1.0.0-preview.22");
}

TEST(ProductConfig, UpdaterSettings) {
  auto ctx = generated_context(config::compiled_asset_table());
  const auto& u = ctx.config.plugins["updater"];
  // The names in double braces are expected literally; the configuration must keep them
  // unexpanded.
  EXPECT_EQ(u["endpoints"], host::Json::array({"https://" + std::string(service_host()) +
                                               "/api/kv3/updates/{{target}}/{{arch}}/{{current_version}}"}));
  EXPECT_EQ(u["requireSignedVersion"], true);
  EXPECT_EQ(u["windows"]["installMode"], "passive");
  // 152 base64 characters of a minisign public-key file: a comment naming the
  // key id, then "Ed" + the 8-byte key id + the 32-byte Ed25519 key.
  const std::string key = u["pubkey"];
  EXPECT_EQ(key.size(), 152u);
  // Base64 is applied twice. This outer layer wraps the whole key file as text, and the second
  // line of that text is base64 again.
  auto file = base64_decode(key);
  ASSERT_TRUE(file);
  auto nl = file->find('\n');
  ASSERT_NE(nl, std::string::npos);
  const std::string comment = file->substr(0, nl), line = file->substr(nl + 1);
  EXPECT_EQ(comment.rfind("untrusted comment: minisign public key ", 0), 0u);
  // 57 is 56 base64 characters and the newline. 56 characters are 14 groups of four, and 14 times
  // 3 gives the 42 raw bytes, 2 + 8 + 32, with no padding.
  ASSERT_EQ(line.size(), 57u);
  EXPECT_EQ(line.back(), '\n');
  auto raw = base64_decode(line.substr(0, 56));
  ASSERT_TRUE(raw);
  ASSERT_EQ(raw->size(), 42u);
  EXPECT_EQ(raw->substr(0, 2), "Ed");
  std::string id_hex;
  // The key id sits in bytes 2 to 9 with its lowest byte first, while the comment prints the
  // highest first, so the loop runs backwards: bytes 01 02 ... 08 would give "0807...01".
  for (int i = 9; i >= 2; --i) {
    char b[3];
    // Without the cast a byte of 0x80 would, where char is signed, print as FFFFFF80, and the
    // three-byte buffer would keep just "FF" of it.
    std::snprintf(b, sizeof b, "%02X", static_cast<unsigned char>((*raw)[i]));
    id_hex += b;
  }
  EXPECT_EQ(comment.substr(comment.size() - 16), id_hex);
}

TEST(ProductConfig, IdentityAndPackage) {
  auto ctx = generated_context(config::compiled_asset_table());
  EXPECT_EQ(ctx.config.product_name, "Pellacrest KV-3 Public");
  EXPECT_EQ(ctx.config.identifier, "space.qdrcorp.kv3.public");
  // The pre-release part is held without its leading "-", and the empty last field means there is
  // no build part.
  EXPECT_EQ(ctx.config.version, (SemVer{1, 0, 0, "preview.22", ""}));
  EXPECT_EQ(ctx.config.capabilities, (std::vector<std::string>{"local-controls", "kv3-workspace", "private-radio-sheet"}));
  EXPECT_EQ(ctx.package.product_name, "Pellacrest KV-3 Public");
  ASSERT_TRUE(ctx.default_icon);
  // Four bytes for each pixel. The cast on the first factor makes the whole product a size_t.
  EXPECT_EQ(ctx.default_icon->rgba.size(), size_t(ctx.default_icon->width) * ctx.default_icon->height * 4);
  EXPECT_EQ(ctx.config.windows.size(), 1u);
}

// The refused texts each break one rule: too few numbers, a leading zero in the core or in a
// numeric pre-release part ("01"), an empty pre-release part, a "v" in front, a trailing space, or
// no text at all.
TEST(ProductConfig, SemanticVersions) {
  const struct {
    const char* text;
    bool ok;
  } cases[] = {{"1.0.0-preview.22", true}, {"0.0.1", true}, {"1.2.3+build.5", true}, {"1.2.3-a.b-c+x", true},
               {"1.2", false},             {"01.2.3", false}, {"1.2.3-", false},      {"1.2.3-01", false},
               {"1.2.3-a..b", false},       {"v1.2.3", false}, {"1.2.3 ", false},     {"", false}};
  for (const auto& c : cases) EXPECT_EQ(parse_semver(c.text).has_value(), c.ok) << c.text;
}

}  // namespace
}  // namespace kv3::config

namespace kv3::lib {
namespace {

TEST(DeepLinkTarget, OnlyCaseLinksOfTheProgramsSchemeHaveATarget) {
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // An accepted link ends in the id in lower case, whatever case it came in. The scheme matches in
  // any case too, but the host does not: "Case" is refused. Even an empty "?" or "#" after the id
  // is enough for a refusal, as are a trailing slash, braces, a port and user data.
  const struct {
    std::string url;
    std::optional<std::string> target;
  } cases[] = {
      {"pellacrest-kv3://case/" + id, "/org/qdr-corp/kv-3?case=" + id},
      {"pellacrest-kv3://case/0F8FAD5B-D9CB-469F-A165-70867728950E", "/org/qdr-corp/kv-3?case=" + id},
      {"PELLACREST-KV3://case/" + id, "/org/qdr-corp/kv-3?case=" + id},
      {"pellacrest-kv3://Case/" + id, std::nullopt},
      {"pellacrest-kv3://case/" + id + "/", std::nullopt},
      {"pellacrest-kv3://case/0f8fad5bd9cb469fa16570867728950e", std::nullopt},
      {"pellacrest-kv3://case/{" + id + "}", std::nullopt},
      {"pellacrest-kv3://case:1/" + id, std::nullopt},
      {"pellacrest-kv3://user@case/" + id, std::nullopt},
      {"pellacrest-kv3://:pw@case/" + id, std::nullopt},
      {"pellacrest-kv3://case/" + id + "?", std::nullopt},
      {"pellacrest-kv3://case/" + id + "#", std::nullopt},
      {"pellacrest-kv3://case/" + id.substr(0, 35) + "g", std::nullopt},
      {"pellacrest-kv3:case/" + id, std::nullopt},
      {"https://case/" + id, std::nullopt},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.url);
    // Each address in the table has to parse, so a refusal is shown to come from deep_link_target
    // and not from the parser.
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(deep_link_target(*url), c.target) << c.url;
  }
}

}  // namespace
}  // namespace kv3::lib
