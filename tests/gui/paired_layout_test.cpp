// The scripts a forwarded overlay configuration writes into the host window's
// page, run in the real engine: the layout merge, the preset and the
// assignment, with page text arriving as data.
#include "config/product.hpp"
#include "fake_host.hpp"
#include "page_harness.hpp"
#include "paired/actions.hpp"

namespace {

using kv3::test::FakeReply;
using kv3::test::FakeService;
using kv3::test::PageHarness;
using nlohmann::json;

// The same id is the argument of apply_overlay_configuration and the tail of kScope, so each
// configuration applied here names the profile it is applied for.
const std::string kProfile = "6f1c2d3e-4b5a-4968-8776-a5b4c3d2e1f0";
const std::string kScope = "qdr-corp:" + kProfile;
const std::string kLayoutKey = "ulmix:instruments:v1:" + kScope;
// A quote, a script end tag and U+2028.
const std::string kTricky = "say \"hi\"</script><script>window.__injected = true</script>\u2028end";

// The fake window only collects script text, while the harness page runs it, so the tests judge a
// script by what it leaves in localStorage and in window.__events.
class PairedLayout : public ::testing::Test {
 protected:
  void SetUp() override {
    service_.route("GET", "/org/qdr-corp/kv-3", FakeReply::html("<!doctype html><title>kv-3</title><body></body>"));
    harness_.load(service_.origin() + "/org/qdr-corp/kv-3");
    auto built = app_.build_window({.label = "workspace-qdr-corp", .url = kv3::config::service_origin() + "/org/qdr-corp/kv-3"});
    ASSERT_TRUE(built.ok());
    window_ = app_.window("workspace-qdr-corp");
    // A browser does not fire "storage" in the document that made the change. An entry in this log
    // therefore means the applied script dispatched the event itself. The listeners must be in
    // place before the first apply().
    harness_.value(R"(
      window.__events = [];
      window.addEventListener("storage", (e) => window.__events.push(["storage", e.key]));
      window.addEventListener("ulmix:assignment-changed", () => window.__events.push(["assignment"]));
      return true;)");
  }

  // Applies the configuration through a fake host window, then runs the
  // scripts it was given in the real page.
  void apply(const json& configuration) {
    // A test may apply twice to the same window. Starting from the old count runs just the scripts
    // added by this call.
    size_t before = window_->evaluated_scripts().size();
    auto applied = kv3::paired::apply_overlay_configuration(window_, kProfile, configuration);
    ASSERT_TRUE(applied.ok()) << applied.error();
    auto scripts = window_->evaluated_scripts();
    for (size_t i = before; i < scripts.size(); ++i) {
      // The appended return gives a script that ends normally a value, so an empty value means it
      // failed.
      auto r = harness_.run(scripts[i] + "\nreturn true;");
      ASSERT_TRUE(r.value.has_value()) << r.error;
    }
  }
  // Dumping the key as JSON turns it into a quoted JavaScript literal. A missing key comes back as
  // null, and so does a stored text of "null".
  json stored(const std::string& key) {
    return harness_.value("const t = localStorage.getItem(" + json(key).dump() + "); return t === null ? null : JSON.parse(t);");
  }

  FakeService service_;
  // The harness is built from service_, so service_ must stay declared above it; members are built
  // in this order and destroyed in reverse.
  PageHarness harness_{service_};
  host::fake::FakeApp app_;
  std::shared_ptr<host::fake::FakeWindow> window_;
};

TEST_F(PairedLayout, MergeKeepsTheGamingPcsPlacementAndTakesTheChosenView) {
  harness_.value("localStorage.setItem(" + json(kLayoutKey).dump() + R"(, JSON.stringify({
      positions: { radio: [10, 20] }, mode: "manual", orientation: "portrait", radioOnly: true,
      hidden: ["radio", "chat"], presentation: "old" })); return true;)");
  // Positions stay at [10, 20] although the forwarded layout says [0, 0], and hidden survives. The
  // forwarded presentation and radioOnly win, and leaving radio only turns manual and portrait
  // into auto and landscape.
  apply({{"scope", kScope},
         {"prefs", {{"presentation", "hud"}, {"radioOnly", false}, {"positions", {{"radio", {0, 0}}}}}}});
  EXPECT_EQ(stored(kLayoutKey), (json{{"positions", {{"radio", {10, 20}}}},
                                      {"mode", "auto"},
                                      {"orientation", "landscape"},
                                      {"radioOnly", false},
                                      {"hidden", {"radio", "chat"}},
                                      {"presentation", "hud"}}));
  EXPECT_EQ(harness_.value("return window.__events;"), json::array({json::array({"storage", kLayoutKey})}));

  // Radio only: the radio pinned, shown and upright.
  apply({{"scope", kScope}, {"prefs", {{"radioOnly", true}}}});
  // This result builds on the first merge: "radio" leaves the hidden list while "chat" stays, and
  // the "hud" stored a moment ago is dropped.
  json now = stored(kLayoutKey);
  EXPECT_EQ(now["mode"], "manual");
  EXPECT_EQ(now["pins"], json::array({"radio"}));
  EXPECT_EQ(now["orientation"], "portrait");
  EXPECT_EQ(now["width"], 340);
  EXPECT_EQ(now["hidden"], json::array({"chat"}));
  EXPECT_EQ(now["positions"], (json{{"radio", {10, 20}}}));
  EXPECT_FALSE(now.contains("presentation"));  // the forwarded layout chose none
}

TEST_F(PairedLayout, NothingStoredOrUnreadableTakesTheForwardedLayout) {
  // The empty entry stands for no stored layout, since the loop seeds nothing for it. The last two
  // parse as JSON but are not objects, so they must be replaced as well.
  for (const char* old : {"", "not json", "[1,2]", "null"}) {
    if (*old) harness_.value("localStorage.setItem(" + json(kLayoutKey).dump() + ", " + json(old).dump() + "); return true;");
    apply({{"scope", kScope}, {"prefs", {{"tone", "dark"}}}});
    // radioOnly is written as false even though the forwarded prefs leave it out, and no mode or
    // orientation is added.
    EXPECT_EQ(stored(kLayoutKey), (json{{"tone", "dark"}, {"radioOnly", false}})) << old;
  }
}

TEST_F(PairedLayout, PageTextArrivesAsData) {
  const std::string id = "0B6E4D0C-6F0E-4B7B-9C55-5C2A9B3A1F10";
  // The tricky text is used as a value, as an object key and inside the assignment, so each of
  // these routes into a script has to quote it.
  apply({{"scope", kScope},
         {"prefs", {{"tone", kTricky}, {"fields", {{kTricky, kTricky}}}}},
         {"preset", "radio"},
         {"assignment", {{"source", "briefing"}, {"id", id}, {"at", kTricky}}}});
  json layout = stored(kLayoutKey);
  EXPECT_EQ(layout["tone"], kTricky);
  EXPECT_EQ(layout["fields"], (json{{kTricky, kTricky}}));
  EXPECT_EQ(stored("ulmix:markspire-request:" + kScope), (json{{"preset", "radio"}}));
  EXPECT_EQ(stored("ulmix:instruments-context:" + kScope), (json{{"at", kTricky}, {"id", id}, {"source", "briefing"}}));
  EXPECT_EQ(harness_.value("return window.__injected === undefined;"), true);
  // Three keys are written but just one storage event is logged, and it comes before the
  // assignment event.
  EXPECT_EQ(harness_.value("return window.__events.map((e) => e[0]);"), (json{"storage", "assignment"}));
}

}  // namespace
