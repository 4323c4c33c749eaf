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
//   was decided, measured on 2.50). The engine opens a frame's leave-page
//   box right after its listeners, before it asks the next frame, and runs
//   the whole dispatch and that box in one go: a source the module adds to
//   the loop as the first frame tells says the telling is over after it.
//   The next window of any frame of the page says so too (about:blank
//   commits at once, in the same go). A frame the engine runs no script in
//   runs no listener either, a listener of its parent's included (measured
//   on 2.50): it never asks.
// - document.open() drops every listener of the window whose document it
//   opens, the module's too, called from any realm (one the module never saw
//   among them: a frame that may run no script keeps the engine's own), and
//   that frame's question would then come untold, after another frame's
//   telling. What the module goes by is the engine's own dispatch, not any
//   function a page can go around: every window it was shown also carries a
//   listener of the module's for an event whose name only the module knows.
//   As a dispatch's first frame tells, the module sends that event to every
//   window of the page it was shown; if one no longer hears it, every
//   telling of that dispatch names no one.
// - Within the dispatch, a listener of the page's may still open the
//   document of a frame the engine has not asked yet (measured: it may).
//   Opening takes the document's children away, or, where it had none, it
//   must be given some before it can ask (the engine asks no document without
//   a body). The module watches the children of every document it was shown
//   (an observer of its own world, which no page can reach or stop), and the
//   engine reports them at the microtask checkpoint right after each
//   listener, before it asks the next frame (measured on 2.50): a window that
//   then no longer hears the module turns the rest of the dispatch to no one.
// - The top level's new document ends whatever the page told before, told
//   on the module's one connection, ahead of anything that document tells
//   (its load's own signals come another way, in no set order with these).
#include "box_askers.hpp"

#include <webkit2/webkit-web-extension.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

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
constexpr const char* kWrapBoxes = R"JS((function (asks, over) {
  'use strict';
  const self = globalThis, apply = Reflect.apply, define = Object.defineProperty;
  const text = (value) => value === undefined ? value : `${value}`;
  const messages = {
    alert: (args) => args.length === 0 ? [] : [text(args[0])],
    confirm: (args) => [text(args[0])],
    prompt: (args) => [text(args[0]), text(args[1])],
  };
  for (const name of ['alert', 'confirm', 'prompt']) {
    const engines = self[name], message = messages[name];
    if (typeof engines !== 'function') continue;
    const wrapped = { [name](...args) {
      const given = message(args);
      asks();
      try { return apply(engines, self, given); } finally { over(); }
    } }[name];
    define(self, name, { value: wrapped, writable: true, enumerable: true, configurable: true });
  }
}))JS";

// In the module's own world, whose objects no script of the page's reaches.
// Its listeners are set first and capture: no listener of the page's runs
// before them or can stop them. `heard` names the
// event only the module sends. The function set as `probe`, given the top
// window of the page as it is now, says whether this window still hears
// that event, and watches the document it shows now; for a window outside
// that page (its page kept in the history's cache) it says nothing.
constexpr const char* kWatchLeaving = R"JS((function (asks, lost, heard, probe) {
  'use strict';
  addEventListener('beforeunload', (event) => { if (event.isTrusted) asks(); }, true);
  let answered = false;
  addEventListener(heard, () => { answered = true; }, true);
  const listens = () => { answered = false; dispatchEvent(new Event(heard)); return answered; };
  const children = new MutationObserver(() => { if (!listens()) lost(); });
  const watch = () => children.observe(document, { childList: true });
  watch();
  const probed = (live) => { if (top !== live) return null; watch(); return listens(); };
  Object.defineProperty(globalThis, probe, { value: probed, configurable: true });
}))JS";

// The module world's name for a window's probe (kWatchLeaving).
constexpr const char* kProbe = "kv3StillListens";

// What one page told of its leave-page boxes, and the frames it was shown.
// The web process's main thread only, as every signal and script call of
// the module.
struct PageAskers {
  WebKitFrame* main_frame = nullptr;  // weak: null once finalized
  bool leave_told = false;    // a dispatch's leave-page tellings began and are not over
  bool leave_unsure = false;  // a window of the page stopped hearing the module: that dispatch names no one
  std::vector<WebKitFrame*> frames;  // weak: each leaves as it is finalized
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
        G_OBJECT(page),
        [](gpointer id, GObject*) {
          auto gone = pages().find(GPOINTER_TO_SIZE(id));
          if (gone == pages().end()) return;
          if (WebKitFrame* main = gone->second.main_frame)
            g_object_remove_weak_pointer(G_OBJECT(main), reinterpret_cast<gpointer*>(&gone->second.main_frame));
          pages().erase(gone);
        },
        GSIZE_TO_POINTER(id));
  return at->second;
}

void shown_frame(guint64 page, PageAskers& askers, WebKitFrame* frame) {
  if (std::find(askers.frames.begin(), askers.frames.end(), frame) != askers.frames.end()) return;
  askers.frames.push_back(frame);
  g_object_weak_ref(
      G_OBJECT(frame),
      [](gpointer page, GObject* frame) {
        auto found = pages().find(GPOINTER_TO_SIZE(page));
        if (found != pages().end()) std::erase(found->second.frames, reinterpret_cast<WebKitFrame*>(frame));
      },
      GSIZE_TO_POINTER(page));
}

// The module's own world, which no script of the page's can reach.
WebKitScriptWorld* asker_world() {
  static WebKitScriptWorld* world = webkit_script_world_new_with_name("kv3-box-askers");
  return world;
}

