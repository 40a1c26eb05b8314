// Runs the shell's built-in pages in Debian's chromium as the shell serves them: under the
// embedded asset origin with the served content security policy, with the real injected page
// script and a stand-in for the framework's command bridge whose answers each test chooses.

import { readFileSync } from "node:fs";
import { dirname, extname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before } from "node:test";
import puppeteer from "puppeteer-core";

import { servedContentSecurityPolicy } from "../../../desktop-shell/src/context/generate-context.mjs";

const here = dirname(fileURLToPath(import.meta.url));
export const repo = resolve(here, "..", "..", "..");
const contextDir = join(repo, "desktop-shell", "src", "context");
const uiDir = join(repo, "desktop-shell", "ui");

export const APP_ORIGIN = "http://app.brinkmoor.localhost";
export const WEB_ORIGIN = "http://127.0.0.1:4400";
export const SERVED_POLICY = servedContentSecurityPolicy(join(contextDir, "configuration.json"));
const ZOOM_LADDER = [50, 67, 75, 80, 90, 100, 110, 125, 150, 175, 200];
const MEDIA_TYPES = {
  ".html": "text/html; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".png": "image/png",
  ".webp": "image/webp",
};

// The injected page script completed with a configuration, as the shell builds it.
export function pageScript(overrides = {}) {
  const config = {
    appOrigin: APP_ORIGIN,
    bootId: "4242-1700000000000000000",
    initialZoomPercent: 100,
    isMacos: false,
    isWindows: true,
    loading: "/loading.html",
    onboarding: "/onboarding.html",
    sidebarBrowserVersion: 1,
    supportsSidebarBrowser: true,
    zoomLadder: ZOOM_LADDER,
    ...overrides,
  };
  const sorted = Object.fromEntries(Object.keys(config).sort().map((key) => [key, config[key]]));
  return readFileSync(join(contextDir, "page-script.js"), "utf8") + JSON.stringify(sorted) + ");\n})();\n";
}

export async function launchBrowser() {
  const args = ["--disable-gpu", "--no-first-run", "--no-default-browser-check", "--hide-scrollbars"];
  if (typeof process.getuid === "function" && process.getuid() === 0) args.push("--no-sandbox");
  return puppeteer.launch({
    executablePath: process.env.BRINKMOOR_CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args,
    protocolTimeout: 30000,
  });
}

// One browser for the tests of a file: registers its start and end, returns its getter.
export function useBrowser() {
  let browser = null;
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });
  return () => browser;
}

// Opens `url` in a new page. Options:
//   bridge: command handlers ({command: (args) => answer}); a handler that throws refuses the
//           call with the thrown text; commands without a handler answer null. Null: no bridge.
//   inject: whether the injected page script runs (default: when a bridge is given).
//   config: configuration overrides of the injected script.
//   files:  bodies served in place of files ({"/loading.html": "..."}), or Web origin pages.
//   before: scripts to run at document creation before everything else.
//   media:  emulated media features; viewport: {width, height}.
export async function openPage(browser, url, options = {}) {
  const page = await browser.newPage();
  const calls = [];
  const bridge = options.bridge === undefined ? null : options.bridge;
  const inject = options.inject ?? bridge !== null;
  await page.setViewport(options.viewport ?? { width: 1100, height: 760 });
  if (options.media) await page.emulateMediaFeatures(options.media);
  await page.setRequestInterception(true);
  page.on("request", (request) => serve(request, options.files ?? {}));
  const errors = [];
  page.on("pageerror", (error) => errors.push(error));

  for (const script of options.before ?? []) await page.evaluateOnNewDocument(script);
  if (bridge !== null) {
    await page.exposeFunction("__testHostInvoke", async (command, argsJson) => {
      const args = JSON.parse(argsJson);
      calls.push({ command, args, at: Date.now() });
      const handler = bridge[command];
      try {
        const value = handler ? await handler(args) : null;
        return { ok: true, value: value === undefined ? null : value };
      } catch (error) {
        return { ok: false, error: typeof error === "string" ? error : error.message };
      }
    });
    await page.evaluateOnNewDocument(() => {
      window.__BRINKMOOR_HOST__ = {
        invoke(command, args) {
          return window.__testHostInvoke(command, JSON.stringify(args ?? {})).then((reply) =>
            reply.ok ? reply.value : Promise.reject(reply.error),
          );
        },
      };
    });
  }
  if (inject) await page.evaluateOnNewDocument(pageScript(options.config));
  await page.goto(url, { waitUntil: "load" });
  return { page, calls, errors };
}

function serve(request, files) {
  const url = new URL(request.url());
  const origin = url.origin;
  const path = decodeURIComponent(url.pathname);
  if (origin !== APP_ORIGIN && origin !== WEB_ORIGIN) {
    request.abort();
    return;
  }
  let body = files[origin === APP_ORIGIN ? path : origin + path];
  if (body === undefined && origin === APP_ORIGIN) {
    try {
      body = readFileSync(join(uiDir, path.slice(1)));
    } catch {
      body = undefined;
    }
  }
  if (body === undefined) {
    request.respond({ status: 404, contentType: "text/plain", body: "not found" });
    return;
  }
  const contentType = MEDIA_TYPES[extname(path) || ".html"] ?? "application/octet-stream";
  const headers = {};
  if (origin === APP_ORIGIN && contentType.startsWith("text/html")) headers["Content-Security-Policy"] = SERVED_POLICY;
  request.respond({ status: 200, contentType, headers, body });
}

// Waits until `predicate` (run in the page) holds, or fails after `timeout` ms.
export async function until(page, predicate, arg, timeout = 5000) {
  await page.waitForFunction(predicate, { timeout, polling: 25 }, arg);
}

export const text = (page, selector) => page.$eval(selector, (element) => element.textContent.trim());
export const isHidden = (page, selector) => page.$eval(selector, (element) => element.hasAttribute("hidden"));
export const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

// A promise with its resolve and reject, for answers a test releases later.
export function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
