// The launch chooser in chromium: Vexal Desktop availability, choosing a surface, the Web card's
// copy and open actions, the remember toggle and the beams.

import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { APP_ORIGIN, deferred, isHidden, useBrowser, openPage, sleep, text, until } from "./harness.mjs";

// Every text the copy button's label shows, in order.
const recordCopyLabels = () => {
  window.__copyLabels = [];
  document.addEventListener("DOMContentLoaded", () => {
    const label = document.getElementById("web-copy-label");
    new MutationObserver(() => window.__copyLabels.push(label.textContent)).observe(label, {
      childList: true,
      characterData: true,
      subtree: true,
    });
  });
};

// A clipboard that refuses, and a copy command that reports failure without throwing.
const refuseCopies = () => {
  Object.defineProperty(navigator, "clipboard", {
    value: { writeText: () => Promise.reject(new DOMException("denied", "NotAllowedError")) },
    configurable: true,
  });
  document.execCommand = () => false;
};

const grantCopies = () => {
  window.__copied = [];
  Object.defineProperty(navigator, "clipboard", {
    value: { writeText: (value) => window.__copied.push(value) && Promise.resolve() },
    configurable: true,
  });
};

const shellState = (extra = {}) => ({
  locale: "en",
  version: "0.49.1",
  platform: "windows",
  vexalDesktopInstalled: true,
  status: "starting",
  webRunning: false,
  ...extra,
});

const browser = useBrowser();

