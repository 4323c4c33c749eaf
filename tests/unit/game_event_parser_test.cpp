/*
 * Feeds made-up log lines to the event parser and checks the two things it changes: a context of
 * current facts with a revision number, and a queue of events. Small builders produce the lines,
 * and a parser object keeps one context and one queue, so later lines meet what earlier ones left
 * behind. Several rules rest on that memory, such as a vehicle loss, which needs the player's id
 * from an earlier login line. The last test calls the queue's recording function directly to fix
 * which duplicates it skips and how long it grows.
 */
#include <gtest/gtest.h>

#include "game_context/event_parser.hpp"

namespace kv3::game_context {

namespace {

// Some lines below spell it JON_ARRIS or jon_arris, as the player is matched without regard to
// case.
constexpr const char* kMe = "Jon_Arris";
constexpr const char* kT = "2025-04-19T08:00:00.000Z";

std::string notice(const std::string& event, const std::string& text, const std::string& time = kT) {
  return "<" + time + "> [Notice] <" + event + "> " + text;
}
std::string hud(const std::string& message, const std::string& time = kT) {
  return notice("SHUDEvent_OnNotification", "Added notification \"" + message + "\" [12] to queue.", time);
}
std::string character(const std::string& name, const std::string& geid) {
  return notice("AccountLoginCharacterStatus_Character",
                "Character: createdAt 1 - updatedAt 2 - geid " + geid + " - accountId 3 - name " + name +
                    " - state STATE_CURRENT [Team_GameServices][Login]");
}
std::string destroyed(const std::string& cls, const std::string& owner, const std::string& reason,
                      const std::string& killer) {
  return notice("Vehicle Destroyed", "CVehicle::OnAdvanceDestroyLevel: Vehicle class '" + cls +
                                         "' (owner player [" + owner + "]) destroyed: reason [" + reason +
                                         "] killer 'Someone' [" + killer + "]");
}
// The ship goes between two bars, and the text after the second bar must not become part of its
// name.
std::string navigation(const std::string& marker, const std::string& field, const std::string& time = kT) {
  return "<" + time + "> [Notice] " + marker + " [ItemNavigation][CL][416] | NOT AUTH | " + field +
         "|CSCItemNavigation::Something|text [Team_CGP4][QuantumTravel]";
}

struct Parser {
  GameContext ctx;
  EventQueue events;
  void operator()(const std::string& line) { parse_log_event(ctx, line, kMe, events); }
  // Flattens each event to kind:label:status, with - for no status. Time and source are left out,
  // so tests of those look at the events themselves.
  std::vector<std::string> statuses() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.kind + ":" + e.label + ":" + e.status.value_or("-"));
    return out;
  }
};

using Events = std::vector<std::string>;

}  // namespace

TEST(GameEventParser, LinesWithoutATimeChangeNothing) {
  Parser p;
  // Gives the context a fact that a server change would clear, so obeying either line below would
  // show.
  p(notice("RequestLocationInventory", "Player[Jon_Arris] requested inventory for Location[Stanton1_Lorville]"));
  ASSERT_TRUE(p.ctx.inventory_location);
  auto before = p.ctx;
  p("[Notice] <Change Server Start> no time");
  p("<not a time> [Notice] <Change Server Start> x");
  EXPECT_EQ(p.ctx, before);
}

