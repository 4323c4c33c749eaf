#pragma once
// Pairing commands. Pairing is off in this edition: four of them refuse, and
// `companion_stop` ends whatever the calling workspace owns (always nothing).
#include <string_view>

#include "lib/command.hpp"

namespace kv3::paired {

inline constexpr bool kPairingAvailable = false;
inline constexpr std::string_view kPairingRefusal = "Pair computers in ULMIX Zadider. KV-3 Public stays a local radio.";

// companion_status, companion_host, companion_pair, companion_route.
Result<lib::Reply> pairing_refused_command(host::App& app, const lib::Call& call);
Result<lib::Reply> companion_stop_command(host::App& app, const lib::Call& call);

}  // namespace kv3::paired
