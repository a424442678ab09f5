// The OpenUI streaming preview on the stage: "agent://openui" opens the streaming page as the task's app,
// later pieces go to it, "agent://render" replaces it, and a turn that ends with the preview still up brings
// the app that was there before back.
import { test } from "node:test";
import assert from "node:assert/strict";
import { bootStage, describeStage, startTurn, passAppWait } from "./stage-kit.mjs";

const app = (page) => page.evaluate(async () => {
  const { front } = await import("/js/stage/tasks.js");
  const w = front.widget;
  return {
    id: front.widgetId, title: front.widgetTitle, preview: !!w?.openuiPreview, code: w?.openuiCode ?? null,
    frames: front.frameWrap.querySelectorAll("iframe").length,
  };
});

describeStage("OpenUI streaming preview", (browser) => {
  test("the preview stands in until the finished app replaces it", async () => {
    const s = await bootStage(browser());
    await s.push("agent://render", { task: 1, id: "old", title: "Clock" }, async () => !!(await import("/js/stage/tasks.js")).front.widget);
    await passAppWait(s);
    await startTurn(s.page, "make a todo list");
    await s.push("agent://openui", { task: 1, id: "live", title: "Todo", code: "root = Stack([" },
      async () => (await import("/js/stage/tasks.js")).front.widgetId === "live");
    assert.deepEqual((await app(s.page)).preview, true);
    await s.push("agent://openui", { task: 1, code: 'root = Stack([h])\nh = CardHeader("To' },
      async () => (await import("/js/stage/tasks.js")).front.widget.openuiCode.includes("CardHeader"));
    let shown = await app(s.page);
    assert.equal(shown.id, "live");
    assert.equal(shown.title, "Todo");
    assert.equal(shown.code, 'root = Stack([h])\nh = CardHeader("To');
    await s.push("agent://render", { task: 1, id: "done", title: "Todo" },
      async () => (await import("/js/stage/tasks.js")).front.widgetId === "done");
    await passAppWait(s);
    await s.push("agent://done", { task: 1, text: "", rendered: true }, async () => !(await import("/js/stage/tasks.js")).front.busy);
    shown = await app(s.page);
    assert.equal(shown.id, "done");
    assert.equal(shown.preview, false);
    await s.close();
  });

  test("a turn that ends during the preview puts the previous app back", async () => {
    const s = await bootStage(browser());
    await s.push("agent://render", { task: 1, id: "old", title: "Clock" }, async () => !!(await import("/js/stage/tasks.js")).front.widget);
    await passAppWait(s);
    await startTurn(s.page, "make a todo list");
    await s.push("agent://openui", { task: 1, id: "live1", title: "Todo", code: "root = Stack([" },
      async () => (await import("/js/stage/tasks.js")).front.widgetId === "live1");
    // A second call in the same turn opens a new streaming page; the app to go back to stays the first.
    await s.push("agent://openui", { task: 1, id: "live2", title: "Todo", code: "root = Stack([a" },
      async () => (await import("/js/stage/tasks.js")).front.widgetId === "live2");
    await s.push("agent://done", { task: 1, text: "That did not work." },
      async () => (await import("/js/stage/tasks.js")).front.widgetId === "old");
    const shown = await app(s.page);
    assert.equal(shown.title, "Clock");
    assert.equal(shown.preview, false);
    await s.close();
  });

  test("a preview on an empty stage leaves it empty when the turn fails", async () => {
    const s = await bootStage(browser());
    await startTurn(s.page, "make a todo list");
    await s.push("agent://openui", { task: 1, id: "live", title: "Todo", code: "root = Stack([" },
      async () => (await import("/js/stage/tasks.js")).front.widgetId === "live");
    await s.push("agent://done", { task: 1, text: "Stopped." }, async () => !(await import("/js/stage/tasks.js")).front.widget);
    assert.equal((await app(s.page)).frames, 0);
    await s.close();
  });
});
