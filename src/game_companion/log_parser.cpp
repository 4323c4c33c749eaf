/*
 * Turns log text into profile state: the logged-in handle, the shard session, the position and
 * recent events. Lines are split and filtered cheaply, and those that may matter pass through
 * fixed steps: account, session, position, arrival, then general events. Steps after the account
 * run only while the log's handle matches the expected one. What must last between calls, such as
 * a pending inventory request or quantum target, lives in the profile, so a log can be parsed in
 * successive parts.
 */
#include "game_companion/log_parser.hpp"

#include <algorithm>

#include "game_companion/profiles.hpp"
#include "game_context/event_parser.hpp"
#include "game_context/lines.hpp"
#include "game_context/log_line.hpp"
#include "game_context/text.hpp"
#include "kv3/base/text.hpp"

namespace kv3::game_companion {

namespace {

using game_context::contains;
using game_context::LogLine;
using game_context::Notice;
using game_context::trim_ascii;
using game_context::value_in_brackets;

// Besides being shown as a source, this text is compared in `jurisdiction` to recognize a position
// that came from a landing.
constexpr std::string_view kLandingSource = "Game landing location";
constexpr std::string_view kJurisdictionSource = "Local game jurisdiction notification; regional observation";
constexpr std::string_view kQuantumSource = "Matching local quantum target and arrival";
constexpr std::string_view kLoginSuccess = "User Login Success";

// Finds a handle in a login line or a character status line. The result is a view into the line,
// trimmed and accepted only if it has the form of a handle.
std::optional<std::string_view> handle_candidate(const LogLine& l) {
  std::optional<std::string_view> candidate;
  if (l.text.starts_with(kLoginSuccess) || (l.is(Notice::LegacyLoginResponse) && contains(l.text, kLoginSuccess))) {
    candidate = value_in_brackets(l.text, "Handle");
  } else if (l.is(Notice::AccountLoginCharacterStatus)) {
    candidate = game_context::text_between(l.text, " - name ", " - state ");
  }
  if (!candidate) return std::nullopt;
  auto trimmed = trim_ascii(*candidate);
  if (!game_context::is_handle_text(trimmed)) return std::nullopt;
  return trimmed;
}

std::optional<std::string_view> shard_value(const LogLine& l) {
  std::optional<std::string_view> value;
  if (l.is(Notice::JoinPU)) {
    value = value_in_brackets(l.text, "shard");
  } else if (l.is(Notice::UpdateShardId)) {
    value = value_in_brackets(l.text, "Id");
    // Without a bracketed id, the value is cut from the sentence: "New Shard Id: pub_a1. Old Shard
    // Id" gives "pub_a1". Both ends must be present.
    if (!value) {
      constexpr std::string_view open = "New Shard Id: ";
      auto at = l.text.find(open);
      if (at != std::string_view::npos) {
        auto rest = l.text.substr(at + open.size());
        auto end = rest.find(". Old Shard Id");
        if (end != std::string_view::npos) value = rest.substr(0, end);
      }
    }
  }
  // The prefix alone is four characters, so the minimum of five demands at least one more after
  // it.
  if (!value || value->size() < 5 || value->size() > 100 || !value->starts_with("pub_")) return std::nullopt;
  for (char c : *value)
    if (!game_context::is_ascii_alnum(c) && c != '_' && c != '-') return std::nullopt;
  return value;
}

// Only the haystack is lowered, so the needle must already be lower case.
bool contains_nocase(std::string_view haystack, std::string_view lower_needle) {
  if (lower_needle.size() > haystack.size()) return false;
  for (size_t i = 0; i + lower_needle.size() <= haystack.size(); ++i) {
    size_t j = 0;
    while (j < lower_needle.size() && ascii_lower(haystack[i + j]) == lower_needle[j]) ++j;
    if (j == lower_needle.size()) return true;
  }
  return false;
}

// The number after ":Location:" closed by "]".
std::optional<uint64_t> queried_location(std::string_view line) {
  constexpr std::string_view marker = ":Location:";
  size_t from = 0;
  while (true) {
    auto at = line.find(marker, from);
    if (at == std::string_view::npos) return std::nullopt;
    auto rest = line.substr(at + marker.size());
    size_t digits = 0;
    while (digits < rest.size() && game_context::is_ascii_digit(rest[digits])) ++digits;
    if (digits > 0 && digits < rest.size() && rest[digits] == ']') return game_context::parse_unsigned(rest.substr(0, digits));
    // A marker without digits and a closing bracket does not end the search. In ":Location:[5]
    // :Location:42]" the first fails at "[" and the second gives 42.
    from = at + 1;
  }
}

// The time passed in is that of the landing notice, even when the place becomes known only through
// a later inventory answer.
game_context::Location landing_position(const Place& place, const std::string& time) {
  return game_context::Location{place.label, place.system, time, std::string(kLandingSource), false, std::nullopt};
}

// Lives for one parse call and writes straight into the profile. Its own members hold only what
// can be rebuilt from the profile or settled before the call ends.
class LineParser {
 public:
  LineParser(GameProfile& p, std::string_view expected)
      : p_(p), expected_(expected), expected_normal_(normalize_handle(expected)) {
    // A position left by an earlier call was already dealt with, so its time is taken over to keep
    // it from being recorded as a new arrival.
    if (p_.position) last_arrival_ = p_.position->observed_at;
    // Closed while no login has been seen, and open only if the known handle equals the expected
    // one after normalizing.
    gate_ = p_.log_handle && normalize_handle(*p_.log_handle) == expected_normal_;
  }

