// Who asks in a page's message box, told before the box can open.
//
// Why the origin told for a box cannot be another frame's:
// - The engine shows the module a frame's window in a script world
//   (window-object-cleared) before any script of that world can reach it:
//   with a module that listens, every frame's document in the page's world
//   as it starts, scripts or none (measured on 2.50), and a window a script
//   reaches before that at that moment. There alert, confirm and prompt
//   are each replaced by a function that tells the UI process the origin of
//   the frame's document, waits for its answer, calls the engine's own
//   function on its own frame's window (whatever `this` its caller gives),
//   and says when that returned. The engine's function stays in that
//   function's closure only: a script of the page can call it through the
//   wrapper alone. One that deletes or replaces window.alert gets no box, or
//   its own function's.
// - The origin is read in the module's own world, whose `origin` the page
//   cannot change, and serialized by the engine: "null" for an opaque one (a
//   sandboxed frame, a data: document).
// - The UI process heads the page's next box with the origin told last, and
//   forgets it when the call returned. Page code that runs in between (the
//   conversion of the message) can open a box only through another frame's
//   wrapper, which tells its own origin first; a frame that may run no
//   script is never shown to the module, and its alert is reached only from
//   a frame of the same origin. So a box is headed with the origin of the
//   frame that opened it, or with none.
// - Leaving: a listener of the module's own world, set there at the same
//   moment, before any of the page's, tells the origin as each frame's
//   document hears the engine's beforeunload; the engine opens that frame's
//   leave-page box, if any, right after its listeners, before it asks the
//   next frame.
#include "box_askers.hpp"

#include <webkit2/webkit-web-extension.h>

#include <string>
#include <utility>

#include "gate_link.hpp"
#include "navigation_gate_protocol.hpp"

namespace host::webext {
namespace {

namespace gate = host::navigation_gate;

// Run on a fresh window of the page's world, before any of the page's
// scripts; nothing it looks up later can be changed by them.
constexpr const char* kWrapBoxes = R"JS((function (asks, over) {
  'use strict';
  const self = globalThis, apply = Reflect.apply, define = Object.defineProperty;
  for (const name of ['alert', 'confirm', 'prompt']) {
    const engines = self[name];
    if (typeof engines !== 'function') continue;
    const asking = { [name](...args) { asks(); try { return apply(engines, self, args); } finally { over(); } } }[name];
    define(self, name, { value: asking, writable: true, enumerable: true, configurable: true });
  }
}))JS";

// In the module's own world. Capturing, and set first: no listener of the
// page's runs before it or can stop it.
constexpr const char* kWatchLeaving = R"JS((function (asks) {
  addEventListener('beforeunload', (event) => { if (event.isTrusted) asks(); }, true);
}))JS";

// The module's own world, which no script of the page's can reach.
WebKitScriptWorld* asker_world() {
  static WebKitScriptWorld* world = webkit_script_world_new_with_name("kv3-box-askers");
  return world;
}

// A serialized origin is printable ASCII without spaces; anything else is
// not put on the line.
bool sendable(const std::string& origin) {
  if (origin.empty() || origin.size() > 2048) return false;
  for (const unsigned char c : origin)
    if (c <= 0x20 || c >= 0x7f) return false;
  return true;
}

std::string document_origin(WebKitFrame* frame) {
  std::string origin;
  if (JSCContext* own = webkit_frame_get_js_context_for_script_world(frame, asker_world())) {
    if (JSCValue* value = jsc_context_evaluate(own, "self.origin", -1)) {
      if (jsc_value_is_string(value)) {
        char* text = jsc_value_to_string(value);
        origin = text;
        g_free(text);
      }
      g_object_unref(value);
    }
    jsc_context_clear_exception(own);
    g_object_unref(own);
  }
  return sendable(origin) ? origin : gate::kUnknownOrigin;
}

struct Teller {
  guint64 page;
  std::string line;
};

// A function, handed to the module's scripts only, that tells the UI process
// its line and waits for the answer.
JSCValue* teller(JSCContext* context, guint64 page, std::string line) {
  return jsc_value_new_function(
      context, nullptr, G_CALLBACK(+[](gpointer data) {
        const auto* told = static_cast<Teller*>(data);
        (void)ask_gate(told->page, told->line);
      }),
      new Teller{page, std::move(line)}, +[](gpointer data) { delete static_cast<Teller*>(data); }, G_TYPE_NONE, 0);
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  const bool page_world = world == webkit_script_world_get_default();
  const guint64 id = webkit_web_page_get_id(page);
  const std::string origin = document_origin(frame);
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  if (!context) return;
  JSCValue* setup = jsc_context_evaluate(context, page_world ? kWrapBoxes : kWatchLeaving, -1);
  JSCValue* asks = teller(context, id, (page_world ? gate::kBoxAsks : gate::kLeaveAsks) + origin);
  JSCValue* over = page_world ? teller(context, id, gate::kBoxOver) : nullptr;
  JSCValue* done = page_world ? jsc_value_function_call(setup, JSC_TYPE_VALUE, asks, JSC_TYPE_VALUE, over, G_TYPE_NONE)
                              : jsc_value_function_call(setup, JSC_TYPE_VALUE, asks, G_TYPE_NONE);
  jsc_context_clear_exception(context);
  for (JSCValue* value : {setup, asks, over, done})
    if (value) g_object_unref(value);
  g_object_unref(context);
}

}  // namespace

void watch_box_askers() {
  for (WebKitScriptWorld* world : {webkit_script_world_get_default(), asker_world()})
    g_signal_connect(world, "window-object-cleared", G_CALLBACK(on_window_object_cleared), nullptr);
}

}  // namespace host::webext
