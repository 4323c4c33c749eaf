#pragma once
// Waiting from a command's task: for work on the blocking pool, and for a
// native dialog that lives on the main thread.
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/app.hpp"
#include "kv3/base/result.hpp"

namespace kv3::lib {

// Runs `work` (returning Result<T>) as one task on the blocking pool and waits
// for it. A task that ends abnormally, or cannot be started, gives `task_failed`.
template <class T, class Work>
Result<T> await_blocking(host::App& app, Work work, std::string_view task_failed) {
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
    host::TaskWait waiting;
    return future.get();
  } catch (...) {
    return fail(std::string(task_failed));
  }
}

// Shows a Save or Open dialog on the main thread and waits for its answer;
// call from a blocking task, never from the main thread. nullopt: cancelled.
std::optional<std::filesystem::path> ask_save_path(host::App& app, const host::SaveDialogOptions& options);
std::optional<std::filesystem::path> ask_open_path(host::App& app, const host::OpenDialogOptions& options);
// Shows an OK/Cancel question on the main thread and waits for its answer
// (true for OK); call from a task, never from the main thread.
bool ask_confirmation(host::App& app, const host::ConfirmDialogOptions& options);

}  // namespace kv3::lib