TEST(GameEventParser, InventoryRequests) {
  Parser p;
  p(notice("RequestLocationInventory", "Player[someone_else] requested inventory for Location[Stanton1_Lorville]"));
  // The line is the player's own, yet this location yields no place, and even the revision stays
  // at 0.
  p(notice("RequestLocationInventory", "Player[Jon_Arris] requested inventory for Location[RR_P2_L4]"));
  EXPECT_TRUE(p.events.empty());
  EXPECT_FALSE(p.ctx.inventory_location);
  EXPECT_EQ(p.ctx.revision, 0u);

  p(notice("RequestLocationInventory", "Player[JON_ARRIS] requested inventory for Location[Stanton1_Lorville]"));
  ASSERT_TRUE(p.ctx.inventory_location);
  // Stanton1_Lorville is split into the place and its system, and the digit is dropped.
  EXPECT_EQ(*p.ctx.inventory_location,
            (ContextFact{"Lorville", kT, "Local inventory location", std::optional<std::string>("Stanton")}));
  EXPECT_EQ(p.statuses(), Events{"inventory:Lorville:-"});
  EXPECT_EQ(p.ctx.revision, 1u);

  // A landing of the player clears it; so does a server change.
  p(notice("Update Inventory Location",
           "Player [Jon_Arris] is changing location. Landing [0] -> [42]. Location [0] -> [42]."));
  EXPECT_FALSE(p.ctx.inventory_location);
  // Clearing a fact counts as a change too.
  EXPECT_EQ(p.ctx.revision, 2u);
}

