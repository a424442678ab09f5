// Closed tasks let go of their views: after tasks with app frames are closed and the garbage collected, no closed
// task's record, frame or frame window is still reachable from the page.
import { test } from "node:test";
import assert from "node:assert/strict";
import { describe, before, after } from "node:test";
import { openBrowser, unavailable } from "./browser.mjs";
import { realHostUnavailable, startRealHost, skipIntro } from "./real-host.mjs";
import { bootStage, describeStage, readyStatus, passAppWait } from "./stage-kit.mjs";

async function showApp(s, task, id, title) {
  await s.push("agent://render", { task, id, title }, async ({ task, id }) => {
    const { tasks } = await import("/js/stage/tasks.js");
    return tasks.get(task)?.widgetId === id;
  });
  await passAppWait(s);
}

// Weak references to a task's record, its frames and their windows, kept on the page's window.
function watch(s, task, record) {
  return s.page.evaluate(async ([task, record]) => {
    const { tasks } = await import("/js/stage/tasks.js");
    const t = tasks.get(task);
    const frames = [...t.el.querySelectorAll("iframe")];
    window.__watched = (window.__watched || []).concat([
      ...(record ? [["task " + task, new WeakRef(t)]] : []),
      ...frames.map((f, i) => ["frame " + task + "." + i, new WeakRef(f)]),
      ...frames.filter((f) => f.contentWindow).map((f, i) => ["window " + task + "." + i, new WeakRef(f.contentWindow)]),
    ]);
    return frames.length;
  }, [task, record]);
}

async function stillAlive(s, tick = true) {
  const cdp = await s.page.context().newCDPSession(s.page);
  for (let i = 0; i < 3; i++) {
    if (tick) await s.tick(2000);
    else await new Promise((r) => setTimeout(r, 300));
    await cdp.send("HeapProfiler.collectGarbage");
  }
  await cdp.detach();
  return s.page.evaluate(() => (window.__watched || []).filter(([, r]) => r.deref() !== undefined).map(([name]) => name));
}

// One request on the front task as the person makes it: typed, answered with an app, ended.
async function request(s, text, n) {
  const task = await s.page.evaluate(async () => (await import("/js/stage/tasks.js")).front.id);
  await s.page.fill("#input", text);
  await s.page.keyboard.press("Enter");
  await s.tick(50);
  await showApp(s, task, "w" + n, "App " + n);
  await s.push("agent://done", { task, text: "", rendered: true }, async ({ task }) => {
    const { tasks } = await import("/js/stage/tasks.js");
    return !tasks.get(task)?.busy;
  });
  await s.tick(700);
  return task;
}

async function command(s, text) {
  await s.page.fill("#input", text);
  await s.page.keyboard.press("Enter");
  await s.tick(900);
}

describeStage("closed tasks are released", (browser) => {
  for (const multitask of [true, false]) {
    test(`multitask ${multitask}: closed tasks' records, frames and windows are collected`, async () => {
      const s = await bootStage(browser(), { status: readyStatus({ multitask }) });
      for (let n = 1; n <= 12; n++) {
        const task = await request(s, n % 5 === 0 ? "make it blue" : "a clock " + n, n);
        assert.ok((await watch(s, task, multitask)) > 0);
        if (n % 4 === 0) await command(s, "/new");
      }
      await command(s, "/clear-all");
      // With one task its last frame is replaced by a new app instead.
      if (!multitask) {
        const task = await s.page.evaluate(async () => (await import("/js/stage/tasks.js")).front.id);
        await showApp(s, task, "last", "Last");
      }
      await s.tick(2000);
      const alive = await stillAlive(s);
      assert.deepEqual(alive, []);
      assert.deepEqual(s.page.errors, []);
      await s.close();
    });
  }
});

// App pages that run: each talks to the page (storage, its ready call) before its task closes.
const APP = `<!doctype html><html><head><title>t</title></head><body><p>app</p>
<script>brelin.storage.set("k", { v: [1, 2, 3] }); addEventListener("resize", () => {});</script></body></html>`;

describe("closed tasks with running apps are released", { skip: unavailable || realHostUnavailable || false }, () => {
  let browser, host;
  before(async () => {
    browser = await openBrowser();
    host = await startRealHost();
  });
  after(async () => {
    await host?.close();
    await browser?.close();
  });

  test("tasks whose apps ran are collected once closed", async () => {
    const page = await browser.newPage();
    await page.goto(host.url);
    await page.waitForFunction(() => !document.getElementById("app").classList.contains("booting"), null, { polling: 50 });
    await skipIntro(page);
    const ids = [];
    for (let n = 0; n < 4; n++) ids.push(await (await fetch(host.url + "test/page", { method: "POST", body: APP })).text());
    for (const id of ids) {
      await page.evaluate(async (id) => {
        const { createTask, switchTo, front } = await import("/js/stage/tasks.js");
        const { loadWidget } = await import("/js/widgets/split.js");
        const { renderTask } = await import("/js/stage/tasks.js");
        const t = front.widget ? createTask() : front;
        switchTo(t);
        loadWidget(t, id, "App " + id);
        renderTask(t);
      }, id);
      await page.waitForFunction((id) => [...document.querySelectorAll("iframe")].some((f) => f.src.includes(id)), id);
      const frame = await (async () => {
        for (let i = 0; i < 200; i++) {
          const f = page.frames().find((f) => f.url().includes(id + ".widget.localhost"));
          if (f && (await f.evaluate(() => !!window.brelin).catch(() => false))) return f;
          await new Promise((r) => setTimeout(r, 50));
        }
        throw new Error("the app frame never started");
      })();
      await frame.evaluate(() => brelin.storage.get("k"));
      // My apps opened and closed over it, as a person looks for another app.
      await page.focus("#input");
      await page.keyboard.press("Control+o");
      await page.waitForSelector(".library", { state: "visible" });
      await page.keyboard.press("Escape");
      const task = await page.evaluate(async () => (await import("/js/stage/tasks.js")).front.id);
      await watch({ page }, task, true);
    }
    await page.evaluate(async () => {
      const { cmdClearAll } = await import("/js/commands/conversation.js");
      await cmdClearAll();
    });
    await new Promise((r) => setTimeout(r, 1000));
    assert.deepEqual(await stillAlive({ page }, false), []);
    await page.close();
  });
});
