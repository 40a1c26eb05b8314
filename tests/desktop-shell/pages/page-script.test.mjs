// The injected page script in chromium, on the built-in pages and on a stand-in Web UI page.

import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { APP_ORIGIN, WEB_ORIGIN, useBrowser, openPage, sleep, until } from "./harness.mjs";

const LADDER = [50, 67, 75, 80, 90, 100, 110, 125, 150, 175, 200];
const zoomState = (percent, revision) => ({ percent, ladder: LADDER, revision });

// A Web UI that has not mounted yet: its mount point is empty.
const WEB_PAGE = `<!DOCTYPE html><html><head><title>Web UI</title></head><body><div id="root"></div>
<p id="plain" style="margin-top:200px">content</p></body></html>`;

const commandsOf = (calls, command) => calls.filter((c) => c.command === command).map((c) => c.args);

const browser = useBrowser();

describe("injected page script", () => {
  test("built-in pages get the frozen bridges and the root marks", async () => {
    const { page, calls } = await openPage(browser(), `${APP_ORIGIN}/loading.html?zoom=67`, {
      bridge: { get_state: () => ({ status: "starting" }) },
    });
    const seen = await page.evaluate(() => {
      const root = document.documentElement;
      return {
        flag: window.__BRINKMOOR_DESKTOP_SHELL__,
        shell: Object.keys(window.__brinkmoorShell).sort(),
        frozen: Object.isFrozen(window.__brinkmoorShell) && Object.isFrozen(window.__brinkmoorZoom),
        marks: ["data-brinkmoor-shell", "data-brinkmoor-host", "data-windows-titlebar"].map((a) => root.hasAttribute(a)),
        zoom: window.__brinkmoorZoom.getState().percent,
        shellZoom: root.style.getPropertyValue("--dsh-shell-zoom"),
        captionScale: root.style.getPropertyValue("--dsh-windows-caption-scale"),
        gate: document.getElementById("brinkmoor-hidden-animation-gate") !== null,
        captionButtons: document.getElementById("brinkmoor-win-caption").shadowRoot.querySelectorAll("button").length,
        webBridges: typeof window.__brinkmoorNotifications,
      };
    });
    assert.deepEqual(seen, {
      flag: true,
      shell: ["chooseSurface", "ensureWebAccess", "getState", "openConsole", "openWebBrowser", "retry"],
      frozen: true,
      marks: [true, true, true],
      zoom: 67,
      shellZoom: "0.67",
      captionScale: "1.4925373134328357",
      gate: true,
      captionButtons: 3,
      webBridges: "undefined",
    });
    await page.evaluate(() => window.__brinkmoorShell.chooseSurface("native-shell", 1));
    assert.deepEqual(commandsOf(calls, "choose_surface"), [{ surface: "native-shell", remember: true }]);
    await page.close();
  });

  test("the initial zoom comes from the query when it is a rung, else from the configuration", async () => {
    for (const [query, initial, expected] of [["?zoom=60", 110, 110], ["?zoom=60", 55, 100], ["?zoom=200", 100, 200]]) {
      const { page } = await openPage(browser(), `${APP_ORIGIN}/loading.html${query}`, {
        bridge: {},
        config: { initialZoomPercent: initial },
      });
      assert.equal(await page.evaluate(() => window.__brinkmoorZoom.getState().percent), expected, `${query} ${initial}`);
      await page.close();
    }
  });

  test("setPercent rounds, and an older revision changes nothing", async () => {
    let answer = zoomState(100, 5);
    const { page, calls } = await openPage(browser(), `${APP_ORIGIN}/loading.html`, {
      bridge: { window_zoom_set: () => answer, window_zoom_get: () => answer },
    });
    const result = await page.evaluate(async () => {
      window.__listened = [];
      window.__brinkmoorZoom.subscribe((state) => window.__listened.push(state.percent));
      const set = await window.__brinkmoorZoom.setPercent(99.6);
      return { set: set.percent, toast: document.getElementById("brinkmoor-zoom-toast").shadowRoot.querySelector(".pill").textContent };
    });
    assert.deepEqual(commandsOf(calls, "window_zoom_set"), [{ percent: 100 }]);
    assert.deepEqual(result, { set: 100, toast: "100%" });
    answer = zoomState(150, 3);
    const stale = await page.evaluate(async () => (await window.__brinkmoorZoom.refresh()).percent);
    assert.equal(stale, 100);
    assert.deepEqual(await page.evaluate(() => window.__listened), [100]);
    answer = zoomState(125, 5);
    assert.equal(await page.evaluate(async () => (await window.__brinkmoorZoom.refresh()).percent), 125);
    assert.deepEqual(await page.evaluate(() => window.__listened), [100, 125]);
    await page.close();
  });

  test("zoom keys on a built-in page: one step per press, reset, nothing after a dead key or with Alt", async () => {
    const { page, calls } = await openPage(browser(), `${APP_ORIGIN}/loading.html`, {
      bridge: { window_zoom_step: () => zoomState(110, 1), window_zoom_set: () => zoomState(100, 2) },
    });
    await page.keyboard.down("Control");
    await page.keyboard.press("Equal");
    await page.keyboard.press("0");
    await page.keyboard.down("Alt");
    await page.keyboard.press("Minus");
    await page.keyboard.up("Alt");
    await page.keyboard.up("Control");
    await page.evaluate(() => {
      const key = (init) => window.dispatchEvent(new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init }));
      key({ key: "=", code: "Equal", ctrlKey: true, repeat: true });
      key({ key: "Dead", code: "Quote" });
      key({ key: "-", code: "Minus", ctrlKey: true });
    });
    await sleep(100);
    assert.deepEqual(commandsOf(calls, "window_zoom_step"), [{ delta: 1 }]);
    assert.deepEqual(commandsOf(calls, "window_zoom_set"), [{ percent: 100 }]);
    await page.close();
  });

  test("at 50 % the drag band is 72 CSS pixels high", async () => {
    const { page, calls } = await openPage(browser(), `${APP_ORIGIN}/loading.html?zoom=50`, {
      bridge: { window_zoom_get: () => zoomState(50, 0) },
      viewport: { width: 900, height: 700 },
    });
    assert.equal(await page.evaluate(() => document.documentElement.style.getPropertyValue("--dsh-windows-titlebar-height")), "72px");
    await page.mouse.click(20, 70);
    await page.mouse.click(20, 110);
    await sleep(100);
    assert.equal(commandsOf(calls, "window_start_dragging").length, 1);
    await page.mouse.click(20, 10, { button: "right" });
    await sleep(100);
    assert.equal(commandsOf(calls, "window_start_dragging").length, 1);
    await page.close();
  });

  test("hidden pushes follow their revisions and fire the change event once", async () => {
    const { page } = await openPage(browser(), `${APP_ORIGIN}/onboarding.html`, { bridge: {} });
    const seen = await page.evaluate(() => {
      const events = [];
      window.addEventListener("brinkmoor:window-hidden-change", (e) => events.push(e.detail.hidden));
      window.__brinkmoorSetWindowHidden(true, 2);
      window.__brinkmoorSetWindowHidden(false, 1);
      window.__brinkmoorSetWindowHidden(true, 3);
      return { hidden: window.__brinkmoorWindowHidden, attribute: document.documentElement.hasAttribute("data-brinkmoor-window-hidden"), events };
    });
    assert.deepEqual(seen, { hidden: true, attribute: true, events: [true] });
    await page.close();
  });

  test("the window theme follows the built-in page's override", async () => {
    const { page, calls } = await openPage(browser(), `${APP_ORIGIN}/loading.html`, { bridge: {} });
    await until(page, () => document.readyState === "complete");
    await sleep(100);
    await page.evaluate(() => document.documentElement.setAttribute("data-theme", "dark"));
    await sleep(50);
    await page.evaluate(() => document.documentElement.removeAttribute("data-theme"));
    await sleep(100);
    assert.deepEqual(commandsOf(calls, "window_set_theme").map((a) => a.theme), ["system", "dark", "system"]);
    await page.close();
  });

  test("eleven errors before the Web UI mounts send ten reports, cleaned", async () => {
    const errors = `<script>
      for (let i = 0; i < 11; i += 1) setTimeout(() => { throw new Error("failed at http://127.0.0.1:4400/api/x?token=abc#f step " + i); }, 0);
      setTimeout(() => Promise.reject(new Error("Authorization: Bearer x")), 5);
    </script>`;
    const { page, calls } = await openPage(browser(), `${WEB_ORIGIN}/?token=secret`, {
      bridge: {},
      files: { [`${WEB_ORIGIN}/`]: WEB_PAGE.replace("</body>", errors + "</body>") },
    });
    await sleep(300);
    const reports = commandsOf(calls, "startup_diagnostic_report").map((a) => a.diagnostic);
    assert.equal(reports.length, 10);
    assert.equal(reports[0].kind, "error");
    assert.equal(reports[0].page, "http://127.0.0.1:4400/");
    assert.equal(reports[0].message, "Uncaught Error: failed at http://127.0.0.1:4400/api/x step 0");
    assert.ok(Number.isInteger(reports[0].line) && reports[0].line > 0);
    assert.ok(reports.every((r) => !JSON.stringify(r).includes("secret") && !JSON.stringify(r).includes("abc")));
    await page.close();

    const rejection = await openPage(browser(), `${WEB_ORIGIN}/`, {
      bridge: {},
      files: { [`${WEB_ORIGIN}/`]: WEB_PAGE.replace("</body>", `<script>Promise.reject(new Error("Authorization: Bearer x"));
        Promise.reject("see file:///C:/Users/me/a.txt now");</script></body>`) },
    });
    await sleep(300);
    const cleaned = commandsOf(rejection.calls, "startup_diagnostic_report").map((a) => [a.diagnostic.kind, a.diagnostic.message]);
    assert.deepEqual(cleaned, [["unhandled-rejection", "[redacted]"], ["unhandled-rejection", "see [redacted] now"]]);
    await rejection.page.close();
  });

  test("errors after the Web UI has mounted are not reported", async () => {
    const { page, calls } = await openPage(browser(), `${WEB_ORIGIN}/`, {
      bridge: {},
      files: { [`${WEB_ORIGIN}/`]: WEB_PAGE.replace("</body>", `<script>document.getElementById("root").append("app");
        setTimeout(() => { throw new Error("late"); }, 0);</script></body>`) },
    });
    await sleep(200);
    assert.equal(commandsOf(calls, "startup_diagnostic_report").length, 0);
    await page.close();
  });

  test("the Web page's notification and download bridges", async () => {
    const { page, calls } = await openPage(browser(), `${WEB_ORIGIN}/`, {
      bridge: { notification_set_badge_count: () => true, notification_send: () => true },
      files: { [`${WEB_ORIGIN}/`]: WEB_PAGE },
    });
    const seen = await page.evaluate(async () => {
      const n = window.__brinkmoorNotifications;
      for (const count of [-3, "x", 2.9]) await n.setBadgeCount(count);
      await n.send();
      for (let i = 0; i < 40; i += 1) window.__brinkmoorDispatchDownloadEvent({ id: "d1", phase: "downloading", downloadedBytes: i });
      window.__brinkmoorDispatchDownloadEvent({ id: 7, phase: "completed" });
      const received = [];
      window.__brinkmoorDownloads.subscribe((event) => received.push(event.downloadedBytes));
      return {
        received,
        shell: Object.keys(window.__brinkmoorShell),
        paths: typeof window.__DSH_HOST_PATHS__.folderPath,
        builtinBridge: typeof window.__brinkmoorShell.getState,
      };
    });
    assert.deepEqual(commandsOf(calls, "notification_set_badge_count").map((a) => a.count), [0, 0, 2]);
    assert.deepEqual(commandsOf(calls, "notification_send"), [
      { payload: { title: "", body: "", tag: null, sessionId: null, roomId: null, kind: null } },
    ]);
    assert.deepEqual(seen, { received: [39], shell: ["sidebarBrowser"], paths: "function", builtinBridge: "undefined" });
    await page.close();
  });

  test("notification clicks wait for the first listener; dropped paths time out; menu commands are checked", async () => {
    const { page } = await openPage(browser(), `${WEB_ORIGIN}/`, { bridge: {}, files: { [`${WEB_ORIGIN}/`]: WEB_PAGE } });
    const seen = await page.evaluate(async () => {
      const events = [];
      window.addEventListener("brinkmoor://notification-click", (e) => events.push(e.detail));
      window.__brinkmoorDispatchNotificationClick({ sessionId: "s1", roomId: "" });
      window.__brinkmoorDispatchNotificationClick({ sessionId: "s2", roomId: "r2" });
      const first = [];
      window.__brinkmoorNotifications.onClick((click) => first.push(click));
      const second = [];
      window.__brinkmoorNotifications.onClick((click) => second.push(click));
      const menu = [];
      window.addEventListener("brinkmoor:menu-command", (e) => menu.push(e.detail.command));
      for (const id of ["x".repeat(129), "", 7, "palette.open"]) window.__brinkmoorDispatchMenuCommand(id);
      const posted = [];
      window.chrome = { webview: { postMessageWithAdditionalObjects: (text, objects) => posted.push([text, objects.length]) } };
      const folder = window.__DSH_HOST_PATHS__.folderPath(new File(["x"], "dir"));
      window.__brinkmoorSettleDroppedPath(1, "C:\\work\\dir");
      window.__brinkmoorSettleDroppedPath(1, "C:\\late");
      return { events, first, second, menu, posted, folder: await folder, notFile: await window.__DSH_HOST_PATHS__.folderPath("dir") };
    });
    assert.deepEqual(seen, {
      events: [{ sessionId: "s1" }, { sessionId: "s2", roomId: "r2" }],
      first: [{ sessionId: "s2", roomId: "r2" }],
      second: [],
      menu: ["palette.open"],
      posted: [['{"brinkmoorDroppedPath":1}', 1]],
      folder: "C:\\work\\dir",
      notFile: "",
    });
    await page.close();
  });

  test("double click in the drag band toggles maximise once and the caption follows", async () => {
    let maximized = false;
    const { page, calls } = await openPage(browser(), `${WEB_ORIGIN}/`, {
      bridge: {
        window_toggle_maximize: () => (maximized = !maximized),
        window_chrome_state: () => ({ maximized, fullscreen: true }),
      },
      files: { [`${WEB_ORIGIN}/`]: WEB_PAGE },
    });
    await page.mouse.click(300, 20, { count: 2 });
    await sleep(150);
    assert.equal(commandsOf(calls, "window_start_dragging").length, 1);
    assert.equal(commandsOf(calls, "window_toggle_maximize").length, 1);
    const caption = await page.evaluate(() =>
      document.getElementById("brinkmoor-win-caption").shadowRoot.querySelectorAll("button")[1].getAttribute("aria-label"));
    assert.equal(caption, "Restore");
    await page.setViewport({ width: 1000, height: 700 });
    await until(page, () => document.documentElement.hasAttribute("data-fullscreen"));
    const menus = await page.evaluate(() => {
      const plain = document.getElementById("plain");
      const input = document.body.appendChild(document.createElement("input"));
      const open = (target) => {
        const event = new MouseEvent("contextmenu", { bubbles: true, cancelable: true });
        target.dispatchEvent(event);
        return event.defaultPrevented;
      };
      window.getSelection().removeAllRanges();
      const onPlain = open(plain);
      const onInput = open(input);
      window.getSelection().selectAllChildren(plain);
      return { onPlain, onInput, onSelection: open(plain) };
    });
    assert.deepEqual(menus, { onPlain: true, onInput: false, onSelection: false });
    await page.close();
  });

  test("frames and other paths get nothing but the flag", async () => {
    const framed = WEB_PAGE.replace("</body>", `<iframe id="f" srcdoc="<p>frame</p>"></iframe></body>`);
    const { page } = await openPage(browser(), `${WEB_ORIGIN}/`, {
      bridge: {},
      files: { [`${WEB_ORIGIN}/`]: framed, [`${WEB_ORIGIN}/api/file`]: "<p>media</p>" },
    });
    await until(page, () => document.getElementById("f").contentWindow.document.readyState === "complete");
    const frame = await page.evaluate(() => {
      const w = document.getElementById("f").contentWindow;
      return [w.__BRINKMOOR_DESKTOP_SHELL__, typeof w.__brinkmoorZoom];
    });
    assert.deepEqual(frame, [true, "undefined"]);
    await page.goto(`${WEB_ORIGIN}/api/file`);
    assert.deepEqual(await page.evaluate(() => [window.__BRINKMOOR_DESKTOP_SHELL__, typeof window.__brinkmoorZoom]), [true, "undefined"]);
    await page.close();
  });
});
