/*
 * Turns a clipboard text such as "Coordinates: x:1 y:2 z:3" into three bounded numbers and stores
 * them as a location. read_clipboard_coordinates compares the clipboard's sequence number with the
 * one in the caller's ClipboardWatch and reads the text only after a change between two close
 * looks. That text goes through parse_coordinates_text, which hands each axis to
 * parse_coordinate_number. The watch is the only state carried from call to call, so the same one
 * must be passed each time.
 */
#include "game_coordinates/coordinates.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <system_error>

#include "game_context/text.hpp"
#include "kv3/base/text.hpp"

namespace kv3::game_coordinates {

using game_context::trim_unicode;

namespace {

constexpr auto kLookGap = std::chrono::seconds(30);
// The longest text that fits the game's clipboard block of 512 bytes: 255
// UTF-16 units and the terminating zero.
constexpr size_t kMaxTextUnits = 255;
// UTF-8 can spend up to three bytes on one of those units.
constexpr size_t kMaxTextBytes = kMaxTextUnits * 3;

}  // namespace

std::optional<double> parse_coordinate_number(std::string_view text) {
  auto s = trim_unicode(text);
  while (!s.empty() && s.back() == ',') s.remove_suffix(1);
  // Trimmed again because a space may stand before the comma: "12.5 ," leaves "12.5 " at this
  // point.
  s = trim_unicode(s);
  if (s.empty()) return std::nullopt;
  // Keeps out words that from_chars would accept, such as "inf" and "nan".
  for (char c : s)
    if (!game_context::is_ascii_digit(c) && c != '+' && c != '-' && c != '.' && c != 'e' && c != 'E')
      return std::nullopt;
  auto body = s;
  // from_chars takes no leading plus, so one is dropped; the next check stops "+-5" from then
  // reading as -5.
  if (body.front() == '+') body.remove_prefix(1);
  if (body.empty() || ((body.front() == '+' || body.front() == '-') && s.front() == '+')) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  if (end != body.data() + body.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Too small to hold reads as zero; too large is refused.
    auto e = body.find_first_of("eE");
    // The exponent's sign tells the two cases apart: "1e-400" becomes 0, "1e400" is refused.
    if (e == std::string_view::npos || e + 1 >= body.size() || body[e + 1] != '-') return std::nullopt;
    value = 0;
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  if (!std::isfinite(value) || std::fabs(value) > kMaxCoordinate) return std::nullopt;
  return value;
}

std::optional<GameCoordinates> parse_coordinates_text(std::string_view text) {
  if (text.size() > 240) return std::nullopt;
  auto trimmed = trim_unicode(text);
  if (trimmed.empty()) return std::nullopt;
  std::string lower(trimmed);
  for (char& c : lower) c = ascii_lower(c);
  std::string_view s = lower;
  constexpr std::string_view prefix = "coordinates:";
  if (!s.starts_with(prefix)) return std::nullopt;
  s = trim_unicode(s.substr(prefix.size()));
  if (!s.starts_with("x:")) return std::nullopt;
  s.remove_prefix(2);
  // The labels must come in the order x, y, z. "x:1.5 y:-2 z:3e2" splits into "1.5 ", "-2 " and
  // "3e2", giving 1.5, -2 and 300; a stray label inside a part fails the number check.
  auto y = s.find("y:");
  if (y == std::string_view::npos) return std::nullopt;
  auto x_part = s.substr(0, y);
  s = s.substr(y + 2);
  auto z = s.find("z:");
  if (z == std::string_view::npos) return std::nullopt;
  auto y_part = s.substr(0, z), z_part = s.substr(z + 2);
  auto x = parse_coordinate_number(x_part), yv = parse_coordinate_number(y_part), zv = parse_coordinate_number(z_part);
  if (!x || !yv || !zv) return std::nullopt;
  return GameCoordinates{*x, *yv, *zv};
}

std::optional<GameCoordinates> read_clipboard_coordinates(ClipboardWatch& watch, platform::Clipboard& clipboard,
                                                          const Clock& clock) {
  auto now = clock.now();
  auto previous = watch.last_look;
  // Stored before any return, so the gap is measured between looks, whatever each one found.
  watch.last_look = now;

  uint32_t sequence = clipboard.sequence_number();
  if (sequence == 0) return std::nullopt;
  auto remember = [&] {
    watch.seen = true;
    watch.last_sequence = sequence;
  };
  // On a first look or after a long gap, the present content may be old, so it is only noted as
  // the baseline.
  if (!previous || now - *previous >= kLookGap) {
    remember();
    return std::nullopt;
  }
  if (watch.seen && sequence == watch.last_sequence) return std::nullopt;
  // Reached when the earlier looks got sequence number 0 and so set no baseline.
  if (!watch.seen) {
    remember();
    return std::nullopt;
  }
  if (!clipboard.owner_is_game()) {
    remember();
    return std::nullopt;
  }
  auto read = clipboard.read_text(kMaxTextBytes);
  // Not remembered here or on the next line, so a following look within the gap can try this
  // change again.
  if (!read.opened) return std::nullopt;
  if (clipboard.sequence_number() != sequence) return std::nullopt;
  // From here the change counts as handled, even if its text turns out not to parse.
  remember();
  if (!read.text) return std::nullopt;
  std::string_view text = *read.text;
  // The text ends at its first zero, as the game's block does.
  if (auto zero = text.find('\0'); zero != std::string_view::npos) text = text.substr(0, zero);
  // Validity is tested first because utf16_length and the trimming in the parser expect valid
  // UTF-8.
  if (!game_context::is_valid_utf8(text) || game_context::utf16_length(text) > kMaxTextUnits) return std::nullopt;
  return parse_coordinates_text(text);
}

void set_coordinates_location(std::optional<game_context::Location>& position, const GameCoordinates& coordinates,
                              std::string observed_at, std::optional<std::string> system) {
  position = game_context::Location{"Game coordinates", std::move(system), std::move(observed_at), "/showlocation",
                                    false, coordinates};
}

}  // namespace kv3::game_coordinates
