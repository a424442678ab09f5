// The stage's window layer in headless Chromium against the test host with scripted events (fake clock): a
// window bar's split button asks for a window and the window the back end opens appears, a divider sends one
// resize_split with the sizes shown, a window's number dragged onto another swaps them (onto one of its edges
// moves it to that side), a window's close button empties it first and closes it once empty, and no app frame
// ever reloads.
import { test } from "node:test";
import assert from "node:assert/strict";
import { bootStage, describeStage, clickAt, until, waitFor, passAppWait } from "./stage-kit.mjs";

const TREE = { split: "right", sizes: [50, 50], children: [0, 1] };

describeStage("the window layer", (browser) => {

  // The front task's windows: page ids, boxes (percent of the stage) and how often each frame was put in.
  const windows = (page) =>
    page.evaluate(async () => {
      const { front } = await import("/js/stage/tasks.js");
      const { windowsOf } = await import("/js/widgets/split.js");
      return windowsOf(front).map((f) => f && { page: f.dataset.page, left: f.style.left, width: f.style.width, inserted: f.__inserted });
    });

  test("a split button opens a window, a divider resizes once, a closed window goes, and no frame reloads", async () => {
    const calls = [];
    const record = (name, answer) => ({ token, ...args }) => (calls.push([name, args]), answer);
    const s = await bootStage(browser(), {
      commands: {
        add_window: record("add_window", 1),
        resize_split: record("resize_split", null),
        close_in_window: record("close_in_window", null),
        swap_windows: record("swap_windows", "Swapped."),
        move_window: record("move_window", null),
        set_aside_app: record("set_aside_app", null),
      },
    });
    // Every frame counts how often it enters the document: a frame that enters again has reloaded.
    await s.page.evaluate(() => {
      new MutationObserver((records) => {
        for (const r of records) for (const n of r.addedNodes) if (n.tagName === "IFRAME") n.__inserted = (n.__inserted || 0) + 1;
      }).observe(document.body, { childList: true, subtree: true });
    });
    await s.push("agent://render", { task: 1, id: "w1", title: "Weather", app: null }, async () => {
      const { front } = await import("/js/stage/tasks.js");
      return front.widgetId === "w1";
    });
    await passAppWait(s);
    await clickAt(s.page, ".win-bar[data-window='0'] .win-split-right");
    await waitFor(() => calls.length === 1);
    assert.deepEqual(calls, [["add_window", { task: 1, place: { beside: 0, side: "right" } }]]);

    await s.push("agent://split", { task: 1, tree: TREE, index: 1, id: "w2", title: "Notes", pending: null }, async () => {
      const { front } = await import("/js/stage/tasks.js");
      return front.extras.length === 1;
    });
    let shown = await windows(s.page);
    assert.deepEqual(shown.map((w) => [w.page, w.left, w.width]), [["w1", "0%", "50%"], ["w2", "50%", "50%"]]);
    assert.equal(await s.page.locator(".win-bar").count(), 2);

    // Dragging the divider 10% of the stage to the right: the windows follow, one resize_split on release.
    const stage = await s.page.evaluate(async () => {
      const { front } = await import("/js/stage/tasks.js");
      const r = front.frameWrap.getBoundingClientRect();
      return { x: r.left, y: r.top, w: r.width, h: r.height };
    });
    const divider = await s.page.locator(".win-divider").boundingBox();
    const x = divider.x + divider.width / 2;
    const y = divider.y + divider.height / 2;
    await s.page.mouse.move(x, y);
    await s.page.mouse.down();
    for (let i = 1; i <= 5; i++) await s.page.mouse.move(x + (stage.w * 0.1 * i) / 5, y);
    await s.page.mouse.up();
    await waitFor(() => calls.some((c) => c[0] === "resize_split"));
    const resizes = calls.filter((c) => c[0] === "resize_split");
    assert.equal(resizes.length, 1);
    assert.deepEqual(resizes[0][1].path, []);
    assert.ok(Math.abs(resizes[0][1].sizes[0] - 60) < 0.5 && Math.abs(resizes[0][1].sizes[1] - 40) < 0.5, JSON.stringify(resizes[0][1]));
    shown = await windows(s.page);
    assert.equal(Math.round(parseFloat(shown[0].width)), Math.round(resizes[0][1].sizes[0]));

    // Window 1's number dragged onto window 0 swaps them.
    const handle = await s.page.locator(".win-bar[data-window='1'] .win-number").boundingBox();
    await s.page.mouse.move(handle.x + 2, handle.y + 2);
    await s.page.mouse.down();
    await s.page.mouse.move(stage.x + stage.w * 0.2, stage.y + stage.h / 2, { steps: 4 });
    await s.page.mouse.up();
    await waitFor(() => calls.at(-1)[0] === "swap_windows");
    assert.deepEqual(calls.at(-1), ["swap_windows", { task: 1, a: 1, b: 0 }]);

    // Dropped on an edge of window 0 instead, window 1 moves to that side of it; the edge shows while dragging.
    for (const [x, y, side] of [[0.03, 0.5, "left"], [0.3, 0.95, "below"]]) {
      await s.page.mouse.move(handle.x + 2, handle.y + 2);
      await s.page.mouse.down();
      await s.page.mouse.move(stage.x + stage.w * x, stage.y + stage.h * y, { steps: 4 });
      const marked = await s.page.evaluate(() => document.querySelector("iframe.drop-target")?.dataset.dropSide);
      assert.equal(marked, side);
      await s.page.mouse.up();
      await waitFor(() => calls.at(-1)[0] === "move_window" && calls.at(-1)[1].place.side === side);
      assert.deepEqual(calls.at(-1), ["move_window", { task: 1, window: 1, place: { beside: 0, side } }]);
    }

    // Window 1's arrow sets its app aside into a new parked task.
    await clickAt(s.page, ".win-bar[data-window='1'] .win-set-aside");
    await waitFor(() => calls.at(-1)[0] === "set_aside_app");
    assert.deepEqual(calls.at(-1), ["set_aside_app", { task: 1, index: 1, into: 2, widget: "w1", title: "Weather" }]);

    // The close button asks: a window showing an app is emptied to its placeholder where it stands, and a
    // second press on the empty window closes it (the back end's split event with "close" takes it away).
    let asked = calls.length;
    await s.page.evaluate(() => document.querySelector(".win-bar[data-window='1'] .win-close").click());
    while (calls.length === asked) await new Promise((r) => setTimeout(r, 20));
    assert.deepEqual(calls.at(-1), ["close_in_window", { task: 1, index: 1 }]);
    await s.push("agent://split", { task: 1, tree: TREE, index: 1, id: "empty1", title: "Window 1", pending: null }, async () => {
      const { front } = await import("/js/stage/tasks.js");
      return front.extras[0]?.dataset.page === "empty1";
    });
    assert.deepEqual((await windows(s.page)).map((w) => w.page), ["w1", "empty1"]);
    asked = calls.length;
    await s.page.evaluate(() => document.querySelector(".win-bar[data-window='1'] .win-close").click());
    while (calls.length === asked) await new Promise((r) => setTimeout(r, 20));
    assert.deepEqual(calls.at(-1), ["close_in_window", { task: 1, index: 1 }]);
    await s.push("agent://split", { task: 1, tree: 0, close: 1, pending: null }, async () => {
      const { front } = await import("/js/stage/tasks.js");
      return front.extras.length === 0;
    });
    shown = await windows(s.page);
    assert.deepEqual(shown.map((w) => [w.page, w.left, w.width, w.inserted]), [["w1", "0%", "100%", 1]]);
    assert.equal(await s.page.locator("iframe.widget").count(), 1);
    await s.close();
  });
});
