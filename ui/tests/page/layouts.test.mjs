// The layouts card in headless Chromium against the test host: a taken name asks whether to replace or keep
// both, Undo after a delete puts the layout back, and opening over windows that no layout keeps asks first.
import { test } from "node:test";
import assert from "node:assert/strict";
import { bootStage, describeStage, until, waitFor } from "./stage-kit.mjs";

const WORK = {
  name: "Work",
  windows: 3,
  saved: "2026-05-06",
  tree: { split: "right", sizes: [60, 40], children: [0, { split: "down", sizes: [50, 50], children: [1, 2] }] },
};

const callsOf = (host, cmd) => host.calls.filter((c) => c.cmd === cmd);

async function openCard(page) {
  await page.evaluate(async () => {
    const { cmdLayouts } = await import("/js/commands/layouts-card.js");
    cmdLayouts();
  });
  await until(page, () => document.querySelector("#card.layouts-card .lay-list .lay-row, #card .lay-empty"));
}

describeStage("layouts card", (browser) => {
  test("a taken name asks whether to replace or keep both", async () => {
    let saved = [];
    const s = await bootStage(browser(), {
      commands: {
        layout_list: () => saved,
        layout_save_design: (args) => {
          if (args.onConflict === "ask") return null;
          saved = [{ ...WORK, name: "Mine 2", windows: 2, tree: args.tree }];
          return "Mine 2";
        },
      },
    });
    await openCard(s.page);
    await s.page.click("#card .lay-drawn[data-window='0'] .lay-split-right");
    await s.page.click("#card .lay-drawn[data-window='1'] .lay-split-down");
    assert.equal(await s.page.locator("#card .lay-drawn").count(), 3);
    await s.page.fill("#card .lay-draw-row .lay-name-input", "Mine");
    await s.page.click("#card .lay-draw-row button:text('Save')");
    await until(s.page, () => document.querySelector("#card .lay-ask")?.hidden === false);
    assert.match(await s.page.textContent("#card .lay-ask"), /“Mine” exists already/);
    await s.page.click("#card .lay-ask button:text('Keep both')");
    await waitFor(() => callsOf(s.host, "layout_save_design").length === 2);
    const [first, second] = callsOf(s.host, "layout_save_design").map((c) => c.args);
    assert.equal(first.onConflict, "ask");
    assert.equal(second.onConflict, "keep_both");
    assert.deepEqual(second.tree, {
      split: "right",
      sizes: [50, 50],
      children: [0, { split: "down", sizes: [50, 50], children: [1, 2] }],
    });
    await until(s.page, () => document.querySelector("#card .lay-note")?.textContent.includes("Mine 2"));
    assert.equal(await s.page.locator("#card .lay-row").count(), 1);
    assert.deepEqual(s.page.errors, []);
    await s.close();
  });

  test("Undo after a delete puts the layout back", async () => {
    let saved = [WORK];
    const s = await bootStage(browser(), {
      commands: {
        layout_list: () => saved,
        layout_delete: () => {
          saved = [];
          return '{"brelin_layout": 2, "name": "Work"}';
        },
        layout_restore: () => {
          saved = [WORK];
          return { name: "Work", renamed: false };
        },
      },
    });
    await openCard(s.page);
    await s.page.click("#card .lay-row[data-name='Work'] .lay-delete");
    await until(s.page, () => document.querySelector("#card .lay-empty") && document.querySelector("#card .lay-undo"));
    await s.page.click("#card .lay-undo");
    await waitFor(() => callsOf(s.host, "layout_restore").length === 1);
    assert.equal(callsOf(s.host, "layout_restore")[0].args.text, '{"brelin_layout": 2, "name": "Work"}');
    await until(s.page, () => document.querySelector("#card .lay-row[data-name='Work']"));
    assert.deepEqual(s.page.errors, []);
    await s.close();
  });

  test("opening over windows no layout keeps asks first", async () => {
    const s = await bootStage(browser(), {
      commands: {
        layout_list: () => [WORK],
        layout_unsaved_tiles: () => true,
        layout_open: (args) => ({ prompt: `Open my saved layout “${args.name}”` }),
      },
    });
    await openCard(s.page);
    await s.page.click("#card .lay-row[data-name='Work'] .lay-open");
    await waitFor(() => callsOf(s.host, "layout_unsaved_tiles").length === 1);
    await until(s.page, () => document.querySelector("#card [data-choice='open']"));
    assert.equal(callsOf(s.host, "layout_open").length, 0);
    await s.page.click("#card [data-choice='open']");
    await waitFor(() => callsOf(s.host, "layout_open").length === 1);
    assert.equal(callsOf(s.host, "layout_open")[0].args.name, "Work");
    const first = await until(s.page, async () => {
      const { front } = await import("/js/stage/tasks.js");
      return front.firstPrompt;
    });
    assert.equal(first, "Open my saved layout “Work”");
    assert.deepEqual(s.page.errors, []);
    await s.close();
  });
});
