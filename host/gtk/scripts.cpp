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