  // Most lines are no navigation step, no login and no notice any step acts
  // on: they only count down the wait for an inventory answer. Always inlined
  // into the line splitter: left to the compiler, it became a call per line.
  __attribute__((always_inline)) static bool may_matter(std::string_view text, bool may_have_bar) {
    return may_have_bar || game_context::may_be_known_notice(text) ||
           (text.starts_with(kLoginSuccess.front()) && text.starts_with(kLoginSuccess));
  }
  // A skipped line only counts down the wait for an inventory answer; the
  // count is settled before the next line is read and at the end, so the
  // loop over the lines holds no reads of the profile.
  void skip() { ++skipped_; }
  void settle_skipped() {
    auto& countdown = p_.inference.inventory_countdown;
    // With 12 left, 3 skipped lines leave 9 and 20 leave 0; the minimum keeps the count from going
    // negative. Skipped lines cannot change the gate, so one test holds for the whole run.
    if (gate_ && countdown > 0) countdown -= static_cast<int>(std::min<size_t>(skipped_, static_cast<size_t>(countdown)));
    skipped_ = 0;
  }

  // Out of line: the line splitter inlines the skip test for every line, and
  // this for the few that pass it.
  [[gnu::noinline]] void read(std::string_view text, bool may_have_bar) {
    // Must come first: the steps below may change the gate or restart the countdown, and the
    // earlier lines belong to the old values.
    settle_skipped();
    LogLine l(text, may_have_bar);
    account(l);
    // With the gate closed only logins are followed, so another account's lines leave session,
    // position and events alone.
    if (!gate_) return;
    session(l);
    position(l);
    // Runs after `position` so that it sees a position set by this same line.
    arrival();
    game_context::parse_log_event(p_.context, l, expected_, p_.recent_events);
  }

 private:
  void account(const LogLine& l) {
    if (!l.notice && !l.text.starts_with(kLoginSuccess)) return;
    auto candidate = handle_candidate(l);
    if (!candidate) return;
    std::string normal = normalize_handle(*candidate);
    // A different account drops what the log had taught so far; the same handle in another
    // spelling that normalizes alike does not. The new handle is stored afterwards, so the
    // forgetting cannot take it away.
    if (p_.log_handle && normalize_handle(*p_.log_handle) != normal) {
      forget_log_state(p_, Forget::Account);
    }
    p_.log_handle = std::string(*candidate);
    gate_ = normal == expected_normal_;
  }

