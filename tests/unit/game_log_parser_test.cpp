/*
 * Checks how parse_log_lines turns the text of a game log into a GameProfile. Small builders write
 * log lines whose time is made from a count of seconds, feed() joins them and parses them into a
 * profile, and the tests then compare the profile's fields. The profile carries what was learned
 * from one read to the next, so many tests feed it in steps and build on what the earlier steps
 * left. A login line of the expected account has to come before lines that should count.
 */
#include <gtest/gtest.h>

#include "game_companion/log_parser.hpp"

namespace kv3::game_companion {

namespace {

constexpr const char* kMe = "Jon_Arris";

// Splits the count into minutes and seconds within one fixed hour, so at(75) ends in
// 08:01:15.000Z. Counts from 0 to 3599 give valid times, and the text of 24 characters fits the
// buffer with its closing zero.
std::string at(int second) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "2025-04-19T08:%02d:%02d.000Z", second / 60, second % 60);
  return buf;
}
// Gives the frame shared by the builders below: time, level, event name, then the text. It adds no
// line feed, because feed() does that.
std::string notice(int second, const std::string& event, const std::string& text) {
  return "<" + at(second) + "> [Notice] <" + event + "> " + text;
}
std::string login(int second, const std::string& handle) {
  return notice(second, "Legacy login response",
                "[CIG-net] User Login Success - Handle[" + handle + "] - Time[1] [Team_GameServices][Login]");
}
std::string join(int second, const std::string& shard) {
  return notice(second, "Join PU", "address[1.2.3.4] port[64376] shard[" + shard + "] locationId[-1]");
}
// The landing line names a numeric id and no place. The parser has to learn the place from an
// inventory request and its answer.
std::string landing(int second, uint64_t id) {
  return notice(second, "Update Inventory Location",
                "Player [Jon_Arris] is changing location. Landing [0] -> [" + std::to_string(id) + "]. Location [0]");
}
std::string inventory_request(int second, const std::string& location) {
  return notice(second, "RequestLocationInventory",
                "Player[Jon_Arris] requested inventory for Location[" + location + "] [Team_ActorFeatures]");
}
// The answer repeats the landing id after "Location:", which is what ties a requested place name
// to a numeric landing.
std::string query_inventory(int second, uint64_t id) {
  return notice(second, "Query Inventory", "Inventory[202035112058:Location:" + std::to_string(id) + "] [Team_ActorFeatures]");
}
std::string jurisdiction(int second, const std::string& name) {
  return notice(second, "SHUDEvent_OnNotification",
                "Added notification \"Entered " + name + " Jurisdiction: \" [3] to queue.");
}
std::string quantum(int second, const std::string& event, const std::string& function, const std::string& target,
                    const std::string& message) {
  return notice(second, event,
                "[ItemNavigation][CL][416] | NOT AUTH | DRAK_Clipper_7[7]|CSCItemNavigation::" + function + "|" +
                    target + "|" + message);
}

// Ends every line with a line feed, the last one too, so that all of them count as finished lines.
// Pass another expected handle to play a different account.
void feed(GameProfile& p, const std::vector<std::string>& lines, const std::string& expected = kMe) {
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  parse_log_lines(p, text, expected);
}

// Joins kind and label in the order of recent_events, so one comparison checks which events were
// noted, their order and that there are no others.
std::vector<std::string> kinds(const GameProfile& p) {
  std::vector<std::string> out;
  for (const auto& e : p.recent_events) out.push_back(e.kind + ":" + e.label);
  return out;
}

}  // namespace

