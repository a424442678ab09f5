// A new app frame over the one it replaces, in headless Chromium: the old app stays what is drawn, and what takes
// the pointer, until the new page has loaded; the new frame then fades in from 98.5% of its size over 0.28 s, and
// the old one goes after the fade; under reduced motion the new app shows at once. Every way an app frame is made
// ends with it drawn.
import { test } from "node:test";
import assert from "node:assert/strict";
import { colourAt } from "./pictures.mjs";
import { bootStage, describeStage, passAppWait, startTurn, until, waitFor } from "./stage-kit.mjs";

// Each app page fills its frame with a colour of its own, dark as a dark-themed app is.
const COLOURS = { p1: [32, 48, 64], p2: [64, 96, 32], p3: [96, 32, 80], p4: [24, 80, 88] };
// Each counts the clicks it gets.
const page = (id) =>
  `<!doctype html><html><body style="margin:0;height:100vh;background:rgb(${COLOURS[id]})" onclick="this.dataset.clicks = +(this.dataset.clicks || 0) + 1"></body></html>`;

// A stage whose app pages ("<id>.localhost") are held until the test answers them: `answer(id)` serves one.
async function stageWithHeldPages(browser, { reducedMotion = false } = {}) {
  const s = await bootStage(browser, { appHost: "localhost" });
  if (reducedMotion) await s.page.emulateMedia({ reducedMotion: "reduce" });
  // The requests not answered yet, by page.
  const held = {};
  await s.page.route(/\/\/p\d\.localhost[:/]/, (route) => {
    const id = /\/\/(p\d)\./.exec(route.request().url())[1];
    (held[id] ??= []).push(() => route.fulfill({ contentType: "text/html", body: page(id) }));
  });
  s.answer = async (id) => {
    await waitFor(() => held[id]?.length);
    await held[id].shift()();
    await until(s.page, (id) => [...document.querySelectorAll(`iframe.widget[data-page="${id}"]`)].at(-1)?.loaded, id, { what: id + " loaded" });
  };
  await s.page.evaluate(() => {
    // Marks each app frame once its page has loaded, before anything else hears the load.
    new MutationObserver((changes) => {
      for (const c of changes)
        for (const n of c.addedNodes) if (n.matches?.("iframe.widget")) n.addEventListener("load", () => (n.loaded = true), { once: true });
    }).observe(document.body, { childList: true, subtree: true });
  });
  return s;
}

const show = (s, id) =>
  s.page.evaluate(async (id) => {
    const { front } = await import("/js/stage/tasks.js");
    (await import("/js/widgets/split.js")).loadWidget(front, id, "App " + id);
  }, id);

// What the frame of page `id` is: drawn or not, its opacity and scale now, and whether it is in the page.
const frameLook = (s, id) =>
  s.page.evaluate((id) => {
    const f = [...document.querySelectorAll(`iframe.widget[data-page="${id}"]`)].at(-1);
    if (!f) return null;
    const cs = getComputedStyle(f);
    return { ready: f.classList.contains("ready"), opacity: Number(cs.opacity), scale: cs.scale, running: f.getAnimations().length };
  }, id);

// The colour drawn in the middle of the stage.
async function stageColour(s) {
  const box = await s.page.evaluate(() => {
    const r = document.querySelector(".task .frames").getBoundingClientRect();
    return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
  });
  return colourAt(await s.page.screenshot(), box.x, box.y);
}

const near = (a, b) => a.every((v, i) => Math.abs(v - b[i]) <= 6);

// Shows p1 and lets its fade end.
async function firstApp(s) {
  await show(s, "p1");
  await s.answer("p1");
  await s.tick(16);
  await until(s.page, () => getComputedStyle(document.querySelector('iframe.widget[data-page="p1"]')).opacity === "1", null, {
    what: "p1 faded in",
  });
}

