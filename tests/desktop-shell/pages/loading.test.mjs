// The loading page in chromium: initial states, polling, the error panel and offline preview.

import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { APP_ORIGIN, deferred, isHidden, useBrowser, openPage, sleep, text, until } from "./harness.mjs";

const recordTimers = () => {
  const original = window.setTimeout;
  window.__timerDelays = [];
  window.setTimeout = function (callback, delay, ...rest) {
    window.__timerDelays.push(delay);
    return original.call(window, callback, delay, ...rest);
  };
};

const browser = useBrowser();

describe("loading page", () => {
  test("an error status without a message shows the fallback until the first poll answers", async () => {
    const firstPoll = deferred();
    const { page, calls } = await openPage(browser(), `${APP_ORIGIN}/loading.html?status=error&lang=en`, {
      bridge: { get_state: () => firstPoll.promise },
    });
    await until(page, () => document.getElementById("error-summary-message").textContent !== "");
    assert.equal(await text(page, "#error-summary-message"), "Host did not become ready in time. Check logs or try again.");
    assert.equal(await text(page, "#loading-title"), "Unable to connect to Host");
    assert.equal(await isHidden(page, "#progress-region"), true);
    assert.equal(calls.filter((c) => c.command === "get_state").length, 1);
    firstPoll.resolve({ locale: "en", status: "error", message: "port 4400 is taken", version: "0.49.1", platform: "windows" });
    await until(page, () => document.getElementById("error-summary-message").textContent === "port 4400 is taken");
    const issue = new URL(await page.$eval("#btn-report-issue", (a) => a.href));
    assert.match(issue.searchParams.get("body"), /port 4400 is taken/);
    assert.match(issue.searchParams.get("body"), /- Brinkmoor: v0\.49\.1\n- Platform: windows\n- Entry: native-shell/);
    await page.close();
  });

  test("initial status from the query", async () => {
    const cases = [
      ["", "starting"],
      ["?state=reconnecting&status=error", "reconnecting"],
      ["?state=&status=error", "error"],
      ["?status=ready", "starting"],
    ];
    for (const [query, status] of cases) {
      const { page } = await openPage(browser(), `${APP_ORIGIN}/loading.html${query}`, { bridge: null });
      assert.equal(await page.$eval("#loading-container", (el) => el.dataset.status), status, query);
      assert.equal(await isHidden(page, "#loading-hint"), true, query);
      await page.close();
    }
  });

  test("polls every 1200 ms, every 3000 ms in the error state, one call at a time", async () => {
    let status = "starting";
    const { page, calls } = await openPage(browser(), `${APP_ORIGIN}/loading.html`, {
      bridge: { get_state: () => ({ locale: "en", status, message: "" }) },
      before: [recordTimers],
    });
    await until(page, () => window.__timerDelays.includes(1200));
    const polls = () => calls.filter((c) => c.command === "get_state");
    for (let waited = 0; polls().length < 2 && waited < 5000; waited += 50) await sleep(50);
    assert.ok(polls().length >= 2, `polled ${polls().length} times`);
    const gap = polls()[1].at - polls()[0].at;
    assert.ok(gap >= 1150 && gap < 2500, `gap ${gap} ms`);
    status = "error";
    await until(page, () => document.getElementById("loading-container").dataset.status === "error");
    await until(page, () => window.__timerDelays.includes(3000));

    // A call that does not answer keeps every further poll away.
    const hanging = deferred();
    status = "starting";
    const pending = calls.length;
    const { page: second, calls: secondCalls } = await openPage(browser(), `${APP_ORIGIN}/loading.html`, {
      bridge: { get_state: () => hanging.promise },
    });
    for (let i = 0; i < 3; i += 1) {
      await second.evaluate(() => document.dispatchEvent(new Event("visibilitychange")));
    }
    await sleep(1400);
    assert.equal(secondCalls.filter((c) => c.command === "get_state").length, 1);
    assert.ok(calls.length >= pending);
    await page.close();
    await second.close();
  });

  test("a failed retry shows the prefixed error and the report link carries it", async () => {
    const { page } = await openPage(browser(), `${APP_ORIGIN}/loading.html?status=error&lang=en`, {
      bridge: {
        get_state: () => ({ locale: "en", status: "error", message: "boom" }),
        retry: () => {
          throw "Brinkmoor is shutting down";
        },
      },
    });
    await until(page, () => document.getElementById("error-summary-message").textContent === "boom");
    await page.click("#btn-retry");
    await until(page, () => !document.getElementById("action-feedback").hidden);
    assert.equal(await text(page, "#action-feedback-text"), "Retry failed: Brinkmoor is shutting down");
    const issue = new URL(await page.$eval("#btn-report-issue", (a) => a.href));
    assert.equal(issue.searchParams.get("title"), "[Bug] Retry failed: Brinkmoor is shutting down");
    await page.close();
  });

  test("offline preview: Retry returns to starting after 420 ms", async () => {
    const { page } = await openPage(browser(), `${APP_ORIGIN}/loading.html?status=error&lang=en`, {
      bridge: null,
      before: [recordTimers],
    });
    assert.equal(await text(page, "#error-summary-message"),
      "Host failed to become ready within 15s: port 4400 is already in use (EADDRINUSE).");
    assert.equal(await isHidden(page, "#preview-bar"), false);
    await page.evaluate(() => {
      const card = document.getElementById("loading-container");
      document.getElementById("btn-retry").addEventListener("click", () => { window.__clickedAt = performance.now(); }, true);
      new MutationObserver(() => {
        if (card.dataset.status === "starting") window.__startedAt = performance.now();
      }).observe(card, { attributes: true, attributeFilter: ["data-status"] });
    });
    await page.click("#btn-retry");
    assert.equal(await text(page, "#btn-retry-text"), "Retrying…");
    assert.equal(await page.$eval("#btn-console", (b) => b.disabled), true);
    await until(page, () => document.getElementById("loading-container").dataset.status === "starting");
    const waited = await page.evaluate(() => window.__startedAt - window.__clickedAt);
    assert.ok(waited >= 400, `returned after ${waited} ms`);
    assert.ok(await page.evaluate(() => window.__timerDelays.includes(420)));
    await page.close();
  });

  test("the shell's locale picks the language unless the user chose one", async () => {
    const { page } = await openPage(browser(), `${APP_ORIGIN}/loading.html`, {
      bridge: { get_state: () => ({ locale: "ZH_tw", status: "starting" }) },
    });
    await until(page, () => document.documentElement.lang === "zh-CN");
    assert.equal(await text(page, "#loading-title"), "正在启动 Brinkmoor");
    await page.click("#lang-toggle");
    assert.equal(await text(page, "#loading-title"), "Starting Brinkmoor");
    await sleep(1400);
    assert.equal(await text(page, "#loading-title"), "Starting Brinkmoor");
    await page.close();
  });

  test("the chosen language outlives the fresh loading page that Retry brings", async () => {
    let status = "error";
    const { page, calls } = await openPage(browser(), `${APP_ORIGIN}/loading.html?status=error`, {
      bridge: {
        get_state: () => ({ locale: "en", status, message: status === "error" ? "port 4400 is taken" : "" }),
        retry: () => {
          status = "starting";
          return null;
        },
      },
    });
    await until(page, () => document.documentElement.lang === "en");
    await page.click("#lang-toggle");
    await until(page, () => document.documentElement.lang === "zh-CN");
    await page.click("#btn-retry");
    await until(page, () => document.getElementById("btn-retry").disabled === false);
    assert.ok(calls.some((c) => c.command === "retry"));
    // The shell answers Retry with a fresh loading page.
    await page.goto(`${APP_ORIGIN}/loading.html?status=starting`, { waitUntil: "load" });
    await until(page, () => document.documentElement.lang !== "");
    await sleep(1400);  // the polls answer "en"
    assert.equal(await page.evaluate(() => document.documentElement.lang), "zh-CN");
    assert.equal(await text(page, "#loading-title"), "正在启动 Brinkmoor");
    await page.close();
  });

  test("the entry moves the page without a scroll bar", async () => {
    const recordOverflow = () => {
      window.__overflow = 0;
      const started = performance.now();
      const sample = () => {
        const root = document.documentElement;
        if (root) window.__overflow = Math.max(window.__overflow, root.scrollHeight - root.clientHeight);
        if (performance.now() - started < 800) requestAnimationFrame(sample);
      };
      requestAnimationFrame(sample);
    };
    const { page } = await openPage(browser(), `${APP_ORIGIN}/loading.html?lang=en`, {
      bridge: { get_state: () => ({ locale: "en", status: "starting" }) },
      before: [recordOverflow],
    });
    await sleep(900);
    assert.equal(await page.evaluate(() => window.__overflow), 0);
    await page.close();
  });
});
