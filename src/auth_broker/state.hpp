#pragma once
// Sign-in broker: shared state and the services the host calls.
#include <string>

#include "host/app.hpp"

namespace kv3::auth_broker {

struct BrokerState {};

// Starts the browser sign-in for a workspace window (navigation policy).
void zadider_sign_in_task(host::App& app, const std::string& slug, const std::string& label,
                          const std::string& sign_in_url);

}  // namespace kv3::auth_broker
