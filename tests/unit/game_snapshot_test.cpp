/*
 * Builds GameProfile values by hand and checks what the page and the paired link receive for them.
 * Each test passes its profile through build_snapshot with the expected handle "Jon Arris", then
 * either writes the snapshot out or reads its fields. The page text has a fixed key order while
 * the link's value sorts its keys, so the two forms are checked separately.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "game_companion/snapshot.hpp"

namespace kv3::game_companion {

using game_context::ContextFact;
using game_context::Location;

// A default profile still writes its keys: unset optionals become null, lists become [] and the
// contracts map becomes {}. A page can therefore read any of these keys without first testing that
// it exists.
TEST(GameSnapshot, ANewProfilePageText) {
  GameProfile p;
  EXPECT_EQ(companion_snapshot_text(build_snapshot(p, "Jon Arris")),
            R"({"configured":false,"enabled":false,"channel":null,"handle":null,"expectedHandle":"Jon Arris",)"
            R"("state":"disconnected","message":null,"blueprints":[],"watchlist":[],"recent":[],"shard":null,)"
            R"("sessionStartedAt":null,"sessionEndedAt":null,"recentEvents":[],"lastReadAt":null,"catchingUp":false,)"
            R"("suggestions":[],"position":null,"context":{"inventoryLocation":null,"aboard":null,"piloting":null,)"
            R"("contracts":{},"revision":0},"trades":[],"workbook":null,"workbookRevision":0,"revision":0})");
}

TEST(GameSnapshot, AFullProfilePageText) {
  GameProfile p;
  // The expected "channel":"LIVE" is set nowhere in this profile; it comes from the folder name
  // inside this path.
  p.collection.path = "/games/StarCitizen/LIVE/Game.log";
  p.collection.enabled = true;
  // Inserted as "b" then "a" but expected as A then B, so the output does not follow insertion
  // order. The map keys themselves are not written.
  p.collection.entries["b"] = Entry{"B", 2, "manual"};
  p.collection.entries["a"] = Entry{"A \"quoted\"", 1, "manual"};
  // Also given out of order; the text must list w1 before w2.
  p.collection.watchlist = {"w2", "w1"};
  // JSON has no NaN, so scu is expected as null, while the amount 12 is a floating-point value and
  // prints as 12.0. The two empty optionals, location and failure, are written as null.
  p.collection.trades["t"] = Trade{"i", "buy", "at", "Gold", NAN, 12, "s", "k", "p", "ship", std::nullopt, "ok", std::nullopt};
  // Keys are sorted at each depth of the workbook ("a" before "b", "c" before "d"), but array
  // order and the written 2.0 stay.
  p.collection.workbook = Json::parse(R"({"b":1,"a":[2.0,{"d":null,"c":"x"}]})");
  p.collection.workbook_revision = 3;
  // The handle is shown exactly as the log had it, double space included, yet the state is
  // "watching": the comparison with "Jon Arris" ignores letter case and repeated spaces.
  p.log_handle = "JON  arris";
  p.shard = "pub_euw1";
  p.session_started_at = "2025-04-19T08:06:35.103Z";
  p.recent_events.push_back({"zone", "Hurston", "2025-04-19T08:07:00.000Z", "Jurisdiction notice", "jurisdiction"});
  // An event without a status leaves the key out instead of writing null, unlike the optionals of
  // trades and suggestions.
  p.recent_events.push_back({"aboard", "Carrack", "2025-04-19T08:08:00.000Z", "Ship channel", std::nullopt});
  p.reading.last_read_at = 1745050000;
  p.reading.catching_up = true;
  p.suggestions.push_back({std::string(64, 'a'), "craft", "Item", std::nullopt, 2, std::nullopt, 7, "Area18"});
  // The missing system is written as null here, but a ContextFact without one, such as aboard
  // below, omits the key. Of the coordinates, -2 prints as -2.0 and the infinite z becomes null.
  p.position = Location{"Game coordinates", std::nullopt, "2025-04-19T08:09:00.000Z", "/showlocation", false,
                        game_context::Coordinates{1.5, -2, INFINITY}};
  p.context.inventory_location = ContextFact{"Lorville", "t1", "Local inventory location", "Stanton"};
  p.context.aboard = ContextFact{"Carrack", "t2", "Ship channel", std::nullopt};
  p.context.contracts["Job"] = {"Job", "accepted", "t3"};
  p.context.revision = 4;
  p.revision = 9;
  EXPECT_EQ(companion_snapshot_text(build_snapshot(p, "Jon Arris")),
            R"({"configured":true,"enabled":true,"channel":"LIVE","handle":"JON  arris","expectedHandle":"Jon Arris",)"
            R"("state":"watching","message":null,)"
            R"("blueprints":[{"name":"A \"quoted\"","acquiredAt":1,"source":"manual"},{"name":"B","acquiredAt":2,"source":"manual"}],)"
            R"("watchlist":["w1","w2"],"recent":[],"shard":"pub_euw1","sessionStartedAt":"2025-04-19T08:06:35.103Z",)"
            R"("sessionEndedAt":null,"recentEvents":[)"
            R"({"kind":"zone","label":"Hurston","observedAt":"2025-04-19T08:07:00.000Z","source":"Jurisdiction notice","status":"jurisdiction"},)"
            R"({"kind":"aboard","label":"Carrack","observedAt":"2025-04-19T08:08:00.000Z","source":"Ship channel"}],)"
            R"("lastReadAt":1745050000,"catchingUp":true,)"
            R"("suggestions":[{"id":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","kind":"craft","itemClass":"Item",)"
            R"("itemUuid":null,"quantity":2,"amount":null,"observedAt":7,"location":"Area18"}],)"
            R"("position":{"label":"Game coordinates","system":null,"observedAt":"2025-04-19T08:09:00.000Z",)"
            R"("source":"/showlocation","inferred":false,"coordinates":{"x":1.5,"y":-2.0,"z":null}},)"
            R"("context":{"inventoryLocation":{"label":"Lorville","observedAt":"t1","source":"Local inventory location","system":"Stanton"},)"
            R"("aboard":{"label":"Carrack","observedAt":"t2","source":"Ship channel"},"piloting":null,)"
            R"("contracts":{"Job":{"name":"Job","status":"accepted","observedAt":"t3"}},"revision":4},)"
            R"("trades":[{"id":"i","side":"buy","at":"at","resource":"Gold","scu":null,"amount":12.0,"shop":"s","kiosk":"k",)"
            R"("player":"p","ship":"ship","location":null,"state":"ok","failure":null}],)"
            R"("workbook":{"a":[2.0,{"c":"x","d":null}],"b":1},"workbookRevision":3,"revision":9})");

  // The paired link's value: the same content with every object's keys in byte order.
  auto value = serialize_companion_snapshot(build_snapshot(p, "Jon Arris"));
  ASSERT_TRUE(value);
  // These 40 characters end just before the escaped quote in the name. They show "blueprints"
  // first, though it is eighth in the page text, and "acquiredAt" ahead of "name".
  EXPECT_EQ(value->dump().substr(0, 40), R"({"blueprints":[{"acquiredAt":1,"name":"A)");
  EXPECT_TRUE((*value)["position"]["coordinates"]["z"].is_null());
  EXPECT_FALSE((*value)["recentEvents"][1].contains("status"));
}

// A foreign handle outranks the waiting message, as the second row shows. Disabling forces the
// state to "disconnected" but still lets a message through, as the first and last rows show.
TEST(GameSnapshot, States) {
  const char* kWaiting = "Waiting for Game.log. Start the selected game channel.";
  const struct {
    bool enabled;
    std::optional<std::string> log_handle, message;
    const char *state, *shown;
  } cases[] = {
      {false, "Someone", std::nullopt, "disconnected", kDifferentAccount.data()},
      {true, "Someone", kWaiting, "different-account", kDifferentAccount.data()},
      {true, " jon   ARRIS ", std::nullopt, "watching", nullptr},
      {true, std::nullopt, std::nullopt, "waiting", nullptr},
      {true, "Jon Arris", kWaiting, "waiting", kWaiting},
      {false, std::nullopt, kWaiting, "disconnected", kWaiting},
  };
  for (const auto& c : cases) {
    GameProfile p;
    p.collection.enabled = c.enabled;
    p.log_handle = c.log_handle;
    p.reading.message = c.message;
    // Set in each row, so the last check proves that a disabled profile reports false even while
    // its reading says true.
    p.reading.catching_up = true;
    auto s = build_snapshot(p, "Jon Arris");
    EXPECT_EQ(s.state, c.state);
    EXPECT_EQ(s.message, c.shown ? std::optional<std::string>(c.shown) : std::nullopt) << c.state;
    EXPECT_EQ(s.catching_up, c.enabled);
  }
}

}  // namespace kv3::game_companion
