// The privacy placeholder script of app pages (frame/reveal.js) in headless Chromium: text and the readable
// attributes show the real values, scripts, styles and other attributes keep the placeholders, a placeholder
// the app adds later is swapped too, and the values are read only once.
import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { openBrowser, unavailable } from "./browser.mjs";
import { until } from "./stage-kit.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const REVEAL = fs.readFileSync(path.join(here, "../../frame/reveal.js"), "utf8");
const ANA = "[name-0a1b2c3d]";
const MAIL = "[email-0011223344]";
const UNKNOWN = "[name-ffffffff]";

// The page as the widget scheme serves it: the values script, the swapping script, then the app.
function page(values, body) {
  const json = JSON.stringify(values).replace(/</g, "\\u003c");
  return `<!doctype html><html><head><script>window.__vqReveal=${json};</script><script>${REVEAL}</script>` +
    `<title>t</title></head><body>${body}</body></html>`;
}

describe("privacy placeholders in an app page", { skip: unavailable || false }, () => {
  let browser, tab;
  before(async () => {
    browser = await openBrowser();
    tab = await browser.newPage();
  });
  after(async () => {
    await browser?.close();
  });

  test("shown text and readable attributes, not code or data", async () => {
    await tab.setContent(page({ [ANA]: "Ana Silva", [MAIL]: "ana@example.org" }, `
      <p id="p">Hello ${ANA}, mail ${MAIL} or ${UNKNOWN}</p>
      <button id="b" title="Write to ${ANA}" data-who="${ANA}" aria-label="${MAIL}">x</button>
      <input id="i" placeholder="${ANA}">
      <style id="s">/* ${ANA} */</style>
      <script id="c">window.kept = "${ANA}"; window.seen = window.__vqReveal;</script>`));
    await until(tab, () => document.getElementById("p").textContent.includes("Ana Silva"));
    assert.equal(await tab.textContent("#p"), "Hello Ana Silva, mail ana@example.org or " + UNKNOWN);
    assert.equal(await tab.getAttribute("#b", "title"), "Write to Ana Silva");
    assert.equal(await tab.getAttribute("#b", "aria-label"), "ana@example.org");
    assert.equal(await tab.getAttribute("#b", "data-who"), ANA);
    assert.equal(await tab.getAttribute("#i", "placeholder"), "Ana Silva");
    assert.match(await tab.textContent("#s"), /\[name-0a1b2c3d\]/);
    assert.equal(await tab.evaluate(() => window.kept), ANA);
    // The app never sees the values.
    assert.equal(await tab.evaluate(() => window.seen), undefined);
  });

  test("a placeholder the app adds later is swapped when it is added", async () => {
    await tab.setContent(page({ [ANA]: "Ana Silva" }, `<ul id="l"></ul>`));
    await tab.evaluate((token) => {
      const li = document.createElement("li");
      li.textContent = "Customer " + token;
      document.getElementById("l").append(li);
      setTimeout(() => (li.title = token), 10);
    }, ANA);
    await until(tab, () => (document.querySelector("#l li")?.textContent ?? "") === "Customer Ana Silva");
    await until(tab, () => document.querySelector("#l li")?.title === "Ana Silva");
  });

  test("a value that holds the end of a script leaves the app's own script running", async () => {
    await tab.setContent(page({ [ANA]: "</script><!--<script>" }, `<p id="p">${ANA}</p>
      <script>window.appRan = true;</script>`));
    await until(tab, () => window.appRan === true);
    assert.equal(await tab.textContent("#p"), "</script><!--<script>");
  });
});
