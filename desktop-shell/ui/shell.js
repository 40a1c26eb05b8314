// Shared helpers of the built-in pages: query, locale, theme override, the page bridge, the
// shell state, error texts and the issue-report link. Loaded before each page's own script.
(function () {
  "use strict";

  // The form for new issue reports; it takes the query parameters `title` and `body`.
  const ISSUES_NEW_URL = "https://brinkmoor.invalid/issues/new";

  const VALID_STATUSES = ["starting", "reconnecting", "error"];

  function getSearchParams() {
    try {
      return new URLSearchParams(window.location.search);
    } catch (_error) {
      return new URLSearchParams();
    }
  }

  function normalizeLocale(raw) {
    if (typeof raw !== "string") {
      return "en";
    }
    const value = raw.trim().toLowerCase();
    if (value === "zh" || value.startsWith("zh-") || value.startsWith("zh_")) {
      return "zh-CN";
    }
    return "en";
  }

  function getQueryLocale() {
    const value = getSearchParams().get("lang");
    if (value === null || value === "") {
      return null;
    }
    return normalizeLocale(value);
  }

  // The language the user picked with a toggle, kept for the window's later pages (the shell
  // replaces the page, on Retry for one); null when none was picked.
  const LOCALE_CHOICE_KEY = "brinkmoor.localeChoice";

  function chosenLocale() {
    try {
      const value = window.sessionStorage.getItem(LOCALE_CHOICE_KEY);
      return value ? normalizeLocale(value) : null;
    } catch (_error) {
      return null;
    }
  }

  function rememberLocaleChoice(locale) {
    try {
      window.sessionStorage.setItem(LOCALE_CHOICE_KEY, locale);
    } catch (_error) {
      // Without storage the choice holds for this page only.
    }
  }

  // Whether the user chose the language: a `lang` query or an earlier toggle in this window.
  function isLocaleChosen() {
    return Boolean(getQueryLocale()) || chosenLocale() !== null;
  }

  function detectInitialLocale() {
    const fromQuery = getQueryLocale();
    if (fromQuery) {
      return fromQuery;
    }
    const chosen = chosenLocale();
    if (chosen) {
      return chosen;
    }
    const nav = window.navigator || {};
    if (Array.isArray(nav.languages) && nav.languages.length > 0) {
      return normalizeLocale(nav.languages[0]);
    }
    if (typeof nav.language === "string" && nav.language !== "") {
      return normalizeLocale(nav.language);
    }
    return "zh-CN";
  }

  function setThemeOverride(theme) {
    const root = document.documentElement;
    if (!root) {
      return;
    }
    if (theme === "light" || theme === "dark") {
      root.setAttribute("data-theme", theme);
    } else {
      root.removeAttribute("data-theme");
    }
  }

  function applyThemeFromQuery() {
    const theme = getSearchParams().get("theme");
    if (theme === "light" || theme === "dark") {
      setThemeOverride(theme);
      return theme;
    }
    setThemeOverride(null);
    return "system";
  }

  function getNativeBridge() {
    const bridge = window.__brinkmoorShell;
    return typeof bridge === "object" && bridge !== null ? bridge : null;
  }

  function hasNativeBridge() {
    return getNativeBridge() !== null;
  }

  function nonBlankText(value) {
    return typeof value === "string" && value.trim() !== "";
  }

  function normalizeState(answer, defaults) {
    const raw = typeof answer === "object" && answer !== null ? answer : {};
    const base = typeof defaults === "object" && defaults !== null ? defaults : {};
    const pickBool = (key, fallback) => {
      if (typeof raw[key] === "boolean") return raw[key];
      if (typeof base[key] === "boolean") return base[key];
      return fallback;
    };
    const pickText = (key) => {
      if (nonBlankText(raw[key])) return raw[key].trim();
      if (nonBlankText(base[key])) return base[key].trim();
      return "";
    };
    let locale;
    if (nonBlankText(raw.locale)) {
      locale = normalizeLocale(raw.locale);
    } else if (nonBlankText(base.locale)) {
      locale = normalizeLocale(base.locale);
    } else {
      locale = detectInitialLocale();
    }
    let status = "starting";
    if (VALID_STATUSES.includes(raw.status)) {
      status = raw.status;
    } else if (VALID_STATUSES.includes(base.status)) {
      status = base.status;
    }
    let message = "";
    if (typeof raw.message === "string") {
      message = raw.message.trim();
    } else if (typeof base.message === "string") {
      message = base.message.trim();
    }
    return {
      vexalDesktopInstalled: pickBool("vexalDesktopInstalled", true),
      locale,
      version: pickText("version"),
      platform: pickText("platform"),
      status,
      message,
      webRunning: pickBool("webRunning", false),
      webUrl: pickText("webUrl"),
      webLoginUrl: pickText("webLoginUrl"),
    };
  }

  function readShellState(fallback) {
    const bridge = getNativeBridge();
    if (!bridge || typeof bridge.getState !== "function") {
      return Promise.resolve({
        isNative: false,
        state: normalizeState(fallback, fallback),
        bridgeError: null,
      });
    }
    const failed = (error) => ({
      isNative: true,
      state: normalizeState(fallback, fallback),
      bridgeError: error,
    });
    try {
      return Promise.resolve(bridge.getState()).then(
        (answer) => ({ isNative: true, state: normalizeState(answer, fallback), bridgeError: null }),
        failed,
      );
    } catch (error) {
      return Promise.resolve(failed(error));
    }
  }

  function formatError(error, fallback) {
    if (typeof error === "object" && error !== null && nonBlankText(error.message)) {
      return error.message.trim();
    }
    if (nonBlankText(error)) {
      return error.trim();
    }
    return typeof fallback === "string" ? fallback : "";
  }

  function redactTokens(value) {
    const text = value === undefined || value === null ? "" : String(value);
    return text.replace(/(token=)([^\s&#"')]+)/gi, (_match, name) => name + "[redacted]");
  }

  function truncateText(value, max) {
    const text = (value === undefined || value === null ? "" : String(value)).trim();
    if (text.length <= max) {
      return text;
    }
    return text.slice(0, max - 1) + "\u2026";
  }

  function buildIssueUrl(context) {
    const ctx = typeof context === "object" && context !== null ? context : {};
    const cleanError = truncateText(redactTokens(ctx.error), 500);
    const firstLine = cleanError.split("\n")[0].replace(/\r$/, "");
    const title = firstLine ? "[Bug] " + truncateText(firstLine, 80) : "[Bug] Brinkmoor launch error";
    const navPlatform = (window.navigator && window.navigator.platform) || "";
    const platform = ctx.platform ? String(ctx.platform) : navPlatform || "unknown";
    const version = ctx.version ? "v" + String(ctx.version).replace(/^v/, "") : "unknown";
    const diagnostics = platform.toLowerCase().includes("win")
      ? "%USERPROFILE%\\.brinkmoor\\diagnostics\\launcher-startup-v1.json"
      : "~/.brinkmoor/diagnostics/launcher-startup-v1.json";
    const lines = [
      "### 问题描述 / Description",
      "<!-- 请补充触发步骤或截图 / Please describe what you clicked or attach screenshots -->",
      "",
      "### 错误信息 / Error",
      "```text",
      cleanError || "(none)",
      "```",
      "",
      "### 环境信息 / Environment",
      "- Brinkmoor: " + version,
      "- Platform: " + platform,
    ];
    if (ctx.surface) {
      lines.push("- Entry: " + ctx.surface);
    }
    lines.push("- Diagnostics file: `" + diagnostics + "`");
    const query = new URLSearchParams();
    query.set("title", title);
    query.set("body", lines.join("\n"));
    return ISSUES_NEW_URL + "?" + query.toString();
  }

  function setHidden(element, hidden) {
    if (!element) {
      return;
    }
    if (hidden) {
      element.setAttribute("hidden", "");
    } else {
      element.removeAttribute("hidden");
    }
  }

  function updateLocaleToggle(toggle, locale) {
    if (document.documentElement) {
      document.documentElement.setAttribute("lang", locale);
    }
    if (!toggle) {
      return;
    }
    for (const option of toggle.querySelectorAll("[data-lang]")) {
      option.setAttribute("data-active", option.getAttribute("data-lang") === locale ? "true" : "false");
    }
    toggle.setAttribute(
      "aria-label",
      locale === "zh-CN" ? "切换界面语言为英文" : "Switch interface language to Chinese",
    );
  }

  function bindLocaleToggle(toggle, getLocale, onChange) {
    if (!toggle) {
      return;
    }
    toggle.addEventListener("click", () => {
      const next = getLocale() === "zh-CN" ? "en" : "zh-CN";
      rememberLocaleChoice(next);
      onChange(next);
    });
  }

  function shouldShowPreviewBar() {
    if (hasNativeBridge()) {
      return false;
    }
    return getSearchParams().get("preview") !== "0";
  }

  window.BrinkmoorShellUI = Object.freeze({
    getSearchParams,
    normalizeLocale,
    getQueryLocale,
    detectInitialLocale,
    isLocaleChosen,
    applyThemeFromQuery,
    setThemeOverride,
    getNativeBridge,
    hasNativeBridge,
    normalizeState,
    readShellState,
    formatError,
    buildIssueUrl,
    setHidden,
    updateLocaleToggle,
    bindLocaleToggle,
    shouldShowPreviewBar,
  });
})();
