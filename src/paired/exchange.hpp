#pragma once
// One request on a link from the second PC: the connection kept in the
// link's session, the sequence, the frame out and the answer frame in.
#include <atomic>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kv3/base/guarded.hpp"
#include "kv3/base/result.hpp"
#include "paired/address.hpp"
#include "paired/client.hpp"
#include "paired/invitation.hpp"
#include "paired/state.hpp"

namespace kv3::paired {

inline constexpr std::string_view kPairingEnded = "Pairing ended. Pair again.";

// The whole answer object of the gaming PC, or the message of the step that
// failed. Holds the session's lock throughout; blocking.
Result<nlohmann::json> paired_exchange(const Invitation& invitation, const std::string& proof,
                                       std::string_view operation, const nlohmann::json& args,
                                       Guarded<PairedSession>& session, const std::atomic<bool>& alive,
                                       const LinkSettings& settings);

}  // namespace kv3::paired
