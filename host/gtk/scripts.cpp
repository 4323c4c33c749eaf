// The page side of the IPC path. The script message handler lives in an
// isolated world whose script runs in the top frame only, so no frame and no
// page-made message reaches it directly; the page's `invoke` and `listen`
// (main world, top frame only) talk to that script through DOM events that
// carry JSON text.
#include "gtk_host.hpp"

namespace host::gtk {

const char* const kIpcWorld = "kv3-host";
const char* const kIpcHandler = "kv3ipc";

const char* ipc_world_script() {
  return R"JS((function () {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.kv3ipc;
  if (!channel || window.top !== window) return;
  const doc = document;
  const send = (body) => doc.dispatchEvent(new CustomEvent('kv3-host-reply', { detail: JSON.stringify(body) }));
  doc.addEventListener('kv3-host-request', (e) => {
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
  });
})();
)JS";
}

const char* page_api_script() {
  return R"JS((function () {
  'use strict';
  if (window.top !== window || Object.prototype.hasOwnProperty.call(window, '__KV3_HOST__')) return;
  const doc = document, parse = JSON.parse, stringify = JSON.stringify, Event_ = CustomEvent;
  const pending = new Map();
  const listeners = new Map();
  let next = 1;
  doc.addEventListener('kv3-host-reply', (e) => {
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
  });
  doc.addEventListener('kv3-host-event', (e) => {
    let m;
    try { m = parse(e.detail); } catch (_) { return; }
    for (const [id, l] of listeners) {
      if (l.event !== m.event) continue;
      try { l.handler({ event: m.event, id, payload: m.payload }); }
      catch (err) { setTimeout(() => { throw err; }); }
    }
  });
  function invoke(cmd, args) {
    return new Promise((resolve, reject) => {
      const id = next++;
      const detail = stringify({ id, cmd: String(cmd), args: args === undefined ? {} : args });
      pending.set(id, { resolve, reject });
      doc.dispatchEvent(new Event_('kv3-host-request', { detail }));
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
}

// Which events the top window listens for, kept from the page's own calls,
// which act as they would without it. It runs in the main world, where the
// page's listeners are, before any script of the page, so every call on the
// top window passes here (also one from a frame through `top`). What the host
// asks is dispatched on the top window: listeners anywhere else (the
// document, a frame's own window) never hear it and are not kept. Kept as the
// DOM keeps them: one per type, callback and capture; a `once` one goes when
// it is invoked (with a listener of ours added just before it), a `signal`
// one when its signal aborts. A page that tampers with the record gains
// nothing: "not listening" lets the question go unheard, as its answer yes
// would, and "listening" only has it asked.
const char* page_listeners_script() {
  return R"JS((function () {
  'use strict';
  if (window.top !== window || Object.prototype.hasOwnProperty.call(window, '__KV3_LISTENERS__')) return;
  const win = window, apply = Reflect.apply, proto = EventTarget.prototype;
  const add = proto.addEventListener, remove = proto.removeEventListener;
  const abortedOf = Object.getOwnPropertyDescriptor(AbortSignal.prototype, 'aborted').get;
  const mapGet = Map.prototype.get, mapSet = Map.prototype.set, splice = Array.prototype.splice;
  const byType = new Map();  // type -> [{listener, capture, fired}]
  const isObject = (v) => v !== null && (typeof v === 'object' || typeof v === 'function');
  const isWindow = (target) => target === win || target === undefined || target === null;
  const at = (list, listener, capture) => {
    for (let i = 0; list && i < list.length; i++)
      if (list[i].listener === listener && list[i].capture === capture) return i;
    return -1;
  };
  function drop(type, entry) {
    const list = apply(mapGet, byType, [type]);
    for (let i = 0; list && i < list.length; i++) {
      if (list[i] !== entry) continue;
      apply(splice, list, [i, 1]);
      if (entry.fired) apply(remove, win, [type, entry.fired, entry.capture]);
      return;
    }
  }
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
        const list = apply(mapGet, byType, [name]);
        if (isObject(listener) && at(list, listener, capture) < 0 &&
            !(signal !== undefined && apply(abortedOf, signal, []))) {
          entry = { listener, capture, fired: null };
          if (once) {
            entry.fired = () => drop(name, entry);
            apply(add, win, [name, entry.fired, { __proto__: null, capture, once: true }]);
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
        let list = apply(mapGet, byType, [name]);
        if (!list) apply(mapSet, byType, [name, list = []]);
        list[list.length] = entry;
        if (signal !== undefined)
          apply(add, signal, ['abort', () => { if (apply(abortedOf, signal, [])) drop(name, entry); }]);
      } catch (_) {}
    },
    removeEventListener(type, listener) {
      if (!isWindow(this) || arguments.length < 2) return apply(remove, this, arguments);
      const name = `${type}`, options = arguments[2];
      const capture = isObject(options) ? !!options.capture : !!options;
      apply(remove, win, [name, listener, capture]);
      try {
        const list = apply(mapGet, byType, [name]);
        const i = at(list, listener, capture);
        if (i >= 0) drop(name, list[i]);
      } catch (_) {}
    },
  };
  proto.addEventListener = own.addEventListener;
  proto.removeEventListener = own.removeEventListener;
  const listens = (type) => {
    const list = apply(mapGet, byType, [`${type}`]);
    return !!list && list.length > 0;
  };
  Object.defineProperty(window, '__KV3_LISTENERS__', {
    value: Object.freeze({ listens }), writable: false, configurable: false, enumerable: false,
  });
})();
)JS";
}

std::string when_listening(const std::string& event, const std::string& script) {
  return "(() => { const l = window.__KV3_LISTENERS__; if (!l || !l.listens(" + Json(event).dump() +
         ")) return false;\n" + script + "\nreturn true; })()";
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
