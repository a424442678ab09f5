// A whole turn against the program's real back end: the page sends the message box through send_message, the
// turn runs on the runtime against a loopback model that plays a recorded stream, and its events come back on
// the stream to the stage.
import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import { openBrowser, unavailable } from "./browser.mjs";
import { realHostUnavailable, recordedStream, startRealHost, skipIntro } from "./real-host.mjs";
import { until } from "./stage-kit.mjs";

describe("a turn against the real back end", { skip: unavailable || realHostUnavailable || false }, () => {
  let browser;
  before(async () => {
    browser = await openBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  test("a request shows the thinking caption, then the model's answer in the answer pane", async () => {
    const host = await startRealHost({ modelStream: recordedStream("local_think.sse") });
    const page = await browser.newPage();
    try {
      await page.goto(host.url);
      await skipIntro(page);
      await until(page, () => !document.getElementById("app").classList.contains("booting") && document.activeElement.id === "input");
      await page.evaluate(() => {
        window.__seen = [];
        const { listen } = window.__BRELIN__.event;
        for (const name of ["agent://activity", "agent://delta", "agent://done", "agent://error"]) listen(name, (e) => window.__seen.push([name, e.payload]));
      });
      await page.fill("#input", "hello");
      await page.press("#input", "Enter");
      await until(page, async () => {
        const { front } = await import("/js/stage/tasks.js");
        return !front.busy && front.answerText;
      });
      const seen = await page.evaluate(() => window.__seen);
      const names = seen.map(([name]) => name);
      assert.equal(names[0], "agent://activity");
      assert.deepEqual(seen[0][1], { label: "Thinking…", task: 1 });
      assert.ok(names.includes("agent://delta"));
      assert.equal(names[names.length - 1], "agent://done", JSON.stringify(seen.filter(([n]) => n === "agent://error")));
      const answer = await page.evaluate(async () => (await import("/js/stage/tasks.js")).front.answerText);
      assert.match(answer, /Hello! How can I help you today\?/);
      assert.equal(await page.evaluate(() => document.getElementById("app").classList.contains("active")), true);
      assert.deepEqual(page.errors, []);
    } finally {
      await page.close();
      await host.close();
    }
  });
});
