// The page side of the IPC path. The script message handler lives in an
// isolated world whose script runs in the top frame only, so no frame and no
// page-made message reaches it directly; the page's `invoke` and `listen`
// (main world, top frame only) talk to that script through DOM events that
// carry JSON text, dispatched on a port: an EventTarget the two scripts share
// and no page script can reach. Not the document: document.open() erases the
// listeners of the document and the window, and a page that rewrites itself
// keeps its bridge.
#include "gtk_host.hpp"

namespace host::gtk {

const char* const kIpcWorld = "kv3-host";
const char* const kIpcHandler = "kv3ipc";

namespace {

// Both worlds' scripts run at document start, before any script of the page,
// in no set order; each offers the other its port on the document, and the
// first to hear the other's offer takes that port and says so by cancelling it.
constexpr const char* kMeetOnAPort = R"JS(
  const meet = (doc, met) => {
    const mine = new EventTarget();
    if (!doc.dispatchEvent(new MouseEvent('kv3-host-port', { relatedTarget: mine, cancelable: true }))) return met(mine);
    const take = (e) => {
      const theirs = e.relatedTarget;
      if (!theirs || theirs === mine) return;
      e.preventDefault();
      doc.removeEventListener('kv3-host-port', take);
      met(theirs);
    };
    doc.addEventListener('kv3-host-port', take);
  };
)JS";

}  // namespace

const char* ipc_world_script() {
  static const std::string text = std::string(R"JS((function () {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.kv3ipc;
  if (!channel || window.top !== window) return;)JS") + kMeetOnAPort + R"JS(
  let port = null;
  const tell = (type, detail) => { if (port) port.dispatchEvent(new CustomEvent(type, { detail })); };
  const send = (body) => tell('kv3-host-reply', JSON.stringify(body));
  // The host's events, from scripts it runs in this world (host_event_script).
  Object.defineProperty(window, 'kv3HostEvent', { value: (detail) => tell('kv3-host-event', detail) });
  const request = (e) => {
    if (typeof e.detail !== 'string') return;
    let req;
    try { req = JSON.parse(e.detail); } catch (_) { return; }
    if (!req || typeof req.id !== 'number' || typeof req.cmd !== 'string') return;
    const id = req.id;
    let message;
    try { message = JSON.stringify({ cmd: req.cmd, args: req.args === undefined ? {} : req.args }); }
    catch (err) { send({ id, ok: false, error: 'invalid arguments' }); return; }
    channel.postMessage(message).then(
      (value) => send({ id, ok: true, value: typeof value === 'string' ? value : 'null' }),
      (err) => send({ id, ok: false, error: String(err && err.message !== undefined ? err.message : err) }));
  };
  meet(document, (p) => { port = p; port.addEventListener('kv3-host-request', request); });
})();
)JS";
  return text.c_str();
}

const char* page_api_script() {
  static const std::string text = std::string(R"JS((function () {
  'use strict';
  if (window.top !== window || Object.prototype.hasOwnProperty.call(window, '__KV3_HOST__')) return;
  const parse = JSON.parse, stringify = JSON.stringify, Event_ = CustomEvent, apply = Reflect.apply;
  const dispatch = EventTarget.prototype.dispatchEvent;)JS") + kMeetOnAPort + R"JS(
  const pending = new Map();
  const listeners = new Map();
  let next = 1, port = null;
  const reply = (e) => {
    let r;
    try { r = parse(e.detail); } catch (_) { return; }
    const p = r && pending.get(r.id);
    if (!p) return;
    pending.delete(r.id);
    if (r.ok) {
      let v = null;
      try { v = parse(r.value); } catch (_) {}
      p.resolve(v);
    } else {
      p.reject(String(r.error));
    }
  };
  const hostEvent = (e) => {
    let m;
    try { m = parse(e.detail); } catch (_) { return; }
    for (const [id, l] of listeners) {
      if (l.event !== m.event) continue;
      try { l.handler({ event: m.event, id, payload: m.payload }); }
      catch (err) { setTimeout(() => { throw err; }); }
    }
  };
  meet(document, (p) => {
    port = p;
    port.addEventListener('kv3-host-reply', reply);
    port.addEventListener('kv3-host-event', hostEvent);
  });
  // Without the isolated world's script (no port) a call stays unanswered.
  function invoke(cmd, args) {
    return new Promise((resolve, reject) => {
      const id = next++;
      const detail = stringify({ id, cmd: String(cmd), args: args === undefined ? {} : args });
      pending.set(id, { resolve, reject });
      if (port) apply(dispatch, port, [new Event_('kv3-host-request', { detail })]);
    });
  }
  async function listen(event, handler) {
    const name = String(event);
    const id = await invoke('event.listen', { event: name });
    listeners.set(id, { event: name, handler });
    return () => {
      listeners.delete(id);
      return invoke('event.unlisten', { event: name, id }).catch(() => {});
    };
  }
  Object.defineProperty(window, '__KV3_HOST__', {
    value: Object.freeze({ invoke, listen }), writable: false, configurable: false, enumerable: false,
  });
})();
)JS";
  return text.c_str();
}