  void session(const LogLine& l) {
    if (!l.notice) return;
    if (auto shard = shard_value(l)) {
      // A session starts only with a timed join while no shard is known. Later shard notices
      // replace the shard and leave the start time and events as they are.
      if (!p_.shard && l.is(Notice::JoinPU) && l.lenient_time) {
        p_.session_started_at = std::string(*l.lenient_time);
        p_.session_ended_at.reset();
        p_.recent_events.clear();
      }
      p_.shard = std::string(*shard);
    }
    bool ends = (l.is(Notice::ChangeServerEnd) && value_in_brackets(l.text, "IsPersistedInGameMode") == "0") ||
                l.is(Notice::SystemQuit);
    // Requiring a shard means a second end notice does not overwrite the first end time. Clearing
    // it lets the next join start a new session.
    if (ends && p_.shard) {
      p_.shard.reset();
      p_.session_ended_at.reset();
      if (l.lenient_time) p_.session_ended_at = std::string(*l.lenient_time);
    }
  }

  // The landing id itself stays, but without `landing_time` it counts as no landing. Learned
  // places go too, so ids seen later must be learned again.
  void forget_position() {
    p_.position.reset();
    auto& in = p_.inference;
    in.pending_quantum.reset();
    in.pending_inventory.reset();
    in.last_known_system.reset();
    in.landing_time.reset();
    in.learned_landings.clear();
  }

  // Server changes and landings settle the line and return. Other lines go to the inventory step
  // first, which must see them for its countdown, then to jurisdiction and quantum.
  void position(const LogLine& l) {
    auto& in = p_.inference;
    if (l.is(Notice::ChangeServerStart)) {
      forget_position();
      in.server_change = true;
      in.inventory_countdown = 0;
      return;
    }
    if (l.is(Notice::ChangeServerEnd)) {
      // The change stays in force when the end notice carries a zero here; any other end notice
      // clears it.
      in.server_change = contains(l.text, "IsPersistedInGameMode[0]");
      return;
    }
    if (auto landing = l.is(Notice::UpdateInventoryLocation) ? game_context::landing_notice_id(l.text, expected_) : std::nullopt) {
      in.server_change = false;
      // A repeated notice for the current landing keeps the position and its first time. A new
      // landing drops the old position, which is wrong from now on even if the new place is
      // unknown.
      if (!(in.landing_time && in.landing_id == *landing)) {
        p_.position.reset();
        in.landing_id = *landing;
        in.landing_time = std::string(*l.strict_time);
        // If an inventory answer named this id before, the position is known at once, without
        // waiting for another request.
        if (auto learned = in.learned_landings.find(*landing); learned != in.learned_landings.end()) {
          p_.position = landing_position(learned->second, *in.landing_time);
          if (learned->second.system) in.last_known_system = learned->second.system;
        }
      }
      // A request made before the landing notice must not name the place of this landing.
      in.pending_inventory.reset();
      in.inventory_countdown = 0;
      return;
    }
    inventory(l);
    if (jurisdiction(l)) return;
    quantum(l);
  }

