/*
 * Turns identifiers and names into a display label, a star system or both, by case-sensitive
 * matching against constant tables and a few patterns. The inventory and destination lookups try
 * fixed ids before the patterns, so a listed id gets its own answer and not its raw text. Label
 * and system of an inventory id come from separate functions with different rules, so one can
 * answer where the other gives none: "levski_all-001" has a system but no label.
 */
#include "game_context/locations.hpp"

#include <array>
#include <utility>

#include "game_context/text.hpp"

namespace kv3::game_context {

namespace {

using Pair = std::pair<std::string_view, std::string_view>;

// Each row holds the name to match, the label and the system; spellings that differ only in case
// need their own rows.
constexpr std::array<std::array<std::string_view, 3>, 11> kJurisdictions{{
    {"Nyx", "Nyx", "Nyx"},
    {"Pyro", "Pyro", "Pyro"},
    {"Stanton", "Stanton", "Stanton"},
    {"Hurston", "Hurston", "Stanton"},
    {"ArcCorp", "ArcCorp", "Stanton"},
    {"Crusader", "Crusader", "Stanton"},
    {"microTech", "microTech", "Stanton"},
    {"Microtech", "Microtech", "Stanton"},
    {"microtech", "microtech", "Stanton"},
    {"Hurston Dynamics", "Hurston", "Stanton"},
    {"Crusader Industries", "Crusader", "Stanton"},
}};

constexpr std::array<Pair, 11> kInventoryLabels{{
    {"RR_MIC_LEO", "Port Tressler"},
    {"RR_HUR_LEO", "Everus Harbor"},
    {"RR_ARC_LEO", "Baijini Point"},
    {"RR_CRU_LEO", "Seraphim Station"},
    {"Nyx_Levski", "Levski"},
    {"Stanton2_Orison", "Orison"},
    {"Stanton3_Area18", "Area18"},
    {"RR_JP_NyxCastra", "Castra Gateway"},
    {"Stanton1_Lorville", "Lorville"},
    {"Stanton4_NewBabbage", "New Babbage"},
    {"RR_JP_StantonMagnus", "Magnus Gateway"},
}};

constexpr std::array<std::string_view, 3> kSystems{"Stanton", "Pyro", "Nyx"};

// Guards the paths that hand an identifier back as its own label: it must be short and free of
// spaces and punctuation other than "_" and "-".
bool is_id_text(std::string_view s) {
  return s.size() <= 160 && all_bytes(s, [](char c) { return is_ascii_alnum(c) || c == '_' || c == '-'; });
}

}  // namespace

std::optional<Place> jurisdiction_location(std::string_view name) {
  for (const auto& row : kJurisdictions)
    if (row[0] == name) return Place{std::string(row[1]), std::string(row[2])};
  return std::nullopt;
}

std::optional<std::string> inventory_location_label(std::string_view id) {
  // The shortest id that could match is a bare "Nyx", three bytes.
  if (id.size() < 3) return std::nullopt;
  for (const auto& [key, label] : kInventoryLabels)
    if (key == id) return std::string(label);
  if (id.starts_with("RR_")) {
    auto rest = id.substr(3);
    auto sep = rest.find('_');
    // Exactly one "_" may follow the prefix: "RR_MIC_L3" leaves "MIC_L3", split into "MIC" and
    // "L3", and becomes "MIC-L3".
    if (sep != std::string_view::npos && rest.find('_', sep + 1) == std::string_view::npos) {
      auto area = rest.substr(0, sep), point = rest.substr(sep + 1);
      bool known_area = area == "MIC" || area == "HUR" || area == "ARC" || area == "CRU";
      bool known_point = point.size() == 2 && point[0] == 'L' && point[1] >= '1' && point[1] <= '5';
      if (known_area && known_point) return std::string(area) + "-" + std::string(point);
    }
  }
  if (is_id_text(id))
    for (auto system : kSystems)
      if (id.starts_with(system)) return std::string(id);
  return std::nullopt;
}

std::optional<std::string> inventory_location_system(std::string_view id) {
  if (id == "RR_JP_StantonMagnus") return "Stanton";
  if (id == "RR_JP_NyxCastra" || id == "levski_all-001") return "Nyx";
  auto rest = id;
  if (rest.starts_with("OOC_")) rest.remove_prefix(4);
  for (auto system : kSystems) {
    if (!rest.starts_with(system)) continue;
    if (rest.size() == system.size()) return std::string(system);
    // The byte after the system name must be a digit or "_", so "Stanton2_Orison" gives Stanton
    // while "Stantonian" gives nothing.
    char next = rest[system.size()];
    if (is_ascii_digit(next) || next == '_') return std::string(system);
  }
  if (rest.size() >= 7)
    for (std::string_view prefix : {"RR_MIC_", "RR_HUR_", "RR_ARC_", "RR_CRU_"})
      if (rest.starts_with(prefix)) return "Stanton";
  return std::nullopt;
}

std::optional<Place> destination_location(std::string_view point) {
  if (point == "LOC_rs_ext_stan-magnus_jp1") return Place{"Magnus Gateway", "Stanton"};
  if (point == "levski_all-001") return Place{"Levski", "Nyx"};
  constexpr std::string_view stanton = "OOC_Stanton_";
  if (point.starts_with(stanton)) {
    auto after = point.substr(stanton.size());
    auto sep = after.find('_');
    // A Stanton point with no further "_" ends here and never reaches the general rule below.
    if (sep == std::string_view::npos) return std::nullopt;
    auto body = after.substr(sep + 1);
    // "OOC_Stanton_1_Hurston" has the body "Hurston" and gets that label; any other body falls
    // through and keeps the whole id as its label.
    for (std::string_view planet : {"Hurston", "ArcCorp", "Crusader", "microTech", "MicroTech", "Microtech"})
      if (body == planet) return Place{std::string(body), "Stanton"};
  }
  if (is_id_text(point)) {
    for (auto system : kSystems) {
      std::string prefix = "OOC_" + std::string(system) + "_";
      if (point.starts_with(prefix)) return Place{std::string(point), std::string(system)};
    }
  }
  return std::nullopt;
}

}  // namespace kv3::game_context
