#pragma once
// The engine's "connect" request, built from a radio ticket.
#include <optional>

#include "host/app.hpp"

namespace kv3::voice {

inline constexpr const char* kVaultService = "space.qdrcorp.kv3.private.public";
inline constexpr size_t kVaultKeyBytes = 32;

// "endpoint", "kind", "media", "netId", "participant", "settings", "ticket".
// Never fails: a participant object that cannot be made is null.
nlohmann::json build_connect_request(host::App& app, const nlohmann::json& ticket_answer,
                                     const std::optional<nlohmann::json>& settings);

// Whether the connect request built from this ticket answer and these
// settings fits the engine's request limit; the engine request's failure
// ("Radio request too large") when not. With a null ticket answer only the
// members known before a ticket is fetched count.
Status check_connect_request_fits(host::App& app, const nlohmann::json& ticket_answer,
                                  const std::optional<nlohmann::json>& settings);

}  // namespace kv3::voice