TEST(GameLogParser, LinesBeforeTheLoginAreDropped) {
  GameProfile p;
  feed(p, {join(1, "pub_euw1b_1"), inventory_request(2, "Stanton1_Lorville")});
  EXPECT_FALSE(p.shard);
  EXPECT_TRUE(p.recent_events.empty());
  // The session starts at the join, second 4, and not at the login, second 3. Neither line adds an
  // event, so the inventory request is the sole entry.
  feed(p, {login(3, kMe), join(4, "pub_euw1b_1"), inventory_request(5, "Stanton1_Lorville")});
  EXPECT_EQ(p.log_handle, kMe);
  EXPECT_EQ(p.shard, "pub_euw1b_1");
  EXPECT_EQ(p.session_started_at, at(4));
  EXPECT_EQ(kinds(p), std::vector<std::string>{"inventory:Lorville"});
}

TEST(GameLogParser, HandleLinesOfEveryForm) {
  // The second case has no frame and still gives a handle, with the blanks inside the brackets
  // trimmed. A framed line needs a fitting event name: the same text under "Other" is refused. A
  // dot, 61 characters or an empty handle are refused too.
  const struct {
    std::string line;
    std::optional<std::string> handle;
  } cases[] = {
      {login(1, "Jon_Arris"), "Jon_Arris"},
      {"User Login Success - Handle[ Jon Arris ] - Time[1]", "Jon Arris"},
      {notice(1, "AccountLoginCharacterStatus_Character", "Character: geid 1 - name Jon_Arris - state STATE_CURRENT"),
       "Jon_Arris"},
      {notice(1, "AccountLoginCharacterStatus_Character", "Character: geid 1 - name Jon_Arris"), "Jon_Arris"},
      {login(1, "Jon.Arris"), std::nullopt},
      {login(1, std::string(61, 'a')), std::nullopt},
      {login(1, ""), std::nullopt},
      {notice(1, "Legacy login response", "Login failed - Handle[Jon_Arris]"), std::nullopt},
      {notice(1, "Other", "User Login Success - Handle[Jon_Arris]"), std::nullopt},
  };
  for (const auto& c : cases) {
    GameProfile p;
    feed(p, {c.line});
    EXPECT_EQ(p.log_handle, c.handle) << c.line;
  }
}

TEST(GameLogParser, AnotherAccountClearsWhatWasLearned) {
  GameProfile p;
  feed(p, {login(1, kMe), join(2, "pub_a1"), landing(3, 42), jurisdiction(4, "Hurston")});
  ASSERT_TRUE(p.position);
  p.clipboard.seen = true;
  auto events = p.recent_events.size();

  // The same account in other letters and spacing keeps everything.
  feed(p, {login(5, "JON_ARRIS")});
  // The handle is stored as the latest login line spells it, although it is compared without
  // regard to letter case.
  EXPECT_EQ(p.log_handle, "JON_ARRIS");
  EXPECT_EQ(p.shard, "pub_a1");
  EXPECT_EQ(p.recent_events.size(), events);

  // A bad handle line leaves the handle.
  feed(p, {login(6, "bad.handle")});
  EXPECT_EQ(p.log_handle, "JON_ARRIS");

  // The expected account is still the first one, so this login both clears the profile and makes
  // the parser drop the join and the request that follow it.
  feed(p, {login(7, "Someone_Else"), join(8, "pub_b2"), inventory_request(9, "Stanton1_Lorville")});
  EXPECT_EQ(p.log_handle, "Someone_Else");
  EXPECT_FALSE(p.shard) << "lines of another account are dropped";
  EXPECT_FALSE(p.position);
  EXPECT_TRUE(p.recent_events.empty());
  EXPECT_FALSE(p.clipboard.seen);
  EXPECT_FALSE(p.inference.last_known_system);
}

