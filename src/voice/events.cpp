/*
 * Turns a radio event into one script and runs it in the windows of the joined workspace. The
 * workspace comes from the shared state, and with none joined nothing is sent. The event is
 * serialised once, before the loop; windows are then picked by label and, for level meters, by
 * visibility.
 */
#include "voice/events.hpp"

#include "lib/caller.hpp"
#include "voice/state.hpp"

namespace kv3::voice {
namespace {

bool is_levels(const nlohmann::json& event) {
  if (!event.is_object()) return false;
  auto kind = event.find("kind");
  return kind != event.end() && kind->is_string() && kind->get_ref<const std::string&>() == "levels";
}

// Level meters are not drawn in windows nobody sees; a window that cannot say
// counts as unseen.
bool window_shown(host::Window& window) {
  auto visible = window.is_visible();
  if (!visible || !*visible) return false;
  auto minimized = window.is_minimized();
  return minimized && !*minimized;
}

}  // namespace

std::string voice_event_script(const std::string& detail_json) {
  return "window.dispatchEvent(new CustomEvent('ulmix:voice',{detail:" + detail_json + "}));";
}

void dispatch_voice_event(host::App& app, const nlohmann::json& event) {
  auto slug = current_radio_workspace(app.state<State>());
  if (!slug) return;
  std::string script;
  try {
    // Serialising throws on text that is not valid UTF-8; such an event is dropped, so the
    // exception never reaches the calling thread.
    script = voice_event_script(event.dump());
  } catch (const nlohmann::json::exception&) {
    return;
  }
  bool levels = is_levels(event);
  for (const auto& window : app.windows()) {
    auto named = lib::workspace_slug_of_label(window->label());
    if (!named || *named != *slug) continue;
    if (levels && !window_shown(*window)) continue;
    (void)window->eval(script);
  }
}

}  // namespace kv3::voice
