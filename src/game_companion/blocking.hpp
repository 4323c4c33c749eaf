#pragma once
// Runs file, dialog and Game.log work on the host's blocking worker pool and
// waits for it; a task that cannot complete answers the companion's message.
#include "lib/blocking.hpp"

namespace kv3::game_companion {

inline constexpr std::string_view kInterrupted = "Game connection interrupted.";

template <class T, class Work>
Result<T> on_blocking_worker(host::App& app, Work work) {
  return lib::await_blocking<T>(app, std::move(work), kInterrupted);
}

}  // namespace kv3::game_companion
