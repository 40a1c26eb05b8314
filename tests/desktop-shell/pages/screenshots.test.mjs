// Screenshots of the loading and onboarding pages, Chinese and English, light and dark, for a
// person to look at; each must decode as a PNG.

import assert from "node:assert/strict";
import { mkdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { before, test } from "node:test";

import { APP_ORIGIN, useBrowser, openPage, repo, sleep } from "./harness.mjs";

const outDir = process.env.BRINKMOOR_SCREENSHOT_DIR || join(repo, "build", "tests", "screenshots");

const PAGES = [
  ["loading", "/loading.html", (locale) => ({ locale, status: "starting", version: "0.49.1", platform: "windows" })],
  ["loading-error", "/loading.html?status=error", (locale) => ({
    locale, status: "error", version: "0.49.1", platform: "windows",
    message: "Web service readiness timed out. web-service-ready.json was not written within 45 s",
  })],
  ["onboarding", "/onboarding.html", (locale) => ({
    locale, status: "starting", version: "0.49.1", platform: "windows", vexalDesktopInstalled: true, webRunning: false,
  })],
];

const browser = useBrowser();
before(() => {
  mkdirSync(outDir, { recursive: true });
});

test("screenshots of the built-in pages decode as PNG", async () => {
  const written = [];
  for (const [name, path, state] of PAGES) {
    for (const locale of ["zh-CN", "en"]) {
      for (const scheme of ["light", "dark"]) {
        const { page } = await openPage(browser(), APP_ORIGIN + path, {
          bridge: { get_state: () => state(locale) },
          media: [
            { name: "prefers-color-scheme", value: scheme },
            { name: "prefers-reduced-motion", value: "reduce" },
          ],
          viewport: { width: 1180, height: 780 },
        });
        await page.waitForFunction((expected) => document.documentElement.lang === expected, { timeout: 5000 }, locale);
        await page.evaluate(() => Promise.all(Array.from(document.images, (img) => img.decode().catch(() => {}))));
        await sleep(350);
        const file = join(outDir, `${name}-${locale === "en" ? "en" : "zh"}-${scheme}.png`);
        await page.screenshot({ path: file });
        written.push(file);
        await page.close();
      }
    }
  }
  const checker = await browser().newPage();
  for (const file of written) {
    const bytes = readFileSync(file);
    assert.deepEqual([...bytes.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a], file);
    const size = await checker.evaluate(async (base64) => {
      const blob = await (await fetch("data:image/png;base64," + base64)).blob();
      const bitmap = await createImageBitmap(blob);
      return [bitmap.width, bitmap.height];
    }, bytes.toString("base64"));
    assert.deepEqual(size, [1180, 780], file);
  }
  await checker.close();
});
