/*
 * Finds the `controls` window by its fixed label and sends it events; a text is wrapped as a JSON
 * string and takes the same path as an object payload.
 */
#include "lib/controls.hpp"

namespace kv3::lib {

void reveal_controls(host::App& app) {
  auto w = app.get_window(std::string(kControlsLabel));
  if (!w) return;
  (void)w->show();
  (void)w->set_focus();
}

Status emit_to_controls(host::App& app, const std::string& event) {
  return app.emit_to(std::string(kControlsLabel), event, nullptr);
}

Status emit_json_to_controls(host::App& app, const std::string& event, const nlohmann::ordered_json& payload) {
  // With `replace`, invalid UTF-8 becomes U+FFFD; the default handler would throw.
  return app.emit_json_text_to(std::string(kControlsLabel), event,
                               payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

Status emit_text_to_controls(host::App& app, const std::string& event, const std::string& text) {
  return emit_json_to_controls(app, event, nlohmann::ordered_json(text));
}

}  // namespace kv3::lib
