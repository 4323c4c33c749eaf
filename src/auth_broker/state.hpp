#pragma once
// Sign-in broker: shared state, records and the services the host calls.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "host/app.hpp"
#include "kv3/base/guarded.hpp"
#include "platform/credential_store.hpp"

namespace kv3::auth_broker {

// The saved sign-in of one workspace.
struct Credential {
  std::string token;
  std::string target;
  bool operator==(const Credential&) const = default;
};

// What the service confirms for a saved sign-in, as pages receive it.
struct Session {
  std::string tenant;
  std::string token;
  std::string target;
  std::string expires_at;
  nlohmann::ordered_json profile;  // carried unchanged, member order kept
  bool operator==(const Session&) const = default;
};

struct CredentialStoreLock {};

struct BrokerState {
  // slug → request id of the workspace's open browser sign-in.
  Guarded<std::map<std::string, std::string>> open_requests;
  // slug → request id of sign-ins whose save step has begun.
  Guarded<std::map<std::string, std::string>> finishing_requests;
  // Held around every single store operation of the saved sign-in. Lock
  // order: open_requests, then finishing_requests, then this.
  Guarded<CredentialStoreLock> credential_store_lock;

  // Set once before use; the release program keeps the defaults and tests
  // put their doubles here in-process. Times come from the app's clock.
  std::shared_ptr<platform::CredentialStore> store = platform::system_credential_store();
  // Tests: told when the sign-in return server has taken a connection.
  std::function<void()> on_return_connection;
};

// Starts the browser sign-in of the workspace `slug` whose window `label`
// was about to navigate to `sign_in_url` (the navigation policy calls this
// and does not wait; outcomes reach the page as events). Called on the main
// thread it moves itself onto the task runtime.
void zadider_sign_in_task(host::App& app, const std::string& slug, const std::string& label,
                          const std::string& sign_in_url);

}  // namespace kv3::auth_broker