TEST(GameLogParser, GameSessions) {
  GameProfile p;
  // "pub_" has four bytes and no name after the prefix, and "eu_shard" lacks the prefix. Neither
  // starts a session, so the start time comes from the third join, at second 4.
  feed(p, {login(1, kMe), join(2, "pub_"), join(3, "eu_shard"), join(4, "pub_x")});
  EXPECT_EQ(p.shard, "pub_x") << "five bytes are enough; other prefixes are refused";
  EXPECT_EQ(p.session_started_at, at(4));

  feed(p, {join(5, "pub_y"), notice(6, "Update Shard Id", "New Shard Id: pub_z. Old Shard Id: pub_y")});
  EXPECT_EQ(p.shard, "pub_z");
  EXPECT_EQ(p.session_started_at, at(4)) << "a shard change keeps the session";

  // The two lines differ in IsPersistedInGameMode alone: with 1 the shard and the session stay,
  // with 0 both end. IsShardPersisted is 0 in both, so it doesn't decide this.
  feed(p, {notice(7, "Change Server End", "IsShardPersisted[0] IsPersistedInGameMode[1] [Team_Network]")});
  EXPECT_EQ(p.shard, "pub_z");
  EXPECT_FALSE(p.session_ended_at);
  feed(p, {notice(8, "Change Server End", "IsShardPersisted[0] IsPersistedInGameMode[0] [Team_Network]")});
  EXPECT_FALSE(p.shard);
  EXPECT_EQ(p.session_ended_at, at(8));
  EXPECT_TRUE(p.inference.server_change) << "IsPersistedInGameMode[0] keeps the clipboard off";

  feed(p, {notice(9, "SystemQuit", "CSystem::Quit invoked")});
  EXPECT_EQ(p.session_ended_at, at(8)) << "without a shard nothing ends";

  // A join after an end opens a new session: the start time moves to second 10 and the old end
  // time is cleared.
  feed(p, {join(10, "pub_w")});
  EXPECT_EQ(p.session_started_at, at(10));
  EXPECT_FALSE(p.session_ended_at);
  feed(p, {notice(11, "SystemQuit", "CSystem::Quit invoked")});
  EXPECT_EQ(p.session_ended_at, at(11));
}

TEST(GameLogParser, LandingsAreLearnedFromOwnInventoryRequests) {
  GameProfile p;
  feed(p, {login(1, kMe), landing(2, 42)});
  EXPECT_FALSE(p.position) << "an unknown landing id gives no place yet";
  // The request leaves "Lorville" pending, an unrelated line passes, and the answer for id 42 ties
  // the name to the landing of second 2. Only then is there a position.
  feed(p, {inventory_request(3, "Stanton1_Lorville"), notice(4, "Other", "x"), query_inventory(5, 42)});
  ASSERT_TRUE(p.position);
  EXPECT_EQ(p.position->label, "Lorville");
  EXPECT_EQ(p.position->system, "Stanton");
  EXPECT_EQ(p.position->observed_at, at(2)) << "observed at the landing";
  EXPECT_EQ(p.position->source, "Game landing location");
  EXPECT_EQ(p.inference.learned_landings.size(), 1u);

  // The same landing again changes only the pending request.
  auto revision = p.revision;
  // The repeated landing drops the pending request, so a later answer can't tie id 42 to the wrong
  // place. The position keeps its first time and the revision doesn't move.
  feed(p, {inventory_request(6, "Stanton4_NewBabbage"), landing(7, 42)});
  EXPECT_EQ(p.position->observed_at, at(2));
  EXPECT_FALSE(p.inference.pending_inventory);
  EXPECT_EQ(p.inference.inventory_countdown, 0);
  EXPECT_EQ(p.revision, revision);

  // Leaving and landing again on a learned id places the player at once.
  feed(p, {landing(8, 7), landing(9, 42)});
  EXPECT_EQ(p.position->label, "Lorville");
  EXPECT_EQ(p.position->observed_at, at(9));

  // An answer after more than 12 lines is too late.
  GameProfile late;
  std::vector<std::string> lines{login(1, kMe), landing(2, 5), inventory_request(3, "Stanton1_Lorville")};
  // The request sets the countdown to 12 and these twelve lines use it up, so the answer, the
  // thirteenth line, finds nothing pending.
  for (int i = 0; i < 12; ++i) lines.push_back(notice(4, "Other", "x"));
  lines.push_back(query_inventory(5, 5));
  feed(late, lines);
  EXPECT_FALSE(late.position);

  // A server change forgets what was learned.
  feed(p, {notice(10, "Change Server Start", "x"), landing(11, 42)});
  EXPECT_FALSE(p.position);
  EXPECT_TRUE(p.inference.learned_landings.empty());
}

