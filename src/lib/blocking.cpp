#include "lib/blocking.hpp"

namespace kv3::lib {
namespace {

// Shows a dialog on the main thread; its first answer arrives on a one-shot
// channel that the calling task waits on.
template <class Answer, class Show>
Answer await_dialog(host::App& app, Show show) {
  auto chosen = std::make_shared<std::promise<Answer>>();
  auto answer = chosen->get_future();
  app.post_to_main([&app, show = std::move(show), chosen] {
    show(app.dialogs(), [chosen](Answer value) {
      try {
        chosen->set_value(std::move(value));
      } catch (const std::future_error&) {
        // A second answer of the same dialog changes nothing.
      }
    });
  });
  host::TaskWait waiting;
  return answer.get();
}

using PathAnswer = std::optional<std::filesystem::path>;

}  // namespace

std::optional<std::filesystem::path> ask_save_path(host::App& app, const host::SaveDialogOptions& options) {
  return await_dialog<PathAnswer>(app, [options](host::Dialogs& d, host::Dialogs::PathCallback done) {
    d.save_file(options, std::move(done));
  });
}

std::optional<std::filesystem::path> ask_open_path(host::App& app, const host::OpenDialogOptions& options) {
  return await_dialog<PathAnswer>(app, [options](host::Dialogs& d, host::Dialogs::PathCallback done) {
    d.open_file(options, std::move(done));
  });
}

bool ask_confirmation(host::App& app, const host::ConfirmDialogOptions& options) {
  return await_dialog<bool>(app, [options](host::Dialogs& d, host::Dialogs::ConfirmCallback done) {
    d.confirm(options, std::move(done));
  });
}

}  // namespace kv3::lib
