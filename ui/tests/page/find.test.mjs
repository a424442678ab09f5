// Find, replace and code painting in headless Chromium, on an editable code element like the View source card's.
import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import { openBrowser, unavailable } from "./browser.mjs";
import { startTestHost } from "./test-host.mjs";

describe("find and code painting", { skip: unavailable || false }, () => {
  let browser;
  let host;
  let page;
  before(async () => {
    browser = await openBrowser();
    host = await startTestHost();
    page = await browser.newPage();
    await page.goto(host.url + "tests/page/find-fixture.html");
    await page.waitForFunction(() => window.ready === true);
  });
  after(async () => {
    await browser?.close();
    await host?.close();
  });

  // Puts `text` into the code element as one text node and makes a finder over it with typeCode.
  const setCode = (text) =>
    page.evaluate((t) => {
      const pre = document.getElementById("code");
      pre.textContent = t;
      window.finder?.dispose();
      window.finder = window.tools.makeFinder(pre, document.getElementById("scroller"), 0, window.tools.typeCode);
    }, text);
  const code = () => page.evaluate(() => document.getElementById("code").textContent);
  const run = (op, ...args) => page.evaluate(([o, a]) => window.finder[o](...a), [op, args]);

  test("matches never overlap and ignore case", async () => {
    await setCode("aaaa AAA");
    assert.deepEqual(await run("search", "aa"), { at: 0, count: 3 });
    await setCode("aaa");
    assert.deepEqual(await run("search", "aa"), { at: 0, count: 1 });
  });

  test("a query whose lowercase has another length is matched with exact case", async () => {
    await setCode("İstanbul istanbul İSTANBUL");
    assert.deepEqual(await run("search", "İst"), { at: 0, count: 1 });
  });

  test("step wraps both ways; no matches steps nowhere", async () => {
    await setCode("x.x.x");
    await run("search", "x");
    assert.deepEqual(await run("step", -1), { at: 2, count: 3 });
    assert.deepEqual(await run("step", 1), { at: 0, count: 3 });
    await run("search", "q");
    assert.deepEqual(await run("step"), { at: -1, count: 0 });
    assert.deepEqual(await page.evaluate(() => window.finder.state), { at: -1, count: 0, query: "q" });
  });

  test("replacing moves past the replacement to the next match; the last wraps to the first", async () => {
    await setCode("cat dog cat dog cat");
    await run("search", "cat");
    const r = await run("replace", "cats");
    assert.deepEqual(r, { at: 1, count: 3, replaced: 1 });
    assert.equal(await code(), "cats dog cat dog cat");
    await run("step", 1); // the last match
    assert.deepEqual(await run("replace", "cow"), { at: 0, count: 2, replaced: 1 });
    assert.equal(await code(), "cats dog cat dog cow");
  });

  test("replace all of many matches is one edit that one undo restores", async () => {
    const original = "ab-".repeat(12000);
    await setCode(original);
    assert.deepEqual(await run("search", "ab"), { at: 0, count: 10000 });
    assert.deepEqual(await run("replaceAll", "X"), { at: 0, count: 2000, replaced: 10000 });
    const after = await code();
    assert.equal(after, "X-".repeat(10000) + "ab-".repeat(2000));
    assert.deepEqual(await run("replaceAll", "X"), { at: -1, count: 0, replaced: 2000 });
    await page.evaluate(() => document.execCommand("undo"));
    assert.equal(await code(), after, "one undo takes back the second replace all");
    await page.evaluate(() => document.execCommand("undo"));
    assert.equal(await code(), original, "and one more the first");
  });

  test("refresh after an edit finds the matches again without moving", async () => {
    await setCode("a b a b a");
    await run("search", "a");
    await run("step", 1);
    await page.evaluate(() => (document.getElementById("code").textContent = "a b"));
    assert.deepEqual(await run("refresh"), { at: 0, count: 1 });
    await run("clear");
    assert.deepEqual(await run("refresh"), { at: -1, count: 0 });
  });

  test("painting puts every colour at its offset, also after carriage returns", async () => {
    const ranges = await page.evaluate(() => {
      const pre = document.getElementById("code");
      pre.textContent = '<p class="a">\r\n<b>x</b>';
      if (!window.tools.paintCode(pre)) return null;
      const out = {};
      for (const kind of ["tag", "attr", "string"]) {
        out[kind] = [...CSS.highlights.get("hl-" + kind)].map((r) => pre.textContent.slice(r.startOffset, r.endOffset));
      }
      return out;
    });
    assert.deepEqual(ranges, { tag: ["p", "b", "b"], attr: ["class"], string: ['"a"'] });
  });

  test("a long page is painted where it is seen, and scrolling paints the rest", async () => {
    const reach = await page.evaluate(async () => {
      const pre = document.getElementById("code");
      const scroller = document.getElementById("scroller");
      pre.textContent = '<p class="a">x</p>\n'.repeat(20000);
      scroller.scrollTop = 0;
      window.tools.paintCode(pre);
      const lastTag = () => Math.max(...[...CSS.highlights.get("hl-tag")].map((r) => r.startOffset));
      const top = lastTag();
      scroller.scrollTop = scroller.scrollHeight;
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      return { top, bottom: lastTag(), length: pre.textContent.length };
    });
    assert.ok(reach.top < reach.length / 2, "the top of the page is painted first");
    assert.ok(reach.bottom > reach.length - 100, "after scrolling to the end its last tag is painted");
    await page.evaluate(() => window.tools.unpaintCode());
  });

  test("kept plain, Enter and paste go into the code as text in one node", async () => {
    await page.evaluate(() => {
      const pre = document.getElementById("code");
      pre.textContent = "ab";
      window.tools.keepCodePlain(pre);
      window.tools.keepCodePlain(pre); // a second call adds no second listener
      pre.focus();
      const range = document.createRange();
      range.setStart(pre.firstChild, 1);
      range.collapse(true);
      getSelection().removeAllRanges();
      getSelection().addRange(range);
    });
    await page.keyboard.press("Enter");
    await page.evaluate(() => {
      const paste = new DataTransfer();
      paste.setData("text/plain", "x\r\ny");
      document.getElementById("code").dispatchEvent(new InputEvent("beforeinput", { inputType: "insertFromPaste", dataTransfer: paste, bubbles: true, cancelable: true }));
    });
    const result = await page.evaluate(() => {
      const pre = document.getElementById("code");
      return { text: pre.textContent, elements: pre.querySelectorAll("*").length, marked: pre.dataset.keptPlain };
    });
    assert.deepEqual(result, { text: "a\nx\nyb", elements: 0, marked: "1" });
  });

  test("disposing a finder takes its marks off the page", async () => {
    await setCode("x x");
    await run("search", "x");
    assert.equal(await page.evaluate(() => CSS.highlights.get("find-all").size), 2);
    await page.evaluate(() => window.finder.dispose());
    assert.equal(await page.evaluate(() => CSS.highlights.has("find-all")), false);
  });
});
