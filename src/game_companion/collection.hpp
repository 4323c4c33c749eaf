#pragma once
// A game profile's collection: owned blueprints, the watchlist, dismissed
// suggestions, trades and the workbook, with the file that stores it.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "kv3/base/json_strict.hpp"
#include "kv3/base/result.hpp"

namespace kv3::game_companion {

struct Entry {
  std::string name;
  uint64_t acquired_at = 0;
  std::string source;
  bool operator==(const Entry&) const = default;
};

struct Trade {
  std::string id, side, at, resource;
  double scu = 0, amount = 0;
  std::string shop, kiosk, player;
  std::optional<std::string> ship, location;
  std::string state;
  std::optional<std::string> failure;
  bool operator==(const Trade&) const = default;
};

struct Saved {
  std::optional<std::filesystem::path> path;  // the chosen Game.log
  bool enabled = false;
  std::map<std::string, Entry> entries;  // normalised blueprint name -> entry
  std::set<std::string> watchlist;
  std::set<std::string> dismissed;
  std::map<std::string, Trade> trades;
  Json workbook = nullptr;
  uint64_t workbook_revision = 0;
  bool operator==(const Saved&) const = default;
};

// Collection files larger than this are not read.
inline constexpr uint64_t kMaxCollectionBytes = 8'000'000;

// The compact JSON text of the file; fails only for a path that is not UTF-8.
Result<std::string> encode_collection(const Saved& saved);
// Failure text is technical; callers answer their own message.
Result<Saved> decode_collection(std::string_view bytes);
// Writes the file in one replace step; the previous file stays on failure.
Status save_collection(const Saved& saved, const std::filesystem::path& file);

// Writes a JSON string with the escapes the program uses everywhere.
void append_json_string(std::string& out, std::string_view text);
// Shortest text that reads back to the same double, always with a fraction or
// an exponent; null when not finite.
void append_json_real(std::string& out, double value);

}  // namespace kv3::game_companion