std::string host_event_script(const std::string& detail_json) {
  return "if (typeof kv3HostEvent === 'function') kv3HostEvent(" + detail_json + ");";
}

// Which events the top window listens for, kept from the page's own calls,
// which act as they would without it. It runs in the main world, where the
// page's listeners are, before any script of the page, so every call on the
// top window passes here (also one from a frame through `top`). What the host
// asks is dispatched on the top window: listeners anywhere else (the
// document, a frame's own window) never hear it and are not kept. Kept as the
// DOM keeps them: one per type, callback and capture; a `once` one goes when
// it is invoked (with a listener of ours added just before it, which knows
// its entry), a `signal` one when its signal aborts (one `abort` listener of
// ours per signal, holding only the entries still kept). An entry goes with
// its listener, so the record holds nothing the DOM let go, and each call
// costs a few map steps. When document.open() erases the window's listeners,
// the record starts again from nothing. A page that tampers with the record gains nothing:
// "not listening" lets the question go unheard, as its answer yes would, and
// "listening" only has it asked.
const char* page_listeners_script() {
  return R"JS((function () {
  'use strict';
  if (window.top !== window || Object.prototype.hasOwnProperty.call(window, '__KV3_LISTENERS__')) return;
  const win = window, apply = Reflect.apply, proto = EventTarget.prototype;
  const add = proto.addEventListener, remove = proto.removeEventListener, dispatch = proto.dispatchEvent;
  const docProto = Document.prototype, Event_ = Event;
  const getter = (object, name) => Object.getOwnPropertyDescriptor(object, name).get;
  const abortedOf = getter(AbortSignal.prototype, 'aborted'), sizeOf = getter(Map.prototype, 'size');
  const mapGet = Map.prototype.get, mapSet = Map.prototype.set, mapDelete = Map.prototype.delete;
  const mapForEach = Map.prototype.forEach;
  const setAdd = Set.prototype.add, setDelete = Set.prototype.delete, setForEach = Set.prototype.forEach;
  const weakGet = WeakMap.prototype.get, weakSet = WeakMap.prototype.set, Map_ = Map, Set_ = Set;
  // type -> listener -> [bubbling entry, capturing entry]; a type or a listener
  // without an entry has no key.
  let byType = new Map_();
  // signal -> the entries its abort ends.
  const bySignal = new WeakMap();
  const isObject = (v) => v !== null && (typeof v === 'object' || typeof v === 'function');
  const isWindow = (target) => target === win || target === undefined || target === null;
  const aborted = (signal) => apply(abortedOf, signal, []);
  const pairOf = (type, listener) => {
    const listeners = apply(mapGet, byType, [type]);
    return listeners && apply(mapGet, listeners, [listener]);
  };
  const find = (type, listener, capture) => {
    const pair = pairOf(type, listener);
    return pair ? pair[capture ? 1 : 0] : null;
  };
  function keep(entry) {
    let listeners = apply(mapGet, byType, [entry.type]);
    if (!listeners) apply(mapSet, byType, [entry.type, listeners = new Map_()]);
    let pair = apply(mapGet, listeners, [entry.listener]);
    if (!pair) apply(mapSet, listeners, [entry.listener, pair = [null, null]]);
    pair[entry.capture ? 1 : 0] = entry;
  }
  function drop(entry) {
    const pair = pairOf(entry.type, entry.listener), at = entry.capture ? 1 : 0;
    if (!pair || pair[at] !== entry) return;
    pair[at] = null;
    if (!pair[1 - at]) {
      const listeners = apply(mapGet, byType, [entry.type]);
      apply(mapDelete, listeners, [entry.listener]);
      if (apply(sizeOf, listeners, []) === 0) apply(mapDelete, byType, [entry.type]);
    }
    if (entry.fired) apply(remove, win, [entry.type, entry.fired, entry.capture]);
    if (entry.ends) apply(setDelete, entry.ends, [entry]);
  }
  function endsOf(signal) {
    let ends = apply(weakGet, bySignal, [signal]);
    if (!ends) {
      const own = ends = new Set_();
      apply(add, signal, ['abort', () => { if (aborted(signal)) apply(setForEach, own, [drop]); }]);
      apply(weakSet, bySignal, [signal, own]);
    }
    return ends;
  }
  // document.open() erases every listener of the window (so does a write to a
  // closed document, which opens it): the record starts again with them. A
  // listener of ours tells whether they went, after each such call and before
  // the host asks, which also sees an open borrowed from another realm.
  const probe = 'kv3-listeners-probe';
  let heard = false;
  const hear = () => { heard = true; };
  apply(add, win, [probe, hear]);
  function followErase() {
    heard = false;
    try { apply(dispatch, win, [new Event_(probe)]); } catch (_) {}
    if (heard) return;
    apply(add, win, [probe, hear]);
    const unhook = (entry) => { if (entry && entry.ends) apply(setDelete, entry.ends, [entry]); };
    apply(mapForEach, byType, [(listeners) => apply(mapForEach, listeners, [(pair) => { unhook(pair[0]); unhook(pair[1]); }])]);
    byType = new Map_();
  }
  const open = docProto.open, write = docProto.write, writeln = docProto.writeln;
  const rewriting = {
    open() { try { return apply(open, this, arguments); } finally { followErase(); } },
    write() { try { return apply(write, this, arguments); } finally { followErase(); } },
    writeln() { try { return apply(writeln, this, arguments); } finally { followErase(); } },
  };
  docProto.open = rewriting.open;
  docProto.write = rewriting.write;
  docProto.writeln = rewriting.writeln;
  const own = {
    addEventListener(type, listener) {
      if (!isWindow(this) || arguments.length < 2) return apply(add, this, arguments);
      // Each option read once, in the DOM's order, and handed on as read.
      const name = `${type}`, options = arguments[2];
      let capture, once = false, signal, flat;
      if (isObject(options)) {
        capture = !!options.capture;
        once = !!options.once;
        const passive = options.passive;
        signal = options.signal;
        flat = { __proto__: null, capture, once };
        if (passive !== undefined) flat.passive = !!passive;
        if (signal !== undefined) flat.signal = signal;
      } else {
        capture = !!options;
        flat = capture;
      }
      let entry = null;
      try {
        if (isObject(listener) && !(signal !== undefined && aborted(signal))) {
          // One whose signal aborted is gone from the DOM, also while the
          // abort is still being told.
          const kept = find(name, listener, capture);
          if (kept && kept.signal && aborted(kept.signal)) drop(kept);
          if (!kept || find(name, listener, capture) !== kept) {
            entry = { __proto__: null, type: name, listener, capture, signal, ends: null, fired: null };
            if (once) {
              const fired = () => { entry.fired = null; drop(entry); };
              entry.fired = fired;
              apply(add, win, [name, fired, { __proto__: null, capture, once: true }]);
            }
          }
        }
      } catch (_) { entry = null; }  // a signal that is none: the DOM refuses the call
      try {
        apply(add, win, [name, listener, flat]);
      } catch (err) {
        if (entry && entry.fired) apply(remove, win, [name, entry.fired, capture]);
        throw err;
      }
      if (!entry) return;
      try {
        keep(entry);
        if (signal !== undefined) apply(setAdd, entry.ends = endsOf(signal), [entry]);
      } catch (_) {}
    },
    removeEventListener(type, listener) {
      if (!isWindow(this) || arguments.length < 2) return apply(remove, this, arguments);
      const name = `${type}`, options = arguments[2];
      const capture = isObject(options) ? !!options.capture : !!options;
      apply(remove, win, [name, listener, capture]);
      try {
        const kept = find(name, listener, capture);
        if (kept) drop(kept);
      } catch (_) {}
    },
  };
  proto.addEventListener = own.addEventListener;
  proto.removeEventListener = own.removeEventListener;
  const listens = (type) => {
    followErase();
    return !!apply(mapGet, byType, [`${type}`]);
  };
  Object.defineProperty(window, '__KV3_LISTENERS__', {
    value: Object.freeze({ listens }), writable: false, configurable: false, enumerable: false,
  });
})();
)JS";
}

