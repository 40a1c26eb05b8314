// The served content security policy in chromium: the pages' own scripts run, an inline script
// added to a built-in page does not.

import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";

import { APP_ORIGIN, SERVED_POLICY, useBrowser, openPage, repo, sleep } from "./harness.mjs";

const browser = useBrowser();

test("the served policy lists 'self' and the three script hash sources", () => {
  const scriptSrc = SERVED_POLICY.split("; ").find((d) => d.startsWith("script-src")).split(" ");
  assert.equal(scriptSrc[1], "'self'");
  assert.equal(scriptSrc.length, 5);
  for (const source of scriptSrc.slice(2)) assert.match(source, /^'sha256-[A-Za-z0-9+/]{43}='$/);
});

test("an inline script added to a built-in page does not run", async () => {
  const original = readFileSync(join(repo, "desktop-shell", "ui", "loading.html"), "utf8");
  const tampered = original.replace("</body>", "<script>window.__inlineRan = true;</script></body>");
  const { page } = await openPage(browser(), `${APP_ORIGIN}/loading.html`, {
    bridge: { get_state: () => ({ status: "starting" }) },
    files: { "/loading.html": tampered },
    before: [() => {
      window.__violations = [];
      document.addEventListener("securitypolicyviolation", (e) => window.__violations.push(e.violatedDirective));
    }],
  });
  await sleep(100);
  const seen = await page.evaluate(() => ({
    inline: window.__inlineRan === true,
    helpers: typeof window.BrinkmoorShellUI,
    violations: window.__violations,
  }));
  assert.equal(seen.inline, false);
  assert.equal(seen.helpers, "object");
  assert.ok(seen.violations.some((d) => d.startsWith("script-src")), `violations: ${seen.violations}`);
  await page.close();
});
