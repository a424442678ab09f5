// An app frame's system calls against the program's real IPC entry: the relay names the page it made the
// frame for, whatever the app puts into its arguments, and the back end answers only a page of the calling
// task.
import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { openBrowser, unavailable } from "./browser.mjs";
import { realHostUnavailable, startRealHost } from "./real-host.mjs";
import { until } from "./stage-kit.mjs";

const APP = `<!doctype html><html><head><title>gallery</title></head><body><p>gallery</p></body></html>`;

describe("calls from app frames against the real back end", { skip: unavailable || realHostUnavailable || false }, () => {
  let browser, host, folder, page;
  before(async () => {
    folder = await fs.mkdtemp(path.join(os.tmpdir(), "brelin-pictures-"));
    await fs.writeFile(path.join(folder, "a.png"), "picture bytes");
    browser = await openBrowser();
    host = await startRealHost({ sharedFolder: { name: "Pictures", path: folder } });
    page = await browser.newPage();
    await page.goto(host.url);
    await until(page, () => !document.getElementById("app").classList.contains("booting"), null, { what: "boot" });
    await page.evaluate(async () => {
      const bridge = await import("/js/widgets/bridge.js");
      const frames = await import("/js/widgets/frames.js");
      const api = await import("/js/core/api.js");
      bridge.wireFrameRelay(api.listen);
      window.load = (task, id) => frames.loadWidget(task, { id, title: "gallery" });
    });
  });
  after(async () => {
    await page?.close();
    await browser?.close();
    await host?.close();
    if (folder) await fs.rm(folder, { recursive: true, force: true });
  });

  async function registerPage(owner) {
    const res = await fetch(host.url + `test/page?owner=${owner}`, { method: "POST", body: APP });
    return res.text();
  }

  async function frameOf(id) {
    for (let i = 0; i < 200; i++) {
      const frame = page.frames().find((f) => f.url().includes(id + ".widget.localhost"));
      if (frame && (await frame.evaluate(() => !!window.brelin).catch(() => false))) return frame;
      await new Promise((r) => setTimeout(r, 50));
    }
    throw new Error("the app frame never started");
  }

  // A call as the app's own script may post it, with anything in its arguments.
  const rawCall = (frame, id, method, args) =>
    frame.evaluate(
      ([id, method, args]) =>
        new Promise((resolve) => {
          addEventListener("message", (e) => e.data && e.data.__moxalt === "result" && e.data.id === id && resolve(e.data));
          parent.postMessage({ __moxalt: "call", id, method, args }, "*");
        }),
      [id, method, args],
    );

  const widgetCalls = async () => (await host.calls()).filter((c) => c.cmd === "widget_call");

  test("brelin.folder.read reaches widget_call with the frame's own page and answers the file", async () => {
    const mine = await registerPage(1);
    await page.evaluate((id) => window.load(1, id), mine);
    const frame = await frameOf(mine);
    const read = await frame.evaluate(() => brelin.folder.read("Pictures", "a.png"));
    assert.equal(read.content, "picture bytes");
    assert.equal(read.path, "Pictures/a.png");
    assert.deepEqual((await widgetCalls()).at(-1).args, {
      task: 1,
      page: mine,
      method: "folder_read",
      args: { folder: "Pictures", path: "a.png" },
    });

    // A page of another task, put into the arguments by the app, is only an argument: the call stays its own.
    const other = await registerPage(2);
    const forged = await rawCall(frame, 901, "folder_read", { folder: "Pictures", path: "a.png", page: other, task: 2 });
    assert.equal(forged.ok, true, forged.error);
    assert.equal(forged.value.content, "picture bytes");
    const sent = (await widgetCalls()).at(-1).args;
    assert.equal(sent.task, 1);
    assert.equal(sent.page, mine);
  });

  test("a frame showing another task's page is refused by the back end", async () => {
    const theirs = await registerPage(3);
    await page.evaluate((id) => window.load(4, id), theirs);
    const frame = await frameOf(theirs);
    const refused = await frame.evaluate(() => brelin.folder.read("Pictures", "a.png").then(() => "answered", (e) => e.message));
    assert.equal(refused, "Unknown widget frame.");
    const sent = (await widgetCalls()).at(-1).args;
    assert.deepEqual([sent.task, sent.page], [4, theirs]);
  });
});