const char* const kQuestionRunsHandler = "kv3questionruns";

// The token tells the window that the page reached the question: a page that
// breaks the post only keeps its own boxes from holding the question, and one
// that posts before it is asked cannot know the token.
std::string when_listening(const std::string& event, const std::string& script, const std::string& token) {
  return "(() => { const l = window.__KV3_LISTENERS__; if (!l || !l.listens(" + Json(event).dump() +
         ")) return false;\ntry { window.webkit.messageHandlers." + kQuestionRunsHandler + ".postMessage(" +
         Json(token).dump() + "); } catch (_) {}\n" + script + "\nreturn true; })()";
}

void add_top_frame_script(WebKitUserContentManager* ucm, const char* source, const char* world) {
  WebKitUserScript* script =
      world ? webkit_user_script_new_for_world(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr, nullptr)
            : webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
}

void add_ipc_road(WebKitUserContentManager* ucm, GCallback on_message, gpointer data) {
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kIpcHandler, kIpcWorld);
  g_signal_connect(ucm, (std::string("script-message-with-reply-received::") + kIpcHandler).c_str(), on_message,
                   data);
  add_top_frame_script(ucm, ipc_world_script(), kIpcWorld);
  add_top_frame_script(ucm, page_api_script(), nullptr);
}

}  // namespace host::gtk
