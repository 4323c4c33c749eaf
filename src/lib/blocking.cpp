#include "lib/blocking.hpp"

namespace kv3::lib {
namespace {

// The dialog's answer comes back over a one-shot channel; a dialog dropped
// without an answer answers as cancelled.
template <class Answer, class Show>
Answer await_dialog(host::App& app, Show show) {
  auto chosen = std::make_shared<std::promise<Answer>>();
  auto answer = chosen->get_future();
  app.post_to_main([&app, show = std::move(show), chosen] {
    show(app.dialogs(), [chosen](Answer given) {
      try {
        chosen->set_value(std::move(given));
      } catch (const std::future_error&) {
        // A second answer of the same dialog changes nothing.
      }
    });
  });
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return Answer{};
  }
}

}  // namespace

std::optional<std::filesystem::path> ask_save_path(host::App& app, const host::SaveDialogOptions& options) {
  return await_dialog<std::optional<std::filesystem::path>>(
      app, [options](host::Dialogs& d, host::Dialogs::PathCallback done) { d.save_file(options, std::move(done)); });
}

std::optional<std::filesystem::path> ask_open_path(host::App& app, const host::OpenDialogOptions& options) {
  return await_dialog<std::optional<std::filesystem::path>>(
      app, [options](host::Dialogs& d, host::Dialogs::PathCallback done) { d.open_file(options, std::move(done)); });
}

bool ask_confirmation(host::App& app, const host::ConfirmDialogOptions& options) {
  return await_dialog<bool>(
      app, [options](host::Dialogs& d, host::Dialogs::AnswerCallback done) { d.confirm(options, std::move(done)); });
}

}  // namespace kv3::lib