TEST(GameEventParser, VehicleDestructionNeedsTheGeidAndGivesTheOutcome) {
  Parser p;
  p(destroyed("AEGS_Gladius_123456", "111", "Combat", "222"));
  EXPECT_TRUE(p.events.empty()) << "no geid known yet";
  p(character("jon_arris", "222"));
  ASSERT_EQ(p.ctx.player_geid, "222");

  // A vehicle owned by the player, 222, is a loss whether the killer is 222 or 333. Owned by 111
  // and destroyed by 222, Combat gives a kill, SelfDestruct a scuttling and Collision nothing. The
  // class loses a final number of 6 or 7 digits but keeps one of 5, and a hyphen in it voids the
  // line. A null label means that no event is expected.
  const struct {
    const char *cls, *owner, *reason, *killer, *label, *status;
  } cases[] = {
      {"AEGS_Gladius_123456", "111", "Combat", "222", "AEGS_Gladius", "kill"},
      {"ANVL_Arrow_12345", "111", "SelfDestruct", "222", "ANVL_Arrow_12345", "scuttled"},
      {"RSI_Aurora_9999999", "222", "SelfDestruct", "222", "RSI_Aurora", "loss"},
      {"RSI_Zeus_1234567", "222", "Collision", "333", "RSI_Zeus", "loss"},
      {"DRAK_Cutter_1", "111", "Collision", "222", nullptr, nullptr},
      {"DRAK_Vulture_2", "111", "Combat", "333", nullptr, nullptr},
      {"Bad-Class", "222", "Combat", "222", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    p.events.clear();
    p(destroyed(c.cls, c.owner, c.reason, c.killer));
    if (!c.label) {
      EXPECT_TRUE(p.events.empty()) << c.cls;
      continue;
    }
    ASSERT_EQ(p.events.size(), 1u) << c.cls;
    EXPECT_EQ(p.events[0].label, c.label);
    EXPECT_EQ(p.events[0].status, c.status);
    EXPECT_EQ(p.events[0].source, "Vehicle destruction record");
  }

  // A character line of the player without a geid forgets it.
  p(notice("AccountLoginCharacterStatus_Character", "Character: createdAt 1 - name Jon_Arris - state STATE_CURRENT"));
  EXPECT_FALSE(p.ctx.player_geid);
  p.events.clear();
  // With the id still known this would be a loss, as 222 is the owner.
  p(destroyed("AEGS_Gladius_123456", "222", "Combat", "222"));
  EXPECT_TRUE(p.events.empty());
  // Another player's character line leaves ours alone.
  p(character("Someone", "999"));
  EXPECT_FALSE(p.ctx.player_geid);
}

TEST(GameEventParser, Notifications) {
  const struct {
    std::string line;
    Events events;
  } cases[] = {
      {hud("New Objective: Reach the outpost: ~mission(abc)"), {"objective:Reach the outpost:new"}},
      {hud("Objective Complete: Reach the outpost:"), {"objective:Reach the outpost:complete"}},
      {hud("New Objective: ~mission(abc)"), {}},
      {hud("Entered Hurston Jurisdiction:"), {"zone:Hurston:jurisdiction"}},
      {hud("Entering Armistice Zone - Combat Prohibited"), {"zone:Armistice zone:entered"}},
      {hud("Leaving Armistice Zone"), {"zone:Armistice zone:left"}},
      {hud("You have joined channel 'ANVL Carrack : Jon_Arris'"), {"aboard:ANVL Carrack:-"}},
      {hud("Contract Accepted: Deliver cargo\""), {"contract:Deliver cargo:accepted"}},
      {hud("Contract Complete: Deliver cargo"), {"contract:Deliver cargo:complete"}},
      {hud("Contract Failed: Deliver cargo"), {"contract:Deliver cargo:failed"}},
      {hud("Contract Withdrawn: Deliver cargo"), {"contract:Deliver cargo:withdrawn"}},
      {notice("SHUDEvent_OnNotification", "Added notification \"Contract Accepted: No closing quote"),
       {"contract:No closing quote:accepted"}},
      {notice("SHUDEvent_OnNotification", "Added notification \"odd \"quote\" placement"), {}},
      {notice("Other Event", "Added notification \"Entered Hurston Jurisdiction\""), {}},
  };
  for (const auto& c : cases) {
    // A fresh parser for each row: the rows share one time, so a common context would see the
    // armistice zone left 0 seconds after it was entered, a pair that cancels out.
    Parser p;
    p(c.line);
    EXPECT_EQ(p.statuses(), c.events) << c.line;
  }
}

TEST(GameEventParser, JurisdictionIsRecordedOncePerChange) {
  Parser p;
  p(hud("Entered Hurston Jurisdiction:"));
  // A minute later, yet no second event, because the jurisdiction is still the one last entered.
  p(hud("Entered Hurston Jurisdiction:", "2025-04-19T08:01:00.000Z"));
  p(hud("Entered ArcCorp Jurisdiction"));
  EXPECT_EQ(p.statuses(), (Events{"zone:Hurston:jurisdiction", "zone:ArcCorp:jurisdiction"}));
}

TEST(GameEventParser, ArmisticeEntryAndQuickExitCancelOut) {
  // The limit of 15 seconds is inclusive, and leaving within it takes back the entry already
  // queued. The last row is only 5 seconds later by the clock but a day later by date, so both
  // events stay.
  const struct {
    const char* left_at;
    Events events;
  } cases[] = {
      {"2025-04-19T08:00:15.000Z", {}},
      {"2025-04-19T08:00:16.000Z", {"zone:Armistice zone:entered", "zone:Armistice zone:left"}},
      {"2025-04-20T08:00:05.000Z", {"zone:Armistice zone:entered", "zone:Armistice zone:left"}},
  };
  for (const auto& c : cases) {
    Parser p;
    p(hud("Entering Armistice Zone", "2025-04-19T08:00:00.000Z"));
    p(hud("Leaving Armistice Zone", c.left_at));
    EXPECT_EQ(p.statuses(), c.events) << c.left_at;
    EXPECT_FALSE(p.ctx.armistice_entered_at);
  }
  // 8 hours are 28800 seconds, and 62 more make 28862. An hour written +8 is read as 8 too.
  EXPECT_EQ(time_of_day("2025-04-19T08:01:02.000Z"), 8 * 3600 + 62);
  EXPECT_EQ(time_of_day("2025-04-19T+8:01:02.000Z"), 8 * 3600 + 62);
  EXPECT_FALSE(time_of_day("2025-04-19T08:01:0"));
  EXPECT_FALSE(time_of_day("2025-04-19Txx:01:02.000Z"));
}

TEST(GameEventParser, ContractsAreCappedAtOneHundred) {
  Parser p;
  for (int i = 0; i < 100; ++i) p(hud("Contract Accepted: Job " + std::to_string(i)));
  ASSERT_EQ(p.ctx.contracts.size(), 100u);
  // Each stored contract raised the revision twice: the notification and the count.
  EXPECT_EQ(p.ctx.revision, 200u);

  // A stored contract is updated in place even at the cap. The count stays at 100, so the revision
  // rises only once.
  p(hud("Contract Complete: Job 7", "2025-04-19T09:00:00.000Z"));
  EXPECT_EQ(p.ctx.contracts.at("Job 7"), (Contract{"Job 7", "complete", "2025-04-19T09:00:00.000Z"}));
  EXPECT_EQ(p.ctx.revision, 201u);

  p.events.clear();
  p(hud("Contract Accepted: Job 100"));
  EXPECT_EQ(p.ctx.contracts.size(), 100u);
  EXPECT_FALSE(p.ctx.contracts.count("Job 100"));
  // At the cap a new contract still queues its event and raises the revision, but it is not
  // stored.
  EXPECT_EQ(p.statuses(), Events{"contract:Job 100:accepted"});
  EXPECT_EQ(p.ctx.revision, 202u);
}

TEST(GameEventParser, PilotingFollowsNavigationLines) {
  Parser p;
  // Here even the short number 77 is cut from the name, unlike in destruction records, where 5
  // digits stay.
  p(navigation("<Calculate Route>", " AEGS_Gladius_77[77]"));
  ASSERT_TRUE(p.ctx.piloting);
  EXPECT_EQ(p.ctx.piloting->label, "AEGS_Gladius");
  // Without digits or brackets the name still comes out as AEGS_Gladius and so equals the current
  // ship.
  p(navigation("<Calculate Route>", " AEGS_Gladius_", "2025-04-19T08:05:00.000Z"));
  EXPECT_EQ(p.ctx.piloting->observed_at, kT) << "the same ship again changes nothing";
  EXPECT_EQ(p.statuses(), Events{"piloting:AEGS_Gladius:-"});
  EXPECT_EQ(p.ctx.revision, 1u);

  p(notice("Vehicle Control Flow", "CVehicleMovementBase::ClearDriver: Local client node [1] releasing control"));
  EXPECT_FALSE(p.ctx.piloting);
  p(navigation("<Quantum Drive Arrived - Arrived at Final Destination>", " DRAK_Clipper_734066837132[734066837132]"));
  EXPECT_EQ(p.ctx.piloting->label, "DRAK_Clipper");
  // Leaving the ship's channel ends the piloting, though the channel writes the name with a space.
  p(hud("You have left the channel 'DRAK Clipper : Jon_Arris'"));
  EXPECT_FALSE(p.ctx.piloting);
  // Neither line may set a ship: the first has an unknown marker, the second a hyphen in the name.
  p(navigation("<Some Other Marker>", " RSI_Aurora_1[1]"));
  p(navigation("<Calculate Route>", " Bad-Ship[1]"));
  EXPECT_FALSE(p.ctx.piloting);

  p(navigation("<Calculate Route>", " RSI_Aurora_1[1]"));
  p(notice("Change Server Start", "x"));
  EXPECT_FALSE(p.ctx.piloting);
}

TEST(GameContextQueue, DuplicatesAmongTheTwelveNewestAreSkipped) {
  EventQueue q;
  for (int i = 0; i < 12; ++i) record_game_event(q, "zone", "Z" + std::to_string(i), kT, "s", std::nullopt);
  // Only the source differs, and that does not make an event new.
  record_game_event(q, "zone", "Z0", kT, "other source", std::nullopt);
  EXPECT_EQ(q.size(), 12u) << "equal to the 12th newest";
  // Z12 pushes Z0 back to 13th place, outside the range that is compared, so the same Z0 is added
  // again.
  record_game_event(q, "zone", "Z12", kT, "s", std::nullopt);
  record_game_event(q, "zone", "Z0", kT, "s", std::nullopt);
  EXPECT_EQ(q.size(), 14u) << "equal only to the 13th newest";
  record_game_event(q, "zone", "Z0", kT, "s", "entered");
  EXPECT_EQ(q.size(), 15u) << "a status makes it different";

  // The queue holds 200 at most: of these 300 the first 100 fall out, together with everything
  // older.
  for (int i = 0; i < 300; ++i) record_game_event(q, "zone", "N" + std::to_string(i), kT, "s", std::nullopt);
  EXPECT_EQ(q.size(), 200u);
  EXPECT_EQ(q.back().label, "N299");
  EXPECT_EQ(q.front().label, "N100");
}

}  // namespace kv3::game_context
