// The library's commands in headless Chromium against the test host: the library card lists, searches, opens
// and deletes apps; the app on screen is renamed, stepped through its versions, deleted with an undo, and saved;
// each command sends the back end what it expects.
import { test } from "node:test";
import assert from "node:assert/strict";
import { bootStage, describeStage, stageState, until, waitFor } from "./stage-kit.mjs";

const APPS = [
  { id: 1, title: "Clock", prompt: "a clock → add seconds", last_used_at: 1765700000 },
  { id: 2, title: "Budget", prompt: "a budget planner", last_used_at: 1765600000 },
];

const run = (page, name, arg = "") =>
  page.evaluate(
    async ({ name, arg }) => {
      const { commandNamed } = await import("/js/commands/registry.js");
      try {
        await commandNamed(name).run(arg);
        return "";
      } catch (e) {
        return String(e && e.message ? e.message : e);
      }
    },
    { name, arg },
  );

// Puts saved app 7, "Timer", on the front task's stage as the render event leaves it.
const withApp = (page) =>
  page.evaluate(async () => {
    const { front } = await import("/js/stage/tasks.js");
    front.widget = document.createElement("iframe");
    front.widgetId = "page-7";
    front.widgetTitle = "Timer";
    front.appId = 7;
  });

describeStage("the library's commands", (browser) => {
  test("the library card lists, narrows by words, opens the chosen app and deletes one", async () => {
    const s = await bootStage(browser(), {
      commands: {
        list_apps_page: ({ query }) => {
          const apps = APPS.filter((a) => !query.q || a.title.toLowerCase().includes(query.q.toLowerCase()));
          return { apps, next: null, total: apps.length, all: APPS.length };
        },
        delete_app: () => null,
        open_from_cache: ({ id }) => ({ title: APPS.find((a) => a.id === id).title, prompt: "", path: "" }),
      },
    });
    const shown = s.page.evaluate(async () => (await import("/js/commands/registry.js")).commandNamed("/my-apps").run(""));
    await until(s.page, () => document.querySelectorAll("#card .library-row").length === 2);
    const rows = await s.page.evaluate(() => [...document.querySelectorAll("#card .library-row")].map((r) => [r.querySelector(".library-title").textContent, r.querySelector(".library-request")?.textContent]));
    assert.deepEqual(rows, [["Clock", "a clock"], ["Budget", "a budget planner"]]);
    assert.equal(await s.page.evaluate(() => document.querySelector("#card .card-sub").textContent), "2 saved apps");

    // The × deletes for good, on a second click, without opening.
    await s.page.evaluate(() => document.querySelectorAll("#card .library-delete")[1].click());
    assert.equal(s.host.calls.some((c) => c.cmd === "delete_app"), false);
    await s.page.evaluate(() => document.querySelectorAll("#card .library-delete")[1].click());
    await waitFor(() => s.host.calls.some((c) => c.cmd === "delete_app"));
    assert.deepEqual(s.host.calls.find((c) => c.cmd === "delete_app").args.id, 2);
    await until(s.page, () => document.querySelectorAll("#card .library-row").length === 1);

    await s.page.fill("#card .picker-filter", "clo");
    await s.tick(200);
    await waitFor(() => s.host.calls.some((c) => c.cmd === "list_apps_page" && c.args.query.q === "clo"));
    await s.page.keyboard.press("Enter");
    await waitFor(() => s.host.calls.some((c) => c.cmd === "open_from_cache"));
    assert.equal(s.host.calls.find((c) => c.cmd === "open_from_cache").args.id, 1);
    await until(s.page, () => document.getElementById("overlay").hidden);
    await shown;
    await s.close();
  });

  test("the library card's pictures come from a kept copy: fetched again only when their fingerprint changed", async () => {
    const pic = (c) => `data:image/png;base64,${c}`;
    const many = Array.from({ length: 14 }, (_, i) => ({ id: i + 1, title: `App ${i + 1}`, prompt: "", last_used_at: 1765700000 }));
    const revs = Object.fromEntries(many.filter((a) => a.id !== 14).map((a) => [String(a.id), `r${a.id}`]));
    let revsFail = false;
    const s = await bootStage(browser(), {
      commands: {
        list_apps_page: () => ({ apps: many, next: null, total: many.length, all: many.length }),
        app_thumb_revs: () => {
          if (revsFail) throw "no fingerprints";
          return revs;
        },
        app_thumbs: ({ ids }) =>
          Object.fromEntries((ids ?? Object.keys(revs).map(Number)).filter((id) => revs[id]).map((id) => [String(id), pic(revs[id])])),
      },
    });
    const open = async () => {
      const shown = s.page.evaluate(async () => (await import("/js/commands/registry.js")).commandNamed("/my-apps").run(""));
      await until(s.page, () => document.querySelectorAll("#card .library-row").length === 14);
      // Wrapped: an async function's promise would wait for the card to close.
      return { shown };
    };
    const pictures = () =>
      s.page.evaluate(() => [...document.querySelectorAll("#card .library-row .library-thumb")].map((t) => t.querySelector("img")?.getAttribute("src") ?? ""));
    const close = async ({ shown }) => {
      await s.page.keyboard.press("Escape");
      await until(s.page, () => document.getElementById("overlay").hidden);
      await shown;
    };
    const thumbCalls = () => s.host.calls.filter((c) => c.cmd === "app_thumbs").map((c) => c.args.ids);
    const expected = (changed = {}) => many.map((a) => (a.id === 14 ? "" : pic(changed[a.id] ?? `r${a.id}`)));

    // First opening: the fingerprints once, then the 13 pictures in batches of at most 12.
    let shown = await open();
    await until(s.page, () => document.querySelectorAll("#card .library-thumb img").length === 13);
    assert.deepEqual(await pictures(), expected());
    assert.equal(s.host.calls.filter((c) => c.cmd === "app_thumb_revs").length, 1);
    assert.deepEqual(thumbCalls(), [[1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12], [13]]);
    await close(shown);

    // Again: nothing changed, so every picture comes from the kept copy.
    shown = await open();
    await until(s.page, () => document.querySelectorAll("#card .library-thumb img").length === 13);
    assert.equal(s.host.calls.filter((c) => c.cmd === "app_thumb_revs").length, 2);
    assert.equal(thumbCalls().length, 2);
    await close(shown);

    // App 3's picture changed: only it is fetched.
    revs["3"] = "r3b";
    shown = await open();
    await until(s.page, (src) => document.querySelectorAll("#card .library-thumb img")[2]?.getAttribute("src") === src, pic("r3b"));
    assert.deepEqual(await pictures(), expected({ 3: "r3b" }));
    assert.deepEqual(thumbCalls().at(-1), [3]);
    assert.equal(thumbCalls().length, 3);
    await close(shown);

    // Without fingerprints, every picture is asked for once.
    revsFail = true;
    shown = await open();
    await until(s.page, () => document.querySelectorAll("#card .library-thumb img").length === 13);
    assert.deepEqual(thumbCalls().at(-1), null);
    assert.equal(thumbCalls().length, 4);
    await close(shown);
    assert.deepEqual(s.page.errors, []);
    await s.close();
  });

  test("the app on screen: rename, versions, lock, and a refusal without an app", async () => {
    const s = await bootStage(browser(), {
      commands: { rename_current_app: () => null, app_step: () => null, set_current_app_completed: () => null },
    });
    assert.equal(await run(s.page, "/rename", "Timer"), "Open an app from your library first.");
    await withApp(s.page);
    assert.equal(await run(s.page, "/rename", "Egg timer"), "");
    assert.deepEqual(s.host.calls.find((c) => c.cmd === "rename_current_app").args.title, "Egg timer");
    assert.equal((await stageState(s.page)).captionText, "Renamed to “Egg timer”.");

    assert.equal(await run(s.page, "/app-undo"), "");
    assert.equal(s.host.calls.find((c) => c.cmd === "app_step").args.delta, -1);
    assert.equal((await stageState(s.page)).captionText, "This is the first version.");

    assert.equal(await run(s.page, "/app-lock"), "");
    assert.equal(s.host.calls.find((c) => c.cmd === "set_current_app_completed").args.completed, true);
    await s.close();
  });

  test("/app-delete asks, empties the stage, and its Undo brings the app back", async () => {
    const s = await bootStage(browser(), {
      commands: {
        app_versions: () => ({ app_id: 7, title: "Timer", prompt: "", versions: [{ id: 70, version: 1, title: "Timer", current: true }] }),
        delete_current_app: () => ({ app_id: 7, version_id: null, title: "Timer", promoted: null }),
        undo_delete_app: () => ({ title: "Timer", prompt: "", path: "" }),
      },
    });
    await withApp(s.page);
    const ran = run(s.page, "/app-delete");
    await until(s.page, () => document.querySelector("#card h2")?.textContent === "Delete “Timer”?");
    assert.equal(await s.page.evaluate(() => document.activeElement.textContent), "Delete Enter");
    await s.page.keyboard.press("Enter");
    assert.equal(await ran, "");
    assert.equal(s.host.calls.filter((c) => c.cmd === "delete_current_app").length, 1);
    const after = await s.page.evaluate(async () => {
      const { front } = await import("/js/stage/tasks.js");
      return { appId: front.appId, undo: !!document.querySelector("#caption .undo-delete") };
    });
    assert.deepEqual(after, { appId: null, undo: true });
    assert.match((await stageState(s.page)).captionText, /^Deleted “Timer”\./);
    await s.page.evaluate(() => document.querySelector("#caption .undo-delete").click());
    await waitFor(() => s.host.calls.some((c) => c.cmd === "undo_delete_app"));
    const undo = s.host.calls.find((c) => c.cmd === "undo_delete_app").args;
    assert.equal(undo.appId, 7);
    assert.equal(undo.versionId, null);
    await s.close();
  });

  test("/save-app says when nothing is on screen, and otherwise sends what is", async () => {
    const s = await bootStage(browser(), { commands: { save_app: () => "/home/me/Timer.html" } });
    assert.equal(await run(s.page, "/save-app"), "");
    assert.equal((await stageState(s.page)).captionText, "Nothing on screen to save.");
    assert.equal(s.host.calls.some((c) => c.cmd === "save_app"), false);
    await withApp(s.page);
    assert.equal(await run(s.page, "/save-app"), "");
    assert.deepEqual(s.host.calls.find((c) => c.cmd === "save_app").args.screen, { kind: "widget", id: "page-7", title: "Timer" });
    assert.equal((await stageState(s.page)).captionText, "Saved to /home/me/Timer.html.");
    await s.close();
  });
});
