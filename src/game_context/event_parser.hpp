#pragma once
// Reads one Game.log line of the expected account for what happens to the
// player: inventory, vehicles destroyed, objectives, zones, boarding,
// contracts, quantum navigation and leaving the pilot seat.
#include <string_view>

#include "game_context/context.hpp"
#include "game_context/log_line.hpp"

namespace kv3::game_context {

void parse_log_event(GameContext& context, const LogLine& line, std::string_view expected_handle, EventQueue& events);
void parse_log_event(GameContext& context, std::string_view line, std::string_view expected_handle,
                     EventQueue& events);

// Hours * 3600 + minutes * 60 + seconds of a time text, none when unreadable.
std::optional<int64_t> time_of_day(std::string_view time_text);

}  // namespace kv3::game_context
