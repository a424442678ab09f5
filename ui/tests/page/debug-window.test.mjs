// The debug window's page in headless Chromium, with a stand-in of the desktop's page-side API that records its
// calls, answers the backlog it is given and lets the test send live events.
import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import { openBrowser, unavailable } from "./browser.mjs";
import { startTestHost } from "./test-host.mjs";

const sse = (seq, id, data, event = "") => ({ seq, ts: 1700000000000 + seq, kind: "sse", data: { id, event, data: JSON.stringify(data) } });
const textDelta = (index, text) => ({ type: "content_block_delta", index, delta: { type: "text_delta", text } });

const BACKLOG = [
  { seq: 0, ts: 1700000000000, kind: "user", data: { task: 1, prompt: "make a clock", context: "" } },
  { seq: 1, ts: 1700000000001, kind: "request", data: { id: 7, wire: "anthropic", url: "https://api.example/v1/messages", model: "m1", body: { max_tokens: 9 } } },
  sse(2, 7, { type: "content_block_start", index: 1, content_block: { type: "tool_use", name: "render_ui" } }, "content_block_start"),
  sse(3, 7, textDelta(0, "Here "), "content_block_delta"),
  sse(4, 7, textDelta(0, "it is."), "content_block_delta"),
  { seq: 5, ts: 1700000000005, kind: "local_error", data: { kind: "ui", message: "boom", stack: "", context: "" } },
];

// Installs the stand-in before the page's scripts: `window.calls` lists what the page asked; `window.fire`
// sends a live event; `window.refuse` makes the next calls fail with that text.
function stand_in(backlog) {
  window.calls = [];
  window.refuse = "";
  const handlers = new Map();
  window.fire = (event, payload) => handlers.get(event)?.({ event, payload });
  window.__BRELIN__ = {
    core: {
      invoke: async (command, args) => {
        window.calls.push([command, args ?? null]);
        if (window.refuse) throw window.refuse;
        // Pages as the back end gives them: the records after "after", at most "limit".
        if (command === "debug_backlog") {
          const after = args?.after ?? -1;
          return backlog.filter((r) => r.seq > after).slice(0, args?.limit ?? backlog.length);
        }
        return null;
      },
    },
    event: {
      listen: async (event, handler) => {
        handlers.set(event, handler);
        return () => handlers.delete(event);
      },
    },
  };
}

const rows = (page) =>
  page.$$eval("#log .ev", (list) =>
    list.filter((r) => !r.hidden).map((r) => [r.querySelector(".ev-seq").textContent, r.dataset.kind, r.querySelector(".ev-sum")?.textContent ?? ""]),
  );