  void inventory(const LogLine& l) {
    auto& in = p_.inference;
    // The request names the place and the later query gives the number, so both are needed to
    // learn which landing id belongs to which place.
    if (l.is(Notice::RequestLocationInventory)) {
      in.pending_inventory.reset();
      in.inventory_countdown = 0;
      auto player = value_in_brackets(l.text, "Player");
      auto location = value_in_brackets(l.text, "Location");
      if (player && location && equals_ascii_nocase(*player, expected_)) {
        in.server_change = false;
        // A location without a label leaves nothing pending, so the answer will teach nothing.
        if (auto label = game_context::inventory_location_label(*location))
          in.pending_inventory = Place{*label, game_context::inventory_location_system(*location)};
        // The answer may come within the next 12 lines. The twelfth takes the count from 1 to 0
        // and is still accepted; the thirteenth finds 0 and is refused.
        in.inventory_countdown = 12;
        return;
      }
    }
    if (!count_down_inventory() || !l.is(Notice::QueryInventory)) return;
    auto number = queried_location(l.text);
    // Only a number equal to the current landing's id counts. Returning here keeps the pending
    // place, so a later line inside the countdown can still match.
    if (!number || *number == 0 || !in.landing_time || *number != in.landing_id) return;
    auto place = std::move(in.pending_inventory);
    // Moving from an optional leaves it engaged, so it has to be emptied explicitly.
    in.pending_inventory.reset();
    if (!place) return;
    // A known id takes the newer place. A new id is added only below the limit, but the position
    // is set either way.
    auto learned = in.learned_landings.find(*number);
    if (learned != in.learned_landings.end())
      learned->second = *place;
    else if (in.learned_landings.size() < kMaxLearnedLandings)
      in.learned_landings.emplace(*number, *place);
    p_.position = landing_position(*place, *in.landing_time);
    if (place->system) in.last_known_system = place->system;
  }

  // Every line after an inventory request counts; false when none is awaited.
  bool count_down_inventory() {
    auto& countdown = p_.inference.inventory_countdown;
    if (countdown <= 0) return false;
    countdown -= 1;
    return true;
  }

  // True when the quantum step is to be skipped.
  bool jurisdiction(const LogLine& l) {
    if (!l.is(Notice::HudNotification)) return false;
    constexpr std::string_view open = "Added notification \"Entered ";
    constexpr std::string_view close = " Jurisdiction:";
    auto at = l.text.find(open);
    if (at == std::string_view::npos) return false;
    auto rest = l.text.substr(at + open.size());
    auto end = rest.find(close);
    if (end == std::string_view::npos) return false;
    auto place = game_context::jurisdiction_location(rest.substr(0, end));
    if (!place || !l.strict_time) return false;
    auto& in = p_.inference;
    // Compared before the next line overwrites the old system; afterwards the two would be equal
    // in every case.
    bool same_system = in.last_known_system == place->system;
    in.last_known_system = place->system;
    // Within the same system, a position from coordinates or a landing is more exact than a region
    // and is kept. In another system it is out of date and replaced.
    if (same_system && p_.position) {
      const auto& pos = *p_.position;
      bool from_coordinates = pos.coordinates.has_value();
      bool landed = in.landing_time && in.landing_id != 0 && pos.source == kLandingSource;
      if (from_coordinates || landed) return true;
    }
    p_.position = game_context::Location{place->label, place->system, std::string(*l.strict_time),
                                         std::string(kJurisdictionSource), true, std::nullopt};
    return false;
  }

