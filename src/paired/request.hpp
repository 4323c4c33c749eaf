#pragma once
// Every request a second PC sends on a link: one at a time under the link's
// request lock, with a member proof no older than 20 seconds, the exchange on
// the blocking pool, and the link's status written after it.
#include <chrono>
#include <string_view>

#include <nlohmann/json.hpp>

#include "host/app.hpp"
#include "kv3/base/result.hpp"
#include "paired/state.hpp"

namespace kv3::paired {

inline constexpr auto kProofLifetime = std::chrono::seconds(20);
// A ping goes out only when the last successful exchange is at least this old.
inline constexpr auto kPingQuiet = std::chrono::seconds(10);
inline constexpr std::string_view kMemberChanged = "The member identity changed. Disconnect and pair again.";
inline constexpr std::string_view kProofUnavailable = "Member proof unavailable";

// The link settings of the state, with the defaults filled in.
LinkSettings link_settings(host::App& app);

// Sends `operation` with `args` on `link` and waits for the gaming PC: the
// answer's value (null when it has none), or a message. A ping is dropped
// (null, nothing sent) while another request runs or after recent traffic.
// Call from a task, never from the main thread.
Result<nlohmann::json> paired_request(host::App& app, const PairedLink& link, std::string_view operation,
                                      const nlohmann::json& args);

}  // namespace kv3::paired
