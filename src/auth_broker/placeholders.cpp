/*
 * Records the call with its slug and ignores the two unnamed strings.
 */
#include "auth_broker/state.hpp"

namespace kv3::auth_broker {

void zadider_sign_in_task(host::App& app, const std::string& slug, const std::string&, const std::string&) {
  app.note_call("zadider_sign_in_task " + slug);
}

}  // namespace kv3::auth_broker