// The lines that only count down the wait are counted in bulk: the count must
// come out the same wherever the text is cut into reads.
TEST(GameLogParser, AnInventoryAnswerIsAwaitedForElevenLinesAcrossReads) {
  struct Case {
    int lines_between;
    int cut;  // lines of the wait in the first read
    bool in_time;
  };
  for (auto [lines_between, cut, in_time] : {Case{11, 11, true}, Case{11, 0, true}, Case{11, 6, true},
                                             Case{12, 12, false}, Case{12, 5, false}, Case{0, 0, true}}) {
    GameProfile p;
    feed(p, {login(1, kMe), landing(2, 9), inventory_request(3, "Stanton1_Lorville")});
    std::vector<std::string> first, second;
    // The first `cut` lines go into one read and the rest into the next. With 11 lines cut at 6,
    // the count is 12 - 6 = 6 between the reads and 1 before the answer, which is still in time.
    for (int i = 0; i < lines_between; ++i) (i < cut ? first : second).push_back(notice(4, "Other", "x"));
    feed(p, first);
    EXPECT_EQ(p.inference.inventory_countdown, 12 - cut) << lines_between << " " << cut;
    second.push_back(query_inventory(5, 9));
    feed(p, second);
    EXPECT_EQ(p.position.has_value(), in_time) << lines_between << " " << cut;
  }
  // The count stops at zero.
  GameProfile p;
  std::vector<std::string> lines{login(1, kMe), inventory_request(3, "Stanton1_Lorville")};
  // Twenty lines are more than the wait of 12, so a count without a floor would end at -8.
  for (int i = 0; i < 20; ++i) lines.push_back(notice(4, "Other", "x"));
  feed(p, lines);
  EXPECT_EQ(p.inference.inventory_countdown, 0);
}

TEST(GameLogParser, JurisdictionKeepsAPreciserPositionInTheSameSystem) {
  GameProfile p;
  feed(p, {login(1, kMe), jurisdiction(2, "Hurston")});
  ASSERT_TRUE(p.position);
  EXPECT_TRUE(p.position->inferred);
  EXPECT_EQ(p.position->label, "Hurston");
  EXPECT_EQ(p.position->source, "Local game jurisdiction notification; regional observation");

  // Puts a precise position into the profile by hand, since no log line in these tests carries
  // coordinates. It is marked as not inferred, unlike the one the jurisdiction gave.
  p.position = game_context::Location{"Game coordinates", "Stanton", at(3), "/showlocation", false,
                                      game_context::Coordinates{1, 2, 3}};
  feed(p, {jurisdiction(4, "ArcCorp")});
  EXPECT_EQ(p.position->label, "Game coordinates") << "same system: coordinates stay";

  feed(p, {jurisdiction(5, "Pyro")});
  EXPECT_EQ(p.position->label, "Pyro") << "another system replaces them";

  // Teaches the parser landing 9 first, then enters the same system. The label stays the raw
  // "Pyro1_Checkmate", whereas "Stanton1_Lorville" is shortened to "Lorville" elsewhere.
  feed(p, {landing(6, 9), inventory_request(7, "Pyro1_Checkmate"), query_inventory(8, 9), jurisdiction(9, "Pyro")});
  EXPECT_EQ(p.position->label, "Pyro1_Checkmate") << "a known landing stays too";

  feed(p, {jurisdiction(10, "Unknown Place")});
  EXPECT_EQ(p.position->label, "Pyro1_Checkmate");
}

