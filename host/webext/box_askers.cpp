// Who asks in a page's message box, told before the box can open, and bound
// to that one box.
//
// Why the origin told for a box cannot be another frame's:
// - The engine shows the module a frame's window in a script world
//   (window-object-cleared) before any script of that world can reach it:
//   with a module that listens, every frame's document in the page's world
//   as it starts, scripts or none (measured on 2.50), and a window a script
//   reaches before that at that moment. There alert, confirm and prompt
//   are each replaced by a function that makes the message text (the page's
//   toString may run there, and open boxes of its own, each told or not),
//   then tells the UI process the origin of the frame's document, waits for
//   its answer, calls the engine's own function on its own frame's window
//   (whatever `this` its caller gives) with that text, and says when that
//   returned. No script of the page's runs between the telling and the box.
//   The engine's function stays in that function's closure only: a script
//   of the page can call it through the wrapper alone. One that deletes or
//   replaces window.alert gets no box, or its own function's.
// - The origin is read in the module's own world, whose `origin` the page
//   cannot change, and serialized by the engine: "null" for an opaque one (a
//   sandboxed frame, a data: document).
// - The UI process heads a box with what was told for its kind and forgets
//   both kinds as any box opens; a telling's over forgets it. A box no frame
//   told of (a frame that may run no script is never shown to the module, and
//   its alert is reached only from a frame of the same origin) finds nothing
//   told, and names no one.
// - Leaving: a listener of the module's own world, set there at the same
//   moment, before any of the page's, tells the origin as each frame's
//   document hears the engine's beforeunload (after the navigation's policy
//   was decided, measured on 2.50), and queues a task in that world that
//   says the telling is over: it runs after the whole dispatch and the box
//   it opened, if any. The engine opens a frame's leave-page box right after
//   its listeners, before it asks the next frame, and only for frames of the
//   navigating frame's origin. A frame whose document is replaced in that
//   task (about:blank commits at once) drops the queued task: the next
//   window of any frame of the page says it is over instead.
// - document.open() (document.write() too, when it opens) drops every
//   listener of the window, the module's too: that frame's question would
//   come untold, after another frame's telling in the same dispatch. Once a
//   document of the page may have been opened, what was told is over and
//   the page's leave tellings name no one, until its top level has a new
//   document.
// - The top level's new document ends whatever the page told before, told
//   on the module's one connection, ahead of anything that document tells
//   (its load's own signals come another way, in no set order with these).
#include "box_askers.hpp"

#include <webkit2/webkit-web-extension.h>

#include <map>
#include <string>
#include <utility>

#include "gate_link.hpp"
#include "navigation_gate_protocol.hpp"

namespace host::webext {
namespace {

namespace gate = host::navigation_gate;

// Run on a fresh window of the page's world, before any of the page's
// scripts; nothing it looks up later can be changed by them. A message is
// made text (the page's own toString may run, and open boxes of its own)
// before the asker is told, so that no script runs between the telling and
// the engine's function.
constexpr const char* kWrapBoxes = R"JS((function (asks, over, opens) {
  'use strict';
  const self = globalThis, apply = Reflect.apply, define = Object.defineProperty;
  const wrap = (owner, name, by) => {
    const engines = owner && owner[name];
    if (typeof engines !== 'function') return;
    const wrapped = { [name](...args) { return by(engines, this, args); } }[name];
    define(owner, name, { value: wrapped, writable: true, enumerable: true, configurable: true });
  };
  const text = (value) => value === undefined ? value : `${value}`;
  const messages = {
    alert: (args) => args.length === 0 ? [] : [text(args[0])],
    confirm: (args) => [text(args[0])],
    prompt: (args) => [text(args[0]), text(args[1])],
  };
  for (const name of ['alert', 'confirm', 'prompt']) {
    const message = messages[name];
    wrap(self, name, (engines, _, args) => {
      const given = message(args);
      asks();
      try { return apply(engines, self, given); } finally { over(); }
    });
  }
  const documents = self.Document && self.Document.prototype;
  for (const name of ['open', 'write', 'writeln'])
    wrap(documents, name, (engines, that, args) => { opens(); return apply(engines, that, args); });
}))JS";

// In the module's own world. Capturing, and set first: no listener of the
// page's runs before it or can stop it. The task it queues runs after the
// whole dispatch and the box it opened, if any.
constexpr const char* kWatchLeaving = R"JS((function (asks, over) {
  'use strict';
  addEventListener('beforeunload', (event) => { if (event.isTrusted) { asks(); setTimeout(over); } }, true);
}))JS";