describeStage("an app frame replacing another", (browser) => {
  test("the old app stays drawn while the new page is on its way; loaded, the new one fades in from 98.5% over 0.28 s, then the old goes", async () => {
    const s = await stageWithHeldPages(browser());
    await firstApp(s);
    assert.ok(near(await stageColour(s), COLOURS.p1), "the first app is drawn");

    await show(s, "p2");
    await s.tick(16);
    // The new page is held: the frame's place shows the old app, not an empty white frame over it.
    const waiting = await stageColour(s);
    assert.ok(near(waiting, COLOURS.p1), `the old app shows while the new page is on its way, not ${waiting}`);
    assert.deepEqual(await frameLook(s, "p2"), { ready: false, opacity: 0, scale: "0.985", running: 0 });
    assert.ok(await frameLook(s, "p1"), "the old frame is kept");

    // When the new frame is marked ready, on the page's clock: the fade and the old frame's stay count from there.
    await s.page.evaluate(() => {
      const f = document.querySelector('iframe.widget[data-page="p2"]');
      // Its fade runs on the browser's own clock, not the page's: held where it starts, so that a slow machine
      // cannot end it before it is read below.
      new MutationObserver(() => {
        if (!f.classList.contains("ready") || window.__readyAt) return;
        window.__readyAt = performance.now();
        for (const a of f.getAnimations()) a.pause();
      }).observe(f, { attributes: true, attributeFilter: ["class"] });
      // The load as a listener added after the stage's own hears it.
      f.addEventListener("load", () => (window.__loadedAt = performance.now()), { once: true });
    });
    await s.answer("p2");
    // The page comes with its theme, so the frame is marked ready in its load: its fade starts on the first
    // frame the app is drawn in, not one frame later.
    assert.equal((await frameLook(s, "p2")).ready, true, "marked ready in the load itself");
    assert.ok(await s.page.evaluate(() => window.__readyAt <= window.__loadedAt), "ready by the time the load is over");
    await s.tick(16);
    // The fade, each of its properties held at points of its 0.28 s: from nothing at 98.5% to whole at full size.
    const fade = await s.page.evaluate(() => {
      const f = document.querySelector('iframe.widget[data-page="p2"]');
      const running = f.getAnimations();
      const at = (ms) => {
        for (const a of running) a.currentTime = ms;
        const cs = getComputedStyle(f);
        return [Number(cs.opacity), Number(cs.scale)];
      };
      for (const a of running) a.pause();
      const looks = { start: at(0), early: at(30), half: at(140), end: at(280) };
      looks.steps = [];
      for (let ms = 0; ms <= 280; ms += 10) looks.steps.push(at(ms));
      for (const a of running) a.finish();
      return {
        transitions: running.map((a) => [a.transitionProperty, a.effect.getTiming().duration]).sort(),
        ...looks,
      };
    });
    assert.deepEqual(fade.transitions, [["opacity", 280], ["scale", 280]]);
    assert.deepEqual(fade.start, [0, 0.985]);
    assert.ok(fade.half[0] > 0.5 && fade.half[0] < 1 && fade.half[1] > 0.985 && fade.half[1] < 1, `half way: ${fade.half}`);
    assert.deepEqual(fade.end, [1, 1]);
    // Drawn in software, the first frame after the load comes some 30 ms into the fade: the app shows there at
    // three quarters of its strength (seen through a turn's veil too), and only settles after.
    assert.ok(fade.early[0] >= 0.7 && fade.early[0] < 0.8, `30 ms in: ${fade.early}`);
    assert.ok(fade.early[1] > 0.985 && fade.early[1] < 1, `30 ms in: ${fade.early}`);
    for (let i = 1; i < fade.steps.length; i++) {
      const [[o0, s0], [o1, s1]] = [fade.steps[i - 1], fade.steps[i]];
      assert.ok(o1 >= o0 && s1 >= s0, `it never fades back: ${fade.steps[i - 1]} then ${fade.steps[i]} at ${i * 10} ms`);
    }
    // The old frame is behind the new one for the whole fade, and goes when it is over.
    // The frame after the load falls anywhere in the tick above: wait from the moment it was marked.
    const sinceReady = await s.page.evaluate(() => performance.now() - window.__readyAt);
    await s.tick(270 - sinceReady);
    assert.ok(await frameLook(s, "p1"), "the old frame stays through the fade");
    await s.tick(20);
    assert.equal(await frameLook(s, "p1"), null, "the old frame is gone after the fade");
    assert.ok(near(await stageColour(s), COLOURS.p2), "the new app is drawn");
    assert.deepEqual(s.page.errors ?? [], []);
    await s.close();
  });

  test("the frame of a page on its way takes no pointer input: the old app under it does, until the new one is ready", async () => {
    const s = await stageWithHeldPages(browser());
    await firstApp(s);
    await show(s, "p2");
    await s.tick(16);
    const middle = await s.page.evaluate(() => {
      const r = document.querySelector(".task .frames").getBoundingClientRect();
      return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
    });
    const hit = () => s.page.evaluate(({ x, y }) => document.elementFromPoint(x, y)?.dataset?.page ?? null, middle);
    const clicks = (id) => s.page.frames().find((f) => f.url().includes(`//${id}.`)).evaluate(() => Number(document.body.dataset.clicks || 0));

    assert.equal(await hit(), "p1", "the pointer meets the old app while the new page is held");
    await s.page.mouse.click(middle.x, middle.y);
    assert.equal(await clicks("p1"), 1, "the old app gets the click");

    await s.answer("p2");
    await s.tick(16);
    assert.equal(await hit(), "p2", "the new app takes the pointer once it is ready");
    await s.page.mouse.click(middle.x, middle.y);
    assert.equal(await clicks("p2"), 1, "the new app gets the click");
    assert.equal(await clicks("p1"), 1);
    await s.close();
  });

  test("under reduced motion the new app shows whole at once when it has loaded, and the old one goes with it", async () => {
    const s = await stageWithHeldPages(browser(), { reducedMotion: true });
    await firstApp(s);
    await show(s, "p2");
    await s.tick(16);
    assert.ok(near(await stageColour(s), COLOURS.p1), "the old app shows while the new page is on its way");
    await s.answer("p2");
    await s.tick(16);
    assert.deepEqual(await frameLook(s, "p2"), { ready: true, opacity: 1, scale: "1", running: 0 });
    await s.tick(1);
    assert.equal(await frameLook(s, "p1"), null);
    assert.ok(near(await stageColour(s), COLOURS.p2));
    await s.close();
  });

  test("every way an app frame is made ends with it drawn once its page has loaded", async () => {
    const ways = {
      // A turn's app, in place of the app before it.
      render: async (s) => {
        await startTurn(s.page);
        await s.push("agent://render", { task: 1, id: "p2", title: "Two" }, () => !!document.querySelector('iframe.widget[data-page="p2"]'));
        return ["p2"];
      },
      // A second window beside the app.
      "split window": async (s) =>
        s.push("agent://split", { task: 1, tree: { split: "right", sizes: [50, 50], children: [0, 1] }, index: 1, id: "p3", title: "Three", pending: null }, () =>
          !!document.querySelector('iframe.widget[data-page="p3"]'),
        ).then(() => ["p3"]),
      // An OpenUI program's streaming page, then the app before it back when the turn ends without one.
      "OpenUI preview": async (s) => {
        await startTurn(s.page);
        await s.push("agent://openui", { task: 1, id: "p4", title: "Four", code: "" }, () => !!document.querySelector('iframe.widget[data-page="p4"]'));
        await s.answer("p4");
        await s.tick(16);
        assert.equal((await frameLook(s, "p4")).ready, true, "the preview is drawn");
        await s.tick(300);
        await s.push("agent://done", { task: 1, text: "No app this time." }, () => !!document.querySelector('iframe.widget[data-page="p1"]'));
        return ["p1"];
      },
    };
    for (const [way, make] of Object.entries(ways)) {
      const s = await stageWithHeldPages(browser());
      await firstApp(s);
      const ids = await make(s);
      for (const id of ids) {
        await s.answer(id);
        await passAppWait(s);
        await s.tick(300);
        const look = await frameLook(s, id);
        assert.equal(look && look.ready, true, `${way}: ${id} is marked ready`);
        await until(s.page, (id) => getComputedStyle([...document.querySelectorAll(`iframe.widget[data-page="${id}"]`)].at(-1)).opacity === "1", id, {
          what: `${way}: ${id} faded in`,
        });
      }
      await s.close();
    }
  });
});
