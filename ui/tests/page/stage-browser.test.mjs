// The in-app browser on the stage in headless Chromium against the test host: the native view hides under
// cards and while its task is parked, and comes back without being opened again.
import { test } from "node:test";
import assert from "node:assert/strict";
import { bootStage, describeStage, readyStatus, until, waitFor } from "./stage-kit.mjs";

const multi = readyStatus({ multitask: true });
const browserCommands = {
  browser_open: (args) => (/^https?:/.test(args.url) ? args.url : "https://" + args.url + "/"),
  browser_visible: () => null,
  browser_bounds: () => null,
  browser_close: () => null,
  browser_nav: () => null,
};

const calls = (s, cmd) => s.host.calls.filter((c) => c.cmd === cmd);
const lastVisible = (s) => calls(s, "browser_visible").at(-1)?.args.visible;

async function openFor(s, task, url) {
  await s.push("browser://open", { task, url });
  await s.tick(100);
  await until(s.page, async (task) => {
    const { browserState } = await import("/js/stage/browser.js");
    return browserState.owner === task;
  }, task);
}

describeStage("the in-app browser", (browser) => {
  test("the view opens at the free area; a card over the stage hides it and closing the card shows it", async () => {
    const s = await bootStage(browser(), { status: multi, commands: browserCommands });
    await openFor(s, 1, "https://example.com/");
    const opened = calls(s, "browser_open");
    assert.equal(opened.length, 1);
    const { rect } = opened[0].args;
    assert.ok(rect.width >= 1 && rect.height >= 1, JSON.stringify(rect));
    const area = await s.page.evaluate(() => {
      const box = document.getElementById("browser-view").getBoundingClientRect();
      return { x: Math.round(box.left + 1), y: Math.round(box.top + 1) };
    });
    assert.equal(rect.x, area.x);
    assert.equal(rect.y, area.y);
    assert.equal(await s.page.inputValue("#browser-url"), "https://example.com/");
    assert.equal(await s.page.isVisible("#browser"), true);

    await s.page.evaluate(async () => {
      const { infoCard } = await import("/js/overlays.js");
      infoCard("A card", "over the stage");
    });
    await until(s.page, () => !document.getElementById("overlay").hidden);
    assert.equal(lastVisible(s), false);
    await s.page.keyboard.press("Escape");
    await until(s.page, () => document.getElementById("overlay").hidden);
    await s.tick(50);
    assert.equal(lastVisible(s), true);
    // Escape with no card open closes the browser.
    await s.page.keyboard.press("Escape");
    await s.tick(50);
    assert.equal(calls(s, "browser_close").length, 1);
    assert.equal(await s.page.isVisible("#browser"), false);
    await s.close();
  });

  test("parking the owning task hides the view; bringing it back shows it without a new browser_open", async () => {
    const s = await bootStage(browser(), { status: multi, commands: browserCommands });
    await openFor(s, 1, "https://example.com/");
    await s.page.evaluate(async () => {
      const { switchTo, createTask } = await import("/js/stage/tasks.js");
      switchTo(createTask());
    });
    await s.tick(100);
    assert.equal(lastVisible(s), false);
    assert.equal(await s.page.isVisible("#browser"), false);
    await s.page.evaluate(async () => {
      const { switchTo, tasks } = await import("/js/stage/tasks.js");
      switchTo(tasks.get(1));
    });
    await s.tick(100);
    await waitFor(() => lastVisible(s) === true);
    assert.equal(calls(s, "browser_open").length, 1);
    assert.ok(calls(s, "browser_bounds").length >= 1);
    assert.equal(await s.page.isVisible("#browser"), true);
    await s.close();
  });
});
