#pragma once
// Coordinates that the game's "/showlocation" puts on the clipboard, read at
// most once per clipboard change and only when the game itself put them there.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "game_context/context.hpp"
#include "kv3/base/clock.hpp"
#include "platform/clipboard.hpp"

namespace kv3::game_coordinates {

using GameCoordinates = game_context::Coordinates;

inline constexpr double kMaxCoordinate = 1e14;

// What the companion remembers of the clipboard per profile.
struct ClipboardWatch {
  bool seen = false;
  uint32_t last_sequence = 0;
  std::optional<Clock::Steady::time_point> last_look;
  void forget() {
    seen = false;
    last_look.reset();
  }
  bool operator==(const ClipboardWatch&) const = default;
};

std::optional<GameCoordinates> read_clipboard_coordinates(ClipboardWatch& watch, platform::Clipboard& clipboard,
                                                          const Clock& clock);
std::optional<GameCoordinates> parse_coordinates_text(std::string_view text);
std::optional<double> parse_coordinate_number(std::string_view text);
// The position made from coordinates; it replaces any previous position.
void set_coordinates_location(std::optional<game_context::Location>& position, const GameCoordinates& coordinates,
                              std::string observed_at, std::optional<std::string> system);

}  // namespace kv3::game_coordinates
