#pragma once
// The bodies of the game companion's commands. The command wrappers check the
// calling window and pass its workspace slug; everything else happens here.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "game_companion/profiles.hpp"
#include "game_companion/snapshot.hpp"
#include "host/app.hpp"
#include "lib/command.hpp"

namespace kv3::game_companion {

// A snapshot, or nothing when the page already holds the current revision.
using StatusAnswer = std::optional<CompanionSnapshot>;

// One status pass under the state lock: open the profile, read the log, look
// at the clipboard when asked, describe the profile.
Result<StatusAnswer> run_status_pass(State& state, const ProfileLocation& where, std::string_view handle,
                                     std::optional<uint64_t> since, bool read_location);
// The pass on the blocking worker pool.
Result<StatusAnswer> game_status_body(host::App& app, std::string_view slug, std::string_view profile_id,
                                      std::string_view handle, std::optional<uint64_t> since, bool read_location);

// A change of the collection, saved at once; a failed save undoes it.
Result<CompanionSnapshot> game_change_body(host::App& app, std::string_view slug, std::string_view profile_id,
                                           std::string_view handle, std::string_view action,
                                           std::optional<std::string_view> name, std::optional<bool> value);

// Binds a chosen Game.log (already checked and made canonical) to the profile,
// reads its first part and saves the collection.
Result<CompanionSnapshot> bind_game_log(State& state, const ProfileLocation& where,
                                        const std::filesystem::path& game_log, std::string_view handle);

// Command bodies of the command table (kv3::lib::CommandBody); the table has
// decoded the arguments. Each takes the calling window first, then its
// workspace by the caller check.
Result<lib::Reply> game_status_command(host::App& app, const lib::Call& call);
Result<lib::Reply> game_change_command(host::App& app, const lib::Call& call);
Result<lib::Reply> game_connect_command(host::App& app, const lib::Call& call);
Result<lib::Reply> game_session_logs_command(host::App& app, const lib::Call& call);
Result<lib::Reply> radio_location_status_command(host::App& app, const lib::Call& call);
Result<lib::Reply> radio_location_connect_command(host::App& app, const lib::Call& call);

}  // namespace kv3::game_companion
