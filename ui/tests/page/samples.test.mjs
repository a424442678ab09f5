// The built-in sample apps in headless Chromium: each runs without a script error against a stand-in of the
// page kit's `vq` calls they use, and the calculators show the figures their starting values give.
import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { openBrowser, unavailable } from "./browser.mjs";

const SAMPLES = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../../app/samples");

// FIXME: the page kit's own script replaces this stand-in once the kit is part of the build.
const VQ = `window.vq = {
  clamp: (n, lo, hi) => Math.min(hi, Math.max(lo, n)),
  debounce(fn, ms = 250) { let t; return (...a) => { clearTimeout(t); t = setTimeout(() => fn(...a), ms); }; },
  toast(message) { window.__toasts = (window.__toasts || []).concat(message); },
  safe(where, fn) {
    if (typeof where === "function") [where, fn] = [fn, where];
    return (...a) => { try { const r = fn(...a); if (r && r.catch) r.catch((e) => { throw e; }); return r; }
                       catch (e) { window.__failures = (window.__failures || []).concat(String(e)); throw e; } };
  },
  on(element, type, fn, where) { element.addEventListener(type, vq.safe(where || type, fn)); },
  store(key, fallback) {
    const data = JSON.parse(localStorage.getItem("vq:" + key) || "null") ?? structuredClone(fallback);
    const saveNow = async () => localStorage.setItem("vq:" + key, JSON.stringify(data));
    return { data, save: saveNow, saveNow };
  },
};`;

async function open(browser, name) {
  const page = await browser.newPage();
  await page.addInitScript(VQ);
  await page.setViewportSize({ width: 900, height: 700 });
  await page.goto("about:blank");
  await page.setContent(fs.readFileSync(path.join(SAMPLES, name + ".html"), "utf8"));
  await page.waitForTimeout(300);
  return page;
}

describe("sample apps", { skip: unavailable || false }, () => {
  let browser;
  before(async () => {
    browser = await openBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  for (const name of ["fireworks", "cat-catch", "loan", "split"]) {
    test(`${name} runs without a script error`, async () => {
      const page = await open(browser, name);
      if (name === "fireworks") await page.mouse.click(400, 300);
      if (name === "cat-catch") {
        await page.click("#play");
        await page.keyboard.down("ArrowLeft");
        await page.waitForTimeout(400);
        await page.keyboard.up("ArrowLeft");
      }
      await page.waitForTimeout(300);
      assert.deepEqual(page.errors, []);
      assert.equal(await page.evaluate(() => window.__failures), undefined);
      await page.close();
    });
  }

  test("the loan shows 1,389.58 a month at its starting values", async () => {
    const page = await open(browser, "loan");
    assert.equal(await page.textContent("#monthly"), "$1,389.58");
    await page.close();
  });

  test("a bill for five splits into cents that add up, the first paying more", async () => {
    const page = await open(browser, "split");
    await page.$eval("#people", (e) => { e.value = "5"; e.dispatchEvent(new Event("input")); });
    const shares = await page.$$eval(".share", (all) => all.map((e) => e.textContent));
    assert.deepEqual(shares, ["19.88", "19.87", "19.87", "19.87", "19.87"]);
    assert.equal(await page.textContent("#total"), "99.36");
    await page.close();
  });

  test("the tutorial's page draws the solar system with three.js", async () => {
    const page = await browser.newPage();
    await page.addInitScript(VQ);
    const three = process.env.BRELIN_THREE_JS;
    let html = fs.readFileSync(path.join(SAMPLES, "solar-system.html"), "utf8");
    if (three && fs.existsSync(three)) {
      html = html.replace(/<script src="[^"]*three\.min\.js"><\/script>/, () => "<script>" + fs.readFileSync(three, "utf8") + "</script>");
    } else {
      return; // the library is fetched by the build; without it there is nothing to draw with
    }
    await page.goto("about:blank");
    await page.setContent(html);
    await page.waitForTimeout(500);
    assert.deepEqual(page.errors, []);
    await page.click("#chips button:nth-child(3)");
    assert.match(await page.textContent("#facts"), /^Earth: /);
    assert.match(await page.textContent("#badge"), /at your pin/);
    await page.close();
  });
});
