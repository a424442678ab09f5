// Tasks and the rail in headless Chromium against the test host: parking, switching, closing, the saved rail
// and the window title.
import { test } from "node:test";
import assert from "node:assert/strict";
import { bootStage, describeStage, clickAt, cubicBezier, heldLooks, readyStatus, stageState, startTurn, until, passAppWait, waitFor } from "./stage-kit.mjs";
import { localStatus } from "./test-host.mjs";

const multi = readyStatus({ multitask: true });

// Puts an app on screen for task `task` as the back end would.
async function showApp(s, task, id, title) {
  await s.push("agent://render", { task, id, title }, async ({ task, id }) => {
    const { tasks } = await import("/js/stage/tasks.js");
    return tasks.get(task)?.widgetId === id;
  });
  await passAppWait(s);
}

// In the page: the parked task 1's view lies over its thumbnail and has the stage's size.
async function overThumb() {
  const { tasks } = await import("/js/stage/tasks.js");
  const t = tasks.get(1);
  const thumb = t.slot.querySelector(".thumb").getBoundingClientRect();
  const view = t.el.getBoundingClientRect();
  const stage = document.getElementById("stage").getBoundingClientRect();
  return Math.abs(view.left - thumb.left) < 1 && Math.abs(view.top - thumb.top) < 1 &&
    Math.abs(view.width - thumb.width) < 1 && Math.abs(view.height - thumb.height) < 1 &&
    t.el.style.height === `${stage.height}px`;
}

// A stage with task 1's app parked over its thumbnail and task 2's app in front.
async function weatherParkedBesideClock(browser) {
  const s = await bootStage(browser, { status: multi });
  await showApp(s, 1, "w1", "Weather");
  await s.page.keyboard.press("Control+n");
  await showApp(s, 2, "w2", "Clock");
  await until(s.page, overThumb);
  return s;
}

// In the page: the front task's view has taken the stage's present height.
function frontFollowsStage() {
  const front = document.querySelector("#tasks .task:not(.paused)");
  return front.style.height === `${document.getElementById("stage").getBoundingClientRect().height}px`;
}

// Task 1 shows an app and starts a turn, then goes to the rail with the turn still running.
async function parkBusyTask(s) {
  await showApp(s, 1, "w1", "One");
  await startTurn(s.page, "change it");
  await s.page.evaluate(async () => {
    const { createTask, switchTo } = await import("/js/stage/tasks.js");
    switchTo(createTask());
  });
}

// The parked task 1's turn asks the person to choose; its rail slot shows it waiting.
async function askToChoose(s) {
  await s.push("agent://choose", { task: 1, id: "c1", options: [{ id: 3, title: "Old clock", prompt: "a clock" }], like: null }, () =>
    document.querySelector("#rail-list .slot").classList.contains("waiting"));
}

