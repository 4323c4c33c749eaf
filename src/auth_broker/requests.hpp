#pragma once
// The broker's open and finishing sign-in requests, and running store work
// on the blocking pool.
#include <functional>
#include <memory>
#include <string>

#include "auth_broker/state.hpp"
#include "lib/blocking.hpp"
#include "kv3/base/result.hpp"

namespace kv3::auth_broker {

inline constexpr std::string_view kStorageUnavailable = "Credential storage unavailable";

BrokerState& broker(host::App& app);

// True while `open_requests` maps the slug to exactly this id.
bool sign_in_request_is_open(host::App& app, const std::string& slug, const std::string& request_id);

// Runs `work` as one task on the blocking pool and waits for it. A task that
// ends abnormally (or never runs) gives `task_failed`.
template <class T>
Result<T> await_blocking(host::App& app, std::function<Result<T>()> work,
                         std::string_view task_failed = kStorageUnavailable) {
  return lib::await_blocking<T>(app, std::move(work), task_failed);
}

}  // namespace kv3::auth_broker
