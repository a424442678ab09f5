// The prompts window's page and the content the main page builds for it, in headless Chromium. The window's
// page gets a stand-in of the desktop's page-side API that records its calls.
import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import { openBrowser, unavailable } from "./browser.mjs";
import { bootStage, closeAll, readyStatus } from "./stage-kit.mjs";
import { startTestHost } from "./test-host.mjs";

const CONTENT = {
  title: "Quiz",
  sub: "2 prompts",
  items: [{ credit: "by Ada" }, { p: "a quiz", follow: false }, { p: "add a timer", follow: true }],
  labels: { copy: "Copy", copied: "Copied.", copy_failed: "Could not copy.", use: "Use", close: "Close" },
  theme: { dark: true, tokens: { "--vq-accent": "#ff0000" } },
  reduced: false,
};

// Installs the stand-in before the page's scripts: `window.calls` lists what the page asked.
function stand_in(content) {
  window.calls = [];
  const handlers = new Map();
  window.fire = (event, payload) => handlers.get(event)?.({ event, payload });
  window.__BRELIN__ = {
    core: {
      invoke: async (command, args) => {
        window.calls.push([command, args ?? null]);
        if (command === "prompts_window_load") return { content, transparent: false };
        return null;
      },
    },
    event: {
      listen: async (event, handler) => {
        handlers.set(event, handler);
        return () => handlers.delete(event);
      },
      emitTo: async (target, event, payload) => {
        window.calls.push(["emit_to", { target, event, payload }]);
      },
    },
  };
}

describe("the prompts window", { skip: unavailable || false }, () => {
  let browser;
  let host;
  before(async () => {
    browser = await openBrowser();
    host = await startTestHost();
  });
  after(async () => {
    await closeAll();
    await browser?.close();
    await host?.close();
  });

  async function openWindow(content) {
    const page = await browser.newPage();
    await page.addInitScript(stand_in, content);
    await page.goto(host.url + "prompts-window.html");
    await page.waitForFunction(() => window.calls.some(([c]) => c === "prompts_window_show"));
    return page;
  }
  const closes = (page) => page.evaluate(() => window.calls.filter(([c]) => c === "prompts_window_close").length);

  test("draws the content it loads and asks to be shown", async () => {
    const page = await openWindow(CONTENT);
    assert.equal(await page.textContent("#heading"), "Quiz");
    assert.equal(await page.textContent("#sub"), "2 prompts");
    assert.deepEqual(await page.$$eval("#items li", (rows) => rows.map((r) => [r.className, r.querySelector(".text")?.textContent ?? r.textContent])), [
      ["credit", "by Ada"],
      ["prompt", "a quiz"],
      ["prompt follow", "add a timer"],
    ]);
    assert.equal(await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue("--vq-accent").trim()), "#ff0000");
    assert.equal(await page.evaluate(() => document.body.classList.contains("opaque")), true);
    await page.waitForFunction(() => document.activeElement.id === "close");
    await page.close();
  });

  test("Escape twice leaves once", async () => {
    const page = await openWindow(CONTENT);
    await page.waitForFunction(() => document.getElementById("panel").classList.contains("in"));
    await page.keyboard.press("Escape");
    await page.keyboard.press("Escape");
    await page.waitForFunction(() => window.calls.some(([c]) => c === "prompts_window_close"));
    await page.waitForTimeout(600);
    assert.equal(await closes(page), 1);
    await page.close();
  });

  test("with reduced motion it closes at once, and Use hands the prompt to the main page", async () => {
    const page = await openWindow({ ...CONTENT, reduced: true });
    await page.evaluate(() => window.fire("prompts://close", null));
    assert.equal(await closes(page), 1);
    await page.close();

    const other = await openWindow(CONTENT);
    await other.click("#items li.follow button.use");
    await other.waitForFunction(() => window.calls.some(([c]) => c === "prompts_window_close"));
    const sent = await other.evaluate(() => window.calls.find(([c]) => c === "emit_to")[1]);
    assert.deepEqual(sent, { target: "main", event: "prompts://use", payload: "add a timer" });
    await other.close();
  });

  test("new content replaces what is drawn", async () => {
    const page = await openWindow(CONTENT);
    await page.evaluate(() => window.fire("prompts://content", { title: "Timer", items: [{ p: "a timer" }] }));
    assert.equal(await page.textContent("#heading"), "Timer");
    assert.equal(await page.$$eval("#items li", (rows) => rows.length), 1);
    await page.close();
  });

  test("a prompt the window hands back fills the message box", async () => {
    const s = await bootStage(browser, { status: readyStatus() });
    await s.push("prompts://use", "make it dark blue", () => document.getElementById("input").value === "make it dark blue");
    assert.equal(await s.page.evaluate(() => document.activeElement.id), "input");
    await s.close();
  });

  test("the main page builds the items from the app's versions and a gallery copy's credits", async () => {
    const s = await bootStage(browser, { status: readyStatus() });
    const items = await s.page.evaluate(async () => {
      const { promptItems } = await import("/js/stage/app-prompts.js");
      const v = (version, kind, request) => ({ version, kind, request });
      const three = { prompt: "x", versions: [v(3, "refine", "add sound "), v(1, "new", "a timer"), v(2, "refine", "a timer"), v(4, "restore", "")] };
      const fallback = { prompt: "a quiz → harder questions", versions: [v(1, "edit", "")] };
      const copy = {
        versions: [v(1, "new", "a timer"), v(2, "refine", "make it blue")],
        shared_prompts: { prompts: ["a timer", "add laps"] },
        origin: { owner_name: "Ada" },
      };
      const anonymous = { ...copy, versions: [v(1, "new", "a timer")], origin: { owner_name: "" } };
      return [promptItems(three), promptItems(fallback), promptItems(copy), promptItems(anonymous), promptItems({ versions: [] })];
    });
    assert.deepEqual(items, [
      [{ p: "a timer", follow: false }, { p: "add sound", follow: true }],
      [{ p: "a quiz", follow: false }, { p: "harder questions", follow: true }],
      [{ credit: "by Ada" }, { p: "a timer", follow: false }, { p: "add laps", follow: true }, { credit: "yours" }, { p: "make it blue", follow: false }],
      [{ credit: "by someone else" }, { p: "a timer", follow: false }, { p: "add laps", follow: true }],
      [],
    ]);
    await s.close();
  });
});