describe("the debug window", { skip: unavailable || false }, () => {
  let browser;
  let host;
  before(async () => {
    browser = await openBrowser();
    host = await startTestHost();
  });
  after(async () => {
    await browser?.close();
    await host?.close();
  });

  async function openWindow(backlog = BACKLOG) {
    const page = await browser.newPage();
    await page.addInitScript(stand_in, backlog);
    await page.goto(host.url + "debug.html");
    await page.waitForFunction((n) => document.querySelectorAll("#log .ev").length === n, backlog.length);
    return page;
  }

  test("shows the backlog with each streamed event's pieces, and gathers the request's answer", async () => {
    const page = await openWindow();
    assert.deepEqual(await rows(page), [
      ["#0", "user", "make a clock"],
      ["#1", "request", "Request 7 · anthropic · m1"],
      ["#2", "sse", "Request 7 · content_block_start"],
      ["#3", "sse", "Request 7 · content_block_delta"],
      ["#4", "sse", "Request 7 · content_block_delta"],
      ["#5", "local_error", "boom"],
    ]);
    const pieces = await page.$$eval("#log .ev[data-kind=sse] .ev-pieces", (list) => list.map((p) => [p.firstChild.className, p.textContent]));
    assert.deepEqual(pieces, [
      ["piece tool", "render_ui"],
      ["piece text", "Here "],
      ["piece text", "it is."],
    ]);
    const answer = await page.$$eval("#log .ev[data-kind=request] .blk", (list) => list.map((b) => [b.querySelector(".blk-label").textContent, b.querySelector(".blk-text").textContent]));
    assert.deepEqual(answer, [
      ["tool · render_ui", ""],
      ["text", "Here it is."],
    ]);
    assert.equal(await page.evaluate(() => document.querySelector(".ev.bad")?.dataset.kind), "local_error");
    assert.equal(await page.textContent("#count"), "6 of 6 events");
    // The whole data is written when it is opened.
    // The details element's toggle event is a task of its own, so the text comes after the click returns.
    await page.click("#log .ev[data-kind=request] summary");
    await page.waitForFunction(() => (document.querySelector("#log .ev[data-kind=request] pre")?.textContent ?? "") !== "");
    assert.match(await page.textContent("#log .ev[data-kind=request] pre"), /"max_tokens": 9/);
    await page.close();
  });

  test("a live event is added once, even when the backlog held it; while paused it waits", async () => {
    const page = await openWindow();
    await page.evaluate((records) => records.forEach((r) => window.fire("debug://event", r)), [BACKLOG[5], sse(6, 7, textDelta(0, " Done."))]);
    await page.waitForFunction(() => document.querySelectorAll("#log .ev").length === 7);
    assert.equal(await page.textContent("#log .ev[data-kind=request] .blk.text .blk-text"), "Here it is. Done.");

    await page.click("#pause");
    await page.evaluate((r) => window.fire("debug://event", r), { seq: 7, ts: 1, kind: "clarifier", data: { verdict: "clear" } });
    assert.equal(await page.textContent("#pause"), "Resume (1 new)");
    assert.equal(await page.$$eval("#log .ev", (l) => l.length), 7);
    await page.click("#pause");
    await page.waitForFunction(() => document.querySelectorAll("#log .ev").length === 8);
    assert.deepEqual((await rows(page)).at(-1), ["#7", "clarifier", '{"verdict":"clear"}']);
    assert.equal(await page.textContent("#pause"), "Pause");
    await page.close();
  });

  test("the filter keeps the rows whose kind or data holds the words, and Copy takes only those", async () => {
    const page = await openWindow();
    await page.fill("#filter", "CLOCK");
    assert.deepEqual(await rows(page), [["#0", "user", "make a clock"]]);
    assert.equal(await page.textContent("#count"), "1 of 6 events");
    await page.fill("#filter", "local_error");
    assert.deepEqual((await rows(page)).map((r) => r[0]), ["#5"]);
    // A live event that does not match arrives hidden.
    await page.evaluate((r) => window.fire("debug://event", r), sse(6, 7, textDelta(0, "x")));
    await page.waitForFunction(() => document.querySelectorAll("#log .ev").length === 7);
    assert.deepEqual((await rows(page)).map((r) => r[0]), ["#5"]);

    await page.context().grantPermissions(["clipboard-read", "clipboard-write"], { origin: host.url });
    await page.click("#copy");
    await page.waitForFunction(() => document.getElementById("copy").textContent !== "Copy shown");
    assert.deepEqual(JSON.parse(await page.evaluate(() => navigator.clipboard.readText())), BACKLOG[5]);
    await page.press("#filter", "Escape");
    assert.equal((await rows(page)).length, 7);
    await page.close();
  });

  test("Clear empties the back end's log and the window; a refusal is shown and keeps the rows", async () => {
    const page = await openWindow();
    await page.evaluate(() => (window.refuse = "unauthorized"));
    await page.click("#clear");
    await page.waitForFunction(() => !document.getElementById("note").hidden);
    assert.equal(await page.textContent("#note"), "unauthorized");
    assert.equal(await page.$$eval("#log .ev", (l) => l.length), 6);

    await page.evaluate(() => (window.refuse = ""));
    await page.click("#clear");
    await page.waitForFunction(() => document.querySelectorAll("#log .ev").length === 0);
    assert.equal(await page.evaluate(() => document.getElementById("note").hidden), true);
    assert.equal(await page.evaluate(() => window.calls.filter(([c]) => c === "debug_clear").length), 2);
    assert.equal(await page.textContent("#count"), "0 of 0 events");
    assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById("log"), "::before").content), '"No debug events yet."');
    // Numbering goes on after a clear: the next event shows.
    await page.evaluate((r) => window.fire("debug://event", r), sse(6, 9, textDelta(0, "after")));
    await page.waitForFunction(() => document.querySelectorAll("#log .ev").length === 1);
    await page.close();
  });

  test("a full backlog is read in pages, each after the last record taken", async () => {
    const many = Array.from({ length: 1203 }, (_, i) => sse(i, 7, textDelta(0, `piece ${i} `)));
    const page = await openWindow(many);
    const asked = await page.evaluate(() => window.calls.filter(([c]) => c === "debug_backlog").map(([, a]) => a));
    assert.deepEqual(asked, [{ limit: 500 }, { after: 499, limit: 500 }, { after: 999, limit: 500 }, { after: 1202, limit: 500 }]);
    assert.equal(await page.textContent("#count"), "1203 of 1203 events");
    await page.close();
  });

  test("live events that come while the backlog is read are not lost", async () => {
    const page = await browser.newPage();
    await page.addInitScript(() => {
      window.calls = [];
      const handlers = new Map();
      let answer;
      let answered = false;
      window.answerBacklog = (list) => ((answered = true), answer(list));
      window.fire = (event, payload) => handlers.get(event)?.({ event, payload });
      // The first page waits for the test; the next is empty.
      const backlog = () => (answered ? Promise.resolve([]) : new Promise((r) => (answer = r)));
      window.__BRELIN__ = {
        core: { invoke: (command) => (command === "debug_backlog" ? backlog() : Promise.resolve(null)) },
        event: { listen: async (event, handler) => void handlers.set(event, handler) },
      };
    });
    await page.goto(host.url + "debug.html");
    await page.waitForFunction(() => typeof window.answerBacklog === "function" && window.__BRELIN__ && document.getElementById("count").textContent);
    await page.evaluate((r) => window.fire("debug://event", r), BACKLOG[1]);
    await page.evaluate((list) => window.answerBacklog(list), BACKLOG.slice(0, 2));
    await page.waitForFunction(() => document.querySelectorAll("#log .ev").length === 2);
    assert.deepEqual((await rows(page)).map((r) => r[0]), ["#0", "#1"]);
    await page.close();
  });
});