describe("onboarding page", () => {
  test("?installed=false disables the Vexal Desktop card with its note", async () => {
    const { page } = await openPage(browser(), `${APP_ORIGIN}/onboarding.html?installed=false&lang=en`, { bridge: null });
    const card = await page.$eval("#card-vexal-desktop", (el) => ({
      disabled: el.disabled,
      unavailable: el.dataset.unavailable,
      ariaDisabled: el.getAttribute("aria-disabled"),
    }));
    assert.deepEqual(card, { disabled: true, unavailable: "true", ariaDisabled: "true" });
    assert.equal(await isHidden(page, "#desktop-unavailable"), false);
    assert.equal(await text(page, "#desktop-unavailable-text"), "Vexal Desktop was not detected on this device");
    assert.equal(await isHidden(page, "#desktop-arrow"), true);
    await page.$eval("#card-vexal-desktop", (el) => el.click());
    await sleep(500);
    assert.equal(await isHidden(page, "#feedback-banner"), true);
    await page.close();
  });

  test("the shell's answer decides availability, and a choice is sent with the remember toggle", async () => {
    const choice = deferred();
    const { page, calls } = await openPage(browser(), `${APP_ORIGIN}/onboarding.html?installed=false&remember=1`, {
      bridge: { get_state: () => shellState(), choose_surface: () => choice.promise },
    });
    await until(page, () => document.getElementById("card-vexal-desktop").disabled === false);
    assert.equal(await text(page, "#onboarding-footnote-text"), "Opens directly next time; switch anytime from the system tray");
    await page.click("#card-native-shell");
    await until(page, () => document.getElementById("card-native-shell").dataset.pending === "true");
    const states = await page.evaluate(() => ({
      nativeDimmed: document.getElementById("card-native-shell").dataset.dimmed,
      desktopDimmed: document.getElementById("card-vexal-desktop").dataset.dimmed,
      webDimmed: document.getElementById("card-web-browser").dataset.dimmed,
      spinner: document.getElementById("native-spinner").hidden,
      remember: document.getElementById("remember-choice-toggle").disabled,
    }));
    assert.deepEqual(states, { nativeDimmed: "false", desktopDimmed: "true", webDimmed: "true", spinner: false, remember: true });
    await page.click("#web-copy-btn");
    await page.click("#card-web-browser");
    const chosen = calls.filter((c) => c.command === "choose_surface");
    assert.deepEqual(chosen.map((c) => c.args), [{ surface: "native-shell", remember: true }]);
    assert.equal(calls.filter((c) => c.command !== "choose_surface" && c.command !== "get_state" &&
      !c.command.startsWith("window_")).length, 0);
    choice.reject("Vexal Desktop is not installed");
    await until(page, () => !document.getElementById("feedback-banner").hidden);
    assert.equal(await text(page, "#feedback-text"), "Could not open selection: Vexal Desktop is not installed");
    assert.equal(await isHidden(page, "#feedback-issue-link"), false);
    const issue = new URL(await page.$eval("#feedback-issue-link", (a) => a.href));
    assert.match(issue.searchParams.get("body"), /- Entry: native-shell/);
    await page.close();
  });

  test("the language toggle in the top bar switches on a click at its centre", async () => {
    const { page } = await openPage(browser(), `${APP_ORIGIN}/onboarding.html`, {
      bridge: { get_state: () => shellState() },
    });
    await until(page, () => document.documentElement.lang === "en");
    await sleep(400);  // the page has entered
    const centreHitsToggle = await page.$eval("#lang-toggle", (toggle) => {
      const box = toggle.getBoundingClientRect();
      return toggle.contains(document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2));
    });
    assert.equal(centreHitsToggle, true);
    await page.click("#lang-toggle");
    await until(page, () => document.documentElement.lang === "zh-CN");
    await page.close();
  });

  test("a copy that the page cannot complete shows the error banner and never Copied", async () => {
    const { page, calls } = await openPage(browser(), `${APP_ORIGIN}/onboarding.html`, {
      bridge: {
        get_state: () => shellState({ webRunning: true, webUrl: "http://127.0.0.1:4400", webLoginUrl: "http://127.0.0.1:4400/?token=s3cret" }),
      },
      before: [refuseCopies, recordCopyLabels],
    });
    await until(page, () => document.getElementById("web-access-status").textContent === "Running");
    await page.click("#web-copy-btn");
    await until(page, () => !document.getElementById("feedback-banner").hidden);
    assert.equal(await text(page, "#feedback-text"), "Could not open Web: The browser refused to copy to the clipboard.");
    await sleep(300);
    const labels = await page.evaluate(() => window.__copyLabels);
    assert.ok(!labels.includes("Copied"), `labels: ${labels}`);
    assert.equal(await text(page, "#web-copy-label"), "Copy URL");
    assert.equal(calls.filter((c) => c.command === "ensure_web_access").length, 0);
    await page.close();
  });

  test("copying asks the shell once when no address is known, then shows Copied", async () => {
    const { page, calls } = await openPage(browser(), `${APP_ORIGIN}/onboarding.html`, {
      bridge: {
        get_state: () => shellState(),
        ensure_web_access: () => ({ webUrl: "http://127.0.0.1:4400", webLoginUrl: "http://127.0.0.1:4400/?token=t" }),
      },
      before: [grantCopies],
    });
    await until(page, () => document.documentElement.lang === "en");
    await page.click("#web-copy-btn");
    await until(page, () => document.getElementById("web-copy-label").textContent === "Copied");
    await page.click("#web-copy-btn");
    assert.deepEqual(await page.evaluate(() => window.__copied),
      ["http://127.0.0.1:4400/?token=t", "http://127.0.0.1:4400/?token=t"]);
    assert.equal(calls.filter((c) => c.command === "ensure_web_access").length, 1);
    assert.equal(calls.filter((c) => c.command === "open_web_browser").length, 0);
    await page.close();
  });

  test("the Web card opens the browser on Enter and reports it", async () => {
    const { page, calls } = await openPage(browser(), `${APP_ORIGIN}/onboarding.html`, {
      bridge: {
        get_state: () => shellState(),
        open_web_browser: () => ({ webUrl: "http://127.0.0.1:4400", webLoginUrl: "http://127.0.0.1:4400/?token=t" }),
      },
    });
    await until(page, () => document.documentElement.lang === "en");
    await page.focus("#card-web-browser");
    await page.keyboard.press("Enter");
    await until(page, () => !document.getElementById("feedback-banner").hidden);
    assert.equal(await text(page, "#feedback-text"), "Opened local Web in your default browser.");
    assert.equal(await isHidden(page, "#feedback-issue-link"), true);
    assert.equal(await text(page, "#web-access-status"), "Running");
    assert.equal(calls.filter((c) => c.command === "open_web_browser").length, 1);
    await page.close();
  });

  test("the beams run, hover marks the cards and a hidden window stops the animation", async () => {
    const { page } = await openPage(browser(), `${APP_ORIGIN}/onboarding.html`, { bridge: { get_state: () => shellState() } });
    await until(page, () => document.getElementById("bt-0").getAttribute("d") !== null);
    await until(page, () => Number(document.getElementById("bco-1").style.opacity || 0) > 0, undefined, 5000);
    await page.hover("#card-vexal-desktop");
    const marks = await page.evaluate(() => [0, 1, 2].map((i) => document.getElementById(`bh-${i}`).dataset.state));
    assert.deepEqual(marks, ["peer", "active", "peer"]);
    await page.evaluate(() => window.__brinkmoorSetWindowHidden(true, 7));
    assert.equal(await page.evaluate(() => document.documentElement.hasAttribute("data-brinkmoor-window-hidden")), true);
    await page.close();

    const narrow = await openPage(browser(), `${APP_ORIGIN}/onboarding.html`, {
      bridge: { get_state: () => shellState() },
      viewport: { width: 700, height: 800 },
    });
    const layout = await narrow.page.evaluate(() => ({
      band: getComputedStyle(document.getElementById("beam-band")).display,
      columns: getComputedStyle(document.getElementById("cards-grid")).gridTemplateColumns.split(" ").length,
    }));
    assert.deepEqual(layout, { band: "none", columns: 1 });
    await narrow.page.close();
  });
});
