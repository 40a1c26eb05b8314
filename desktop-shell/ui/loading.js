// The loading page: shows the Web service's start-up status, polls the shell for it and offers
// Retry, the diagnostic console and an issue report in the error state.
(function () {
  "use strict";

  const ui = window.BrinkmoorShellUI;
  if (!ui) {
    return;
  }

  const POLL_ACTIVE_MS = 1200;
  const POLL_ERROR_MS = 3000;
  const PREVIEW_RETRY_MS = 420;
  const PREVIEW_CONSOLE_MS = 360;
  const STATUSES = ["starting", "reconnecting", "error"];

  const COPY = {
    "zh-CN": {
      pageTitle: {
        starting: "Brinkmoor — 正在启动",
        reconnecting: "Brinkmoor — 正在重连",
        error: "Brinkmoor — 连接失败",
      },
      title: {
        starting: "正在启动 Brinkmoor",
        reconnecting: "正在重新连接 Host",
        error: "无法连接到 Host",
      },
      description: {
        starting: "正在连接 Host 服务并准备窗口，请稍候…",
        reconnecting: "Host 服务正在重启，正在等待恢复，请稍候…",
        error: "启动或连接过程中遇到问题。你可以尝试重试，或打开诊断控制台查看详情。",
      },
      errorLabel: "错误摘要",
      errorFallback: "Host 服务未能在预期时间内就绪，请检查日志或重试。",
      retryBtn: "重试",
      retryingBtn: "正在重试…",
      consoleBtn: "打开诊断控制台",
      consoleOpeningBtn: "正在打开…",
      reportIssueBtn: "提交 Issue",
      retryErrorPrefix: "重试失败：",
      consoleErrorPrefix: "无法打开诊断控制台：",
      actionErrorFallback: "桌面壳未能响应请求。",
      previewConsoleNotice: "离线预览模式：已模拟触发打开诊断控制台（未连接桌面壳）。",
      previewErrorSample: "Host 服务在 15 秒内未就绪：端口 4400 已被其他进程占用 (EADDRINUSE)。",
      previewLabel: "预览",
      previewStarting: "启动中",
      previewReconnecting: "重连中",
      previewError: "错误态",
      previewThemeAuto: "跟随系统",
      previewThemeLight: "浅色",
      previewThemeDark: "深色",
    },
    en: {
      pageTitle: {
        starting: "Brinkmoor — Starting",
        reconnecting: "Brinkmoor — Reconnecting",
        error: "Brinkmoor — Connection Error",
      },
      title: {
        starting: "Starting Brinkmoor",
        reconnecting: "Reconnecting to Host",
        error: "Unable to connect to Host",
      },
      description: {
        starting: "Connecting to Host and preparing your window…",
        reconnecting: "Host is restarting. Waiting for recovery…",
        error:
          "Something went wrong while starting or reconnecting. Retry or open the diagnostic console for details.",
      },
      errorLabel: "Error summary",
      errorFallback: "Host did not become ready in time. Check logs or try again.",
      retryBtn: "Retry",
      retryingBtn: "Retrying…",
      consoleBtn: "Open Diagnostic Console",
      consoleOpeningBtn: "Opening…",
      reportIssueBtn: "Report Issue",
      retryErrorPrefix: "Retry failed: ",
      consoleErrorPrefix: "Could not open diagnostic console: ",
      actionErrorFallback: "The desktop shell did not respond.",
      previewConsoleNotice:
        "Offline preview: simulated opening the diagnostic console (desktop shell bridge not connected).",
      previewErrorSample: "Host failed to become ready within 15s: port 4400 is already in use (EADDRINUSE).",
      previewLabel: "Preview",
      previewStarting: "Starting",
      previewReconnecting: "Reconnecting",
      previewError: "Error",
      previewThemeAuto: "System",
      previewThemeLight: "Light",
      previewThemeDark: "Dark",
    },
  };

  const $ = (id) => document.getElementById(id);
  const el = {
    card: $("loading-container"),
    langToggle: $("lang-toggle"),
    title: $("loading-title"),
    description: $("loading-description"),
    hint: $("loading-hint"),
    progress: $("progress-region"),
    errorPanel: $("error-panel"),
    summaryLabel: $("error-summary-label"),
    summaryMessage: $("error-summary-message"),
    retry: $("btn-retry"),
    retrySpinner: $("btn-retry-spinner"),
    retryIcon: $("btn-retry-icon"),
    retryText: $("btn-retry-text"),
    console: $("btn-console"),
    consoleSpinner: $("btn-console-spinner"),
    consoleIcon: $("btn-console-icon"),
    consoleText: $("btn-console-text"),
    reportIssue: $("btn-report-issue"),
    reportIssueText: $("btn-report-issue-text"),
    feedback: $("action-feedback"),
    feedbackIconError: $("action-feedback-icon-error"),
    feedbackIconInfo: $("action-feedback-icon-info"),
    feedbackText: $("action-feedback-text"),
    previewBar: $("preview-bar"),
  };

  function initialStatus(params) {
    const fromState = params.get("state");
    const raw = fromState ? fromState : params.get("status");
    return STATUSES.includes(raw) ? raw : "starting";
  }

  const params = ui.getSearchParams();
  const state = {
    locale: ui.detectInitialLocale(),
    localeLockedByUser: ui.isLocaleChosen(),
    version: "",
    platform: "",
    status: initialStatus(params),
    message: params.get("message") || "",
    retrying: false,
    openingConsole: false,
    actionFeedbackKind: null,
    actionFeedbackMessage: "",
    previewTheme: ui.applyThemeFromQuery(),
    pollTimerId: null,
    pollInFlight: false,
  };

  function texts() {
    return COPY[state.locale] || COPY["zh-CN"];
  }

  function setText(element, text) {
    if (element) {
      element.textContent = text;
    }
  }

  function setBusy(button, spinner, icon, label, busy, disabled, busyText, idleText) {
    if (button) {
      button.disabled = disabled;
      button.setAttribute("aria-busy", busy ? "true" : "false");
    }
    ui.setHidden(spinner, !busy);
    ui.setHidden(icon, busy);
    setText(label, busy ? busyText : idleText);
  }

  function displayedError(t) {
    if (state.message) {
      return state.message;
    }
    return ui.hasNativeBridge() ? t.errorFallback : t.previewErrorSample;
  }

  function render() {
    const t = texts();
    const isError = state.status === "error";
    document.title = t.pageTitle[state.status] || "Brinkmoor";
    ui.updateLocaleToggle(el.langToggle, state.locale);

    if (el.card) {
      el.card.setAttribute("data-status", state.status);
    }
    setText(el.title, t.title[state.status]);
    setText(el.description, t.description[state.status]);

    if (!isError && state.message) {
      setText(el.hint, state.message);
      ui.setHidden(el.hint, false);
    } else {
      setText(el.hint, "");
      ui.setHidden(el.hint, true);
    }

    ui.setHidden(el.progress, isError);
    ui.setHidden(el.errorPanel, !isError);

    if (isError) {
      const shown = displayedError(t);
      setText(el.summaryLabel, t.errorLabel);
      setText(el.summaryMessage, shown);
      if (el.reportIssue) {
        el.reportIssue.setAttribute(
          "href",
          ui.buildIssueUrl({
            error: state.actionFeedbackMessage || shown,
            version: state.version,
            platform: state.platform,
            surface: "native-shell",
          }),
        );
      }
      setText(el.reportIssueText, t.reportIssueBtn);
    }

    const anyBusy = state.retrying || state.openingConsole;
    setBusy(el.retry, el.retrySpinner, el.retryIcon, el.retryText, state.retrying, anyBusy,
      t.retryingBtn, t.retryBtn);
    setBusy(el.console, el.consoleSpinner, el.consoleIcon, el.consoleText, state.openingConsole,
      anyBusy, t.consoleOpeningBtn, t.consoleBtn);

    if (isError && state.actionFeedbackMessage) {
      const info = state.actionFeedbackKind === "info";
      if (el.feedback) {
        el.feedback.className = "feedback-banner " + (info ? "feedback-banner--info" : "feedback-banner--error");
        el.feedback.setAttribute("role", info ? "status" : "alert");
      }
      ui.setHidden(el.feedbackIconInfo, !info);
      ui.setHidden(el.feedbackIconError, info);
      setText(el.feedbackText, state.actionFeedbackMessage);
      ui.setHidden(el.feedback, false);
    } else {
      setText(el.feedbackText, "");
      ui.setHidden(el.feedback, true);
    }

    renderPreviewBar(t);
  }

  function chip(label, active, onClick) {
    const button = document.createElement("button");
    button.type = "button";
    button.className = "preview-chip";
    button.setAttribute("data-active", active ? "true" : "false");
    button.textContent = label;
    button.addEventListener("click", onClick);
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
    const statusChips = [
      ["starting", t.previewStarting],
      ["reconnecting", t.previewReconnecting],
      ["error", t.previewError],
    ];
    for (const [status, text] of statusChips) {
      bar.appendChild(
        chip(text, state.status === status, () => {
          state.status = status;
          clearFeedback();
          if (status !== "error") {
            state.message = "";
          }
          render();
        }),
      );
    }
    const divider = document.createElement("span");
    divider.className = "preview-divider";
    bar.appendChild(divider);
    const themeChips = [
      ["system", t.previewThemeAuto],
      ["light", t.previewThemeLight],
      ["dark", t.previewThemeDark],
    ];
    for (const [theme, text] of themeChips) {
      bar.appendChild(
        chip(text, state.previewTheme === theme, () => {
          state.previewTheme = theme;
          ui.setThemeOverride(theme);
          render();
        }),
      );
    }
  }

  function clearFeedback() {
    state.actionFeedbackKind = null;
    state.actionFeedbackMessage = "";
  }

  function scheduleNextPoll() {
    if (state.pollTimerId !== null) {
      clearTimeout(state.pollTimerId);
      state.pollTimerId = null;
    }
    if (!ui.hasNativeBridge()) {
      return;
    }
    const delay = state.status === "error" ? POLL_ERROR_MS : POLL_ACTIVE_MS;
    state.pollTimerId = setTimeout(() => {
      state.pollTimerId = null;
      pollState();
    }, delay);
  }

  function pollState() {
    if (state.pollInFlight) {
      return;
    }
    state.pollInFlight = true;
    ui.readShellState({
      vexalDesktopInstalled: true,
      locale: state.locale,
      status: state.status,
      message: state.message,
    }).then((result) => {
      state.pollInFlight = false;
      if (!result.isNative) {
        return;
      }
      const next = result.state;
      if (!state.localeLockedByUser && next.locale) {
        state.locale = next.locale;
      }
      state.version = next.version;
      state.platform = next.platform;
      if (!result.bridgeError) {
        const leftError = state.status === "error" && next.status !== "error";
        state.status = next.status;
        state.message = next.message;
        if (leftError) {
          clearFeedback();
        }
        render();
      }
      scheduleNextPoll();
    });
  }

  function handleRetry() {
    if (state.retrying || state.openingConsole) {
      return;
    }
    state.retrying = true;
    clearFeedback();
    render();
    const bridge = ui.getNativeBridge();
    if (bridge && typeof bridge.retry === "function") {
      Promise.resolve()
        .then(() => bridge.retry())
        .then(
          () => {
            state.retrying = false;
            state.status = "starting";
            state.message = "";
            render();
            pollState();
          },
          (error) => {
            const t = texts();
            state.retrying = false;
            state.actionFeedbackKind = "error";
            state.actionFeedbackMessage = t.retryErrorPrefix + ui.formatError(error, t.actionErrorFallback);
            render();
          },
        );
      return;
    }
    setTimeout(() => {
      state.retrying = false;
      state.status = "starting";
      state.message = "";
      render();
    }, PREVIEW_RETRY_MS);
  }

  function handleOpenConsole() {
    if (state.openingConsole || state.retrying) {
      return;
    }
    state.openingConsole = true;
    clearFeedback();
    render();
    const bridge = ui.getNativeBridge();
    if (bridge && typeof bridge.openConsole === "function") {
      Promise.resolve()
        .then(() => bridge.openConsole())
        .then(
          () => {
            state.openingConsole = false;
            render();
          },
          (error) => {
            const t = texts();
            state.openingConsole = false;
            state.actionFeedbackKind = "error";
            state.actionFeedbackMessage = t.consoleErrorPrefix + ui.formatError(error, t.actionErrorFallback);
            render();
          },
        );
      return;
    }
    setTimeout(() => {
      state.openingConsole = false;
      state.actionFeedbackKind = "info";
      state.actionFeedbackMessage = texts().previewConsoleNotice;
      render();
    }, PREVIEW_CONSOLE_MS);
  }

  ui.bindLocaleToggle(el.langToggle, () => state.locale, (locale) => {
    state.locale = locale;
    state.localeLockedByUser = true;
    render();
  });
  if (el.retry) {
    el.retry.addEventListener("click", handleRetry);
  }
  if (el.console) {
    el.console.addEventListener("click", handleOpenConsole);
  }
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "visible" && ui.hasNativeBridge()) {
      pollState();
    }
  });

  render();
  pollState();
})();
