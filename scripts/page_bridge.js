// The page bridge: the one object through which service pages reach the
// program, and the keeper of the workspace's desktop sign-in in the page.
// The window builder fills in the product word, the workspace slug (a JSON
// string literal) and the rendering mode before it injects this text; the
// service origin is filled in at build time.
(function () {
  "use strict";

  var SERVICE_ORIGIN = "__SERVICE_ORIGIN__";
  if (window.top !== window || window.location.origin !== SERVICE_ORIGIN) return;

  var product = "__ZADIDER_PRODUCT__";
  var slug = __WORKSPACE_SLUG__;
  var rendering = "__RENDERING_MODE__";
  var fullEdition = product === "ulmix";

  // Taken now, before any page script runs, so a page cannot swap them later.
  var ipc = window.__KV3_HOST__;
  var hostInvoke = ipc && typeof ipc.invoke === "function" ? ipc.invoke.bind(ipc) : null;
  var storage = null;
  try {
    storage = window.localStorage;
  } catch (error) {
    storage = null;
  }
  var jsonParse = JSON.parse;
  var jsonStringify = JSON.stringify;

  var TOKEN_RE = /^[0-9a-f]{64}$/;
  var UUID_RE = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;
  var PUBLIC_RADIO_PAGE = "/org/qdr-corp/kv-3";
  var MISMATCH = "The sign-in did not match this workspace.";
  var PANEL_ID = "ulmix-native-sign-in";
  var RENEW_MARGIN_MS = 120000;
  var MAX_LOG_BYTES = 16000000;

  var state = { gameSource: "local", restoring: null, expiresAt: 0 };

  function invoke(command, args) {
    if (!hostInvoke) return Promise.reject("Desktop commands are unavailable.");
    try {
      return Promise.resolve(hostInvoke(command, args || {}));
    } catch (error) {
      return Promise.reject(error);
    }
  }

  function orNull(value) {
    return value === undefined || value === null ? null : value;
  }

  function invokeCompanion(command, args) {
    return invoke(command, args).catch(function (failure) {
      if (typeof failure === "string") throw new Error(failure);
      throw failure;
    });
  }

  function routeCompanion(operation, args) {
    return invokeCompanion("companion_route", { operation: operation, args: args });
  }

  function pairedCall(operation, args) {
    args = args || {};
    var local = function () {
      if (operation === "game_status" && state.gameSource !== "local") {
        var fresh = Object.assign({}, args, { since: null });
        return invoke(operation, fresh).then(function (reply) {
          state.gameSource = "local";
          return reply;
        });
      }
      return invoke(operation, args);
    };
    if (!fullEdition) return local();
    return routeCompanion(operation, args)
      .then(function (result) {
        if (
          result && result.remote && operation === "game_status" &&
          state.gameSource !== result.sourceId && result.value === null
        ) {
          return routeCompanion(operation, Object.assign({}, args, { since: null }));
        }
        return result;
      })
      .then(function (result) {
        if (!result || !result.remote) return local();
        var value = result.value;
        if (operation === "voice_status" && value) {
          value.remote = true;
          value.sourceComputer = result.device;
        }
        if (operation === "game_status") {
          state.gameSource = result.sourceId;
          if (value) value.sourceComputer = result.device;
        }
        return value;
      });
  }

  function base64Bytes(text) {
    var binary = atob(text);
    var bytes = new Uint8Array(binary.length);
    for (var i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
    return bytes;
  }

  function sessionLogs(profileId, handle, file) {
    var base = { profileId: profileId, handle: handle, file: orNull(file) };
    var source = null;
    function read(offset, size) {
      var args = Object.assign({}, base, { offset: offset, size: size });
      if (source !== "local" && fullEdition) {
        return routeCompanion("game_session_logs", args).then(function (answer) {
          if (source !== null && (!answer || !answer.remote || answer.sourceId !== source)) {
            throw new Error("The paired computer changed while reading this log. Try again.");
          }
          if (answer && answer.remote) {
            source = answer.sourceId;
            return answer.value;
          }
          source = "local";
          return invokeCompanion("game_session_logs", args);
        });
      }
      source = "local";
      return invokeCompanion("game_session_logs", args);
    }
    return read(null, null).then(function (first) {
      if (file === undefined || file === null) return first;
      var channel = first && first.channel;
      var logs = first && first.logs;
      var size = first && first.size;
      if (!Number.isSafeInteger(size) || size < 0 || size > MAX_LOG_BYTES) {
        throw new Error("Update ULMIX Zadider on both computers to read connected logs.");
      }
      var decoder = new TextDecoder("utf-8");
      var offset = 0;
      var text = "";
      function step(result) {
        if (offset >= size) return { channel: channel, logs: logs, text: text };
        if (!result || typeof result.chunk !== "string" || result.size !== size) {
          throw new Error("The log changed while it was being read. Try again.");
        }
        var bytes;
        try {
          bytes = base64Bytes(result.chunk);
        } catch (error) {
          throw new Error("The log could not be read.");
        }
        if (bytes.length === 0 || bytes.length > size - offset) {
          throw new Error("The log could not be read.");
        }
        offset += bytes.length;
        text += decoder.decode(bytes, { stream: offset < size });
        if (offset >= size) return { channel: channel, logs: logs, text: text };
        return read(offset, size).then(step);
      }
      return step(first);
    });
  }

  function targetAllowed(target) {
    if (typeof target !== "string" || target.charAt(0) !== "/" || target.charAt(1) === "/") return false;
    var url;
    try {
      url = new URL(target, window.location.origin);
    } catch (error) {
      return false;
    }
    if (url.origin !== window.location.origin) return false;
    var path = url.pathname;
    if (path === "/org/" + slug + "/kv-3") return true;
    if (slug === "qdr-corp" && path === "/org/qdr-corp/distress") return true;
    if (slug === "qdr") return path === "/app" || path === "/distress" || path === "/admin/organizations";
    return path === "/org/" + slug + "/app";
  }

  function tokenKey() {
    return "ulmix_session_token_" + slug;
  }

  function removePanel() {
    var panel = document.getElementById(PANEL_ID);
    if (panel) panel.remove();
  }

  function acceptSession(data, navigate) {
    return new Promise(function (resolve) {
      if (
        !data || typeof data !== "object" || data.tenant !== slug ||
        typeof data.token !== "string" || !TOKEN_RE.test(data.token) ||
        !data.profile || typeof data.profile !== "object" || typeof data.profile.id !== "string" ||
        !targetAllowed(data.target)
      ) {
        throw new Error(MISMATCH);
      }
      var profileText = jsonStringify(data.profile);
      var entries = [
        ["ulmix_session_token_" + slug, data.token],
        ["ulmix_user_profile_" + slug, profileText],
        ["ulmix_session_token", data.token],
        ["ulmix_user_profile", profileText],
        ["ulmix_org_context", jsonStringify({ slug: slug, name: slug === "qdr" ? "QDR Group" : slug })],
      ];
      if (!storage) throw new Error("Local storage is unavailable.");
      var kept = entries.map(function (entry) {
        return storage.getItem(entry[0]);
      });
      var previousProfile = null;
      try {
        previousProfile = jsonParse(kept[1]);
      } catch (error) {
        previousProfile = null;
      }
      var restored =
        kept[0] === null || !previousProfile || typeof previousProfile !== "object" ||
        previousProfile.id !== data.profile.id;
      for (var i = 0; i < entries.length; i++) {
        try {
          storage.setItem(entries[i][0], entries[i][1]);
        } catch (error) {
          entries.forEach(function (entry, index) {
            try {
              if (kept[index] === null) storage.removeItem(entry[0]);
              else storage.setItem(entry[0], kept[index]);
            } catch (ignored) {
              // Put back what can be put back.
            }
          });
          throw error;
        }
      }
      var expiry = Date.parse(data.expiresAt);
      state.expiresAt = isNaN(expiry) ? 0 : expiry;
      if (restored) window.dispatchEvent(new CustomEvent("ulmix:session-restored"));
      removePanel();
      if (navigate) {
        var here = window.location;
        var targetPath = new URL(data.target, here.origin).pathname;
        if (
          slug === "qdr-corp" && here.pathname === PUBLIC_RADIO_PAGE &&
          /^\?case=/.test(here.search) && UUID_RE.test(here.search.slice(6)) &&
          targetPath === PUBLIC_RADIO_PAGE
        ) {
          here.replace(PUBLIC_RADIO_PAGE + here.search);
        } else {
          here.replace(data.target);
        }
      }
      resolve(undefined);
    });
  }

  function resume() {
    if (state.restoring) return state.restoring;
    var pending = invoke("resume_zadider_session", {}).then(function (record) {
      if (record === null || record === undefined) return false;
      var navigate = /\/auth\/login$/.test(window.location.pathname);
      return acceptSession(record, navigate).then(function () {
        return true;
      });
    });
    state.restoring = pending;
    var settle = function () {
      if (state.restoring === pending) state.restoring = null;
    };
    pending.then(settle, settle);
    return pending;
  }

  function ensureSession() {
    var stored = null;
    try {
      stored = storage ? storage.getItem(tokenKey()) : null;
    } catch (error) {
      stored = null;
    }
    if (state.expiresAt > Date.now() + RENEW_MARGIN_MS && typeof stored === "string" && TOKEN_RE.test(stored)) {
      return Promise.resolve(true);
    }
    return resume();
  }

  // --- the sign-in panel while a desktop sign-in runs in the browser ---
  var panelFailed = false;

  function applyStyle(element, style) {
    Object.keys(style).forEach(function (key) {
      element.style[key] = style[key];
    });
  }

  function buildPanel() {
    var panel = document.createElement("section");
    panel.id = PANEL_ID;
    panel.setAttribute("role", "dialog");
    panel.setAttribute("aria-modal", "true");
    applyStyle(panel, {
      position: "fixed", inset: "0", zIndex: "2147483647", background: "#0a1019ed", color: "#f1f5fa",
      display: "grid", placeItems: "center", padding: "24px", fontFamily: "system-ui", textAlign: "center",
    });
    var surface = document.createElement("div");
    applyStyle(surface, {
      width: "min(100%, 420px)", padding: "32px", border: "1px solid #657987", borderRadius: "16px",
      boxShadow: "0 18px 70px #0008", background: "linear-gradient(150deg,#263943,#18242e)",
    });
    var heading = document.createElement("h1");
    heading.style.fontSize = "24px";
    var paragraph = document.createElement("p");
    paragraph.setAttribute("role", "status");
    applyStyle(paragraph, { margin: "12px 0 24px", color: "#d2e1e9", lineHeight: "1.5" });
    var button = document.createElement("button");
    button.type = "button";
    applyStyle(button, {
      padding: "10px 24px", border: "1px solid #849aad", borderRadius: "8px", color: "white",
      background: "#344b5d",
    });
    button.addEventListener("click", function () {
      if (panelFailed) {
        panel.remove();
        return;
      }
      invoke("cancel_zadider_sign_in", {}).then(
        function () {
          panel.remove();
        },
        function () {
          // The panel stays while the sign-in cannot be cancelled.
        }
      );
    });
    panel.addEventListener("keydown", function (event) {
      if (event.key === "Escape") {
        event.preventDefault();
        button.click();
      } else if (event.key === "Tab") {
        event.preventDefault();
        button.focus();
      }
    });
    surface.appendChild(heading);
    surface.appendChild(paragraph);
    surface.appendChild(button);
    panel.appendChild(surface);
    (document.body || document.documentElement).appendChild(panel);
    button.focus();
    return panel;
  }

  function onDesktopAuth(event) {
    var detail = (event && event.detail) || {};
    if (detail.state === "complete" || detail.state === "cancelled") {
      removePanel();
      return;
    }
    var provider = detail.provider === "Brask" ? "Brask" : "WEQ";
    panelFailed = detail.state === "failed";
    var heading = panelFailed ? "Sign-in couldn\u2019t finish" : "Sign in with " + provider;
    var panel = document.getElementById(PANEL_ID) || buildPanel();
    panel.setAttribute("aria-label", heading);
    panel.querySelector("h1").textContent = heading;
    panel.querySelector("p").textContent = detail.message === undefined ? "" : String(detail.message);
    panel.querySelector("button").textContent = panelFailed ? "Done" : "Cancel";
  }

  // --- the bridge object ---
  var bridge = {
    version: "6.1.9",
    product: product,
    workspaceSlug: slug,
    rendering: rendering,
    publicRadioBrask: true,
    display: Object.freeze({
      list: function () {
        return invoke("second_screen_displays", {});
      },
      action: function (action, id) {
        return invoke("second_screen_action", { action: action, id: orNull(id) });
      },
    }),
    broadcastAudioOwner: function (claim) {
      return invoke("broadcast_audio_owner", { claim: claim === true });
    },
    startupFullscreen: function (active) {
      return invoke("set_startup_fullscreen", { active: active === true });
    },
    openMissionStation: function (kind, id) {
      return invoke("open_mission_station", { kind: kind, id: id });
    },
    openControls: function () {
      return invoke("show_controls", {});
    },
    openPrivateRadio: function () {
      return invoke("open_private_radio", {});
    },
    openSoftwareUpdate: function () {
      return invoke("show_controls", { section: "updates" });
    },
    getRenderingPreferences: function () {
      return invoke("get_rendering_preferences", {});
    },
    setGpuAcceleration: function (enabled) {
      return invoke("set_gpu_acceleration", { enabled: enabled === true });
    },
    restartForRendering: function () {
      return invoke("restart_for_rendering", {});
    },
    replyToRestart: function (id, allowed) {
      return invoke("acknowledge_restart", { id: id, allowed: allowed === true });
    },
    resumeSession: function () {
      return resume();
    },
    acceptSession: function (data, navigate) {
      return acceptSession(data, navigate === undefined ? false : navigate);
    },
    ensureSession: function () {
      return ensureSession();
    },
    forgetSession: function () {
      return invoke("forget_zadider_session", {});
    },
    saveFile: function (name, content, encoding) {
      return invoke("save_workspace_file", {
        name: name, content: content, encoding: encoding === undefined ? "utf8" : encoding,
      });
    },
    voice: Object.freeze({
      openView: function (mode) {
        return invoke("open_radio_view", { mode: mode });
      },
      viewAction: function (action) {
        return invoke("radio_view_action", { action: action });
      },
      status: function () {
        return pairedCall("voice_status");
      },
      join: function (scope) {
        return pairedCall("voice_join", { scope: scope });
      },
      updateScope: function (scope) {
        return pairedCall("voice_update_scope", { scope: scope });
      },
      leave: function () {
        return pairedCall("voice_leave");
      },
      control: function (command) {
        return pairedCall("voice_control", { command: command });
      },
    }),
    game: Object.freeze({
      readScreen: function (mode) {
        return pairedCall("game_read_screen", { mode: mode });
      },
      overlayAction: function (action, size) {
        var width = size === undefined || size === null ? null : orNull(size.width);
        var height = size === undefined || size === null ? null : orNull(size.height);
        return invoke("game_overlay_action", { action: action, width: width, height: height });
      },
      overlayDisplays: function () {
        return invoke("game_overlay_displays", {});
      },
      overlayDisplay: function (id) {
        return invoke("game_overlay_display", { id: String(id) });
      },
      overlayShortcut: function (accelerator) {
        return invoke("game_overlay_shortcut", { accelerator: String(accelerator) });
      },
      overlayScreenWatch: function (enabled) {
        return invoke("game_overlay_screen_watch", { enabled: enabled === true });
      },
      watchScreen: function (view) {
        return invoke("game_watch_screen", { view: String(view) });
      },
      status: function (profileId, handle, since) {
        return pairedCall("game_status", { profileId: profileId, handle: handle, since: orNull(since) });
      },
      locationStatus: function (profileId, handle, since) {
        return pairedCall("game_status", {
          profileId: profileId, handle: handle, since: orNull(since), readLocation: true,
        });
      },
      connect: function (profileId, handle) {
        return pairedCall("game_connect", { profileId: profileId, handle: handle });
      },
      change: function (profileId, handle, action, name, value) {
        return pairedCall("game_change", {
          profileId: profileId, handle: handle, action: action, name: orNull(name), value: orNull(value),
        });
      },
      sessionLogs: function (profileId, handle, file) {
        return sessionLogs(profileId, handle, file);
      },
      openOverlay: function (configuration) {
        return pairedCall("open_game_overlay", { configuration: configuration });
      },
    }),
  };
  if (fullEdition) {
    bridge.companion = Object.freeze({
      status: function () {
        return invokeCompanion("companion_status", {});
      },
      host: function (address) {
        return invokeCompanion("companion_host", { address: address });
      },
      pair: function (invitation) {
        return invokeCompanion("companion_pair", { invitation: invitation });
      },
      stop: function () {
        return invokeCompanion("companion_stop", {});
      },
    });
  } else {
    bridge.radioLocation = Object.freeze({
      connect: function (profileId, handle) {
        return invokeCompanion("radio_location_connect", { profileId: profileId, handle: handle });
      },
      status: function (profileId, handle, arm) {
        return invokeCompanion("radio_location_status", { profileId: profileId, handle: handle, arm: arm });
      },
    });
  }
  Object.defineProperty(window, "__ULMIX_ZADIDER__", {
    value: Object.freeze(bridge),
    configurable: false,
    writable: false,
    enumerable: false,
  });

  // --- keeping the session alive ---
  function quietly(promise) {
    promise.catch(function () {});
  }

  function ready() {
    document.documentElement.dataset.ulmixRendering = rendering;
    quietly(ensureSession());
  }
  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", ready, { once: true });
  } else {
    ready();
  }
  window.setInterval(function () {
    quietly(ensureSession());
  }, 60000);
  window.addEventListener("focus", function () {
    quietly(ensureSession());
  });
  document.addEventListener("visibilitychange", function () {
    if (document.visibilityState === "visible") quietly(ensureSession());
  });
  window.addEventListener("ulmix:desktop-auth", onDesktopAuth);
})();
