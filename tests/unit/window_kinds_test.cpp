/*
 * Checks that window labels are read through one table of kinds, and that new windows are opened
 * through a builder held in the host state. A label's prefix gives its kind, and the kind gives
 * the slug, the titles and the answers on closing, display and staying on top. The opening tests
 * first run without a builder, then with a recording one, then with the one that `register_states`
 * installs.
 */
#include <gtest/gtest.h>

#include "lib/caller.hpp"
#include "lib/host_state.hpp"
#include "lib/open_window.hpp"
#include "lib/window_kinds.hpp"
#include "shell/startup.hpp"
#include "windows_fixture.hpp"

namespace kv3::lib {
namespace {

const std::string kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Each question a label answers, from the one table.
TEST(WindowKinds, EveryLabelQuestionComesFromTheTable) {
  // An empty `kind` stands for a label that no row matches, and an empty `slug` for a window bound
  // to no workspace; a sheet has a kind but no slug.
  struct Case {
    std::string label;
    std::optional<WindowKind> kind;
    std::optional<std::string> slug;
    bool asks_before_close, display, on_top;
  };
  const Case cases[] = {
      {"workspace-qdr-corp", WindowKind::Workspace, "qdr-corp", true, false, false},
      {station_label("qdr", "opord", kUuid), WindowKind::Station, "qdr", true, true, false},
      {"radio-display-qdr", WindowKind::RadioDisplay, "qdr", false, true, false},
      {"radio-overlay-qdr", WindowKind::RadioOverlay, "qdr", false, false, true},
      {"game-overlay-qdr", WindowKind::GameOverlay, "qdr", false, false, true},
      // A sheet names its opener's whole label and is bound to no workspace.
      {sheet_label("workspace-qdr"), WindowKind::PrivateSheet, std::nullopt, true, false, false},
      // Every "radio-" label closes without asking, a kind or not.
      {"radio-panel-qdr", std::nullopt, std::nullopt, false, false, false},
      {"controls", std::nullopt, std::nullopt, true, false, false},
  };
  for (const auto& c : cases) {
    // The lookup gives a null pointer for an unknown label. It is turned into an optional first,
    // so that "no kind" can be compared like a value and is not dereferenced.
    const WindowKindRow* row = window_kind_of(c.label);
    EXPECT_EQ(row ? std::optional(row->kind) : std::nullopt, c.kind) << c.label;
    auto slug = workspace_slug_of_label(c.label);
    EXPECT_EQ(slug ? std::optional<std::string>(*slug) : std::nullopt, c.slug) << c.label;
    EXPECT_EQ(asks_before_close(c.label), c.asks_before_close) << c.label;
    EXPECT_EQ(is_display_window(c.label), c.display) << c.label;
    EXPECT_EQ(stays_on_top(c.label), c.on_top) << c.label;
  }
  // For a sheet the rest after the prefix is the opener's full label, not a slug.
  EXPECT_EQ(label_rest(sheet_label("workspace-qdr"), WindowKind::PrivateSheet), "workspace-qdr");
  EXPECT_EQ(workspace_label("qdr"), "workspace-qdr");
}

// A label is of the first kind whose prefix starts it: a kind whose prefix
// began with another's would have its labels taken for the other kind's, or
// take the other's.
TEST(WindowKinds, NoKindsPrefixBeginsWithAnothers) {
  for (const auto& row : window_kinds()) {
    for (const auto& other : window_kinds()) {
      // Rows are told apart by address, so two different rows with equal prefixes would still
      // fail. The double loop tests each pair in both directions.
      if (&row == &other) continue;
      EXPECT_FALSE(row.label_prefix.starts_with(other.label_prefix))
          << row.label_prefix << " begins with " << other.label_prefix;
    }
  }
}

// A kind has one title for the window's own bar and one for the list in `controls`. A station's
// window title has an empty prefix, while its list entry still needs one to be recognized.
TEST(WindowKinds, TheTwoTitlesOfAKindStaySeparate) {
  EXPECT_EQ(window_kind_row(WindowKind::RadioDisplay).window_title, "Radio \u00b7 ");
  EXPECT_EQ(window_kind_row(WindowKind::RadioDisplay).list_title, "Radio display \u00b7 ");
  EXPECT_EQ(window_kind_row(WindowKind::Station).window_title, "");
  EXPECT_EQ(window_kind_row(WindowKind::Station).list_title, "My Station \u00b7 ");
}

// With nothing installed the call must fail with a message and open no window; there is no
// fallback.
TEST(OpenWorkspaceWindow, GoesThroughTheInstalledBuilderOnly) {
  test::WindowsFixture f;
  auto opened = open_workspace_window(*f.app, "qdr", "radio-display-qdr", "/radio/display");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), kNotOpenedMessage);
  EXPECT_EQ(f.app->window("radio-display-qdr"), nullptr);

  std::vector<std::string> asked;
  // Records its arguments and builds nothing, so the success below comes from the builder's own
  // status. The slug, label and path must arrive unchanged.
  f.app->state<HostState>().open_window = [&](host::App&, const std::string& slug, const std::string& label,
                                               const std::string& path, const NewWindowOptions&) -> Status {
    asked.push_back(slug + " " + label + " " + path);
    return {};
  };
  ASSERT_TRUE(open_workspace_window(*f.app, "qdr", "radio-display-qdr", "/radio/display"));
  EXPECT_EQ(asked, std::vector<std::string>{"qdr radio-display-qdr /radio/display"});
}

TEST(OpenWorkspaceWindow, TheProgramsStatesInstallTheBuilder) {
  test::WindowsFixture f;
  // A second app without the fixture's states, so the builder found in it can only come from
  // `register_states`.
  host::fake::FakeApp app(f.app->paths());
  register_states(app);
  ASSERT_TRUE(open_workspace_window(app, "qdr-corp", "radio-display-qdr-corp", "/org/qdr-corp/radio/display"));
  ASSERT_NE(app.window("radio-display-qdr-corp"), nullptr);
  // The kind's window title followed by the workspace's own title.
  EXPECT_EQ(app.window("radio-display-qdr-corp")->spec().title, "Radio · KV-3 — Public radio");
}

}  // namespace
}  // namespace kv3::lib
