window.__BRINKMOOR_DESKTOP_SHELL__ = true;
(function () {
  "use strict";

  // The page script that the desktop shell injects into every document of its main window. The
  // shell appends its configuration object and the closing of this function to the text.

  // The framework's command bridge: an object whose invoke(command, args) returns a promise of
  // the command's answer, or rejects with the command's error text.
  var HOST_BRIDGE_GLOBAL = "__BRINKMOOR_HOST__";
  var FRAMEWORK_MARKER_ATTRIBUTE = "data-brinkmoor-host";
  var ZOOM_CACHE_KEY = "brinkmoor:desktop-shell-zoom-v1";
  var TITLEBAR_HEIGHT = 36;
  var CAPTION_WIDTH = 138;
  var TOAST_VISIBLE_MS = 1350;
  var TOAST_CLEAR_MS = 160;
  var PENDING_DOWNLOAD_LIMIT = 32;
  var DROPPED_PATH_TIMEOUT_MS = 5000;
  var REDACTED = "[redacted]";
  var DIAGNOSTIC_LIMIT = 10;
  var DIAGNOSTIC_INPUT_LIMIT = 16384;
  var DIAGNOSTIC_FIELD_LIMIT = 2048;
  var STALE_CACHE_NAME = "brinkmoor-shell-v1";
  var INTERACTIVE_SELECTOR = [
    "button", "a", "input", "select", "textarea", "summary", "[contenteditable='true']",
    "[tabindex]", "[role='button']", "[role='link']", "[role='tab']", "[role='menuitem']",
    "[role='menuitemcheckbox']", "[role='menuitemradio']", "[role='option']", "[role='checkbox']",
    "[role='radio']", "[role='switch']", "[role='slider']", "[role='combobox']", "[role='textbox']",
    "[role='dialog']", "[role='alertdialog']", "[role='menu']", "[role='listbox']",
    "[data-no-window-drag]", "#brinkmoor-win-caption"
  ].join(",");
  var ANIMATION_GATE_ID = "brinkmoor-hidden-animation-gate";
  var ANIMATION_GATE_CSS =
    "html[data-brinkmoor-window-hidden],html[data-brinkmoor-window-hidden] *," +
    "html[data-brinkmoor-window-hidden] *::before,html[data-brinkmoor-window-hidden] *::after" +
    "{animation-play-state:paused!important;}";

  function isFiniteNumber(value) {
    return typeof value === "number" && isFinite(value);
  }

  function isObject(value) {
    return typeof value === "object" && value !== null;
  }

  function toText(value) {
    return value === undefined || value === null ? "" : String(value);
  }

  function callEach(listeners, value) {
    Array.from(listeners).forEach(function (listener) {
      try {
        listener(value);
      } catch (_error) {
        // A listener's failure never stops the others.
      }
    });
  }

  function dispatch(name, detail) {
    try {
      window.dispatchEvent(new CustomEvent(name, { detail: detail }));
    } catch (_error) {
      // Nothing to do when the event cannot be dispatched.
    }
  }

  function invoke(command, args) {
    var host = window[HOST_BRIDGE_GLOBAL];
    if (!isObject(host) || typeof host.invoke !== "function") {
      return undefined;
    }
    try {
      return Promise.resolve(host.invoke(command, args === undefined ? {} : args));
    } catch (error) {
      return Promise.reject(error);
    }
  }

  function freeze(object) {
    return Object.freeze(object);
  }

  function mediaMatches(query) {
    try {
      return typeof window.matchMedia === "function" && window.matchMedia(query).matches;
    } catch (_error) {
      return false;
    }
  }

  function onMediaChange(query, handler) {
    try {
      if (typeof window.matchMedia !== "function") return;
      var list = window.matchMedia(query);
      if (typeof list.addEventListener === "function") list.addEventListener("change", handler);
      else if (typeof list.addListener === "function") list.addListener(handler);
    } catch (_error) {
      // No media query support: nothing to follow.
    }
  }

  function whenDomReady(callback) {
    if (document.readyState === "loading") {
      document.addEventListener("DOMContentLoaded", callback, { once: true });
    } else {
      callback();
    }
  }

  // Page classification: a built-in page of the shell, the Web page, or neither.
  function classifyPage(config) {
    var loc = window.location;
    var path = loc.pathname;
    if (loc.protocol + "//" + loc.host === config.appOrigin &&
        (path === config.onboarding || path === config.loading)) {
      return "builtin";
    }
    if ((loc.protocol === "http:" || loc.protocol === "https:") &&
        (path === "/" || path === "/index.html" || path === "/extensions")) {
      return "web";
    }
    return null;
  }

  // The dark test of the script's own elements (zoom toast, caption buttons).
  function isDarkPage() {
    var root = document.documentElement;
    var theme = root ? root.getAttribute("data-theme") : null;
    if (theme === "dark") return true;
    if (theme === "light") return false;
    var body = document.body;
    if (body && body.hasAttribute("data-ds-dark-theme")) return true;
    if (body && document.getElementById("root")) return false;
    return mediaMatches("(prefers-color-scheme: dark)");
  }

  // Re-applies `apply` whenever the page's dark test may change its answer.
  function followDarkTest(apply) {
    var observer = new MutationObserver(apply);
    if (document.documentElement) {
      observer.observe(document.documentElement, { attributes: true, attributeFilter: ["data-theme"] });
    }
    if (document.body) {
      observer.observe(document.body, { attributes: true, attributeFilter: ["data-ds-dark-theme"] });
    }
    onMediaChange("(prefers-color-scheme: dark)", apply);
  }

  // ---- Web page start-up diagnostics: sanitising ----

  function stripControls(text) {
    var out = "";
    for (var i = 0; i < text.length; i += 1) {
      var code = text.charCodeAt(i);
      if (code < 0x20 || (code >= 0x7f && code <= 0x9f)) continue;
      if (code >= 0xd800 && code <= 0xdbff) {
        var next = text.charCodeAt(i + 1);
        if (next >= 0xdc00 && next <= 0xdfff) {
          out += text[i] + text[i + 1];
          i += 1;
        }
        continue;
      }
      if (code >= 0xdc00 && code <= 0xdfff) continue;
      out += text[i];
    }
    return out;
  }

  function limitField(text) {
    return Array.from(stripControls(text)).slice(0, DIAGNOSTIC_FIELD_LIMIT).join("");
  }

  function sanitizeUrl(value) {
    if (typeof value !== "string" || value === "") return "";
    if (value.length > DIAGNOSTIC_INPUT_LIMIT) return REDACTED;
    try {
      var url = new URL(value, document.baseURI);
      if (url.protocol === "http:" || url.protocol === "https:") {
        return limitField(url.origin + url.pathname);
      }
    } catch (_error) {
      // Falls through to the redaction below.
    }
    return REDACTED;
  }

  var OPENING_PUNCTUATION = /^[([{"']*(https?:)$/i;

  function sanitizeWord(word) {
    var slashes = word.indexOf("//");
    if (slashes >= 0) {
      var match = OPENING_PUNCTUATION.exec(word.slice(0, slashes));
      if (!match) return REDACTED;
      var schemeAt = slashes - match[1].length;
      return word.slice(0, schemeAt) + sanitizeUrl(word.slice(schemeAt));
    }
    var cut = word.search(/[?#]/);
    return cut >= 0 ? word.slice(0, cut) : word;
  }

  function sanitizeText(value) {
    if (typeof value !== "string") return "";
    if (value.length > DIAGNOSTIC_INPUT_LIMIT) return REDACTED;
    var cleaned = stripControls(value);
    var joined = cleaned.split(/\s+/).filter(function (word) { return word !== ""; })
      .map(sanitizeWord).join(" ");
    var squeezed = joined.replace(/\s+/g, "").toLowerCase();
    if (squeezed.indexOf("token=") >= 0 || squeezed.indexOf("token%3d") >= 0 ||
        squeezed.indexOf("bearer") >= 0) {
      return REDACTED;
    }
    return limitField(joined);
  }

  function sanitizePosition(value) {
    return Number.isInteger(value) && value > 0 && value <= 4294967295 ? value : null;
  }

  function __brinkmoorDesktopShellInit(config) {
    if (window.top !== window.self) {
      return;
    }
    var cfg = isObject(config) ? config : {};
    var pageKind = classifyPage(cfg);
    if (pageKind === null) {
      return;
    }
    var isBuiltin = pageKind === "builtin";
    var isWeb = pageKind === "web";
    var isWindows = cfg.isWindows === true;
    var isMacos = cfg.isMacos === true;
    var bootId = typeof cfg.bootId === "string" ? cfg.bootId : "";

    // ---- Zoom ----

    var effectiveLadder = Array.isArray(cfg.zoomLadder) && cfg.zoomLadder.length > 0
      ? cfg.zoomLadder.slice() : [100];
    var onLadder = function (percent) { return effectiveLadder.indexOf(percent) >= 0; };

    function queryZoom() {
      try {
        var raw = new URLSearchParams(window.location.search).get("zoom");
        return raw === null ? null : Number(raw);
      } catch (_error) {
        return null;
      }
    }

    function readZoomMemory() {
      if (bootId === "") return null;
      try {
        var stored = window.localStorage.getItem(ZOOM_CACHE_KEY);
        var prefix = bootId + ":";
        if (typeof stored === "string" && stored.indexOf(prefix) === 0) {
          return Number(stored.slice(prefix.length));
        }
      } catch (_error) {
        // Storage missing or refused: no memory.
      }
      return null;
    }

    function writeZoomMemory(percent) {
      try {
        window.localStorage.setItem(ZOOM_CACHE_KEY, bootId + ":" + String(percent));
      } catch (_error) {
        // Storage missing or refused: nothing is kept.
      }
    }

    function initialZoomPercent() {
      var candidate = isBuiltin ? queryZoom() : readZoomMemory();
      if (candidate !== null && onLadder(candidate)) return candidate;
      if (onLadder(cfg.initialZoomPercent)) return cfg.initialZoomPercent;
      return 100;
    }

    var zoomState = { percent: initialZoomPercent(), ladder: effectiveLadder.slice() };
    var zoomRevision = -1;
    var zoomListeners = new Set();
    var titlebarHeight = TITLEBAR_HEIGHT;

    function currentZoom() {
      return { percent: zoomState.percent, ladder: zoomState.ladder.slice() };
    }

    function applyZoomVariables() {
      var root = document.documentElement;
      if (!root) return;
      var percent = zoomState.percent;
      var scale = isFiniteNumber(percent) && percent > 0 ? percent / 100 : 1;
      root.style.setProperty("--dsh-shell-zoom", String(scale));
      if (isWindows) {
        var chromeScale = scale < 1 ? 1 / scale : 1;
        titlebarHeight = Math.round(TITLEBAR_HEIGHT * chromeScale);
        root.style.setProperty("--dsh-windows-titlebar-height", titlebarHeight + "px");
        root.style.setProperty("--dsh-windows-caption-width", Math.round(CAPTION_WIDTH * chromeScale) + "px");
        root.style.setProperty("--dsh-windows-caption-scale", String(chromeScale));
      }
    }

    // Reads a zoom answer of the shell: null commits nothing.
    function readZoomAnswer(answer) {
      if (!answer) return null;
      if (!isObject(answer)) return { state: currentZoom(), revision: undefined };
      var ladder = Array.isArray(answer.ladder) && answer.ladder.length > 0
        ? answer.ladder.filter(isFiniteNumber) : zoomState.ladder.slice();
      return {
        state: {
          percent: isFiniteNumber(answer.percent) ? answer.percent : zoomState.percent,
          ladder: ladder
        },
        revision: isFiniteNumber(answer.revision) ? answer.revision : undefined
      };
    }

    function commitZoom(next, revision, feedback) {
      if (revision !== undefined) {
        if (revision < zoomRevision) return currentZoom();
        zoomRevision = revision;
      }
      zoomState = { percent: next.percent, ladder: next.ladder.slice() };
      if (isWeb && bootId !== "") writeZoomMemory(zoomState.percent);
      applyZoomVariables();
      if (feedback) showZoomToast(zoomState.percent);
      callEach(zoomListeners, currentZoom());
      return currentZoom();
    }

    function commitZoomAnswer(answer, feedback) {
      var read = readZoomAnswer(answer);
      if (read === null) return currentZoom();
      return commitZoom(read.state, read.revision, feedback);
    }

    function changeZoom(command, args, options) {
      var pending = invoke(command, args);
      if (!pending) return Promise.resolve(currentZoom());
      var feedback = !(isObject(options) && options.silent === true);
      return pending.then(function (answer) {
        commitZoomAnswer(answer, feedback);
        return currentZoom();
      });
    }

    // ---- Zoom toast ----

    var toast = null;
    var toastHideTimer = null;
    var toastClearTimer = null;
    var TOAST_CSS =
      ":host{position:fixed;top:calc(var(--dsh-frame-top-clearance, 48px) + 16px / var(--dsh-shell-zoom, 1));" +
      "left:0;right:0;display:flex;justify-content:center;pointer-events:none;z-index:2147483630;}" +
      ".pill{box-sizing:border-box;min-width:68px;padding:6px 14px;border-radius:9999px;" +
      "border:0.5px solid rgba(15, 17, 21, 0.12);background:rgba(255, 255, 255, 0.92);" +
      "color:rgba(15, 17, 21, 0.9);box-shadow:0 4px 16px rgba(15, 17, 21, 0.12), 0 1px 3px rgba(15, 17, 21, 0.08);" +
      "font-family:-apple-system, BlinkMacSystemFont, \"Segoe UI\", \"PingFang SC\", \"Helvetica Neue\", sans-serif;" +
      "font-size:13px;font-weight:550;line-height:18px;letter-spacing:0.01em;font-variant-numeric:tabular-nums;" +
      "text-align:center;transform-origin:top center;opacity:0;" +
      "transform:scale(calc(1 / var(--dsh-shell-zoom, 1))) translateY(-4px);" +
      "transition:opacity 140ms ease-out, transform 140ms ease-out;}" +
      ".pill[data-visible]{opacity:1;transform:scale(calc(1 / var(--dsh-shell-zoom, 1))) translateY(0);}" +
      ":host([data-dark]) .pill{border-color:rgba(255, 255, 255, 0.14);background:rgba(34, 37, 44, 0.92);" +
      "color:rgba(255, 255, 255, 0.94);box-shadow:0 6px 20px rgba(0, 0, 0, 0.36), 0 1px 4px rgba(0, 0, 0, 0.24);}" +
      "@media (prefers-reduced-motion: reduce){.pill{transition:none;transform:scale(calc(1 / var(--dsh-shell-zoom, 1)));}" +
      ".pill[data-visible]{transform:scale(calc(1 / var(--dsh-shell-zoom, 1)));}}";

    function ensureToast() {
      if (toast) return toast;
      if (!document.body) return null;
      var host = document.createElement("div");
      host.id = "brinkmoor-zoom-toast";
      var shadow = host.attachShadow({ mode: "open" });
      var style = document.createElement("style");
      style.textContent = TOAST_CSS;
      var pill = document.createElement("div");
      pill.className = "pill";
      pill.setAttribute("role", "status");
      pill.setAttribute("aria-atomic", "true");
      shadow.appendChild(style);
      shadow.appendChild(pill);
      document.body.appendChild(host);
      toast = { host: host, pill: pill };
      followDarkTest(applyToastTheme);
      return toast;
    }

    function applyToastTheme() {
      if (!toast) return;
      if (isDarkPage()) toast.host.setAttribute("data-dark", "");
      else toast.host.removeAttribute("data-dark");
    }

    function showZoomToast(percent) {
      var current = ensureToast();
      if (!current) return;
      applyToastTheme();
      clearTimeout(toastHideTimer);
      clearTimeout(toastClearTimer);
      current.pill.textContent = String(percent) + "%";
      current.pill.setAttribute("data-visible", "");
      toastHideTimer = setTimeout(function () {
        current.pill.removeAttribute("data-visible");
        var delay = mediaMatches("(prefers-reduced-motion: reduce)") ? 0 : TOAST_CLEAR_MS;
        toastClearTimer = setTimeout(function () {
          if (!current.pill.hasAttribute("data-visible")) current.pill.textContent = "";
        }, delay);
      }, TOAST_VISIBLE_MS);
    }

    // ---- Hidden state ----

    var windowHidden = false;
    var visibilityRevision = -1;

    function updateHiddenAttribute() {
      var root = document.documentElement;
      if (!root) return;
      if (windowHidden || document.hidden === true) root.setAttribute("data-brinkmoor-window-hidden", "");
      else root.removeAttribute("data-brinkmoor-window-hidden");
    }

    function applyHidden(hidden, revision) {
      if (isFiniteNumber(revision)) {
        if (revision < visibilityRevision) return;
        visibilityRevision = revision;
      }
      var next = Boolean(hidden);
      var changed = next !== windowHidden;
      windowHidden = next;
      window.__brinkmoorWindowHidden = next;
      updateHiddenAttribute();
      if (changed) dispatch("brinkmoor:window-hidden-change", { hidden: next });
    }

    // ---- Step 5 to 7: built-in page bridge, shortcut recording, zoom, hidden state ----

    if (isBuiltin) {
      window.__brinkmoorShell = freeze({
        chooseSurface: function (surface, remember) {
          return invoke("choose_surface", { surface: surface, remember: Boolean(remember) });
        },
        retry: function () { return invoke("retry"); },
        openConsole: function () { return invoke("open_console"); },
        getState: function () { return invoke("get_state"); },
        ensureWebAccess: function () { return invoke("ensure_web_access"); },
        openWebBrowser: function () { return invoke("open_web_browser"); }
      });
    }

    window.__brinkmoorShortcutRecording = freeze({
      set: function (active) {
        var pending = invoke("shortcut_recording_set", { active: Boolean(active) });
        return Promise.resolve(pending).then(function () { return undefined; });
      }
    });

    window.__brinkmoorZoom = freeze({
      getState: currentZoom,
      refresh: function () {
        var pending = invoke("window_zoom_get");
        if (!pending) return Promise.resolve(currentZoom());
        return pending.then(function (answer) {
          return commitZoomAnswer(answer, false);
        }, function () {
          return currentZoom();
        });
      },
      setPercent: function (percent, options) {
        return changeZoom("window_zoom_set", { percent: Math.round(Number(percent)) }, options);
      },
      step: function (delta, options) {
        return changeZoom("window_zoom_step", { delta: delta }, options);
      },
      subscribe: function (listener) {
        if (typeof listener !== "function") return function () {};
        zoomListeners.add(listener);
        return function () { zoomListeners.delete(listener); };
      }
    });

    window.__brinkmoorWindowHidden = false;
    window.__brinkmoorSetWindowHidden = function (hidden, revision) {
      applyHidden(hidden, revision);
    };

    // ---- Step 8: Web page bridges ----

    if (isWeb) {
      installWebBridges();
    }

    function installWebBridges() {
      var clickListeners = new Set();
      var pendingClick = null;

      window.__brinkmoorDispatchNotificationClick = function (payload) {
        var click = {};
        if (isObject(payload)) {
          if (typeof payload.sessionId === "string" && payload.sessionId !== "") click.sessionId = payload.sessionId;
          if (typeof payload.roomId === "string" && payload.roomId !== "") click.roomId = payload.roomId;
        }
        dispatch("brinkmoor://notification-click", click);
        if (clickListeners.size === 0) {
          pendingClick = click;
          return;
        }
        callEach(clickListeners, click);
      };

      var PERMISSIONS = ["granted", "denied", "prompt", "unsupported"];
      var normalizePermission = function (value) {
        return PERMISSIONS.indexOf(value) >= 0 ? value : "unsupported";
      };
      var normalizeMode = function (value) {
        return value === "badge" || value === "both" ? value : "banner";
      };
      var answered = function (command, args, convert, fallback) {
        var pending = invoke(command, args);
        if (!pending) return Promise.resolve(fallback);
        return pending.then(convert);
      };
      var textOrNull = function (value) { return typeof value === "string" ? value : null; };

      window.__brinkmoorNotifications = freeze({
        getState: function () {
          return answered("notification_get_state", undefined, function (answer) {
            var raw = isObject(answer) ? answer : {};
            return {
              enabled: Boolean(raw.enabled),
              permission: normalizePermission(raw.permission),
              mode: normalizeMode(raw.mode),
              badgeSupported: raw.badgeSupported === true
            };
          }, { enabled: false, permission: "unsupported", mode: "banner", badgeSupported: false });
        },
        requestPermission: function () {
          return answered("notification_request_permission", undefined, normalizePermission, "unsupported");
        },
        setEnabled: function (enabled) {
          return answered("notification_set_enabled", { enabled: Boolean(enabled) }, Boolean, false);
        },
        setMode: function (mode) {
          return answered("notification_set_mode", { mode: normalizeMode(mode) }, normalizeMode, "banner");
        },
        setBadgeCount: function (count) {
          var number = Math.floor(Number(count));
          return answered("notification_set_badge_count",
            { count: isFinite(number) && number > 0 ? number : 0 }, Boolean, false);
        },
        send: function (payload) {
          var raw = isObject(payload) ? payload : {};
          return answered("notification_send", {
            payload: {
              title: toText(raw.title),
              body: toText(raw.body),
              tag: textOrNull(raw.tag),
              sessionId: textOrNull(raw.sessionId),
              roomId: textOrNull(raw.roomId),
              kind: textOrNull(raw.kind)
            }
          }, Boolean, false);
        },
        onClick: function (listener) {
          if (typeof listener !== "function") return function () {};
          clickListeners.add(listener);
          if (pendingClick !== null) {
            var click = pendingClick;
            pendingClick = null;
            try {
              listener(click);
            } catch (_error) {
              // A listener's failure stays in the page.
            }
          }
          return function () { clickListeners.delete(listener); };
        },
        openSystemSettings: function () {
          return answered("notification_open_settings", undefined, function () { return undefined; }, undefined);
        }
      });

      window.__brinkmoorVexalDesktop = freeze({
        isInstalled: function () {
          return answered("vexal_desktop_installed", undefined, Boolean, false);
        },
        open: function () {
          return answered("open_vexal_desktop", undefined, function () { return undefined; }, undefined);
        }
      });

      window.__brinkmoorFonts = freeze({
        listFamilies: function () { return invoke("list_system_fonts"); }
      });

      window.__brinkmoorDispatchMenuCommand = function (commandId) {
        if (typeof commandId === "string" && commandId.length >= 1 && commandId.length <= 128) {
          dispatch("brinkmoor:menu-command", { command: commandId });
        }
      };

      // Downloads: events that arrive before any listener wait in a short list.
      var downloadListeners = new Set();
      var pendingDownloads = [];
      var TERMINAL = ["completed", "failed", "cancelled"];
      var isTerminal = function (event) { return TERMINAL.indexOf(event.phase) >= 0; };

      window.__brinkmoorDispatchDownloadEvent = function (event) {
        if (!isObject(event) || typeof event.id !== "string") return;
        if (downloadListeners.size > 0) {
          callEach(downloadListeners, event);
          return;
        }
        if (!isTerminal(event)) {
          for (var i = 0; i < pendingDownloads.length; i += 1) {
            if (pendingDownloads[i].id === event.id && !isTerminal(pendingDownloads[i])) {
              pendingDownloads[i] = event;
              return;
            }
          }
        }
        pendingDownloads.push(event);
        while (pendingDownloads.length > PENDING_DOWNLOAD_LIMIT) {
          var oldest = pendingDownloads.findIndex(function (item) { return !isTerminal(item); });
          pendingDownloads.splice(oldest >= 0 ? oldest : 0, 1);
        }
      };

      var nothing = function () { return undefined; };
      window.__brinkmoorDownloads = freeze({
        start: function (params) {
          var raw = isObject(params) ? params : {};
          return answered("download_start", {
            id: toText(raw.id),
            sessionId: toText(raw.sessionId),
            path: toText(raw.path),
            suggestedName: typeof raw.suggestedName === "string" && raw.suggestedName !== "" ? raw.suggestedName : null
          }, nothing, undefined);
        },
        cancel: function (id) {
          return answered("download_cancel", { id: toText(id) }, Boolean, false);
        },
        reveal: function (id) {
          return answered("download_reveal", { id: toText(id) }, nothing, undefined);
        },
        subscribe: function (listener) {
          if (typeof listener !== "function") return function () {};
          downloadListeners.add(listener);
          if (pendingDownloads.length > 0) {
            var events = pendingDownloads;
            pendingDownloads = [];
            events.forEach(function (event) {
              try {
                listener(event);
              } catch (_error) {
                // The other events still reach the listener.
              }
            });
          }
          return function () { downloadListeners.delete(listener); };
        }
      });

      if (cfg.supportsSidebarBrowser === true) {
        var sidebarListeners = new Set();
        window.__brinkmoorDispatchSidebarBrowserEvent = function (event) {
          if (!isObject(event) || typeof event.tabId !== "string") return;
          dispatch("brinkmoor:sidebar-browser-state", event);
          callEach(sidebarListeners, event);
        };
        var toNumber = function (value) { return value === undefined || value === null ? 0 : Number(value); };
        var normalizeBounds = function (bounds) {
          var raw = isObject(bounds) ? bounds : {};
          return {
            x: toNumber(raw.x),
            y: toNumber(raw.y),
            width: toNumber(raw.width),
            height: toNumber(raw.height),
            visible: Boolean(raw.visible),
            viewportWidth: isFiniteNumber(raw.viewportWidth) ? raw.viewportWidth : window.innerWidth,
            viewportHeight: isFiniteNumber(raw.viewportHeight) ? raw.viewportHeight : window.innerHeight
          };
        };
        var sidebarCall = function (command, args) {
          return answered(command, args, nothing, undefined);
        };
        window.__brinkmoorShell = freeze({
          sidebarBrowser: freeze({
            version: isFiniteNumber(cfg.sidebarBrowserVersion) ? cfg.sidebarBrowserVersion : 1,
            ensure: function (tabId, bounds, url) {
              return sidebarCall("sidebar_browser_ensure", {
                tabId: toText(tabId),
                bounds: normalizeBounds(bounds),
                url: typeof url === "string" && url !== "" ? url : null
              });
            },
            navigate: function (tabId, url) {
              return sidebarCall("sidebar_browser_navigate", { tabId: toText(tabId), url: toText(url) });
            },
            setBounds: function (tabId, bounds) {
              return sidebarCall("sidebar_browser_set_bounds", { tabId: toText(tabId), bounds: normalizeBounds(bounds) });
            },
            navAction: function (tabId, action) {
              return sidebarCall("sidebar_browser_nav_action", { tabId: toText(tabId), action: toText(action) });
            },
            close: function (tabId) {
              return sidebarCall("sidebar_browser_close", { tabId: toText(tabId) });
            },
            subscribe: function (listener) {
              if (typeof listener !== "function") return function () {};
              sidebarListeners.add(listener);
              return function () { sidebarListeners.delete(listener); };
            }
          })
        });
      }

      var host = window.location.hostname;
      if (host === "127.0.0.1" || host === "localhost" || host === "[::1]") {
        installDroppedPaths();
      }
    }

    function installDroppedPaths() {
      var pathFor = function () { return ""; };
      if (isWindows) {
        var requests = new Map();
        var counter = 0;
        var settle = function (id, path) {
          var resolve = requests.get(id);
          if (!resolve) return;
          requests.delete(id);
          resolve(typeof path === "string" ? path : "");
        };
        window.__brinkmoorSettleDroppedPath = settle;
        window.__DSH_HOST_PATHS__ = freeze({
          pathFor: pathFor,
          folderPath: function (file) {
            var webview = window.chrome && window.chrome.webview;
            if (typeof File === "undefined" || !(file instanceof File) || !webview ||
                typeof webview.postMessageWithAdditionalObjects !== "function") {
              return Promise.resolve("");
            }
            counter += 1;
            var id = counter;
            var promise = new Promise(function (resolve) { requests.set(id, resolve); });
            setTimeout(function () { settle(id, ""); }, DROPPED_PATH_TIMEOUT_MS);
            try {
              webview.postMessageWithAdditionalObjects(JSON.stringify({ brinkmoorDroppedPath: id }), [file]);
            } catch (_error) {
              settle(id, "");
            }
            return promise;
          }
        });
        return;
      }
      // Other configurations: the native drop hook reports the dragged entries before the drop.
      var reported = [];
      var dropping = false;
      window.__brinkmoorReportDroppedPaths = function (entries) {
        if (!Array.isArray(entries)) {
          reported = [];
          return;
        }
        reported = entries.filter(function (entry) {
          return isObject(entry) && typeof entry.name === "string" && typeof entry.path === "string" &&
            entry.path.length >= 1 && entry.path.length <= 4096 && !/[\u0000-\u001f\u007f]/.test(entry.path);
        }).slice(0, 256).map(function (entry) {
          return { name: entry.name.normalize("NFC"), path: entry.path };
        });
      };
      window.addEventListener("drop", function () {
        dropping = true;
        setTimeout(function () {
          dropping = false;
          reported = [];
        }, 0);
      }, true);
      window.__DSH_HOST_PATHS__ = freeze({
        pathFor: pathFor,
        folderPath: function (file) {
          if (!dropping || typeof File === "undefined" || !(file instanceof File)) return Promise.resolve("");
          var name = file.name.normalize("NFC");
          var matches = reported.filter(function (entry) { return entry.name === name; });
          return Promise.resolve(matches.length === 1 ? matches[0].path : "");
        }
      });
    }

    // ---- Step 9: zoom keys of the built-in pages ----

    if (isBuiltin) {
      var lastKeyWasDead = false;
      window.addEventListener("keydown", function (event) {
        var dead = event.key === "Dead";
        var guarded = event.isComposing === true || lastKeyWasDead ||
          (typeof event.getModifierState === "function" && event.getModifierState("AltGraph"));
        lastKeyWasDead = dead;
        if (event.defaultPrevented || guarded || dead || event.altKey) return;
        var primary = isMacos ? event.metaKey && !event.ctrlKey : event.ctrlKey && !event.metaKey;
        if (!primary) return;
        var action = null;
        if (event.key === "=" || event.key === "+") action = "in";
        else if (event.key === "-") action = "out";
        else if (event.key === "0") action = "reset";
        else if (!event.shiftKey) {
          if (event.code === "Equal" || event.code === "NumpadAdd") action = "in";
          else if (event.code === "Minus" || event.code === "NumpadSubtract") action = "out";
          else if (event.code === "Digit0" || event.code === "Numpad0") action = "reset";
        }
        if (action === null) return;
        event.preventDefault();
        if (event.repeat) return;
        var zoom = window.__brinkmoorZoom;
        var done = action === "reset" ? zoom.setPercent(100) : zoom.step(action === "in" ? 1 : -1);
        done.catch(function () {});
      });
      var clearDeadKey = function () { lastKeyWasDead = false; };
      ["compositionstart", "compositionend", "focusin", "pointerdown"].forEach(function (name) {
        document.addEventListener(name, clearDeadKey, true);
      });
      window.addEventListener("blur", clearDeadKey);
    }

    // ---- Step 10: the shell's zoom and visibility, not awaited ----

    var zoomAtStart = invoke("window_zoom_get");
    if (zoomAtStart) {
      zoomAtStart.then(function (answer) { commitZoomAnswer(answer, false); }, function () {});
    }
    var visibilityAtStart = invoke("window_visibility_get");
    if (visibilityAtStart) {
      visibilityAtStart.then(function (answer) {
        if (isObject(answer)) applyHidden(answer.hidden, answer.revision);
      }, function () {});
    }

    // ---- Step 11 ----

    if (isBuiltin) {
      document.addEventListener("visibilitychange", updateHiddenAttribute);
    }

    // ---- Theme and window chrome ----

    var rememberedTheme = null;
    var themeObserverStarted = false;

    function themeSource(withFallback) {
      var root = document.documentElement;
      if (!root) return null;
      var source = root.getAttribute("data-ds-theme-source");
      if (source === "light" || source === "dark" || source === "system") return source;
      var theme = root.getAttribute("data-theme");
      if (theme === "light" || theme === "dark") return theme;
      return withFallback ? "system" : null;
    }

    function syncWindowTheme(withFallback) {
      var theme = themeSource(withFallback);
      if (theme === null || theme === rememberedTheme) return;
      var pending = invoke("window_set_theme", { theme: theme });
      if (!pending) return;
      rememberedTheme = theme;
      pending.catch(function () {
        if (rememberedTheme === theme) rememberedTheme = null;
      });
    }

    function startThemeObserver() {
      if (themeObserverStarted || !document.documentElement) return;
      themeObserverStarted = true;
      new MutationObserver(function () {
        syncWindowTheme(isBuiltin);
      }).observe(document.documentElement, {
        attributes: true,
        attributeFilter: ["data-ds-theme-source", "data-theme"]
      });
      syncWindowTheme(false);
      if (isBuiltin) {
        whenDomReady(function () { syncWindowTheme(true); });
      }
    }

    // ---- Step 12: the root element ----

    function prepareRoot() {
      var root = document.documentElement;
      if (!root) return false;
      root.setAttribute("data-brinkmoor-shell", "");
      root.setAttribute(FRAMEWORK_MARKER_ATTRIBUTE, "");
      if (isWindows) root.setAttribute("data-windows-titlebar", "");
      else if (isMacos) root.setAttribute("data-platform", "darwin");
      applyZoomVariables();
      updateHiddenAttribute();
      if (isBuiltin && !document.getElementById(ANIMATION_GATE_ID)) {
        var gate = document.createElement("style");
        gate.id = ANIMATION_GATE_ID;
        gate.textContent = ANIMATION_GATE_CSS;
        (document.head || root).appendChild(gate);
      }
      startThemeObserver();
      return true;
    }

    if (!prepareRoot()) {
      var rootWatch = new MutationObserver(function () {
        if (prepareRoot()) rootWatch.disconnect();
      });
      rootWatch.observe(document, { childList: true });
      document.addEventListener("DOMContentLoaded", function () {
        rootWatch.disconnect();
        prepareRoot();
      }, { once: true });
    }

    // ---- Step 13: Web page start-up diagnostics and stale offline state ----

    if (isWeb) {
      startStartupDiagnostics();
      removeStaleOfflineState();
    }

    function isWebUiMounted() {
      var mount = document.getElementById("root");
      return mount !== null && mount.firstChild !== null;
    }

    function startStartupDiagnostics() {
      if (isWebUiMounted()) return;
      var reports = 0;
      var stopped = false;
      var observer = null;

      function stop() {
        if (stopped) return;
        stopped = true;
        if (observer) observer.disconnect();
        window.removeEventListener("error", onError, true);
        window.removeEventListener("unhandledrejection", onRejection);
      }

      function warn() {
        try {
          console.warn("Desktop startup diagnostic could not be reported");
        } catch (_error) {
          // No console: nothing to say.
        }
      }

      function report(kind, details) {
        if (isWebUiMounted() || reports >= DIAGNOSTIC_LIMIT) {
          stop();
          return;
        }
        reports += 1;
        if (reports >= DIAGNOSTIC_LIMIT) stop();
        try {
          var diagnostic = {
            kind: kind,
            page: sanitizeUrl(String(window.location.href)),
            source: sanitizeUrl(details.source),
            message: sanitizeText(details.message),
            stack: sanitizeText(details.stack),
            line: sanitizePosition(details.line),
            column: sanitizePosition(details.column)
          };
          var pending = invoke("startup_diagnostic_report", { diagnostic: diagnostic });
          if (!pending) {
            warn();
            return;
          }
          pending.catch(warn);
        } catch (_error) {
          warn();
        }
      }

      function onError(event) {
        if (typeof ErrorEvent !== "undefined" && event instanceof ErrorEvent) {
          report("error", {
            source: event.filename,
            message: event.message,
            stack: event.error && event.error.stack,
            line: event.lineno,
            column: event.colno
          });
          return;
        }
        var target = event.target;
        if (typeof Element !== "undefined" && target instanceof Element) {
          var source = target.getAttribute("src");
          if (source === null) source = target.getAttribute("href");
          report("resource-error", { source: source, message: "Startup resource failed to load" });
        }
      }

      function onRejection(event) {
        var reason = event.reason;
        report("unhandled-rejection", {
          message: typeof reason === "string" ? reason : reason && reason.message,
          stack: reason && reason.stack
        });
      }

      window.addEventListener("error", onError, true);
      window.addEventListener("unhandledrejection", onRejection);
      observer = new MutationObserver(function () {
        if (isWebUiMounted()) stop();
      });
      observer.observe(document, { childList: true, subtree: true });
    }

    function removeStaleOfflineState() {
      try {
        var workers = navigator.serviceWorker;
        if (workers && typeof workers.getRegistrations === "function") {
          workers.getRegistrations().then(function (registrations) {
            return Promise.allSettled(registrations.map(function (registration) {
              return registration.unregister();
            }));
          }).catch(function () {});
        } else if (workers && typeof workers.getRegistration === "function") {
          workers.getRegistration("./").then(function (registration) {
            if (registration) return registration.unregister();
            return undefined;
          }).catch(function () {});
        }
      } catch (_error) {
        // Stale workers stay when they cannot be reached.
      }
      try {
        if (window.caches && typeof window.caches.delete === "function") {
          window.caches.delete(STALE_CACHE_NAME).catch(function () {});
        }
      } catch (_error) {
        // No cache storage.
      }
    }

    // ---- Step 14: context menu, window dragging, caption buttons ----

    window.addEventListener("contextmenu", function (event) {
      if (event.defaultPrevented) return;
      var target = event.target;
      if (typeof Element !== "undefined" && target instanceof Element) {
        if (target.closest("input, textarea")) return;
        var editable = target.closest("[contenteditable]");
        if (editable && editable.getAttribute("contenteditable") !== "false") return;
      }
      var selection = typeof window.getSelection === "function" ? window.getSelection() : null;
      if (selection && !selection.isCollapsed && String(selection).trim() !== "") return;
      event.preventDefault();
      if (isMacos && !isWindows) {
        var plain = !(target instanceof Element) ||
          !target.closest("a, button, select, img, video, audio, canvas, iframe, object, embed");
        if (plain) {
          var pending = invoke("show_page_menu", { x: event.clientX, y: event.clientY });
          if (pending) pending.catch(function () {});
        }
      }
    });

    var maximized = false;
    var maximizeButton = null;

    function inDragZone(event) {
      var target = event.target;
      if (typeof Element === "undefined" || !(target instanceof Element)) return false;
      var interactive = target.closest(INTERACTIVE_SELECTOR);
      if (interactive && !(interactive.tagName === "HEADER" && interactive.hasAttribute("data-window-drag") &&
          interactive.getAttribute("tabindex") === "-1")) {
        return false;
      }
      if (isWindows && event.clientY >= 0 && event.clientY <= titlebarHeight) return true;
      return target.closest("[data-window-drag], .topbar") !== null;
    }

    function setMaximized(value) {
      maximized = value;
      updateMaximizeButton();
    }

    function syncChromeState() {
      var pending = invoke("window_chrome_state");
      if (!pending) return;
      pending.then(function (answer) {
        if (!isObject(answer)) return;
        setMaximized(Boolean(answer.maximized));
        var root = document.documentElement;
        if (!root) return;
        if (answer.fullscreen === true) root.setAttribute("data-fullscreen", "");
        else root.removeAttribute("data-fullscreen");
      }, function () {});
    }

    function toggleMaximize() {
      var pending = invoke("window_toggle_maximize");
      if (!pending) return;
      pending.then(function (answer) {
        if (typeof answer === "boolean") setMaximized(answer);
      }, function () {});
    }

    function fireAndForget(command) {
      var pending = invoke(command);
      if (pending) pending.catch(function () {});
    }

    if (isWindows || isMacos) {
      document.addEventListener("mousedown", function (event) {
        if (event.button === 0 && event.detail <= 1 && inDragZone(event)) fireAndForget("window_start_dragging");
      });
      document.addEventListener("dblclick", function (event) {
        if (event.button === 0 && inDragZone(event)) toggleMaximize();
      });
      window.addEventListener("resize", syncChromeState);
      whenDomReady(syncChromeState);
    }

    var SVG_NS = "http://www.w3.org/2000/svg";
    var CAPTION_CSS =
      ":host{--cap-fg:rgba(24, 24, 27, 0.78);--cap-hover:rgba(0, 0, 0, 0.06);--cap-active:rgba(0, 0, 0, 0.1);}" +
      ":host([data-dark]){--cap-fg:rgba(255, 255, 255, 0.78);--cap-hover:rgba(255, 255, 255, 0.08);" +
      "--cap-active:rgba(255, 255, 255, 0.13);}" +
      ".bar{display:flex;height:36px;align-items:stretch;transform-origin:top right;" +
      "transform:scale(var(--dsh-windows-caption-scale, 1));-webkit-app-region:no-drag;}" +
      "button{width:46px;height:36px;border:none;margin:0;padding:0;background:transparent;color:var(--cap-fg);" +
      "display:inline-flex;align-items:center;justify-content:center;cursor:default;outline:none;" +
      "transition:background-color 100ms ease, color 100ms ease;}" +
      "button:hover{background:var(--cap-hover);}button:active{background:var(--cap-active);}" +
      "button.close:hover{background:#c42b1c;color:#ffffff;}button.close:active{background:#b22619;color:#ffffff;}";

    function svgIcon(strokeWidth, shapes) {
      var svg = document.createElementNS(SVG_NS, "svg");
      svg.setAttribute("width", "10");
      svg.setAttribute("height", "10");
      svg.setAttribute("viewBox", "0 0 10 10");
      svg.setAttribute("fill", "none");
      svg.setAttribute("stroke", "currentColor");
      svg.setAttribute("stroke-width", String(strokeWidth));
      shapes.forEach(function (shape) {
        var node = document.createElementNS(SVG_NS, shape[0]);
        Object.keys(shape[1]).forEach(function (name) { node.setAttribute(name, shape[1][name]); });
        svg.appendChild(node);
      });
      return svg;
    }

    function updateMaximizeButton() {
      if (!maximizeButton) return;
      maximizeButton.textContent = "";
      if (maximized) {
        maximizeButton.appendChild(svgIcon(1, [["path", { d: "M2.5 3.5h5v5h-5z" }], ["path", { d: "M3.5 3.5V1.5h5v5h-2" }]]));
        maximizeButton.setAttribute("aria-label", "Restore");
      } else {
        maximizeButton.appendChild(svgIcon(1, [["rect", { x: "1.5", y: "1.5", width: "7", height: "7", rx: "0.5" }]]));
        maximizeButton.setAttribute("aria-label", "Maximize");
      }
    }

    function mountCaption() {
      if (!document.body || document.getElementById("brinkmoor-win-caption")) return;
      var host = document.createElement("div");
      host.id = "brinkmoor-win-caption";
      host.setAttribute("style",
        "position:fixed;top:0;right:0;height:var(--dsh-windows-titlebar-height,36px);" +
        "width:var(--dsh-windows-caption-width,138px);z-index:2147483640;display:flex;" +
        "justify-content:flex-end;align-items:flex-start;pointer-events:auto;");
      var shadow = host.attachShadow({ mode: "open" });
      var style = document.createElement("style");
      style.textContent = CAPTION_CSS;
      var bar = document.createElement("div");
      bar.className = "bar";
      var button = function (label, className, icon, onClick) {
        var element = document.createElement("button");
        element.type = "button";
        if (className) element.className = className;
        if (label) element.setAttribute("aria-label", label);
        if (icon) element.appendChild(icon);
        element.addEventListener("click", onClick);
        bar.appendChild(element);
        return element;
      };
      button("Minimize", "", svgIcon(1, [["line", { x1: "1", y1: "5", x2: "9", y2: "5" }]]), function () {
        fireAndForget("window_minimize");
      });
      maximizeButton = button("", "", null, toggleMaximize);
      button("Close", "close", svgIcon(1.1, [
        ["line", { x1: "1.5", y1: "1.5", x2: "8.5", y2: "8.5" }],
        ["line", { x1: "8.5", y1: "1.5", x2: "1.5", y2: "8.5" }]
      ]), function () {
        fireAndForget("window_close");
      });
      updateMaximizeButton();
      shadow.appendChild(style);
      shadow.appendChild(bar);
      document.body.appendChild(host);
      var applyTheme = function () {
        if (isDarkPage()) host.setAttribute("data-dark", "");
        else host.removeAttribute("data-dark");
      };
      applyTheme();
      followDarkTest(applyTheme);
    }

    if (isWindows) {
      whenDomReady(mountCaption);
    }
  }

  __brinkmoorDesktopShellInit(