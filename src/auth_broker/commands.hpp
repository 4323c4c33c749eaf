#pragma once
// The sign-in module's command bodies (shape lib::CommandBody) and the
// membership check that the pairing calls.
#include "lib/command.hpp"

namespace kv3::auth_broker {

using Json = nlohmann::json;

// The calling workspace's session from its saved sign-in, null, or a message.
Result<lib::Reply> resume_zadider_session(host::App& app, const lib::Call& call);
// Signs the calling workspace out: null or a message.
Result<lib::Reply> forget_zadider_session(host::App& app, const lib::Call& call);
// Withdraws the calling workspace's open browser sign-in: null or a message.
Result<lib::Reply> cancel_zadider_sign_in(host::App& app, const lib::Call& call);

// `check_companion_membership`: the service's answer about the signed-in
// member's part in a pairing, or a message.
Result<Json> check_companion_membership(host::App& app, const std::string& slug, const Json& request_body);

}  // namespace kv3::auth_broker