// The name of the event only the module sends: no page can listen for it.
const std::string& heard_event() {
  static const std::string name = [] {
    gchar* uuid = g_uuid_string_random();
    std::string made = std::string("kv3-heard-") + uuid;
    g_free(uuid);
    return made;
  }();
  return name;
}

// The window `frame` shows now, in the module's world.
JSCValue* own_window(WebKitFrame* frame) {
  JSCContext* own = webkit_frame_get_js_context_for_script_world(frame, asker_world());
  if (!own) return nullptr;
  JSCValue* window = jsc_context_evaluate(own, "self", -1);
  jsc_context_clear_exception(own);
  g_object_unref(own);
  return window;
}

// Whether the window `frame` shows still hears the module's listeners, where
// it is a window of the page whose top window is `top`; one outside the page
// cannot ask. A frame whose window the module was not shown (it went on to a
// document that may run no script) is not known to listen.
bool still_listens(WebKitFrame* frame, JSCValue* top) {
  JSCContext* own = webkit_frame_get_js_context_for_script_world(frame, asker_world());
  if (!own) return false;
  bool listens = false;
  JSCValue* probe = jsc_context_get_value(own, kProbe);
  if (probe && jsc_value_is_function(probe)) {
    JSCValue* answer = jsc_value_function_call(probe, JSC_TYPE_VALUE, top, G_TYPE_NONE);
    listens = answer && (jsc_value_is_null(answer) || (jsc_value_is_boolean(answer) && jsc_value_to_boolean(answer)));
    if (answer) g_object_unref(answer);
  }
  if (probe) g_object_unref(probe);
  jsc_context_clear_exception(own);
  g_object_unref(own);
  return listens;
}

bool every_window_listens(const PageAskers& askers) {
  JSCValue* top = askers.main_frame ? own_window(askers.main_frame) : nullptr;
  if (!top) return false;
  const std::vector<WebKitFrame*> frames = askers.frames;  // none goes meanwhile, but a copy costs little
  const bool every = std::all_of(frames.begin(), frames.end(), [top](WebKitFrame* frame) { return still_listens(frame, top); });
  g_object_unref(top);
  return every;
}

void tell(guint64 page, const std::string& line) { (void)ask_gate(page, line); }

void tell_leave_over(guint64 page, PageAskers& askers) {
  askers.leave_unsure = false;
  if (std::exchange(askers.leave_told, false)) tell(page, gate::kLeaveOver);
}

// The dispatch runs its frames' listeners and the box one of them opens in
// one go, on this thread: a source of the loop runs after it, before any
// message that could start the next. Set by the module, not by a window,
// whose timers go with it when a listener of the page's removes its frame.
void tell_over_after_the_dispatch(guint64 page) {
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer page) {
        auto found = pages().find(GPOINTER_TO_SIZE(page));
        if (found != pages().end()) tell_leave_over(found->first, found->second);
        return G_SOURCE_REMOVE;
      },
      GSIZE_TO_POINTER(page), nullptr);
}

enum class Telling { BoxAsks, BoxOver, LeaveAsks, ListenerLost };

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
      if (!askers.leave_told) {
        askers.leave_unsure = !every_window_listens(askers);
        tell_over_after_the_dispatch(teller.page);
      }
      askers.leave_told = true;
      tell(teller.page, gate::kLeaveAsks + (askers.leave_unsure ? gate::kUnknownOrigin : teller.origin));
      break;
    case Telling::ListenerLost:
      // Within a dispatch, before the engine asks its next frame; outside
      // one, the next dispatch's first telling finds it.
      if (askers.leave_told && !std::exchange(askers.leave_unsure, true))
        tell(teller.page, gate::kLeaveAsks + std::string(gate::kUnknownOrigin));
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
    askers.leave_told = askers.leave_unsure = false;
    if (askers.main_frame != frame) {
      if (askers.main_frame)
        g_object_remove_weak_pointer(G_OBJECT(askers.main_frame), reinterpret_cast<gpointer*>(&askers.main_frame));
      askers.main_frame = frame;
      g_object_add_weak_pointer(G_OBJECT(frame), reinterpret_cast<gpointer*>(&askers.main_frame));
    }
    tell(id, gate::kNewDocument);
  } else {
    // A frame's document was replaced, maybe in the go that asked its old
    // one whether it may be left.
    tell_leave_over(id, askers);
  }
  const std::string origin = document_origin(frame);
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  if (!context) return;
  JSCValue* setup = jsc_context_evaluate(context, page_world ? kWrapBoxes : kWatchLeaving, -1);
  std::vector<JSCValue*> arguments;
  if (page_world) {
    arguments = {teller(context, {id, Telling::BoxAsks, origin}), teller(context, {id, Telling::BoxOver, {}})};
  } else {
    shown_frame(id, askers, frame);
    arguments = {teller(context, {id, Telling::LeaveAsks, origin}), teller(context, {id, Telling::ListenerLost, {}}),
                 jsc_value_new_string(context, heard_event().c_str()), jsc_value_new_string(context, kProbe)};
  }
  std::vector<JSCValue*> made = arguments;
  made.push_back(setup);
  if (setup) made.push_back(jsc_value_function_callv(setup, static_cast<guint>(arguments.size()), arguments.data()));
  jsc_context_clear_exception(context);
  for (JSCValue* value : made)
    if (value) g_object_unref(value);
  g_object_unref(context);
}

}  // namespace

void watch_box_askers() {
  for (WebKitScriptWorld* world : {webkit_script_world_get_default(), asker_world()})
    g_signal_connect(world, "window-object-cleared", G_CALLBACK(on_window_object_cleared), nullptr);
}

}  // namespace host::webext
