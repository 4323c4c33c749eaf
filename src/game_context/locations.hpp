#pragma once
// Place names of the game: the identifiers Game.log uses for inventory
// locations and quantum destinations, and jurisdiction names, turned into a
// label and a star system. Exact byte comparisons.
#include <optional>
#include <string>
#include <string_view>

namespace kv3::game_context {

struct Place {
  std::string label;
  std::optional<std::string> system;
  bool operator==(const Place&) const = default;
};

// Every answer carries a system.
std::optional<Place> jurisdiction_location(std::string_view name);
std::optional<std::string> inventory_location_label(std::string_view id);
std::optional<std::string> inventory_location_system(std::string_view id);
// Every answer carries a system.
std::optional<Place> destination_location(std::string_view point);

}  // namespace kv3::game_context
