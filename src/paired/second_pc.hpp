#pragma once
// The second PC's side of a pairing: turning an invitation code into a link
// (the body of `companion_pair`), routing one operation over it (the body of
// `companion_route`), the keep-alive of a link and the disconnect task.
#include <chrono>
#include <cstdint>
#include <string_view>

#include "host/app.hpp"
#include "lib/command.hpp"
#include "paired/state.hpp"

namespace kv3::paired {

inline constexpr auto kKeepAlivePeriod = std::chrono::seconds(10);
inline constexpr std::string_view kRadioInUse = "Disconnect this computer’s radio before using the gaming PC’s radio.";
inline constexpr std::string_view kPairingResponseInvalid = "Pairing response invalid";

// `companion_pair` with pairing available: {"paired": true, "device"} or a message.
Result<lib::Reply> companion_pair_body(host::App& app, const lib::Call& call);
// `companion_route` with pairing available: {"device", "remote": true,
// "sourceId", "value"} over the calling workspace's link; {"remote": false}
// when it has none, so the page runs the operation on this PC.
Result<lib::Reply> companion_route_body(host::App& app, const lib::Call& call);

// Pings the link of `generation` 10 seconds after each ping ends, until the
// link is gone. Runs as a task.
void paired_keepalive(host::App& app, uint64_t generation);
// Starts a task that sends "disconnect" on `link` and drops the outcome.
void send_disconnect(host::App& app, const PairedLink& link);

}  // namespace kv3::paired
