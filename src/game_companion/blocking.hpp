#pragma once
// Runs file, dialog and Game.log work on the host's blocking worker pool and
// waits for it; a task that cannot complete answers the companion's message.
#include <future>
#include <memory>

#include "host/app.hpp"
#include "kv3/base/result.hpp"

namespace kv3::game_companion {

inline constexpr std::string_view kInterrupted = "Game connection interrupted.";

template <class T, class Work>
Result<T> on_blocking_worker(host::App& app, Work work) {
  auto promise = std::make_shared<std::promise<Result<T>>>();
  auto future = promise->get_future();
  try {
    app.tasks().spawn_blocking([promise, work = std::move(work)]() mutable {
      try {
        promise->set_value(work());
      } catch (...) {
        promise->set_exception(std::current_exception());
      }
    });
    return future.get();
  } catch (...) {
    return fail(std::string(kInterrupted));
  }
}

}  // namespace kv3::game_companion
