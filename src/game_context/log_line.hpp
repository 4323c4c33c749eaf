#pragma once
// The few operations both Game.log readers use on a line: notices, bracketed
// values, the line's time and the expected player's landing notice; and the
// companion's two clock operations.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kv3/base/clock.hpp"

namespace kv3::game_context {

// Strict: a leading "<" without ">" gives no time. Lenient: it offers the rest
// of the line.
enum class TimeForm { Strict, Lenient };

// The event name of a notice ("<time> [Notice] <Name> ..."), none when the
// line is no notice.
std::optional<std::string_view> notice_event_name(std::string_view line);
bool is_notice_event(std::string_view line, std::string_view event);
std::optional<std::string_view> value_in_brackets(std::string_view line, std::string_view key);
std::optional<std::string_view> line_time(std::string_view line, TimeForm form);
// A time text: 20 to 32 bytes beginning "20" and ending "Z".
inline bool is_time_text(std::string_view t) {
  return t.size() >= 20 && t.size() <= 32 && t[0] == '2' && t[1] == '0' && t.back() == 'Z';
}
std::optional<uint64_t> landing_notice_id(std::string_view line, std::string_view expected_handle);
// Unsigned decimal with an optional leading "+", fitting 64 bits.
std::optional<uint64_t> parse_unsigned(std::string_view digits);

// The notices the readers act on; every other notice is Other.
enum class Notice {
  None,  // not a notice
  Other,
  AccountLoginCharacterStatus,  // "AccountLoginCharacterStatus_Character"
  ChangeServerEnd,  // "Change Server End"
  ChangeServerStart,  // "Change Server Start"
  JoinPU,  // "Join PU"
  LegacyLoginResponse,  // "Legacy login response"
  PlayerSelectedQuantumTarget,  // "Player Selected Quantum Target - Local"
  QuantumDriveArrived,  // "Quantum Drive Arrived - Arrived at Final Destination"
  QueryInventory,  // "Query Inventory"
  RequestLocationInventory,  // "RequestLocationInventory"
  HudNotification,  // "SHUDEvent_OnNotification"
  SystemQuit,  // "SystemQuit"
  UpdateInventoryLocation,  // "Update Inventory Location"
  UpdateShardId,  // "Update Shard Id"
  VehicleControlFlow,  // "Vehicle Control Flow"
  VehicleDestroyed,  // "Vehicle Destroyed"
};
Notice notice_kind(std::string_view event_name);
// False only where LogLine(line).kind is surely None or Other: the line is no
// notice, or its event name cannot be one of the kinds above by its first
// eight bytes. Much cheaper than building the LogLine, for the many lines that
// matter to no reader.
bool may_be_known_notice(std::string_view line);

// One line with what every reader step asks of it worked out once.
struct LogLine {
  explicit LogLine(std::string_view line);
  // `may_have_bar` false: the caller knows the line holds no "|".
  LogLine(std::string_view line, bool may_have_bar);
  std::string_view text;
  std::optional<std::string_view> notice;  // event name when the line is a notice
  std::optional<std::string_view> strict_time;
  std::optional<std::string_view> lenient_time;
  // Contains "[ItemNavigation][CL]" and a "|", as every navigation step needs.
  bool item_navigation = false;
  Notice kind = Notice::None;
  bool is(std::string_view event) const { return notice && *notice == event; }
  bool is(Notice k) const { return kind == k; }
};

uint64_t unix_now(const Clock& clock);
std::string format_utc_timestamp(uint64_t unix_seconds);

}  // namespace kv3::game_context