TEST(GameLogParser, QuantumArrivalAtTheChosenTarget) {
  // The chosen point is named in the message and the target in its own field. The arrival line
  // repeats just the target, so the place has to be remembered from the selection.
  auto select = [](int s, const char* point) {
    return quantum(s, "Player Selected Quantum Target - Local", "OnPlayerSelectedQuantumTarget", "T1",
                   std::string("Player has selected point ") + point + " as their destination");
  };
  auto arrive = [](int s, const char* target) {
    return quantum(s, "Quantum Drive Arrived - Arrived at Final Destination", "OnQuantumDriveArrived", target, "done");
  };
  GameProfile p;
  feed(p, {login(1, kMe), select(2, "OOC_Stanton_1_Hurston"), arrive(3, "T1")});
  ASSERT_TRUE(p.position);
  EXPECT_EQ(p.position->label, "Hurston");
  EXPECT_EQ(p.position->source, "Matching local quantum target and arrival");
  EXPECT_EQ(p.inference.last_known_system, "Stanton");

  GameProfile other;
  feed(other, {login(1, kMe), select(2, "OOC_Stanton_1_Hurston"), arrive(3, "T2")});
  EXPECT_FALSE(other.position) << "another target";

  GameProfile aborted;
  // The abort comes under the event name "Other" and in mixed letter case, and the arrival at T1
  // after it gives no position.
  feed(aborted, {login(1, kMe), select(2, "OOC_Stanton_1_Hurston"),
                 quantum(3, "Other", "Spool", "T1", "QUANTUM travel Aborted"), arrive(4, "T1")});
  EXPECT_FALSE(aborted.position);
}

TEST(GameLogParser, ArrivalsAreAnnouncedOncePerTime) {
  GameProfile p;
  // Three zones share second 2. All three are noted as zones, but one arrival is announced and the
  // revision rises once, to 1. The next time stamp raises it to 2.
  feed(p, {login(1, kMe), jurisdiction(2, "Hurston"), jurisdiction(2, "Pyro"), jurisdiction(2, "Nyx")});
  EXPECT_EQ(kinds(p), (std::vector<std::string>{"arrival:Hurston", "zone:Hurston", "zone:Pyro", "zone:Nyx"}));
  EXPECT_EQ(p.revision, 1u);
  feed(p, {jurisdiction(3, "Stanton")});
  EXPECT_EQ(p.revision, 2u);
}

TEST(GameLogParser, CarriageReturnsAndUnfinishedLines) {
  GameProfile p;
  // Calls the parser directly, because feed() would finish the last line. The third line stays
  // unread and the shard is the one of the second.
  parse_log_lines(p, login(1, kMe) + "\r\n" + join(2, "pub_a") + "\r\n" + join(3, "pub_b"), kMe);
  EXPECT_EQ(p.log_handle, kMe);
  EXPECT_EQ(p.shard, "pub_a") << "the text after the last line feed is no line";
}

}  // namespace kv3::game_companion

namespace kv3::game_companion {

// A line that is not UTF-8 is read with replacement characters; a byte
// outside ASCII in an event name makes it no known event.
TEST(GameLogParser, LinesOutsideUtf8AreReadDecoded) {
  GameProfile p;
  // The broken byte in the zone name becomes one replacement character, and that unknown zone adds
  // no arrival. Broken bytes at the end of the inventory line don't stop it from being read, while
  // both damaged "Join PU" names leave the shard unset.
  feed(p, {login(1, kMe), jurisdiction(2, "Hur\xFFston"), notice(3, "Join\xC3 PU", "shard[pub_x]"),
           inventory_request(4, "Stanton1_Lorville") + " \xC3(", notice(5, "Join PU\xE2\x82", "shard[pub_y]")});
  EXPECT_EQ(kinds(p), (std::vector<std::string>{"zone:Hur\xEF\xBF\xBDston", "inventory:Lorville"}));
  EXPECT_FALSE(p.shard);
}

}  // namespace kv3::game_companion
