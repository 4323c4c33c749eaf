/*
 * Turns one Game.log line into changes of the GameContext and entries in the event queue.
 * parse_log_event drops lines without a time or a relevant notice, passes the rest to the handlers
 * for destroyed vehicles, HUD notifications and quantum navigation, and clears the facts that the
 * line ends. The order of lines matters: a character status line has to set player_geid before a
 * destroyed vehicle can be attributed, and leaving an armistice zone looks back at the stored
 * entry time and the newest event. Facts are marked before the handlers run and compared
 * afterwards to decide whether the context's revision rises.
 */
#include "game_context/event_parser.hpp"

#include <algorithm>
#include <array>

#include "game_context/locations.hpp"
#include "game_context/text.hpp"

namespace kv3::game_context {

namespace {

// These texts are stored as the source of events and of the inventory, aboard and piloting facts.
// Duplicate detection does not look at them, so rewording one does not change which events are
// dropped.
constexpr std::string_view kInventorySource = "Local inventory location";
constexpr std::string_view kCombatSource = "Vehicle destruction record";
constexpr std::string_view kObjectiveSource = "Game objective notification";
constexpr std::string_view kJurisdictionSource = "Jurisdiction notice";
constexpr std::string_view kArmisticeSource = "Armistice notice";
constexpr std::string_view kAboardSource = "Ship communication-channel join; boarding context";
constexpr std::string_view kContractSource = "Game contract notification";
constexpr std::string_view kPilotingSource = "Local ship navigation";
constexpr std::string_view kArmisticeLabel = "Armistice zone";

bool is_digits(std::string_view s, size_t max) { return s.size() <= max && all_bytes(s, is_ascii_digit); }

// The text after `open` up to the next `close` or the end of the line.
std::optional<std::string_view> after_until(std::string_view s, std::string_view open, std::string_view close) {
  return text_between(s, open, close);
}

std::string_view character_name(std::string_view line) {
  auto name = after_until(line, " - name ", " - state ");
  return name ? trim_ascii(*name) : std::string_view{};
}

// The text of a HUD notification, as the game quoted it.
std::optional<std::string_view> notification_message(std::string_view line) {
  constexpr std::string_view marker = "Added notification \"";
  auto at = line.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  auto rest = line.substr(at + marker.size() - 1 + 1);
  // Three endings are accepted in turn: a quote followed by " [", a quote as the last character of
  // the line, or no quote at all, where the whole rest counts. A quote anywhere else makes the
  // message unreadable and gives none.
  std::string_view message;
  if (auto q = rest.find("\" ["); q != std::string_view::npos) {
    message = rest.substr(0, q);
  } else if (!rest.empty() && rest.back() == '"') {
    message = rest.substr(0, rest.size() - 1);
  } else if (rest.find('"') == std::string_view::npos) {
    message = rest;
    while (!message.empty() && message.back() == '\r') message.remove_suffix(1);
  } else {
    return std::nullopt;
  }
  // Trailing colons go after the first trim, since spaces may follow them: "Entering Armistice
  // Zone: " becomes "Entering Armistice Zone".
  message = trim_ascii(message);
  while (!message.empty() && message.back() == ':') message.remove_suffix(1);
  return trim_ascii_end(message);
}

std::optional<std::string_view> objective_title(std::string_view message, std::string_view prefix) {
  if (!message.starts_with(prefix)) return std::nullopt;
  auto title = trim_ascii(message.substr(prefix.size()));
  // A mission marker after the title is cut off: "Reach the site: ~mission(x)" gives "Reach the
  // site". A marker left in any other position rejects the title below.
  if (auto cut = title.find(": ~mission("); cut != std::string_view::npos) title = trim_ascii(title.substr(0, cut));
  if (title.empty() || title.size() > 240 || contains(title, "~mission(")) return std::nullopt;
  return title;
}

// Presence and time of a fact before a line, kept without allocating (the
// time of a fact is a line time: at most 32 bytes).
struct FactMark {
  bool present = false;
  size_t size = 0;
  char at[32] = {};
};
FactMark mark(const std::optional<ContextFact>& f) {
  FactMark m;
  if (!f) return m;
  m.present = true;
  m.size = std::min(f->observed_at.size(), sizeof m.at);
  // The bytes are copied because the handlers may replace or reset the fact, which would leave a
  // view of its text dangling.
  std::copy_n(f->observed_at.data(), m.size, m.at);
  return m;
}
// Compares presence and time only, so a fact replaced by one with the same time does not count as
// changed.
bool differs(const FactMark& before, const std::optional<ContextFact>& now) {
  if (before.present != now.has_value()) return true;
  return now && std::string_view(before.at, before.size) != now->observed_at;
}

void vehicle_destroyed(GameContext& ctx, std::string_view line, std::string_view time, EventQueue& events) {
  auto cls = after_until(line, " class '", "'");
  auto owner = after_until(line, "(owner player [", "]");
  auto reason = after_until(line, "destroyed: reason [", "]");
  std::optional<std::string_view> killer;
  // The skip of 9 is the length of " killer '". Starting there makes the search find the bracket
  // after the killer's name and not an earlier one in the line.
  if (auto at = line.find(" killer '"); at != std::string_view::npos)
    killer = after_until(line.substr(at + 9), "' [", "]");
  // Without a known player_geid neither owner nor killer can be matched to the player, so the line
  // is dropped.
  if (!cls || !owner || !reason || !killer || !ctx.player_geid) return;
  if (!is_digits(*owner, 24) || !is_digits(*killer, 24)) return;
  if (cls->size() > 120 || !all_bytes(*cls, [](char c) { return is_ascii_alnum(c) || c == '_'; })) return;
  std::string_view label = *cls;
  // A last part of six or more digits is taken off the class: "Ship_A_1234567" becomes "Ship_A",
  // while "Ship_A_100" keeps its short number.
  if (auto sep = label.rfind('_'); sep != std::string_view::npos) {
    auto suffix = label.substr(sep + 1);
    if (suffix.size() >= 6 && all_bytes(suffix, is_ascii_digit)) label = label.substr(0, sep);
  }
  const std::string& geid = *ctx.player_geid;
  std::string_view status;
  // Ownership is tested first, so the player's own vehicle is a loss whoever destroyed it and for
  // whatever reason. Lines where the player is neither owner nor a killer with one of the two
  // reasons record nothing.
  if (*owner == geid)
    status = "loss";
  else if (*killer == geid && *reason == "Combat")
    status = "kill";
  else if (*killer == geid && *reason == "SelfDestruct")
    status = "scuttled";
  else
    return;
  record_game_event(events, "combat", label, time, kCombatSource, status);
}

void notification(GameContext& ctx, std::string_view message, std::string_view time, EventQueue& events) {
  if (auto title = objective_title(message, "New Objective:")) {
    record_game_event(events, "objective", *title, time, kObjectiveSource, "new");
  }
  if (auto title = objective_title(message, "Objective Complete:")) {
    record_game_event(events, "objective", *title, time, kObjectiveSource, "complete");
  }
  constexpr std::string_view entered = "Entered ", jurisdiction = " Jurisdiction";
  // The size test keeps the two parts from sharing their space. "Entered Jurisdiction" has 20
  // characters and passes both other tests, but 20 - 8 - 13 would wrap around in the unsigned
  // length below.
  if (message.size() >= entered.size() + jurisdiction.size() && message.starts_with(entered) &&
      message.ends_with(jurisdiction)) {
    auto name = message.substr(entered.size(), message.size() - entered.size() - jurisdiction.size());
    // A notice that repeats the current jurisdiction is skipped, so an event marks a change and
    // not each notice.
    if (!name.empty() && name.size() <= 80 && ctx.jurisdiction != name) {
      ctx.jurisdiction = std::string(name);
      record_game_event(events, "zone", name, time, kJurisdictionSource, "jurisdiction");
    }
  }
  if (message.starts_with("Entering Armistice Zone")) {
    ctx.armistice_entered_at = std::string(time);
    record_game_event(events, "zone", kArmisticeLabel, time, kArmisticeSource, "entered");
  }
  if (message.starts_with("Leaving Armistice Zone")) {
    bool cancel = false;
    if (ctx.armistice_entered_at) {
      const std::string& at = *ctx.armistice_entered_at;
      // The first 10 characters must agree because time_of_day knows no date; a stay across
      // midnight is therefore never cancelled.
      if (at.size() > 10 && time.size() > 10 && std::string_view(at).substr(0, 10) == time.substr(0, 10)) {
        auto a = time_of_day(at), b = time_of_day(time);
        // A stay of at most 15 seconds leaves no trace: entered at 12:00:05 and left at 12:00:20,
        // the entry event is removed and no "left" is added; at 12:00:21 both remain. The entry
        // must still be the newest event, since pop_back removes whatever is last.
        if (a && b && *b - *a >= 0 && *b - *a <= 15 && !events.empty() && events.back().kind == "zone" &&
            events.back().status == "entered")
          cancel = true;
      }
    }
    if (cancel)
      events.pop_back();
    else
      record_game_event(events, "zone", kArmisticeLabel, time, kArmisticeSource, "left");
    ctx.armistice_entered_at.reset();
  }
  constexpr std::string_view joined = "You have joined channel '";
  if (message.starts_with(joined)) {
    auto rest = message.substr(joined.size());
    // The ship is the part before " : "; a channel name without that separator is ignored.
    if (auto sep = rest.find(" : "); sep != std::string_view::npos) {
      auto ship = rest.substr(0, sep);
      if (!ship.empty() && ship.size() <= 100) {
        record_game_event(events, "aboard", ship, time, kAboardSource, std::nullopt);
        ctx.aboard = ContextFact{std::string(ship), std::string(time), std::string(kAboardSource), std::nullopt};
      }
    }
  }
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kContracts{{
      {"Contract Accepted:", "accepted"},
      {"Contract Complete:", "complete"},
      {"Contract Failed:", "failed"},
      {"Contract Withdrawn:", "withdrawn"},
  }};
  for (const auto& [prefix, status] : kContracts) {
    if (!message.starts_with(prefix)) continue;
    auto name = trim_ascii(message.substr(prefix.size()));
    while (!name.empty() && name.back() == '"') name.remove_suffix(1);
    name = trim_ascii(name);
    // An unusable name leaves events, contracts and revision untouched.
    if (name.empty() || name.size() > 240) continue;
    record_game_event(events, "contract", name, time, kContractSource, status);
    std::string key(name);
    // Contracts are keyed by name, so a later notice overwrites the status and time of the same
    // name. At kMaxContracts a new name is no longer stored, though its event is recorded and
    // known names still update.
    auto it = ctx.contracts.find(key);
    if (it != ctx.contracts.end())
      it->second = Contract{key, std::string(status), std::string(time)};
    else if (ctx.contracts.size() < kMaxContracts)
      ctx.contracts.emplace(key, Contract{key, std::string(status), std::string(time)});
    // Raised here because the comparison at the end of parse_log_event sees only the number of
    // contracts, not a new status for a known one.
    ctx.revision += 1;
  }
}

void quantum_navigation(GameContext& ctx, std::string_view line, std::string_view time, EventQueue& events) {
  if (!contains(line, "|CSCItemNavigation::")) return;
  static constexpr std::array<std::string_view, 5> kMarkers{
      "<Player Selected Quantum Target - Local>", "<Failed to get starmap route data!>", "<Calculate Route>",
      "<Player Requested Fuel to Quantum Target", "<Quantum Drive Arrived"};
  bool marked = false;
  for (auto m : kMarkers)
    if (contains(line, m)) {
      marked = true;
      break;
    }
  if (!marked) return;
  auto first = line.find('|');
  if (first == std::string_view::npos) return;
  auto second = line.find('|', first + 1);
  if (second == std::string_view::npos) return;
  // The ship stands between the second and third "|", up to a "[":
  // "x|CSCItemNavigation::y|Ship_A_123[7]|z" gives "Ship_A_123", then "Ship_A" once the number is
  // cut.
  auto field = line.substr(second + 1);
  if (auto third = field.find('|'); third != std::string_view::npos) field = field.substr(0, third);
  auto ship = field.substr(0, std::min(field.size(), field.find('[')));
  ship = trim_ascii(ship);
  if (auto sep = ship.rfind('_'); sep != std::string_view::npos) {
    auto suffix = ship.substr(sep + 1);
    // Unlike in vehicle_destroyed, a number of any length is cut, and an empty last part counts
    // too, so a trailing underscore also goes.
    bool digits_only = true;
    for (char c : suffix) digits_only = digits_only && is_ascii_digit(c);
    if (digits_only) ship = ship.substr(0, sep);
  }
  if (ship.size() > 100 || !all_bytes(ship, [](char c) { return is_ascii_alnum(c) || c == '_'; })) return;
  // Further navigation lines for the same ship change nothing, so the fact keeps the time at which
  // this ship was first seen.
  if (ctx.piloting && ctx.piloting->label == ship) return;
  record_game_event(events, "piloting", ship, time, kPilotingSource, std::nullopt);
  ctx.piloting = ContextFact{std::string(ship), std::string(time), std::string(kPilotingSource), std::nullopt};
}

}  // namespace

std::optional<int64_t> time_of_day(std::string_view t) {
  // The fields sit at fixed positions, the last one ending at index 18, so 19 characters are
  // needed. The separators and the ranges of the values are not checked.
  if (t.size() < 19) return std::nullopt;
  auto field = [&](size_t at) -> std::optional<int64_t> {
    char a = t[at], b = t[at + 1];
    if (is_ascii_digit(a) && is_ascii_digit(b)) return (a - '0') * 10 + (b - '0');
    // A sign with one digit is also read as a field, so a part can be negative.
    if ((a == '+' || a == '-') && is_ascii_digit(b)) return a == '-' ? -(b - '0') : (b - '0');
    return std::nullopt;
  };
  auto h = field(11), m = field(14), s = field(17);
  if (!h || !m || !s) return std::nullopt;
  // For example, 01:02:03 gives 3600 + 120 + 3 = 3723.
  return *h * 3600 + *m * 60 + *s;
}

void parse_log_event(GameContext& ctx, std::string_view line, std::string_view handle, EventQueue& events) {
  parse_log_event(ctx, LogLine(line), handle, events);
}

void parse_log_event(GameContext& ctx, const LogLine& l, std::string_view handle, EventQueue& events) {
  if (!l.lenient_time) return;
  // Only these notices and navigation lines change anything below.
  switch (l.kind) {
    // A handler added below needs its notice in this list too, or its lines return here before
    // reaching it.
    case Notice::ChangeServerStart:
    case Notice::UpdateInventoryLocation:
    case Notice::RequestLocationInventory:
    case Notice::AccountLoginCharacterStatus:
    case Notice::VehicleDestroyed:
    case Notice::HudNotification:
    case Notice::VehicleControlFlow:
      break;
    default:
      if (!l.item_navigation) return;
  }
  const std::string_view time = *l.lenient_time;
  const std::string_view line = l.text;

  const FactMark inventory_before = mark(ctx.inventory_location), aboard_before = mark(ctx.aboard),
                 piloting_before = mark(ctx.piloting);
  const size_t contracts_before = ctx.contracts.size();

  if (l.notice) {
    if (l.is(Notice::ChangeServerStart) || (l.is(Notice::UpdateInventoryLocation) && landing_notice_id(line, handle)))
      ctx.inventory_location.reset();

    if (l.is(Notice::RequestLocationInventory)) {
      auto player = value_in_brackets(line, "Player");
      auto location = value_in_brackets(line, "Location");
      // Other players' requests are ignored, and so is a location without a label; both keep the
      // previous inventory fact.
      if (player && location && equals_ascii_nocase(*player, handle)) {
        if (auto label = inventory_location_label(*location)) {
          record_game_event(events, "inventory", *label, time, kInventorySource, std::nullopt);
          ctx.inventory_location =
              ContextFact{*label, std::string(time), std::string(kInventorySource), inventory_location_system(*location)};
        }
      }
    }

    if (l.is(Notice::AccountLoginCharacterStatus) && equals_ascii_nocase(character_name(line), handle)) {
      // The old id is dropped first, so a status line without a readable id leaves none, and
      // destroyed vehicles are ignored until a later line supplies one.
      ctx.player_geid.reset();
      if (auto geid = after_until(line, " - geid ", " - ")) {
        auto value = trim_ascii(*geid);
        if (is_digits(value, 24)) ctx.player_geid = std::string(value);
      }
    }

    if (l.is(Notice::VehicleDestroyed)) vehicle_destroyed(ctx, line, time, events);

    if (l.is(Notice::HudNotification))
      if (auto message = notification_message(line)) notification(ctx, *message, time, events);
  }

  if (l.item_navigation) quantum_navigation(ctx, line, time, events);

  // The clearing runs after quantum_navigation, so a line that both names a ship and ends piloting
  // leaves no pilot fact.
  if (l.is(Notice::VehicleControlFlow) && contains(line, "ClearDriver: Local client")) ctx.piloting.reset();
  if (l.is(Notice::ChangeServerStart) ||
      (l.is(Notice::HudNotification) && contains(line, "You have left the channel '")))
    ctx.piloting.reset();

  // read_new_log_lines compares this revision before and after a pass to decide whether the
  // profile's own revision rises. A new kind of fact has to be marked and compared here as well to
  // be noticed that way.
  if (differs(inventory_before, ctx.inventory_location) || differs(aboard_before, ctx.aboard) ||
      differs(piloting_before, ctx.piloting) || contracts_before != ctx.contracts.size())
    ctx.revision += 1;
}

}  // namespace kv3::game_context
