#include "lib/blocking.hpp"

namespace kv3::lib {
namespace {

template <class Show>
std::optional<std::filesystem::path> await_dialog(host::App& app, Show show) {
  auto chosen = std::make_shared<std::promise<std::optional<std::filesystem::path>>>();
  auto answer = chosen->get_future();
  app.post_to_main([&app, show = std::move(show), chosen] {
    show(app.dialogs(), [chosen](std::optional<std::filesystem::path> path) {
      try {
        chosen->set_value(std::move(path));
      } catch (const std::future_error&) {
        // A second answer of the same dialog changes nothing.
      }
    });
  });
  host::TaskWait waiting;
  return answer.get();
}

}  // namespace

std::optional<std::filesystem::path> ask_save_path(host::App& app, const host::SaveDialogOptions& options) {
  return await_dialog(app, [options](host::Dialogs& d, host::Dialogs::PathCallback done) {
    d.save_file(options, std::move(done));
  });
}

std::optional<std::filesystem::path> ask_open_path(host::App& app, const host::OpenDialogOptions& options) {
  return await_dialog(app, [options](host::Dialogs& d, host::Dialogs::PathCallback done) {
    d.open_file(options, std::move(done));
  });
}

}  // namespace kv3::lib
