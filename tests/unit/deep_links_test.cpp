/*
 * Follows a case link from its text to the workspace window. First the mapping from a parsed link
 * to a page path is checked by itself, then the event that carries a JSON list of links, then the
 * effect on a window that is open, still being built or impossible to build. Opening can go on in
 * tasks, so tests that start it through the event or open_public_workspace settle the app before
 * looking at windows.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "shell/deep_links.hpp"
#include "windows_fixture.hpp"

namespace kv3::lib {
namespace {

using test::WindowsFixture;
const std::string kLower = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kUpper = "0F8FAD5B-D9CB-469F-A165-70867728950E";
// Built from kLower, which must stay above it: globals in one file are initialized in the order
// they are written.
const std::string kCasePage = "/org/qdr-corp/kv-3?case=" + kLower;

TEST(DeepLinks, TargetTable) {
  struct Case {
    std::string link;
    std::optional<std::string> target;
  };
  // The scheme may be in capitals but the host may not, and an id in capitals comes out in small
  // letters. The id with braces (1 + 34 + 1) and the one ending in g (35 + 1) both have the right
  // length of 36, so a length check alone would let them through. A bare ? or # is refused even
  // with nothing after it.
  const Case cases[] = {
      {"pellacrest-kv3://case/" + kLower, kCasePage},
      {"pellacrest-kv3://case/" + kUpper, kCasePage},
      {"PELLACREST-KV3://case/" + kLower, kCasePage},
      {"pellacrest-kv3://Case/" + kLower, std::nullopt},
      {"pellacrest-kv3://case/" + kLower + "/", std::nullopt},
      {"pellacrest-kv3://case/0f8fad5bd9cb469fa16570867728950e", std::nullopt},
      {"pellacrest-kv3://case/{" + kLower.substr(0, 34) + "}", std::nullopt},
      {"pellacrest-kv3://case:1/" + kLower, std::nullopt},
      {"pellacrest-kv3://user@case/" + kLower, std::nullopt},
      {"pellacrest-kv3://:pw@case/" + kLower, std::nullopt},
      {"pellacrest-kv3://case/" + kLower + "?", std::nullopt},
      {"pellacrest-kv3://case/" + kLower + "#", std::nullopt},
      {"pellacrest-kv3://case/" + kLower.substr(0, 35) + "g", std::nullopt},
      {"pellacrest-kv3:case/" + kLower, std::nullopt},
      {"pellacrest-kv4://case/" + kLower, std::nullopt},
      {"https://case/" + kLower, std::nullopt},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.link);
    // All these links parse, the bad ones too, so a missing target is the decision of
    // deep_link_target and not a parse error.
    ASSERT_TRUE(url) << c.link;
    EXPECT_EQ(deep_link_target(*url), c.target) << c.link;
  }
}

TEST(DeepLinks, EventOpensTheFirstLinkWithATargetAndIgnoresMalformedPayloads) {
  struct Case {
    std::string payload;
    std::optional<std::string> opened;
  };
  const std::string link = "pellacrest-kv3://case/" + kUpper;
  // A well-formed link without a target is passed over, but an entry that is no address or no
  // string voids the whole list, even when a good link stands before it, as in the case with 5.
  const Case cases[] = {
      {" [\"https://example.org/\", \"" + link + "\"] \n", kCasePage},
      {"[\"pellacrest-kv3://case/" + kLower + "/x\", \"" + link + "\"]", kCasePage},
      {"[\"not a url\", \"" + link + "\"]", std::nullopt},
      {"[\"" + link + "\", 5]", std::nullopt},
      {"\"" + link + "\"", std::nullopt},
      {"[\"" + link + "\"] x", std::nullopt},
      {"[]", std::nullopt},
  };
  for (const auto& c : cases) {
    // A new app for each case, so a window opened by one can't be taken for the result of the
    // next.
    WindowsFixture f;
    on_deep_link(*f.app, c.payload);
    ASSERT_TRUE(f.app->settle());
    auto window = f.app->window(kPublicWorkspaceLabel);
    if (!c.opened) {
      EXPECT_EQ(window, nullptr) << c.payload;
      continue;
    }
    ASSERT_NE(window, nullptr) << c.payload;
    EXPECT_EQ(window->spec().url, WindowsFixture::service(*c.opened)) << c.payload;
  }
}

TEST(DeepLinks, ACaseLinkNavigatesTheOpenWindowAndBringsItForward) {
  WindowsFixture f;
  auto& app = *f.app;
  open_case_link(app, kPublicWorkspacePath);
  auto window = app.window(kPublicWorkspaceLabel);
  ASSERT_NE(window, nullptr);
  // Drops what opening the window recorded, so that the next comparison sees just the second call.
  window->operations.clear();

  open_case_link(app, kPublicWorkspacePath);  // no case: the page stays
  EXPECT_EQ(window->operations, (std::vector<std::string>{"show", "set_focus"}));

  window->operations.clear();
  open_case_link(app, kCasePage);
  // Navigation comes before the reveal, so the window is asked for the new page before it comes
  // forward.
  EXPECT_EQ(window->operations, (std::vector<std::string>{"load_url", "show", "set_focus"}));
  EXPECT_EQ(*window->url(), WindowsFixture::service(kCasePage));
  EXPECT_EQ(app.built_specs.size(), 2u);

  // A refused navigation still brings the window forward.
  window->operations.clear();
  window->fail_operation("load_url");
  open_case_link(app, kCasePage);
  EXPECT_EQ(window->operations, (std::vector<std::string>{"show", "set_focus"}));
}

// Links asked for one after another while the first is still being opened
// (its window built): the window is built once and ends at the last link,
// navigated at most once, and never to one a later link replaced.
TEST(DeepLinks, LinksAskedForWhileOneOpensEndAtTheLast) {
  WindowsFixture f;
  // Swaps the last character of the id, so page('1') ends in 9501 where kCasePage ends in 950e.
  auto page = [](char last) { return kCasePage.substr(0, kCasePage.size() - 1) + last; };
  // Builds are held until all three links have been asked for, so the second and third arrive
  // while the first is still opening.
  f.app->hold_builds();
  for (char last : {'1', '2', '3'}) open_public_workspace(*f.app, page(last));
  f.app->let_builds_go();
  ASSERT_TRUE(f.app->settle());
  auto window = f.app->window(kPublicWorkspaceLabel);
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(*window->url(), WindowsFixture::service(page('3')));
  EXPECT_EQ(f.app->built_specs.size(), 2u);  // controls, then the workspace window
  // Zero is allowed as well as one: the window may be built at the last link directly, or built at
  // an earlier one and then navigated.
  EXPECT_LE(std::count(window->operations.begin(), window->operations.end(), "load_url"), 1);
  EXPECT_EQ(std::count(f.controls()->operations.begin(), f.controls()->operations.end(), "show"), 0);
}

TEST(DeepLinks, WhenTheWindowCannotBeBuiltControlsIsShown) {
  WindowsFixture f;
  // Set after the fixture has built controls, so it is the workspace window that is refused.
  f.app->refuse_builds = true;
  open_public_workspace(*f.app, kCasePage);
  ASSERT_TRUE(f.app->settle());
  EXPECT_EQ(f.controls()->operations, (std::vector<std::string>{"show", "set_focus"}));
}

}  // namespace
}  // namespace kv3::lib
