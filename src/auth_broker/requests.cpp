/*
 * Fetches the broker's state from the app and compares a sign-in request's id with the open one.
 */
#include "auth_broker/requests.hpp"

namespace kv3::auth_broker {

BrokerState& broker(host::App& app) { return app.state<BrokerState>(); }

bool sign_in_request_is_open(host::App& app, const std::string& slug, const std::string& request_id) {
  return broker(app).open_requests.with([&](auto& open) {
    auto it = open.find(slug);
    // A newer request under the same slug replaces the id, which ends the older one.
    return it != open.end() && it->second == request_id;
  });
}

}  // namespace kv3::auth_broker
