// Generated downloads stay in their workspace: only the native Save dialog
// chooses a destination, and blob addresses are never sent to a system browser.
(function () {
  "use strict";

  var SERVICE_ORIGIN = "__SERVICE_ORIGIN__";
  if (window.location.origin !== SERVICE_ORIGIN || window.top !== window) return;
  if (typeof window.HTMLAnchorElement !== "function") return;

  var NOTICE_ID = "ulmix-native-download-notice";
  var DEFAULT_NAME = "ULMIX-download";
  var MAX_BYTES = 12000000;
  var MAX_NAME = 180;
  var CHUNK = 32768;
  var NOTICE_MS = 6000;
  var FAILED = "The file could not be saved. Try again, or download it through the web version.";

  var registry = new Map();
  var saving = false;
  var createObjectURL = URL.createObjectURL;
  var revokeObjectURL = URL.revokeObjectURL;
  var anchorClick = HTMLAnchorElement.prototype.click;

  function showNotice(text, failed) {
    var old = document.getElementById(NOTICE_ID);
    if (old) old.remove();
    var panel = document.createElement("aside");
    panel.id = NOTICE_ID;
    panel.setAttribute("role", failed ? "alert" : "status");
    var style = panel.style;
    style.position = "fixed";
    style.bottom = "24px";
    style.right = "24px";
    style.zIndex = "2147483646";
    style.maxWidth = "380px";
    style.padding = "14px 16px";
    style.border = "1px solid #a8b7bf55";
    style.borderRadius = "10px";
    style.background = "var(--fleet-panel, #26343c)";
    style.color = "var(--fleet-paper, #e6edf0)";
    style.boxShadow = "inset 0 1px #ffffff18, 0 8px 28px #0006";
    style.font = "13px/1.5 system-ui";
    style.display = "flex";
    style.alignItems = "center";
    style.gap = "16px";
    var message = document.createElement("span");
    message.textContent = text;
    var dismiss = document.createElement("button");
    dismiss.type = "button";
    dismiss.textContent = "Dismiss";
    dismiss.setAttribute("aria-label", "Dismiss download notice");
    dismiss.style.color = "inherit";
    dismiss.style.background = "transparent";
    dismiss.style.border = "1px solid #a8b7bf55";
    dismiss.style.borderRadius = "5px";
    dismiss.style.padding = "4px 8px";
    dismiss.style.font = "inherit";
    dismiss.addEventListener("click", function () {
      panel.remove();
    });
    panel.appendChild(message);
    panel.appendChild(dismiss);
    (document.body || document.documentElement).appendChild(panel);
    if (!failed) {
      setTimeout(function () {
        panel.remove();
      }, NOTICE_MS);
    }
  }

  function fileName(link) {
    var name = link.getAttribute("download") || DEFAULT_NAME;
    name = name.replace(/[<>:"\/\\|?*\u0000-\u001f]/g, "-");
    name = name.replace(/[. ]+$/, "");
    name = name.slice(0, MAX_NAME);
    return name === "" ? DEFAULT_NAME : name;
  }

  function base64(bytes) {
    var text = "";
    for (var i = 0; i < bytes.length; i += CHUNK) {
      text += String.fromCharCode.apply(null, bytes.subarray(i, i + CHUNK));
    }
    return btoa(text);
  }

  function save(bridge, address, blob, name) {
    Promise.resolve()
      .then(function () {
        if (blob) return blob;
        return fetch(address).then(function (response) {
          return response.blob();
        });
      })
      .then(function (file) {
        if (file.size > MAX_BYTES) throw new Error("too large");
        return file.arrayBuffer();
      })
      .then(function (buffer) {
        return bridge.saveFile(name, base64(new Uint8Array(buffer)), "base64");
      })
      .then(
        function (saved) {
          showNotice(saved ? "File saved." : "Save cancelled.", false);
        },
        function () {
          showNotice(FAILED, true);
        }
      )
      .then(function () {
        saving = false;
      });
  }

  // Answers whether the link was taken (and will be saved natively).
  function relay(link) {
    var bridge = window.__ULMIX_ZADIDER__;
    if (!bridge || typeof bridge.saveFile !== "function" || !link.hasAttribute("download")) return false;
    var address;
    try {
      address = new URL(link.getAttribute("href") || "", window.location.href);
    } catch (error) {
      return false;
    }
    if (address.protocol !== "blob:" || address.origin !== window.location.origin) return false;
    if (saving) {
      showNotice("Finish the open Save dialog first.", false);
      return true;
    }
    // Taken now: the page may revoke the address right after its click.
    var blob = registry.get(address.href);
    var name = fileName(link);
    saving = true;
    save(bridge, address.href, blob, name);
    return true;
  }

  URL.createObjectURL = function (object) {
    var address = createObjectURL.call(this, object);
    if (object instanceof Blob) registry.set(String(address), object);
    return address;
  };
  URL.revokeObjectURL = function (address) {
    registry.delete(String(address));
    return revokeObjectURL.call(this, address);
  };
  HTMLAnchorElement.prototype.click = function () {
    if (relay(this)) return;
    return anchorClick.call(this);
  };
  document.addEventListener("click", function (event) {
    if (event.defaultPrevented || event.button !== 0) return;
    var target = event.target;
    if (!(target instanceof Element)) return;
    var link = target.closest("a[download]");
    if (link && relay(link)) {
      event.preventDefault();
      event.stopImmediatePropagation();
    }
  });
})();