describeStage("tasks and the rail", (browser) => {

  test("Ctrl+N with an empty front task only focuses; with an app it parks the task and shows a new one", async () => {
    const s = await bootStage(browser(), { status: multi });
    await s.page.keyboard.press("Control+n");
    assert.deepEqual((await stageState(s.page)).tasks, [1]);
    await showApp(s, 1, "w1", "Weather");
    assert.equal((await stageState(s.page)).title, "Brelin - Weather");
    await s.page.keyboard.press("Control+n");
    const st = await stageState(s.page);
    assert.equal(st.front, 2);
    assert.deepEqual(st.rail, ["Weather"]);
    assert.equal(st.title, "Brelin");
    assert.equal(await s.page.isVisible("#rail"), true);
    assert.equal(await s.page.evaluate(() => document.getElementById("app").classList.contains("has-rail")), true);
    // The parked view ends over its thumbnail, scaled down (after its move), and no frame was moved or reloaded.
    await until(s.page, async () => {
      const { tasks } = await import("/js/stage/tasks.js");
      const t = tasks.get(1);
      const thumb = t.slot.querySelector(".thumb").getBoundingClientRect();
      const view = t.el.getBoundingClientRect();
      return Math.abs(view.left - thumb.left) < 1 && Math.abs(view.width - thumb.width) < 1;
    });
    const placed = await s.page.evaluate(async () => {
      const { tasks } = await import("/js/stage/tasks.js");
      const t = tasks.get(1);
      const thumb = t.slot.querySelector(".thumb").getBoundingClientRect();
      const view = t.el.getBoundingClientRect();
      return { paused: t.el.classList.contains("paused"), inert: t.el.inert, dx: Math.abs(view.left - thumb.left), dw: Math.abs(view.width - thumb.width), inTasks: t.widget.parentElement.parentElement.parentElement.id };
    });
    assert.equal(placed.paused, true);
    assert.equal(placed.inert, true);
    assert.ok(placed.dx < 1 && placed.dw < 1, JSON.stringify(placed));
    assert.equal(placed.inTasks, "tasks");
    await s.close();
  });

  test("leaving a task: empty with a blank draft is dropped, with a draft it is parked and the draft comes back", async () => {
    const cases = [
      ["no draft", "", false],
      ["white space", "   \n ", false],
      ["a draft", "half a thought", true],
    ];
    for (const [name, draft, kept] of cases) {
      const s = await bootStage(browser(), { status: multi });
      await showApp(s, 1, "w1", "Weather");
      await s.page.keyboard.press("Control+n");
      await s.page.fill("#input", draft);
      await s.page.evaluate(async () => {
        const { switchTo, tasks } = await import("/js/stage/tasks.js");
        switchTo(tasks.get(1));
      });
      const st = await stageState(s.page);
      assert.equal(st.tasks.includes(2), kept, name);
      assert.equal(s.host.calls.some((c) => c.cmd === "close_task" && c.args.task === 2), !kept, name);
      if (kept) {
        await s.page.evaluate(async () => {
          const { switchTo, tasks } = await import("/js/stage/tasks.js");
          switchTo(tasks.get(2));
        });
        assert.equal(await s.page.inputValue("#input"), draft, name);
      }
      await s.close();
    }
  });

  test("closing: the front task gives way to the last parked one; the only task becomes the next number", async () => {
    const s = await bootStage(browser(), { status: multi });
    await showApp(s, 1, "w1", "One");
    await s.page.keyboard.press("Control+n");
    await showApp(s, 2, "w2", "Two");
    await s.page.keyboard.press("Control+n");
    await showApp(s, 3, "w3", "Three");
    assert.deepEqual((await stageState(s.page)).rail, ["Two", "One"]);
    await s.page.keyboard.press("Control+w");
    let st = await stageState(s.page);
    assert.equal(st.front, 2);
    assert.deepEqual(st.rail, ["One"]);
    // The call reaches the host on its own time: the page does not wait for its answer.
    await waitFor(() => s.host.calls.some((c) => c.cmd === "close_task" && c.args.task === 3));
    // A slot's ✕ drops a parked task at once.
    await clickAt(s.page, "#rail-list .slot-close");
    st = await stageState(s.page);
    assert.deepEqual(st.tasks, [2]);
    assert.equal(await s.page.isVisible("#rail"), false);
    await s.page.keyboard.press("Control+w");
    st = await stageState(s.page);
    assert.deepEqual(st.tasks, [4]);
    assert.equal(st.front, 4);
    assert.equal(st.title, "Brelin");
    await s.close();
  });

  test("Ctrl+Tab swaps with the last parked task, back and forth", async () => {
    const s = await bootStage(browser(), { status: multi });
    await showApp(s, 1, "w1", "One");
    await s.page.keyboard.press("Control+n");
    await showApp(s, 2, "w2", "Two");
    await s.page.keyboard.press("Control+Tab");
    assert.equal((await stageState(s.page)).front, 1);
    await s.page.keyboard.press("Control+Tab");
    assert.equal((await stageState(s.page)).front, 2);
    // A click on a slot switches; Enter on a focused slot too.
    await clickAt(s.page, "#rail-list .slot .thumb");
    assert.equal((await stageState(s.page)).front, 1);
    await s.page.focus("#rail-list .slot");
    await s.page.keyboard.press("Enter");
    assert.equal((await stageState(s.page)).front, 2);
    await s.close();
  });

  test("the rail is saved 400 ms after a change, and a fresh start restores it (a deleted app's slot dropped)", async () => {
    const appIds = { 1: 11, 2: 22 };
    const s = await bootStage(browser(), { status: multi, commands: { task_app: (args) => appIds[args.task] ?? null } });
    await showApp(s, 1, "w1", "One");
    await s.page.keyboard.press("Control+n");
    await showApp(s, 2, "w2", "Two");
    await s.page.keyboard.press("Control+n");
    await s.tick(300);
    assert.equal(await s.page.evaluate(() => localStorage.getItem("moxalt.parked")), null);
    await s.tick(200);
    const saved = await until(s.page, () => localStorage.getItem("moxalt.parked"));
    // Each with its number and the page in its window, so that after its web process ended the page brings
    // back each task's conversation and knows the app that hung it.
    assert.deepEqual(JSON.parse(saved), [{ app: 22, task: 2, title: "Two", pages: ["w2"] }, { app: 11, task: 1, title: "One", pages: ["w1"] }]);
    await s.close();

    const opened = [];
    const r = await bootStage(browser(), {
      status: multi,
      init: () => localStorage.setItem("moxalt.parked", JSON.stringify([{ app: 22 }, { url: "https://www.example.com/a" }, { app: 11 }, "junk"])),
      commands: {
        open_from_cache: (args) => {
          opened.push([args.task, args.id]);
          if (args.id === 11) throw "That app is no longer in the library.";
          return { title: "Two", prompt: "make two", path: "" };
        },
      },
    });
    assert.deepEqual(opened, [[2, 11], [4, 22]], "oldest first: the gone app's task is dropped");
    const st = await stageState(r.page);
    assert.deepEqual(st.rail, ["make two", "example.com"]);
    assert.equal(st.front, 1);
    await r.tick(500);
    const rewritten = await until(r.page, () => {
      const v = localStorage.getItem("moxalt.parked");
      return v && !v.includes("11") && v;
    });
    assert.deepEqual(JSON.parse(rewritten), [{ app: 22, task: 4 }, { url: "https://www.example.com/a" }]);
    await r.close();
  });

  test("the task in front is saved too, and comes back in front only after the page's web process ended", async () => {
    const s = await bootStage(browser(), { status: multi, commands: { task_app: (args) => (args.task === 1 ? 33 : null) } });
    await showApp(s, 1, "w1", "Front");
    await s.tick(500);
    const saved = await until(s.page, () => localStorage.getItem("moxalt.front"));
    assert.deepEqual(JSON.parse(saved), { app: 33, task: 1, title: "Front", pages: ["w1"] });
    await s.close();

    // A normal start: the front task is not brought back.
    const opened = [];
    const commands = (ended) => ({
      page_ended: () => ended,
      open_from_cache: (args) => {
        opened.push([args.task, args.id]);
        return { title: "Front", prompt: "make the front", path: "" };
      },
    });
    const init = () => localStorage.setItem("moxalt.front", JSON.stringify({ app: 33, pages: ["w1"] }));
    const plain = await bootStage(browser(), { status: multi, init, commands: commands(null) });
    assert.deepEqual(opened, []);
    assert.equal((await stageState(plain.page)).front, 1);
    await plain.close();

    // After a crash the app is opened again, in front; after a hang it is not, and its task says why.
    const cases = [
      { ended: { ended: "crashed" }, opened: [[2, 33]], caption: "", error: false },
      { ended: { ended: "hung" }, opened: [[2, 33]], caption: "This app stopped responding, so Brelin stopped it.", error: true },
      // Without a model connected the line stays too, in place of the hint to connect one.
      { ended: { ended: "hung" }, opened: [[2, 33]], caption: "This app stopped responding, so Brelin stopped it.", error: true,
        status: localStatus({ multitask: true }) },
      // The page that hung it is known: its own app's, or another's, whose front app comes back working.
      { ended: { ended: "hung", page: "w1" }, opened: [[2, 33]], caption: "This app stopped responding, so Brelin stopped it.", error: true },
      { ended: { ended: "hung", page: "w9" }, opened: [[2, 33], [2, 33]], caption: "", error: false },
    ];
    for (const c of cases) {
      const r = await bootStage(browser(), { status: c.status || multi, init, commands: commands(c.ended) });
      await until(r.page, async () => (await import("/js/stage/tasks.js")).front.id === 2);
      const name = JSON.stringify(c.ended);
      assert.deepEqual(opened, c.opened, name);
      const st = await stageState(r.page);
      assert.deepEqual(st.tasks, [2], name);
      assert.equal(st.captionHidden ? "" : st.captionText, c.caption, name);
      assert.equal(st.captionError, c.error, name);
      await r.close();
    }
  });

  test("after a hang the app that hung is not opened again by itself, nor any when which one is not known; after a crash each is", async () => {
    const init = () => {
      localStorage.setItem("moxalt.parked", JSON.stringify([{ app: 44, task: 4, title: "Loop", pages: ["p44"] }, { app: 55 }]));
      localStorage.setItem("moxalt.front", JSON.stringify({ app: 33, task: 7, pages: ["p33", "p33b"] }));
    };
    const cases = [
      [{ ended: "crashed" }, [55, 44, 33]],
      [{ ended: "hung" }, []],
      // A parked app hung it: the innocent front app and the other parked one come back working.
      [{ ended: "hung", page: "p44" }, [55, 33]],
      // An extra window of the front task hung it.
      [{ ended: "hung", page: "p33b" }, [55, 44]],
    ];
    for (const [ended, expected] of cases) {
      const opened = [];
      const from = {};
      const r = await bootStage(browser(), {
        status: multi,
        init,
        commands: {
          page_ended: () => ended,
          open_from_cache: (args) => {
            opened.push(args.id);
            from[args.id] = args.from ?? null;
            return { title: "An app", prompt: "make it", path: "" };
          },
        },
      });
      await until(r.page, async () => (await import("/js/stage/tasks.js")).front.id === 4);
      await new Promise((done) => setTimeout(done, 300));
      const name = JSON.stringify(ended);
      const st = await stageState(r.page);
      assert.equal(st.tasks.length, 3, name);
      // The app that hung keeps its name on the rail, though it is not opened.
      if (ended.page === "p44") assert.ok(st.rail.includes("Loop"), `${name}: ${JSON.stringify(st.rail)}`);
      assert.deepEqual(opened, expected, name);
      // Each asks to go on with the conversation its task had before, when its number was saved.
      const known = { 33: 7, 44: 4, 55: null };
      for (const id of expected) assert.equal(from[id], known[id], `${name}: ${id}`);
      await r.close();
    }
  });

  test("with multitasking off nothing is restored and the next save removes the saved rail", async () => {
    const s = await bootStage(browser(), {
      init: () => localStorage.setItem("moxalt.parked", JSON.stringify([{ app: 5 }])),
      commands: { open_from_cache: () => ({ title: "x", prompt: "x" }) },
    });
    assert.equal(s.host.calls.some((c) => c.cmd === "open_from_cache"), false);
    await s.tick(500);
    await until(s.page, () => localStorage.getItem("moxalt.parked") === null);
    // Ctrl+N in single-task mode clears the conversation.
    await showApp(s, 1, "w1", "One");
    await s.page.keyboard.press("Control+n");
    await until(s.page, async () => !(await import("/js/stage/tasks.js")).front.widget);
    await waitFor(() => s.host.calls.some((c) => c.cmd === "new_conversation" && c.args.task === 1));
    assert.deepEqual((await stageState(s.page)).tasks, [1]);
    await s.close();
  });

  test("an older save never overwrites a newer one", async () => {
    let slow = null;
    const s = await bootStage(browser(), {
      status: multi,
      commands: {
        task_app: async (args) => {
          if (args.task === 1 && !slow) {
            slow = true;
            await new Promise((r) => setTimeout(r, 400));
          }
          return args.task * 10;
        },
      },
    });
    await showApp(s, 1, "w1", "One");
    await s.page.keyboard.press("Control+n");
    await s.tick(450);
    await showApp(s, 2, "w2", "Two");
    await s.page.keyboard.press("Control+n");
    await s.tick(450);
    await new Promise((r) => setTimeout(r, 1000));
    const saved = JSON.parse(await s.page.evaluate(() => localStorage.getItem("moxalt.parked")));
    assert.deepEqual(saved, [{ app: 20, task: 2, title: "Two", pages: ["w2"] }, { app: 10, task: 1, title: "One", pages: ["w1"] }]);
    await s.close();
  });

  test("turning multitasking off asks only when parked tasks hold something", async () => {
    const s = await bootStage(browser(), { status: multi });
    await showApp(s, 1, "w1", "One");
    await s.page.keyboard.press("Control+n");
    let asked = null;
    s.page.removeAllListeners("dialog");
    const answer = await s.page.evaluate(async () => {
      window.__asked = [];
      window.confirm = async (text) => {
        window.__asked.push(text);
        return false;
      };
      const { setMultitask } = await import("/js/stage/tasks.js");
      return setMultitask(false);
    });
    asked = await s.page.evaluate(() => window.__asked);
    assert.equal(answer, false);
    assert.deepEqual(asked, ["Close 1 parked task? Only the one in front is kept."]);
    assert.deepEqual((await stageState(s.page)).rail, ["One"]);
    const done = await s.page.evaluate(async () => {
      window.confirm = async () => true;
      const { setMultitask } = await import("/js/stage/tasks.js");
      return setMultitask(false);
    });
    assert.equal(done, true);
    assert.deepEqual((await stageState(s.page)).tasks, [2]);
    assert.ok(s.host.calls.some((c) => c.cmd === "set_multitask" && c.args.enabled === false));
    await s.close();
  });

  test("dragging a parked task: a press moving under 6 px is a click; two windows are refused", async () => {
    const s = await bootStage(browser(), { status: multi });
    await showApp(s, 1, "w1", "One");
    await s.push("agent://split", { task: 1, columns: 4, tree: 0, index: 1, id: "w1b", title: "Side" }, async () =>
      (await import("/js/stage/tasks.js")).tasks.get(1).extras.length === 1);
    await s.page.keyboard.press("Control+n");
    await showApp(s, 2, "w2", "Two");
    const thumb = await s.page.locator("#rail-list .slot .thumb").boundingBox();
    const x = thumb.x + 20;
    const y = thumb.y + 20;
    await s.page.mouse.move(x, y);
    await s.page.mouse.down();
    await s.page.mouse.move(x + 3, y + 3);
    await s.page.mouse.up();
    assert.equal((await stageState(s.page)).front, 1, "a short move is a click");
    await s.page.keyboard.press("Control+Tab");
    await s.page.mouse.move(x, y);
    await s.page.mouse.down();
    await s.page.mouse.move(x + 30, y + 30, { steps: 3 });
    await s.page.mouse.up();
    const st = await stageState(s.page);
    assert.equal(st.front, 2, "a drag does not switch");
    assert.equal(st.captionText, "Only a single app can be dragged into a window.");
    assert.equal(st.captionError, true);
    await s.close();
  });

  test("dragging a single app onto the front app sends take_app and drops the dragged task", async () => {
    const s = await bootStage(browser(), { status: multi, commands: { take_app: () => null } });
    await showApp(s, 1, "w1", "One");
    await s.page.keyboard.press("Control+n");
    await showApp(s, 2, "w2", "Two");
    const thumb = await s.page.locator("#rail-list .slot .thumb").boundingBox();
    const frame = await s.page.locator("#tasks iframe[src*='w2']").boundingBox();
    await s.page.mouse.move(thumb.x + 20, thumb.y + 20);
    await s.page.mouse.down();
    await s.page.mouse.move(frame.x + frame.width / 2, frame.y + frame.height / 2, { steps: 5 });
    await s.page.mouse.up();
    await until(s.page, async () => !(await import("/js/stage/tasks.js")).tasks.has(1));
    await waitFor(() => s.host.calls.some((c) => c.cmd === "take_app"));
    const take = s.host.calls.find((c) => c.cmd === "take_app");
    assert.deepEqual(
      { task: take.args.task, to: take.args.to, from: take.args.from, widget: take.args.widget, title: take.args.title },
      { task: 2, to: 0, from: 1, widget: "w1", title: "One" },
    );
    await s.close();
  });

  test("switching among ten tasks with app frames reloads no frame", async () => {
    const s = await bootStage(browser(), { status: multi });
    for (let i = 1; i <= 10; i++) {
      await showApp(s, i, "w" + i, "App " + i);
      if (i < 10) await s.page.keyboard.press("Control+n");
    }
    await s.page.evaluate(async () => {
      const { switchTo, tasks } = await import("/js/stage/tasks.js");
      const frames = [...document.querySelectorAll("#tasks iframe")];
      window.switching = { frames, loads: 0, before: frames.map((f) => f.contentWindow), times: [] };
      for (const f of frames) f.addEventListener("load", () => window.switching.loads++);
      for (let round = 0; round < 3; round++) {
        for (const t of [...tasks.values()]) {
          const start = performance.now();
          switchTo(t);
          window.switching.times.push(performance.now() - start);
        }
      }
    });
    // A frame that reloads does so in real time (the page's clock stands still between ticks).
    await new Promise((r) => setTimeout(r, 300));
    const result = await s.page.evaluate(() => {
      const { frames, loads, before, times } = window.switching;
      const same = frames.every((f, i) => f.isConnected && f.contentWindow === before[i]);
      return { loads, same, count: frames.length, worst: Math.max(...times) };
    });
    assert.equal(result.count, 10);
    assert.equal(result.same, true);
    assert.equal(result.loads, 0);
    await s.close();
  });

  test("a parked task's turn goes on: its slot shows busy, waiting and error states", async () => {
    const s = await bootStage(browser(), { status: multi });
    await parkBusyTask(s);
    const slotClass = () => s.page.evaluate(() => document.querySelector("#rail-list .slot").className);
    assert.match(await slotClass(), /\bbusy\b/);
    await askToChoose(s);
    assert.doesNotMatch(await slotClass(), /\bbusy\b/);
    await s.push("agent://error", { task: 1, message: "Stopped after too many steps." }, () =>
      document.querySelector("#rail-list .slot").classList.contains("error"));
    assert.equal((await stageState(s.page)).captionText, "", "the front caption is not touched");
    await s.close();
  });

  test("a waiting slot's dot pulses along the ease-in-out curve in steps, ten changes a second, not one a frame", async () => {
    const s = await bootStage(browser(), { status: multi });
    await parkBusyTask(s);
    await askToChoose(s);
    // The dot's look over one whole pulse, out and back, against the shared pulse (ease-in-out, 1.4 s each way).
    const pulse = await heldLooks(s.page, "#rail-list .slot.waiting .slot-state", ["scale", "opacity"], 2800);
    assert.equal(pulse.count, 1, "the dot pulses");
    const ease = cubicBezier(0.42, 0, 0.58, 1);
    let changes = 0;
    for (let i = 0; i < pulse.out.length; i++) {
      const { ms, look } = pulse.out[i];
      const e = ease(ms < 1400 ? ms / 1400 : (2800 - ms) / 1400);
      const curve = [0.7 + 0.3 * e, 0.5 + 0.5 * e];
      if (i > 0 && look.some((v, k) => v !== pulse.out[i - 1].look[k])) changes++;
      // A step of 100 ms holds the look at most this far from the curve (its steepest part).
      assert.ok(Math.abs(look[0] - curve[0]) <= 0.04 && Math.abs(look[1] - curve[1]) <= 0.07, `at ${ms} ms: ${look} against ${curve}`);
    }
    assert.ok(changes >= 20 && changes <= 30, `${changes} changes in 2.8 s`);
    await s.close();
  });

  test("a busy slot's ring turns in steps, ten a second, each within 20° of the smooth turn, not one a frame", async () => {
    const s = await bootStage(browser(), { status: multi });
    await parkBusyTask(s);
    // The ring's angle over two turns against the smooth turn's (0.9 s a turn).
    const turning = await heldLooks(s.page, "#rail-list .slot.busy .slot-state", ["rotate"], 1800);
    assert.equal(turning.count, 1, "the ring turns");
    let changes = 0;
    for (let i = 0; i < turning.out.length; i++) {
      const { ms, look: [angle] } = turning.out[i];
      if (i > 0 && angle !== turning.out[i - 1].look[0]) changes++;
      const off = Math.abs(((((angle - (ms * 360) / 900) % 360) + 540) % 360) - 180);
      assert.ok(off <= 20.01, `at ${ms} ms: ${angle}° against ${(ms * 360) / 900}°`);
    }
    assert.ok(changes >= 16 && changes <= 20, `${changes} changes in 1.8 s`);
    await s.close();
  });

  test("while the stage changes size frame after frame the parked views keep theirs, and follow once it is still", async () => {
    const s = await weatherParkedBesideClock(browser());
    // The dock grows by a few pixels at a time, as a folding caption changes the stage's size frame after frame
    // (the page's clock runs 40 ms between changes).
    const heights = () => s.page.evaluate(async () => {
      const { tasks } = await import("/js/stage/tasks.js");
      return { parked: tasks.get(1).el.style.height, front: tasks.get(2).el.style.height, stage: `${document.getElementById("stage").getBoundingClientRect().height}px` };
    });
    const before = await heights();
    for (let i = 1; i <= 8; i++) {
      await s.page.evaluate((px) => (document.getElementById("dock").style.paddingTop = `${px}px`), 4 * i);
      await until(s.page, frontFollowsStage);
      const now = await heights();
      assert.notEqual(now.front, before.front);
      assert.equal(now.parked, before.parked, `change ${i}`);
      await s.tick(40);
    }
    await s.tick(300);
    // Still again: the parked view takes the stage's new shape, over its thumbnail.
    await until(s.page, overThumb);
    await s.close();
  });

  test("a turn's change of the stage reaches no parked app while the turn is on; one that outlasts the turn is followed once the stage is still", async () => {
    const s = await weatherParkedBesideClock(browser());
    // Each new size of the parked view lays its whole app out again.
    await s.page.evaluate(async () => {
      const { tasks } = await import("/js/stage/tasks.js");
      const el = tasks.get(1).el;
      let last = el.style.height;
      window.__parkedSizes = [];
      new MutationObserver(() => {
        if (el.style.height !== last) window.__parkedSizes.push((last = el.style.height));
      }).observe(el, { attributes: true, attributeFilter: ["style"] });
    });
    const sizes = () => s.page.evaluate(() => window.__parkedSizes);
    // Changes the stage's height and waits until the front view has followed it.
    const dock = async (px) => {
      const was = await s.page.evaluate(() => document.querySelector("#tasks .task:not(.paused)").style.height);
      await s.page.evaluate((px) => (document.getElementById("dock").style.paddingTop = px), px);
      await until(s.page, (was) => document.querySelector("#tasks .task:not(.paused)").style.height !== was, was);
      await until(s.page, frontFollowsStage);
    };
    const stageHeight = () => s.page.evaluate(() => document.getElementById("stage").getBoundingClientRect().height);
    // A turn, whose caption takes the bottom of the stage for longer than the rail waits for a still stage and gives
    // it back at the turn's end; or a turn after which the stage stays smaller.
    const turn = async ({ staysSmaller }) => {
      const before = await stageHeight();
      await startTurn(s.page, "make it blue");
      await until(s.page, (before) => document.getElementById("stage").getBoundingClientRect().height < before, before, { what: "the caption" });
      if (staysSmaller) await dock("34px");
      await s.tick(800);
      assert.deepEqual(await sizes(), [], "while the turn is on");
      await s.push("agent://done", { task: 2, text: "Done." });
      // The caption folds away: the stage ends as it was, or 34 px smaller.
      const after = staysSmaller ? before - 34 : before;
      await until(s.page, (after) => document.getElementById("stage").getBoundingClientRect().height === after, after, { what: "the caption folded", between: () => s.tick(16) });
      await s.tick(800);
    };
    await turn({ staysSmaller: false });
    assert.deepEqual(await sizes(), [], "the stage given back at the turn's end");
    await turn({ staysSmaller: true });
    assert.equal((await sizes()).length, 1, "a change that outlasts the turn, followed once");
    await until(s.page, overThumb);
    await s.close();
  });
});
