/*
 * Checks how a calling window is tied to a workspace. The label yields a slug, and the address of
 * the page must then be one that this slug may show; only if both fit does the caller get the
 * slug. The tests build up in that order: slugs from labels, paths from slugs, then label and
 * address together, both directly and through a window of the fake host. The last test covers the
 * path and target checks that start from a known slug.
 */
#include <gtest/gtest.h>

#include "fake_host.hpp"
#include "lib/caller.hpp"
#include "config/product.hpp"

namespace kv3::lib {
namespace {

// The rest may begin with a port, as in ":8443/org/...", because nothing is put between it and the
// host.
std::string service(std::string_view rest) { return "https://" + std::string(config::service_host()) + std::string(rest); }

constexpr const char* kId = "123e4567-e89b-12d3-a456-426614174000";
// The same id as kId in capitals. It is accepted in labels and paths, so ids are read without
// regard to case.
constexpr const char* kUpperId = "123E4567-E89B-12D3-A456-426614174000";
constexpr const char* kOtherId = "00000000-0000-4000-8000-000000000001";

// The rows mark the bounds of a slug: two to 64 characters pass, one or 65 do not, and a capital,
// a leading digit, a trailing dash or an underscore is refused. A station label splits at its
// double underscores into slug, kind and id. An unknown kind, a short or missing id or a fourth
// part yields no slug at all.
TEST(Labels, SlugsOfLabels) {
  const std::string station = std::string("station-qdr-corp__mission__") + kUpperId;
  const struct {
    std::string label;
    std::optional<std::string> slug;
  } cases[] = {
      {"workspace-qdr-corp", "qdr-corp"},
      {"workspace-ab", "ab"},
      {"workspace-a", std::nullopt},
      {"workspace-Qdr", std::nullopt},
      {"workspace-qdr-", std::nullopt},
      {"workspace-1qdr", std::nullopt},
      {"workspace-" + std::string(64, 'a'), std::string(64, 'a')},
      {"workspace-" + std::string(65, 'a'), std::nullopt},
      {"workspace-q_r", std::nullopt},
      {"workspace-", std::nullopt},
      {"game-overlay-qdr", "qdr"},
      {"radio-display-qdr-corp", "qdr-corp"},
      {"radio-overlay-qdr-corp", "qdr-corp"},
      {"radio-other-qdr-corp", std::nullopt},
      {station, "qdr-corp"},
      {std::string("station-qdr__opord__") + kId, "qdr"},
      {std::string("station-qdr__drill__") + kId, std::nullopt},
      {std::string("station-qdr__mission__") + kId + "__x", std::nullopt},
      {std::string("station-qdr__mission__") + std::string(kId).substr(1), std::nullopt},
      {"station-qdr__mission", std::nullopt},
      {"controls", std::nullopt},
      {"kv3-private-sheet-workspace-qdr-corp", std::nullopt},
      {"Workspace-qdr-corp", std::nullopt},
  };
  for (const auto& c : cases) {
    auto slug = workspace_slug_of_label(c.label);
    EXPECT_EQ(slug ? std::optional<std::string>(*slug) : std::nullopt, c.slug) << c.label;
  }
}

// The slug qdr has its radio and station pages at the root, while qdr-corp has them under
// /org/qdr-corp. A bad slug, kind or id gives nullopt, never a path built from it. An id must have
// its dashes, and its letter case is carried into the path unchanged.
TEST(Labels, PagePaths) {
  EXPECT_EQ(satellite_path("qdr", "display"), "/radio/display");
  EXPECT_EQ(satellite_path("qdr-corp", "overlay"), "/org/qdr-corp/radio/overlay");
  EXPECT_EQ(satellite_path("Qdr-corp", "overlay"), std::nullopt);
  EXPECT_EQ(satellite_path("qdr-corp", "Display"), std::nullopt);
  EXPECT_EQ(satellite_path("qdr-corp", "sheet"), std::nullopt);
  EXPECT_EQ(station_path("qdr", "briefing", kUpperId), std::string("/mission-station/briefing/") + kUpperId);
  EXPECT_EQ(station_path("qdr-corp", "opord", kId), std::string("/org/qdr-corp/mission-station/opord/") + kId);
  EXPECT_EQ(station_path("qdr-corp", "opord", "123e4567e89b12d3a456426614174000"), std::nullopt);
  EXPECT_EQ(station_path("qdr-corp", "drill", kId), std::nullopt);
}

// The outcome column holds the slug or the error text. "Workspace unavailable" means the label was
// good but the address could not be read; any other misfit is "Workspace required". The label is
// judged first, so controls without an address still gets "Workspace required".
TEST(CallerCheck, LabelAndExactPagePathDecide) {
  const std::string station = std::string("station-qdr-corp__mission__") + kUpperId;
  // The path must match exactly, but query and fragment are left out of the comparison:
  // "/kv-3#top" passes and "/kv-3/" does not. A station page may carry another id than its label,
  // since only slug and kind of page are held to. User info in the address is refused here,
  // although the service origin pattern of the access table lets it pass.
  const struct {
    std::string label;
    std::optional<std::string> url;  // nullopt: unreadable
    std::string outcome;             // slug, or the failure text
  } cases[] = {
      {"workspace-qdr-corp", service("/org/qdr-corp/kv-3"), "qdr-corp"},
      {"workspace-qdr-corp", service(std::string("/org/qdr-corp/kv-3?case=") + kId), "qdr-corp"},
      {"workspace-qdr-corp", service("/org/qdr-corp/kv-3#top"), "qdr-corp"},
      {"workspace-qdr-corp", service("/org/qdr-corp/kv-3/"), "Workspace required"},
      {"workspace-qdr-corp", service("/org/qdr-corp/distress"), "qdr-corp"},
      {"workspace-qdr-corp", service("/org/qdr-corp/app"), "Workspace required"},
      {"workspace-other", service("/org/other/distress"), "Workspace required"},
      {"workspace-qdr", service("/org/qdr/kv-3"), "qdr"},
      {"workspace-qdr", service("/kv-3"), "Workspace required"},
      {"game-overlay-qdr", service("/game-overlay"), "qdr"},
      {"game-overlay-qdr", service("/org/qdr/game-overlay"), "Workspace required"},
      {"game-overlay-qdr-corp", service("/org/qdr-corp/game-overlay"), "qdr-corp"},
      {"radio-overlay-qdr-corp", service("/org/qdr-corp/radio/overlay"), "qdr-corp"},
      {"radio-overlay-qdr-corp", service("/org/qdr-corp/radio/display"), "Workspace required"},
      {"radio-display-qdr", service("/radio/display"), "qdr"},
      {station, service(std::string("/org/qdr-corp/mission-station/opord/") + kOtherId), "qdr-corp"},
      {station, service(std::string("/org/qdr-corp/mission-station/opord/") + kOtherId + "/more"),
       "Workspace required"},
      {station, service(std::string("/org/qdr-corp/mission-station/drill/") + kOtherId), "Workspace required"},
      {station, service(std::string("/org/other/mission-station/mission/") + kId), "Workspace required"},
      // Not on the service origin.
      {"workspace-qdr-corp", "http://" + std::string(config::service_host()) + "/org/qdr-corp/kv-3",
       "Workspace required"},
      {"workspace-qdr-corp", service(":8443/org/qdr-corp/kv-3"), "Workspace required"},
      {"workspace-qdr-corp", service(":443/org/qdr-corp/kv-3"), "qdr-corp"},
      {"workspace-qdr-corp", "https://u@" + std::string(config::service_host()) + "/org/qdr-corp/kv-3",
       "Workspace required"},
      {"workspace-qdr-corp", "https://:p@" + std::string(config::service_host()) + "/org/qdr-corp/kv-3",
       "Workspace required"},
      {"workspace-qdr-corp", "https://other.example/org/qdr-corp/kv-3", "Workspace required"},
      // Labels that name no workspace, and unreadable addresses.
      {"workspace-Qdr", service("/org/Qdr/kv-3"), "Workspace required"},
      {"workspace-a", service("/org/a/kv-3"), "Workspace required"},
      {"controls", service("/org/qdr-corp/kv-3"), "Workspace required"},
      {"kv3-private-sheet-workspace-qdr-corp", service("/org/qdr-corp/kv-3"), "Workspace required"},
      {"workspace-qdr-corp", std::nullopt, "Workspace unavailable"},
      {"workspace-qdr-corp", "not a url", "Workspace unavailable"},
      {"controls", std::nullopt, "Workspace required"},
  };
  // One app serves all the rows, so each row must take its window away again before the next.
  host::fake::FakeApp app;
  for (const auto& c : cases) {
    auto direct = calling_workspace_slug(c.label, c.url);
    EXPECT_EQ(direct ? *direct : direct.error(), c.outcome) << c.label << " at " << c.url.value_or("(unreadable)");

    // The same through a window of the host.
    auto built = app.build_window(host::WindowSpec{.label = c.label, .url = c.url.value_or("")});
    ASSERT_TRUE(built);
    // The url of the spec is a plain string and cannot say "unreadable". Setting it again from the
    // optional brings nullopt through to the check.
    app.window(c.label)->set_url(c.url);
    auto through_host = calling_workspace_slug(app, Call{"voice_status", {}, c.label, ""});
    EXPECT_EQ(through_host ? *through_host : through_host.error(), c.outcome) << c.label;
    (void)app.window(c.label)->destroy();
    // Many rows use the same label. Removing the window lets the next row build and look up a new
    // one under it.
    app.remove_window(c.label);
  }
  // A window that is gone cannot give its address.
  auto gone = calling_workspace_slug(app, Call{"voice_status", {}, "workspace-qdr-corp", ""});
  // Each row has removed its window, so this good label finds none and ends like an unreadable
  // address.
  EXPECT_EQ(gone.error(), "Workspace unavailable");
}

// These checks are wider than the caller check: "/org/qdr-corp/app" counts as a workspace page
// here, while a call from that page is refused above.
TEST(CallerCheck, WorkspacePagesAndSignInTargets) {
  // Opens the parse result unchecked, so it is only for text that forms a valid address.
  auto url = [](std::string_view rest) { return *parse_url(service(rest)); };
  EXPECT_TRUE(is_workspace_path("qdr-corp", url("/org/qdr-corp/app")));
  EXPECT_TRUE(is_workspace_path("qdr", url("/admin/organizations")));
  EXPECT_FALSE(is_workspace_path("qdr", url("/org/qdr/app")));
  EXPECT_TRUE(is_workspace_path("other", url("/org/other/app")));
  EXPECT_FALSE(is_workspace_path("other", url("/distress")));
  EXPECT_FALSE(is_workspace_path("qdr-corp", *parse_url("https://x.example/org/qdr-corp/kv-3")));
  EXPECT_TRUE(mission_station_path_ok("qdr", url(std::string("/mission-station/mission/") + kId)));
  EXPECT_FALSE(mission_station_path_ok("qdr", url(std::string("/org/qdr/mission-station/mission/") + kId)));
  EXPECT_TRUE(is_service_origin(service("/x")));
  EXPECT_FALSE(is_service_origin("https://" + std::string(config::service_host()) + ":444/"));

  // A target is a path, not a full address, and must start with a single slash: URL parsers read
  // "//org" as a host, and treat a backslash after the slash the same way for https. A query
  // passes only in known forms, such as one case with a whole UUID on kv-3 or a known workspace
  // name on the app page of qdr-corp. Even a bare "?" or "#" at the end is refused.
  const struct {
    const char* slug;
    std::string target;
    bool accepted;
  } cases[] = {
      {"qdr-corp", "/org/qdr-corp/kv-3", true},
      {"qdr-corp", std::string("/org/qdr-corp/kv-3?case=") + kId, true},
      {"qdr-corp", std::string("/org/qdr-corp/kv-3?case=") + kId + "&x=1", false},
      {"qdr-corp", std::string("/org/qdr-corp/kv-3?case=") + std::string(kId).substr(1), false},
      {"qdr-corp", "/org/qdr-corp/app?workspace=mbt-radio", true},
      {"qdr-corp", "/org/qdr-corp/app?workspace=kora-vale", true},
      {"qdr-corp", "/org/qdr-corp/app?workspace=other-one", false},
      {"qdr-corp", "/org/qdr-corp/kv-3?workspace=mbt-radio", false},
      {"qdr-corp", "/org/qdr-corp/distress", true},
      {"qdr-corp", "/org/qdr-corp/kv-3#", false},
      {"qdr-corp", "/org/qdr-corp/kv-3#x", false},
      {"qdr-corp", "//org/qdr-corp/kv-3", false},
      {"qdr-corp", "", false},
      {"qdr-corp", "org/qdr-corp/kv-3", false},
      {"qdr-corp", "/\\evil.example/org/qdr-corp/kv-3", false},
      {"other", "/org/other/kv-3", true},
      {"other", "/org/other/app", true},
      {"other", "/org/other/app?workspace=mbt-radio", false},
      {"other", "/org/other/kv-3?", false},
      {"qdr", "/app", true},
      {"qdr", "/distress", true},
      {"qdr", "/admin/organizations", true},
      {"qdr", "/org/qdr/kv-3?case=x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_workspace_target(c.slug, c.target), c.accepted) << c.slug << " " << c.target;
}

}  // namespace
}  // namespace kv3::lib