  void quantum(const LogLine& l) {
    if (!l.item_navigation) return;
    // The fifth field is the target, so at least four bars are needed: "a|b|c|d|T|x" gives "T",
    // and text after a fifth bar is ignored.
    std::string_view pieces[5];
    size_t count = 0, from = 0;
    while (count < 5) {
      auto bar = l.text.find('|', from);
      pieces[count++] = l.text.substr(from, bar == std::string_view::npos ? std::string_view::npos : bar - from);
      if (bar == std::string_view::npos) break;
      from = bar + 1;
    }
    if (count < 5) return;
    auto target = trim_ascii(pieces[4]);
    if (target.empty() || target.size() > 180) return;
    auto& in = p_.inference;
    if (l.is(Notice::PlayerSelectedQuantumTarget) &&
        contains(l.text, "CSCItemNavigation::OnPlayerSelectedQuantumTarget")) {
      // Dropped before the new choice is read, so a selection that cannot be understood leaves no
      // target rather than the previous one.
      in.pending_quantum.reset();
      constexpr std::string_view open = "Player has selected point ", close = " as their destination";
      auto at = l.text.find(open);
      if (at == std::string_view::npos) return;
      auto rest = l.text.substr(at + open.size());
      auto end = rest.find(close);
      if (end == std::string_view::npos) return;
      auto point = rest.substr(0, end);
      if (game_context::destination_location(point)) in.pending_quantum.emplace(std::string(target), std::string(point));
    } else if (l.is(Notice::QuantumDriveArrived) &&
               contains(l.text, "CSCItemNavigation::OnQuantumDriveArrived")) {
      // An arrival uses up the pending target even if it does not match, so one selection can set
      // the position at most once.
      auto pending = std::move(in.pending_quantum);
      in.pending_quantum.reset();
      if (!pending || pending->first != target || !l.strict_time) return;
      auto place = game_context::destination_location(pending->second);
      if (!place) return;
      if (place->system) in.last_known_system = place->system;
      p_.position = game_context::Location{place->label, place->system, std::string(*l.strict_time),
                                           std::string(kQuantumSource), true, std::nullopt};
    } else if (contains_nocase(l.text, "quantum") && (contains(l.text, "Abort") || contains(l.text, "Cancel"))) {
      // Any line telling of a cancelled or aborted quantum action ends the wait, whichever target
      // it names.
      in.pending_quantum.reset();
    }
  }

  void arrival() {
    if (!p_.position) {
      // Clearing the time lets a position found later count as an arrival even if it carries the
      // same time as the lost one.
      last_arrival_.reset();
      return;
    }
    const auto& pos = *p_.position;
    // The observation time identifies an arrival. An inventory answer for a landing already
    // recorded has the same time, so it adds no second event.
    if (last_arrival_ == pos.observed_at) return;
    game_context::record_game_event(p_.recent_events, "arrival", pos.label, pos.observed_at, pos.source, std::nullopt);
    p_.revision += 1;
    last_arrival_ = pos.observed_at;
  }

  GameProfile& p_;
  // A view of the caller's text, which must outlive the parser.
  std::string_view expected_;
  std::string expected_normal_;
  std::optional<std::string> last_arrival_;
  bool gate_ = false;
  size_t skipped_ = 0;
};

}  // namespace

namespace {

// Lines are decoded one by one: a line that is not UTF-8 gets replacement
// characters, as decoding the whole text would give it (line ends are ASCII).
// The skip test comes first: it reads only ASCII bytes, which decoding keeps
// in their order, and a byte outside ASCII where it looks fails it either way.
void feed_lines(LineParser& parser, std::string_view text) {
  // Declared outside the loop because `line` may point into it while the parser reads; it also
  // lets its storage be reused.
  std::string decoded;
  game_context::for_each_line(text, [&](std::string_view line, game_context::LineMarks marks) __attribute__((always_inline)) {
    // Windows line ends leave a carriage return before the newline, which would otherwise become
    // part of the last field.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!LineParser::may_matter(line, marks.has_bar)) {
      parser.skip();
      return;
    }
    // Valid lines are read in place; only broken ones are copied.
    if (marks.non_ascii && !game_context::is_valid_utf8(line)) {
      decoded = game_context::decode_utf8_lossy(line);
      line = decoded;
    }
    parser.read(line, marks.has_bar);
  });
}

}  // namespace

void parse_log_lines(GameProfile& profile, std::string_view text, std::string_view expected_handle) {
  parse_log_lines(profile, text, {}, expected_handle);
}

void parse_log_lines(GameProfile& profile, std::string_view first, std::string_view rest,
                     std::string_view expected_handle) {
  // One parser serves both parts, so the gate, countdown and last arrival carry over. The parts
  // are split separately and no line is joined across them, so `first` should end at a line end.
  LineParser parser(profile, expected_handle);
  feed_lines(parser, first);
  feed_lines(parser, rest);
  // Lines skipped at the very end have no later `read` to count them, and the countdown in the
  // profile must be right for the next call.
  parser.settle_skipped();
}

}  // namespace kv3::game_companion
