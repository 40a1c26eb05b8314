// The launch chooser: the shell window, Vexal Desktop or the Web UI in a browser, with the
// remember toggle and the animated beams that join the three cards to the Host hub.
(function () {
  "use strict";

  const ui = window.BrinkmoorShellUI;
  if (!ui) {
    return;
  }

  const PREVIEW_DELAY_MS = 420;
  const COPIED_DISPLAY_MS = 2000;
  const PREVIEW_WEB_URL = "http://127.0.0.1:4400";
  const PREVIEW_LOGIN_URL = PREVIEW_WEB_URL + "/?token=preview";
  const HUB_OFFSETS = [-20, 0, 20];

  const COPY = {
    "zh-CN": {
      pageTitle: "Brinkmoor — 选择打开方式",
      title: "选择打开方式",
      nativeBadge: "轻量",
      nativeTitle: "Brinkmoor 桌面端",
      nativeSummary: "独立低内存窗口，支持多 Agent 与扩展",
      desktopBadge: "官方",
      desktopTitle: "Vexal Desktop",
      desktopSummary: "官方桌面界面，自动接入外部 Agent",
      desktopUnavailable: "未在本机检测到 Vexal Desktop",
      webLabel: "Web 浏览器",
      webRunning: "运行中",
      webIdle: "任意设备",
      webSummary: "免装客户端，任意设备浏览器随时即用",
      webCopy: "复制链接",
      webCopying: "准备中…",
      webCopied: "已复制",
      webOpenedInfo: "已在系统默认浏览器中打开本机 Web。",
      webErrorPrefix: "无法启动或打开 Web：",
      webErrorFallback: "请稍后重试，或从系统托盘打开诊断控制台。",
      copyFailed: "浏览器拒绝了复制到剪贴板。",
      hubLabel: "Host",
      hubSub: "三端会话实时同步",
      rememberLabel: "记住本次选择",
      footnote: "系统托盘可随时切换窗口或完全退出",
      footnoteRemembered: "下次将直接打开，随时可在系统托盘切换",
      chooseErrorPrefix: "无法打开所选方式：",
      chooseErrorFallback: "请稍后重试，或从系统托盘打开诊断控制台。",
      reportIssue: "提交 Issue",
      previewNotice: (label) => "离线预览模式：已模拟选择「" + label + "」（未连接桌面壳）。",
      previewErrorSample: "示例错误：无法启动所选界面（离线预览模拟）。",
      previewLabel: "预览",
      previewDesktopInstalled: "已安装 Vexal Desktop",
      previewDesktopMissing: "未检测到 Vexal Desktop",
      previewFail: "模拟失败",
      previewThemeAuto: "跟随系统",
      previewThemeLight: "浅色",
      previewThemeDark: "深色",
    },
    en: {
      pageTitle: "Brinkmoor — Choose how to open",
      title: "Choose how to open",
      nativeBadge: "Lightweight",
      nativeTitle: "Brinkmoor Desktop",
      nativeSummary: "Low-memory native window for all Agents",
      desktopBadge: "Official",
      desktopTitle: "Vexal Desktop",
      desktopSummary: "Official desktop UI with external Agents",
      desktopUnavailable: "Vexal Desktop was not detected on this device",
      webLabel: "Web Browser",
      webRunning: "Running",
      webIdle: "Any Device",
      webSummary: "Zero install, open in any browser anywhere",
      webCopy: "Copy URL",
      webCopying: "Starting…",
      webCopied: "Copied",
      webOpenedInfo: "Opened local Web in your default browser.",
      webErrorPrefix: "Could not open Web: ",
      webErrorFallback: "Please try again or open diagnostics from the system tray.",
      copyFailed: "The browser refused to copy to the clipboard.",
      hubLabel: "Host",
      hubSub: "Live 3-client session sync",
      rememberLabel: "Remember this choice",
      footnote: "Switch windows or quit anytime from the system tray",
      footnoteRemembered: "Opens directly next time; switch anytime from the system tray",
      chooseErrorPrefix: "Could not open selection: ",
      chooseErrorFallback: "Please try again or open the diagnostic console from the system tray.",
      reportIssue: "Report Issue",
      previewNotice: (label) =>
        "Offline preview: simulated selecting \"" + label + "\" (desktop shell bridge not connected).",
      previewErrorSample: "Sample error: failed to launch surface (offline preview).",
      previewLabel: "Preview",
      previewDesktopInstalled: "Desktop installed",
      previewDesktopMissing: "Desktop missing",
      previewFail: "Simulate error",
      previewThemeAuto: "System",
      previewThemeLight: "Light",
      previewThemeDark: "Dark",
    },
  };

  const $ = (id) => document.getElementById(id);
  const el = {
    langToggle: $("lang-toggle"),
    title: $("onboarding-title"),
    cardsGrid: $("cards-grid"),
    cards: [$("card-native-shell"), $("card-vexal-desktop"), $("card-web-browser")],
    nativeSpinner: $("native-spinner"),
    nativeArrow: $("native-arrow"),
    nativeTitle: $("native-title"),
    nativeBadge: $("native-badge"),
    nativeSummary: $("native-summary"),
    desktopSpinner: $("desktop-spinner"),
    desktopArrow: $("desktop-arrow"),
    desktopTitle: $("desktop-title"),
    desktopBadge: $("desktop-badge"),
    desktopSummary: $("desktop-summary"),
    desktopUnavailable: $("desktop-unavailable"),
    desktopUnavailableText: $("desktop-unavailable-text"),
    webCopy: $("web-copy-btn"),
    webCopySpinner: $("web-copy-spinner"),
    webCopyIcon: $("web-copy-icon"),
    webCopiedIcon: $("web-copied-icon"),
    webCopyLabel: $("web-copy-label"),
    webOpenSpinner: $("web-open-spinner"),
    webOpenArrow: $("web-open-arrow"),
    webLabel: $("web-access-label"),
    webStatus: $("web-access-status"),
    webSummary: $("web-summary"),
    beamBand: $("beam-band"),
    hub: $("sync-hub"),
    hubLabel: $("hub-label"),
    hubSub: $("hub-sub"),
    feedback: $("feedback-banner"),
    feedbackIconError: $("feedback-icon-error"),
    feedbackIconInfo: $("feedback-icon-info"),
    feedbackText: $("feedback-text"),
    issueLink: $("feedback-issue-link"),
    issueLabel: $("feedback-issue-label"),
    remember: $("remember-choice-toggle"),
    rememberLabel: $("remember-choice-label"),
    footnote: $("onboarding-footnote-text"),
    previewBar: $("preview-bar"),
  };

  const params = ui.getSearchParams();
  const isTrue = (value) => value === "1" || value === "true";
  const state = {
    locale: ui.detectInitialLocale(),
    localeLockedByUser: ui.isLocaleChosen(),
    version: "",
    platform: "",
    vexalDesktopInstalled: params.get("installed") !== "false",
    rememberChoice: isTrue(params.get("remember")),
    submittingSurface: null,
    lastAttemptedSurface: "",
    webRunning: false,
    webUrl: "",
    webLoginUrl: "",
    webBusy: null,
    webCopied: false,
    feedbackKind: null,
    feedbackMessage: "",
    feedbackErrorDetail: "",
    previewTheme: ui.applyThemeFromQuery(),
    previewSimulateError: isTrue(params.get("error")),
    hovered: -1,
  };

  let copiedTimer = null;
  const beams = {
    wave: null,
    nextAuto: performance.now() + 900,
    cycle: 0,
    frame: null,
    lens: [80, 54, 80],
  };

  function texts() {
    return COPY[state.locale] || COPY["zh-CN"];
  }

  function setText(element, text) {
    if (element) {
      element.textContent = text;
    }
  }

  function setAttr(element, name, value) {
    if (element) {
      element.setAttribute(name, value);
    }
  }

  const flag = (value) => (value ? "true" : "false");

  function clearFeedback() {
    state.feedbackKind = null;
    state.feedbackMessage = "";
    state.feedbackErrorDetail = "";
  }

  function showError(prefix, detail) {
    state.feedbackKind = "error";
    state.feedbackMessage = prefix + detail;
    state.feedbackErrorDetail = detail;
  }

  function render() {
    const t = texts();
    document.title = t.pageTitle;
    ui.updateLocaleToggle(el.langToggle, state.locale);
    setText(el.title, t.title);
    setText(el.nativeTitle, t.nativeTitle);
    setText(el.nativeBadge, t.nativeBadge);
    setText(el.nativeSummary, t.nativeSummary);
    setText(el.desktopTitle, t.desktopTitle);
    setText(el.desktopBadge, t.desktopBadge);
    setText(el.desktopSummary, t.desktopSummary);
    setText(el.desktopUnavailableText, t.desktopUnavailable);
    setText(el.webLabel, t.webLabel);
    setText(el.webSummary, t.webSummary);
    setText(el.hubLabel, t.hubLabel);
    setText(el.hubSub, t.hubSub);
    setText(el.rememberLabel, t.rememberLabel);

    setText(el.webStatus, state.webRunning ? t.webRunning : t.webIdle);
    setAttr(el.webStatus, "data-running", flag(state.webRunning));
    setAttr(el.remember, "aria-checked", flag(state.rememberChoice));
    setText(el.footnote, state.rememberChoice ? t.footnoteRemembered : t.footnote);

    const busy = state.submittingSurface !== null;
    const nativePending = state.submittingSurface === "native-shell";
    const desktopPending = state.submittingSurface === "vexal-desktop";
    const unavailable = !state.vexalDesktopInstalled;
    const [native, desktop, web] = el.cards;

    if (native) {
      native.disabled = busy;
      setAttr(native, "aria-busy", flag(nativePending));
      setAttr(native, "data-pending", flag(nativePending));
      setAttr(native, "data-dimmed", flag(busy && !nativePending));
    }
    ui.setHidden(el.nativeSpinner, !nativePending);
    ui.setHidden(el.nativeArrow, nativePending);

    if (desktop) {
      desktop.disabled = busy || unavailable;
      setAttr(desktop, "aria-disabled", flag(unavailable));
      setAttr(desktop, "data-unavailable", flag(unavailable));
      setAttr(desktop, "aria-busy", flag(desktopPending));
      setAttr(desktop, "data-pending", flag(desktopPending));
      setAttr(desktop, "data-dimmed", flag(busy && !desktopPending && !unavailable));
    }
    ui.setHidden(el.desktopUnavailable, !unavailable);
    ui.setHidden(el.desktopSpinner, !desktopPending);
    ui.setHidden(el.desktopArrow, desktopPending || unavailable);

    const webDisabled = busy || state.webBusy !== null;
    const copying = state.webBusy === "copy";
    const opening = state.webBusy === "open";
    if (web) {
      setAttr(web, "aria-disabled", flag(webDisabled));
      setAttr(web, "aria-busy", flag(opening));
      setAttr(web, "data-pending", flag(opening));
      setAttr(web, "data-dimmed", flag(busy));
    }
    ui.setHidden(el.webOpenSpinner, !opening);
    ui.setHidden(el.webOpenArrow, opening);

    if (el.remember) {
      el.remember.disabled = busy;
    }

    if (el.webCopy) {
      el.webCopy.disabled = webDisabled;
    }
    setText(el.webCopyLabel, copying ? t.webCopying : state.webCopied ? t.webCopied : t.webCopy);
    ui.setHidden(el.webCopySpinner, !copying);
    ui.setHidden(el.webCopyIcon, copying || state.webCopied);
    ui.setHidden(el.webCopiedIcon, !(state.webCopied && !copying));

    if (state.feedbackMessage) {
      const info = state.feedbackKind === "info";
      if (el.feedback) {
        el.feedback.className = "feedback-banner " + (info ? "feedback-banner--info" : "feedback-banner--error");
        el.feedback.setAttribute("role", info ? "status" : "alert");
      }
      ui.setHidden(el.feedbackIconInfo, !info);
      ui.setHidden(el.feedbackIconError, info);
      setText(el.feedbackText, state.feedbackMessage);
      if (info) {
        ui.setHidden(el.issueLink, true);
      } else {
        setAttr(
          el.issueLink,
          "href",
          ui.buildIssueUrl({
            error: state.feedbackErrorDetail || state.feedbackMessage,
            version: state.version,
            platform: state.platform,
            surface: state.lastAttemptedSurface || "onboarding",
          }),
        );
        setText(el.issueLabel, t.reportIssue);
        ui.setHidden(el.issueLink, false);
      }
      ui.setHidden(el.feedback, false);
    } else {
      setText(el.feedbackText, "");
      ui.setHidden(el.feedback, true);
      ui.setHidden(el.issueLink, true);
    }

    renderPreviewBar(t);
    requestAnimationFrame(layoutBeams);
  }

  function chip(label, active, onClick) {
    const button = document.createElement("button");
    button.type = "button";
    button.className = "preview-chip";
    button.setAttribute("data-active", flag(active));
    button.textContent = label;
    button.addEventListener("click", () => {
      onClick();
      render();
    });
    return button;
  }

  function renderPreviewBar(t) {
    const bar = el.previewBar;
    if (!bar) {
      return;
    }
    if (!ui.shouldShowPreviewBar()) {
      ui.setHidden(bar, true);
      return;
    }
    ui.setHidden(bar, false);
    bar.textContent = "";
    const label = document.createElement("span");
    label.className = "preview-label";
    label.textContent = t.previewLabel;
    bar.appendChild(label);
    bar.appendChild(chip(t.previewDesktopInstalled, state.vexalDesktopInstalled, () => {
      state.vexalDesktopInstalled = true;
    }));
    bar.appendChild(chip(t.previewDesktopMissing, !state.vexalDesktopInstalled, () => {
      state.vexalDesktopInstalled = false;
    }));
    bar.appendChild(chip(t.previewFail, state.previewSimulateError, () => {
      state.previewSimulateError = !state.previewSimulateError;
    }));
    const divider = document.createElement("span");
    divider.className = "preview-divider";
    bar.appendChild(divider);
    for (const [theme, text] of [
      ["system", t.previewThemeAuto],
      ["light", t.previewThemeLight],
      ["dark", t.previewThemeDark],
    ]) {
      bar.appendChild(chip(text, state.previewTheme === theme, () => {
        state.previewTheme = theme;
        ui.setThemeOverride(theme);
      }));
    }
  }

  // ---- Actions ----

  function handleChooseSurface(surface) {
    if (state.submittingSurface !== null) {
      return;
    }
    if (surface === "vexal-desktop" && !state.vexalDesktopInstalled) {
      return;
    }
    state.submittingSurface = surface;
    state.lastAttemptedSurface = surface;
    clearFeedback();
    render();
    const bridge = ui.getNativeBridge();
    if (bridge && typeof bridge.chooseSurface === "function") {
      Promise.resolve()
        .then(() => bridge.chooseSurface(surface, state.rememberChoice))
        .then(
          () => {},
          (error) => {
            const t = texts();
            state.submittingSurface = null;
            showError(t.chooseErrorPrefix, ui.formatError(error, t.chooseErrorFallback));
            render();
          },
        );
      return;
    }
    setTimeout(() => {
      const t = texts();
      state.submittingSurface = null;
      if (state.previewSimulateError) {
        showError(t.chooseErrorPrefix, t.previewErrorSample);
      } else {
        state.feedbackKind = "info";
        state.feedbackMessage = t.previewNotice(surface === "native-shell" ? t.nativeTitle : t.desktopTitle);
        state.feedbackErrorDetail = "";
      }
      render();
    }, PREVIEW_DELAY_MS);
  }

  function applyWebInfo(answer) {
    if (typeof answer !== "object" || answer === null) {
      return;
    }
    if (typeof answer.webUrl === "string" && answer.webUrl !== "") {
      state.webRunning = true;
      state.webUrl = answer.webUrl;
    }
    if (typeof answer.webLoginUrl === "string" && answer.webLoginUrl !== "") {
      state.webLoginUrl = answer.webLoginUrl;
    }
  }

  // Copies through the clipboard interface, else through the document's copy command. Resolves
  // only when the text reached the clipboard; a copy command that reports failure rejects.
  function copyTextToClipboard(text) {
    const clipboard = navigator.clipboard;
    if (clipboard && typeof clipboard.writeText === "function") {
      return Promise.resolve()
        .then(() => clipboard.writeText(text))
        .catch(() => fallbackCopy(text));
    }
    return Promise.resolve().then(() => fallbackCopy(text));
  }

  function fallbackCopy(text) {
    const area = document.createElement("textarea");
    area.value = text;
    area.setAttribute("readonly", "");
    area.style.position = "fixed";
    area.style.top = "0";
    area.style.left = "0";
    area.style.opacity = "0";
    document.body.appendChild(area);
    let copied = false;
    try {
      area.select();
      copied = document.execCommand("copy") === true;
    } finally {
      area.remove();
    }
    if (!copied) {
      throw new Error(texts().copyFailed);
    }
  }

  function flashCopied() {
    state.webCopied = true;
    render();
    if (copiedTimer !== null) {
      clearTimeout(copiedTimer);
    }
    copiedTimer = setTimeout(() => {
      copiedTimer = null;
      state.webCopied = false;
      render();
    }, COPIED_DISPLAY_MS);
  }

  function webFailed(surface, error) {
    const t = texts();
    state.webBusy = null;
    state.lastAttemptedSurface = surface;
    showError(t.webErrorPrefix, ui.formatError(error, t.webErrorFallback));
    render();
  }

  function copyAndFlash(text) {
    return copyTextToClipboard(text).then(flashCopied, (error) => webFailed("web-copy", error));
  }

  function handleCopyWebUrl(event) {
    if (event) {
      event.stopPropagation();
    }
    if (state.submittingSurface !== null || state.webBusy !== null) {
      return;
    }
    state.feedbackKind = null;
    state.feedbackMessage = "";
    if (state.webLoginUrl || state.webUrl) {
      copyAndFlash(state.webLoginUrl || state.webUrl);
      return;
    }
    const bridge = ui.getNativeBridge();
    if (bridge && typeof bridge.ensureWebAccess === "function") {
      state.webBusy = "copy";
      render();
      Promise.resolve()
        .then(() => bridge.ensureWebAccess())
        .then((answer) => {
          applyWebInfo(answer);
          state.webBusy = null;
          return copyTextToClipboard(state.webLoginUrl || state.webUrl || "");
        })
        .then(flashCopied, (error) => webFailed("web-copy", error));
      return;
    }
    state.webRunning = true;
    state.webUrl = PREVIEW_WEB_URL;
    state.webLoginUrl = PREVIEW_LOGIN_URL;
    copyAndFlash(PREVIEW_WEB_URL);
  }

  function handleOpenWebBrowser() {
    if (state.submittingSurface !== null || state.webBusy !== null) {
      return;
    }
    clearFeedback();
    const t = texts();
    const bridge = ui.getNativeBridge();
    if (bridge && typeof bridge.openWebBrowser === "function") {
      state.webBusy = "open";
      render();
      Promise.resolve()
        .then(() => bridge.openWebBrowser())
        .then(
          (answer) => {
            applyWebInfo(answer);
            state.webBusy = null;
            state.feedbackKind = "info";
            state.feedbackMessage = texts().webOpenedInfo;
            state.feedbackErrorDetail = "";
            render();
          },
          (error) => webFailed("web-open", error),
        );
      return;
    }
    state.webRunning = true;
    state.webUrl = PREVIEW_WEB_URL;
    state.feedbackKind = "info";
    state.feedbackMessage = t.webOpenedInfo;
    render();
  }

  // ---- Beams ----

  const beamEl = (prefix, index) => document.getElementById(prefix + "-" + index);
  const reducedMotion = () =>
    typeof window.matchMedia === "function" && window.matchMedia("(prefers-reduced-motion: reduce)").matches;

  function isPageHidden() {
    return (
      document.hidden === true ||
      window.__brinkmoorWindowHidden === true ||
      (document.documentElement !== null && document.documentElement.hasAttribute("data-brinkmoor-window-hidden"))
    );
  }

  function layoutBeams() {
    const band = el.beamBand;
    const grid = el.cardsGrid;
    if (!band || !grid) {
      return;
    }
    const W = band.clientWidth;
    const H = band.clientHeight;
    if (!W || !H) {
      return;
    }
    const bandRect = band.getBoundingClientRect();
    const gridRect = grid.getBoundingClientRect();
    for (let i = 0; i < 3; i += 1) {
      const card = el.cards[i];
      if (!card) {
        continue;
      }
      const rect = card.getBoundingClientRect();
      const hubX = W / 2 + HUB_OFFSETS[i];
      let cardX = rect.left - gridRect.left + rect.width / 2 + (gridRect.left - bandRect.left);
      let d;
      if (i === 1) {
        cardX += 0.05;
        d = "M" + hubX + " " + H + " L" + cardX + " 0";
      } else {
        d = "M" + hubX + " " + H + " C" + hubX + " " + 0.48 * H + " " + cardX + " " + 0.52 * H + " " + cardX + " 0";
      }
      for (const prefix of ["bt", "bh", "bgl", "bco"]) {
        const path = beamEl(prefix, i);
        if (path) {
          path.setAttribute("d", d);
        }
      }
      const track = beamEl("bt", i);
      const length = track && typeof track.getTotalLength === "function" ? track.getTotalLength() : 0;
      beams.lens[i] = length > 0 ? length : 60;
      for (const prefix of ["bp", "br"]) {
        const circle = beamEl(prefix, i);
        if (circle) {
          circle.setAttribute("cx", String(cardX));
          circle.setAttribute("cy", "0");
        }
      }
    }
  }

  function pointAt(index, fraction) {
    const track = beamEl("bt", index);
    const f = Math.min(1, Math.max(0, fraction));
    if (!track || typeof track.getPointAtLength !== "function") {
      return { x: 0, y: 0 };
    }
    return track.getPointAtLength(f * beams.lens[index]);
  }

  function setBeam(index, tail, head, opacity) {
    const glow = beamEl("bgl", index);
    const core = beamEl("bco", index);
    if (!glow || !core) {
      return;
    }
    if (opacity <= 0.01 || Math.abs(head - tail) < 0.01) {
      glow.style.opacity = "0";
      core.style.opacity = "0";
      return;
    }
    const gradient = beamEl("bg", index);
    if (gradient) {
      const from = pointAt(index, tail);
      const to = pointAt(index, head);
      gradient.setAttribute("x1", String(from.x));
      gradient.setAttribute("y1", String(from.y));
      gradient.setAttribute("x2", String(to.x));
      gradient.setAttribute("y2", String(to.y));
    }
    const length = beams.lens[index];
    const a = Math.min(tail, head) * length;
    const b = Math.max(tail, head) * length;
    const dash = Math.max(1, b - a) + " " + (length + 40);
    for (const path of [glow, core]) {
      path.style.strokeDasharray = dash;
      path.style.strokeDashoffset = String(-a);
    }
    glow.style.opacity = String(0.62 * opacity);
    core.style.opacity = String(opacity);
  }

  function setRip(index, p) {
    const rip = beamEl("br", index);
    if (!rip) {
      return;
    }
    if (p <= 0 || p >= 1) {
      rip.style.opacity = "0";
      return;
    }
    rip.setAttribute("r", String(3.2 + 8.5 * p));
    rip.style.opacity = String(0.72 * (1 - p));
  }

  function pulseHub() {
    if (!el.hub) return;
    el.hub.classList.add("is-pulsing");
    setTimeout(() => el.hub.classList.remove("is-pulsing"), 360);
  }

  function flashCard(index) {
    const card = el.cards[index];
    if (!card) return;
    card.classList.add("is-synced");
    setTimeout(() => card.classList.remove("is-synced"), 420);
  }

  function clearBeams() {
    for (let i = 0; i < 3; i += 1) {
      setBeam(i, 0, 0, 0);
      setRip(i, 0);
    }
  }

  function startBroadcast(now) {
    beams.wave = { mode: "broadcast", source: -1, start: now, duration: 1450, pulsed: false, flashed: [false, false, false] };
    beams.nextAuto = now + 2500;
  }

  function startRelay(source, now) {
    beams.wave = { mode: "relay", source, start: now, duration: 1650, pulsed: false, flashed: [false, false, false] };
    beams.nextAuto = now + 2700;
  }

  const ease = (x) => (x < 0.5 ? 4 * x * x * x : 1 - Math.pow(2 - 2 * x, 3) / 2);

  function stepBroadcast(wave, p) {
    if (!wave.pulsed) {
      wave.pulsed = true;
      pulseHub();
    }
    const pb = ease(Math.min(1, p / 0.78));
    let opacity = 1;
    if (p < 0.08) opacity = p / 0.08;
    else if (p > 0.74) opacity = Math.max(0, (0.86 - p) / 0.12);
    for (let i = 0; i < 3; i += 1) {
      if (p <= 0.86) setBeam(i, Math.max(0, pb - 0.38), pb, opacity);
      else setBeam(i, 0, 0, 0);
      if (p >= 0.72 && !wave.flashed[i]) {
        wave.flashed[i] = true;
        flashCard(i);
      }
      setRip(i, p >= 0.68 ? Math.min(1, (p - 0.68) / 0.32) : 0);
    }
  }

  function stepRelay(wave, p) {
    const s = wave.source;
    if (p <= 0.44) {
      const pin = ease(Math.min(1, p / 0.41));
      const head = 1 - pin;
      const tail = Math.min(1, head + 0.36);
      let opacity = 1;
      if (p < 0.06) opacity = p / 0.06;
      else if (p > 0.39) opacity = (0.44 - p) / 0.05;
      for (let i = 0; i < 3; i += 1) {
        if (i === s) setBeam(i, tail, head, opacity);
        else setBeam(i, 0, 0, 0);
      }
    }
    if (p >= 0.39 && !wave.pulsed) {
      wave.pulsed = true;
      pulseHub();
    }
    if (p > 0.44) {
      setBeam(s, 0, 0, 0);
      const r = (p - 0.44) / 0.44;
      const pout = ease(Math.min(1, Math.max(0, r)));
      let opacity = 1;
      if (r < 0.08) opacity = r / 0.08;
      else if (r > 0.85) opacity = Math.max(0, (1 - r) / 0.15);
      for (let i = 0; i < 3; i += 1) {
        if (i === s) continue;
        if (r <= 1) setBeam(i, Math.max(0, pout - 0.36), pout, opacity);
        else setBeam(i, 0, 0, 0);
        if (r >= 0.85 && !wave.flashed[i]) {
          wave.flashed[i] = true;
          flashCard(i);
        }
        setRip(i, r >= 0.8 ? Math.min(1, (r - 0.8) / 0.4) : 0);
      }
    }
  }

  function tickBeams(now) {
    beams.frame = null;
    if (reducedMotion() || isPageHidden()) {
      return;
    }
    if (!beams.wave && now >= beams.nextAuto) {
      if (beams.cycle % 2 === 0) startBroadcast(now);
      else startRelay(Math.floor(beams.cycle / 2) % 3, now);
      beams.cycle += 1;
    }
    const wave = beams.wave;
    if (wave) {
      const p = (now - wave.start) / wave.duration;
      if (p >= 1) {
        beams.wave = null;
        clearBeams();
      } else if (wave.mode === "broadcast") {
        stepBroadcast(wave, Math.max(0, p));
      } else {
        stepRelay(wave, Math.max(0, p));
      }
    }
    beams.frame = requestAnimationFrame(tickBeams);
  }

  function startBeamLoop() {
    if (beams.frame !== null || reducedMotion() || isPageHidden()) {
      return;
    }
    beams.frame = requestAnimationFrame(tickBeams);
  }

  function stopBeamLoop() {
    if (beams.frame !== null) {
      cancelAnimationFrame(beams.frame);
      beams.frame = null;
    }
  }

  function syncBeamVisibility() {
    if (isPageHidden()) {
      stopBeamLoop();
      return;
    }
    beams.nextAuto = Math.max(beams.nextAuto, performance.now() + 250);
    startBeamLoop();
  }

  function updateHoverMarks() {
    for (let i = 0; i < 3; i += 1) {
      const mark = state.hovered === -1 ? "idle" : state.hovered === i ? "active" : "peer";
      setAttr(beamEl("bh", i), "data-state", mark);
      setAttr(beamEl("bp", i), "data-state", mark);
    }
  }

  // ---- Start ----

  el.cards.forEach((card, index) => {
    if (!card) return;
    card.addEventListener("pointerenter", () => {
      state.hovered = index;
      updateHoverMarks();
      if (!reducedMotion()) {
        startRelay(index, performance.now());
        startBeamLoop();
      }
    });
    card.addEventListener("pointerleave", () => {
      state.hovered = -1;
      updateHoverMarks();
    });
  });
  if (el.cards[0]) el.cards[0].addEventListener("click", () => handleChooseSurface("native-shell"));
  if (el.cards[1]) el.cards[1].addEventListener("click", () => handleChooseSurface("vexal-desktop"));
  if (el.cards[2]) {
    el.cards[2].addEventListener("click", handleOpenWebBrowser);
    el.cards[2].addEventListener("keydown", (event) => {
      if (event.target !== el.cards[2]) return;
      if (event.key === "Enter" || event.key === " ") {
        event.preventDefault();
        handleOpenWebBrowser();
      }
    });
  }
  if (el.webCopy) el.webCopy.addEventListener("click", handleCopyWebUrl);
  if (el.remember) {
    el.remember.addEventListener("click", () => {
      if (state.submittingSurface !== null) return;
      state.rememberChoice = !state.rememberChoice;
      render();
    });
  }
  ui.bindLocaleToggle(el.langToggle, () => state.locale, (locale) => {
    state.locale = locale;
    state.localeLockedByUser = true;
    render();
  });
  window.addEventListener("resize", layoutBeams);
  document.addEventListener("visibilitychange", syncBeamVisibility);
  window.addEventListener("brinkmoor:window-hidden-change", syncBeamVisibility);

  render();
  layoutBeams();
  startBeamLoop();

  ui.readShellState({
    vexalDesktopInstalled: state.vexalDesktopInstalled,
    locale: state.locale,
    status: "starting",
    message: "",
    webRunning: false,
    webUrl: "",
    webLoginUrl: "",
  }).then((result) => {
    if (!result.isNative) {
      return;
    }
    const next = result.state;
    if (!state.localeLockedByUser && next.locale) {
      state.locale = next.locale;
    }
    state.version = next.version;
    state.platform = next.platform;
    state.vexalDesktopInstalled = next.vexalDesktopInstalled;
    state.webRunning = next.webRunning;
    state.webUrl = next.webUrl;
    state.webLoginUrl = next.webLoginUrl;
    if (next.status === "error" && next.message) {
      state.feedbackKind = "error";
      state.feedbackMessage = next.message;
      state.feedbackErrorDetail = next.message;
    }
    render();
  });
})();