// What one page told of its leave-page boxes. The web process's main thread
// only, as every signal and script call of the module.
struct PageAskers {
  bool leave_told = false;        // a frame's leave-page box was announced and is not over
  bool documents_opened = false;  // a document of the page was (maybe) opened since its top document began
};

std::map<guint64, PageAskers>& pages() {
  static auto* pages = new std::map<guint64, PageAskers>();  // lives for the process
  return *pages;
}

PageAskers& askers_of(WebKitWebPage* page) {
  const guint64 id = webkit_web_page_get_id(page);
  auto [at, added] = pages().try_emplace(id);
  if (added)
    g_object_weak_ref(
        G_OBJECT(page), [](gpointer id, GObject*) { pages().erase(GPOINTER_TO_SIZE(id)); }, GSIZE_TO_POINTER(id));
  return at->second;
}

void tell(guint64 page, const std::string& line) { (void)ask_gate(page, line); }

void tell_leave_over(guint64 page, PageAskers& askers) {
  if (std::exchange(askers.leave_told, false)) tell(page, gate::kLeaveOver);
}

enum class Telling { BoxAsks, BoxOver, LeaveAsks, LeaveOver, DocumentOpens };

struct Teller {
  guint64 page;
  Telling telling;
  std::string origin;
};

void told(const Teller& teller) {
  auto found = pages().find(teller.page);
  if (found == pages().end()) return;
  PageAskers& askers = found->second;
  switch (teller.telling) {
    case Telling::BoxAsks: tell(teller.page, gate::kBoxAsks + teller.origin); break;
    case Telling::BoxOver: tell(teller.page, gate::kBoxOver); break;
    case Telling::LeaveAsks:
      // An opened document lost the module's listener: a frame may then ask
      // unannounced in the same dispatch, after this one.
      askers.leave_told = true;
      tell(teller.page, gate::kLeaveAsks + (askers.documents_opened ? gate::kUnknownOrigin : teller.origin));
      break;
    case Telling::LeaveOver: tell_leave_over(teller.page, askers); break;
    case Telling::DocumentOpens:
      askers.documents_opened = true;
      tell_leave_over(teller.page, askers);
      break;
  }
}

// A function, handed to the module's scripts only, that tells the UI process
// what it stands for.
JSCValue* teller(JSCContext* context, Teller what) {
  return jsc_value_new_function(
      context, nullptr, G_CALLBACK(+[](gpointer data) { told(*static_cast<Teller*>(data)); }),
      new Teller{std::move(what)}, +[](gpointer data) { delete static_cast<Teller*>(data); }, G_TYPE_NONE, 0);
}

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

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  const bool page_world = world == webkit_script_world_get_default();
  const guint64 id = webkit_web_page_get_id(page);
  PageAskers& askers = askers_of(page);
  if (page_world && webkit_frame_is_main_frame(frame)) {
    // The top level's new document: whatever the page told before is over,
    // and every frame it will have listens afresh.
    askers = {};
    tell(id, gate::kNewDocument);
  } else {
    // A frame's document was replaced, maybe in the task that asked its
    // old one whether it may be left, whose queued task then never runs.
    tell_leave_over(id, askers);
  }
  const std::string origin = document_origin(frame);
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  if (!context) return;
  JSCValue* setup = jsc_context_evaluate(context, page_world ? kWrapBoxes : kWatchLeaving, -1);
  JSCValue* done = nullptr;
  JSCValue* asks = nullptr;
  JSCValue* over = nullptr;
  JSCValue* opens = nullptr;
  if (page_world) {
    asks = teller(context, {id, Telling::BoxAsks, origin});
    over = teller(context, {id, Telling::BoxOver, {}});
    opens = teller(context, {id, Telling::DocumentOpens, {}});
    done = jsc_value_function_call(setup, JSC_TYPE_VALUE, asks, JSC_TYPE_VALUE, over, JSC_TYPE_VALUE, opens, G_TYPE_NONE);
  } else {
    asks = teller(context, {id, Telling::LeaveAsks, origin});
    over = teller(context, {id, Telling::LeaveOver, {}});
    done = jsc_value_function_call(setup, JSC_TYPE_VALUE, asks, JSC_TYPE_VALUE, over, G_TYPE_NONE);
  }
  jsc_context_clear_exception(context);
  for (JSCValue* value : {setup, asks, over, opens, done})
    if (value) g_object_unref(value);
  g_object_unref(context);
}

}  // namespace

void watch_box_askers() {
  for (WebKitScriptWorld* world : {webkit_script_world_get_default(), asker_world()})
    g_signal_connect(world, "window-object-cleared", G_CALLBACK(on_window_object_cleared), nullptr);
}

}  // namespace host::webext
