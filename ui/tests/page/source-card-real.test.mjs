// The source card against the program's real back end: a sample app on screen, its source coloured with line
// numbers, found and replaced, saved as a new version that the task shows; a completed app read-only.
import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import { openBrowser, unavailable } from "./browser.mjs";
import { realHostUnavailable, startRealHost, skipIntro } from "./real-host.mjs";
import { until } from "./stage-kit.mjs";

// Where pictures of the card go for a person to look at (not compared).
const SHOTS = process.env.BRELIN_SOURCE_SHOTS || "";

describe("the source card against the real back end", { skip: unavailable || realHostUnavailable || false }, () => {
  let browser;
  before(async () => {
    browser = await openBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  async function withSample() {
    const host = await startRealHost();
    const page = await browser.newPage();
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.goto(host.url);
    await skipIntro(page);
    await until(page, () => !document.getElementById("app").classList.contains("booting") && document.activeElement.id === "input");
    await page.evaluate(async () => {
      const { call } = await import("/js/core/api.js");
      await call("open_sample", { task: 1, sample: "split", prompt: "a bill splitter" });
    });
    await until(page, async () => {
      const { front } = await import("/js/stage/tasks.js");
      return !front.busy && front.widget && front.appId != null;
    });
    return { host, page };
  }

  const openCard = (page) =>
    page.evaluate(async () => {
      const { cmdViewSource } = await import("/js/commands/view-source.js");
      cmdViewSource();
    });

  test("coloured with line numbers; find and replace; Save makes a new version the task shows", async () => {
    const { host, page } = await withSample();
    try {
      await openCard(page);
      await until(page, () => document.querySelector("#card.view-source pre.vs-code")?.textContent.includes("Dinner Bill Splitter"));
      const shape = await page.evaluate(() => {
        const pre = document.querySelector("#card pre.vs-code");
        const lines = pre.textContent.split("\n").length;
        return {
          editable: pre.contentEditable,
          gutterLines: document.querySelector("#card .vs-gutter").textContent.split("\n").length,
          lines,
          painted: CSS.highlights.has("hl-tag") && CSS.highlights.get("hl-tag").size > 0,
          focused: document.activeElement === pre,
        };
      });
      assert.equal(shape.editable, "plaintext-only");
      assert.equal(shape.gutterLines, shape.lines);
      assert.ok(shape.lines > 30, `${shape.lines} lines`);
      assert.ok(shape.painted, "the tags are coloured");
      assert.ok(shape.focused);

      // Find counts the matches once typing stops, and Enter steps on; Replace all puts the new text everywhere.
      // (An Enter sent before the search would be the search itself: on a slow machine the two race.)
      await page.fill("#card .vs-find", "Dinner Bill Splitter");
      await until(page, () => /^1 of \d+$/.test(document.querySelector("#card .vs-count")?.textContent ?? ""));
      const found = await page.textContent("#card .vs-count");
      const count = Number(found.split(" of ")[1]);
      assert.ok(count >= 2, found);
      await page.press("#card .vs-find", "Enter");
      await until(page, () => /^2 of \d+$/.test(document.querySelector("#card .vs-count")?.textContent ?? ""));
      if (SHOTS) await page.screenshot({ path: `${SHOTS}/source-card-find.png` });
      await page.fill("#card .vs-replace", "Supper Splitter");
      await page.click("#card .vs-replace-all");
      await until(page, () => document.querySelector("#card pre.vs-code")?.textContent.includes("Dinner Bill Splitter") === false);
      assert.equal(await page.evaluate(() => document.querySelector("#card pre.vs-code").textContent.split("Supper Splitter").length - 1), count);
      assert.equal(await page.isDisabled("#card .vs-save"), false);

      // Save: the card closes, the back end keeps version 2 and shows it with its note.
      await page.click("#card .vs-save");
      await until(page, () => document.getElementById("overlay").hidden);
      await until(page, () => document.querySelector("#caption .text")?.textContent.includes("saved as version 2"));
      const frameTitle = await page.evaluate(async () => (await import("/js/stage/tasks.js")).front.widgetTitle);
      assert.ok(frameTitle.length > 0);
      const again = await page.evaluate(async () => {
        const { call } = await import("/js/core/api.js");
        return call("current_app_source", { task: 1 });
      });
      assert.match(again, /Supper Splitter/);
      assert.deepEqual(page.errors, []);
    } finally {
      await page.close();
      await host.close();
    }
  });

  test("a completed app's source is read-only and says why; Escape closes", async () => {
    const { host, page } = await withSample();
    try {
      await page.evaluate(async () => {
        const { call } = await import("/js/core/api.js");
        await call("set_current_app_completed", { task: 1, completed: true });
      });
      await openCard(page);
      await until(page, () => document.querySelector("#card.view-source pre.vs-code")?.textContent.includes("Dinner Bill Splitter"));
      const card = await page.evaluate(() => ({
        editable: document.querySelector("#card pre.vs-code").isContentEditable,
        lock: document.querySelector("#card .vs-lock").hidden ? "" : document.querySelector("#card .vs-lock").textContent,
        save: document.querySelector("#card .vs-save").hidden,
        replace: !!document.querySelector("#card .vs-replace"),
        find: !!document.querySelector("#card .vs-find"),
      }));
      assert.deepEqual(card, {
        editable: false,
        lock: "This app is marked completed, so its code is shown read-only. Mark it editable (/app-edit) to change it.",
        save: true,
        replace: false,
        find: true,
      });
      if (SHOTS) await page.screenshot({ path: `${SHOTS}/source-card-locked.png` });
      await page.keyboard.press("Escape");
      await until(page, () => document.getElementById("overlay").hidden);
      assert.deepEqual(page.errors, []);
    } finally {
      await page.close();
      await host.close();
    }
  });
});
