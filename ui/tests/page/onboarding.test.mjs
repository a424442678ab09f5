// The first run in headless Chromium on the fake clock: the intro and its picks, the tour's chips, typer and
// samples, the account card, and the tutorial over the real main screen.
import { test } from "node:test";
import assert from "node:assert/strict";
import { bootStage, clickAt, closedAfterSuite, describeStage, readyStatus, turnCommands, until, waitFor } from "./stage-kit.mjs";
import { localStatus, startTestHost } from "./test-host.mjs";
import { largestChannelGap } from "./pictures.mjs";

const FIRST_RUN = { has_account: false, offline: false };
const SEEN = () => localStorage.setItem("discover.onboard.intro", "1");
const REDUCED = () => localStorage.setItem("moxalt-motion", "on");

const sampleCommands = {
  open_sample: (args) => ({ title: "Loan Calculator", prompt: args.prompt, path: "" }),
  tutorial_app: () => "tut-page-1",
};

/**
 * Boots a first run (no account) on Playwright's fake clock, without waiting for the message box: the intro may
 * hold the focus. Answers the same shape as `bootStage`.
 */
async function bootFirstRun(browser, { status = localStatus(FIRST_RUN), commands = {}, init = [], paused = false } = {}) {
  const host = await startTestHost({ status, commands: turnCommands({ ...sampleCommands, ...commands }) });
  const page = await browser.newPage();
  // Installed, Playwright's clock runs on with real time, which a boot's round trips need. `paused` stops it before
  // the page loads, for a test that counts a timer's ticks exactly: a slow machine cannot move it on meanwhile.
  const start = Date.now();
  await page.clock.install({ time: start });
  if (paused) await page.clock.pauseAt(start + 1000);
  for (const script of init) await page.addInitScript(script);
  await page.goto(host.url);
  return closedAfterSuite({
    host,
    page,
    tick: (ms) => page.clock.runFor(ms),
    close: async () => {
      await page.close();
      await host.close();
    },
  });
}

const introShown = () => !!document.getElementById("intro");
const rootPending = () => document.documentElement.classList.contains("intro-pending");

describeStage("first run", (browser) => {
  test("the intro: flag written first, the screen back once it covers, Escape to the end, the four picks", async () => {
    const s = await bootFirstRun(browser());
    await s.tick(2600);
    await until(s.page, introShown, null, { what: "the intro" });
    assert.equal(await s.page.evaluate(() => localStorage.getItem("discover.onboard.intro")), "1");
    // The intro's fade runs on the page's real clock, not the fake one: the screen comes back when it ends.
    await s.tick(400);
    await until(s.page, () => !document.documentElement.classList.contains("intro-pending"), null, { what: "the screen back under the intro" });
    assert.equal(await s.page.evaluate(() => document.getElementById("app").inert), true);
    assert.equal(await s.page.evaluate(() => document.activeElement.className), "intro-skip");
    // A second intro while one plays answers null and leaves the first alone.
    assert.equal(await s.page.evaluate(async () => (await import("/js/intro.js")).playIntro()), null);
    assert.equal(await s.page.evaluate(() => document.querySelectorAll("#intro").length), 1);
    await s.tick(5000);
    assert.equal(await s.page.evaluate(() => document.getElementById("intro").dataset.scene), "lens");
    await s.page.keyboard.press("Escape");
    await s.tick(100);
    assert.equal(await s.page.evaluate(() => document.getElementById("intro").dataset.scene), "end");
    const buttons = await s.page.evaluate(() => [...document.querySelectorAll("#intro [data-pick]")].map((b) => b.dataset.pick));
    assert.deepEqual(buttons, ["tour", "create", "signin", "skip"]);
    assert.equal(await s.page.evaluate(() => document.activeElement.dataset.pick), "tour");
    // Escape on the end screen picks "skip": the plain screen, no chips.
    await s.page.keyboard.press("Escape");
    await s.tick(400);
    assert.equal(await s.page.evaluate(introShown), false);
    assert.equal(await s.page.evaluate(() => document.getElementById("app").inert), false);
    assert.equal(await s.page.evaluate(() => !!document.getElementById("onboard")), false);
    // Skipped, still no account and no model: a typed request opens the account card; Escape keeps the text.
    await s.page.evaluate(() => document.getElementById("input").focus());
    await s.page.keyboard.type("a clock");
    await s.page.keyboard.press("Enter");
    await until(s.page, () => document.getElementById("card").classList.contains("signin"), null, { what: "account card" });
    assert.equal(s.host.calls.filter((c) => c.cmd === "send_message").length, 0);
    const card = await s.page.evaluate(() => ({
      heading: document.querySelector("#card h2").textContent,
      focus: document.activeElement.dataset.pick,
    }));
    assert.deepEqual(card, { heading: "You need an account", focus: "create" });
    await s.page.keyboard.press("Escape");
    await s.tick(50);
    assert.equal(await s.page.evaluate(() => document.getElementById("overlay").hidden), true);
    assert.equal(await s.page.evaluate(() => document.getElementById("input").value), "a clock");
    await s.close();
  });

  test("without any server: no account is offered, a typed request leads to connecting a model and stays in the box", async () => {
    const s = await bootFirstRun(browser(), { status: localStatus({ ...FIRST_RUN, accounts: false }) });
    await s.tick(2600);
    await until(s.page, introShown, null, { what: "the intro" });
    await s.tick(400);
    await s.page.keyboard.press("Escape");
    await s.tick(100);
    const buttons = await s.page.evaluate(() => [...document.querySelectorAll("#intro [data-pick]")].map((b) => b.dataset.pick));
    assert.deepEqual(buttons, ["tour", "skip"]);
    await s.page.keyboard.press("Escape");
    await s.tick(400);
    await s.page.evaluate(() => document.getElementById("input").focus());
    await s.page.keyboard.type("a clock");
    await s.page.keyboard.press("Enter");
    await until(s.page, () => document.querySelector("#card .card-sub")?.textContent.startsWith("Connect a model"), null, {
      what: "the model's connect card",
    });
    const card = await s.page.evaluate(() => ({
      heading: document.querySelector("#card h2").textContent,
      sub: document.querySelector("#card .card-sub").textContent,
      signin: document.getElementById("card").classList.contains("signin"),
    }));
    assert.equal(card.sub, "Connect a model, and your request is sent right after.");
    assert.equal(card.signin, false, "no account card");
    assert.equal(s.host.calls.filter((c) => c.cmd === "send_message" || c.cmd === "set_app_mode").length, 0);
    await s.page.keyboard.press("Escape");
    await s.tick(50);
    assert.equal(await s.page.evaluate(() => document.getElementById("input").value), "a clock");
    // What needs a server is not offered: no sign-in, no gallery in the menus or the slash list.
    const offered = await s.page.evaluate(async () => {
      const { topMenus } = await import("/js/menu.js");
      const { isAvailable } = await import("/js/commands/registry.js");
      const ids = topMenus().filter(Boolean).flatMap((m) => m.entries).filter(Boolean).map((e) => e.cmd || e.id);
      return { ids, commands: ["/brelin-login", "/brelin-logout", "/discover"].filter((c) => isAvailable(c)) };
    });
    for (const gone of ["/brelin-login", "/brelin-logout", "gallery", "app-shot", "app-export-gallery"])
      assert.ok(!offered.ids.includes(gone), gone);
    assert.ok(offered.ids.includes("settings") && offered.ids.includes("myapps"), offered.ids.join());
    assert.deepEqual(offered.commands, []);
    await s.close();
  });

  test("Get started goes once a model is connected", async () => {
    const s = await bootFirstRun(browser(), { status: localStatus(FIRST_RUN), init: [SEEN] });
    await s.tick(2600);
    await until(s.page, () => !!document.querySelector('#onboard [data-chip="start"]'), null, { what: "Get started" });
    await s.page.evaluate(async () => {
      const api = await import("/js/core/api.js");
      api.setStatus({ ...api.status, ready: true, provider: "local", logged_in: true });
    });
    assert.equal(await s.page.evaluate(() => !!document.querySelector('#onboard [data-chip="start"]')), false);
    assert.ok(await s.page.evaluate(() => !!document.querySelector('#onboard [data-chip="tutorial"]')), "the other chips stay");
    assert.ok(await s.page.evaluate(() => !!document.querySelector('#onboard [data-chip="more"]')), "a server has a gallery");
    await s.close();
  });

  test("without any server the chips offer no gallery, as the menus do not", async () => {
    const chipsOf = (s) => s.page.evaluate(() => [...document.querySelectorAll("#onboard [data-chip]")].map((b) => b.dataset.chip || "sample"));
    const s = await bootFirstRun(browser(), { status: localStatus({ ...FIRST_RUN, accounts: false }), init: [SEEN] });
    await s.tick(2600);
    await until(s.page, () => !!document.querySelector('#onboard [data-chip="tutorial"]'), null, { what: "the chips" });
    const chips = await chipsOf(s);
    assert.ok(!chips.includes("more"), chips.join());
    assert.ok(chips.includes("tutorial") && chips.includes("sample"), chips.join());
    // A server that goes away takes the chip with it.
    const t = await bootFirstRun(browser(), { status: localStatus(FIRST_RUN), init: [SEEN] });
    await t.tick(2600);
    await until(t.page, () => !!document.querySelector('#onboard [data-chip="more"]'), null, { what: "the gallery chip" });
    await t.page.evaluate(async () => {
      const api = await import("/js/core/api.js");
      api.setStatus({ ...api.status, accounts: false });
    });
    assert.ok(!(await chipsOf(t)).includes("more"));
    await s.close();
    await t.close();
  });

  test("start-up without the intro: an account or offline shows the page at once, a seen intro gives the chips", async () => {
    for (const [name, status, init, chips] of [
      ["account", readyStatus({ has_account: true }), null, false],
      ["offline", readyStatus({ has_account: false, offline: true }), null, false],
      ["seen", localStatus(FIRST_RUN), SEEN, true],
    ]) {
      const s = await bootFirstRun(browser(), { status, init: init ? [init] : [] });
      await s.tick(2600);
      await until(s.page, () => document.activeElement.id === "input", null, { what: name });
      // The tour's chips follow the focus on a slow machine.
      if (chips) await until(s.page, () => document.body.classList.contains("touring"), null, { what: name + " chips" });
      const state = await s.page.evaluate(() => ({
        pending: document.documentElement.classList.contains("intro-pending"),
        intro: !!document.getElementById("intro"),
        chips: [...document.querySelectorAll("#onboard .chip")].map((c) => c.dataset.chip || "sample:" + c.dataset.sample),
        touring: document.body.classList.contains("touring"),
      }));
      assert.equal(state.pending, false, name);
      assert.equal(state.intro, false, name);
      assert.equal(state.touring, chips, name);
      if (chips) {
        assert.equal(state.chips.length, 5);
        assert.equal(state.chips[0], "tutorial");
        assert.deepEqual(state.chips.slice(3), ["more", "start"]);
        const samples = state.chips.slice(1, 3).map((c) => c.slice(7));
        assert.notEqual(samples[0], samples[1]);
        for (const id of samples) assert.ok(["fireworks", "cat-catch", "loan", "split"].includes(id), id);
      } else {
        assert.deepEqual(state.chips, [], name);
      }
      await s.close();
    }
  });

  test("busy within the first 500 ms gives the chips; a stuck start shows the screen after 8 s", async () => {
    // Something under way at the 500 ms mark: the flag is written, the chips come instead of the intro.
    const busy = await bootFirstRun(browser(), {
      status: readyStatus(FIRST_RUN),
      init: [() => {
        document.addEventListener("DOMContentLoaded", () => {
          setTimeout(async () => {
            const { front } = await import("/js/stage/tasks.js");
            front.fresh = false;
          }, 0);
        });
      }],
    });
    await busy.tick(3500);
    await until(busy.page, () => document.body.classList.contains("touring"), null, { what: "chips" });
    assert.equal(await busy.page.evaluate(introShown), false);
    assert.equal(await busy.page.evaluate(() => localStorage.getItem("discover.onboard.intro")), "1");
    await busy.close();

    // The session token never comes: start-up never decides, and the cover goes after 8 s.
    const stuck = await bootFirstRun(browser(), { commands: { get_session_token: () => new Promise(() => {}) }, paused: true });
    await stuck.tick(7900);
    assert.equal(await stuck.page.evaluate(rootPending), true);
    await stuck.tick(200);
    assert.equal(await stuck.page.evaluate(rootPending), false);
    await stuck.close();
  });

  test("reduced motion: the end screen at once with the four lines; without an account only two buttons", async () => {
    const s = await bootFirstRun(browser(), { init: [SEEN, REDUCED] });
    await s.tick(2600);
    await until(s.page, () => document.activeElement.id === "input", null, { what: "boot" });
    // The intro is started before the clock runs on (its font wait is a timer of that clock), and not awaited: it
    // answers once a pick is made.
    await s.page.evaluate(async () => {
      window.pick = null;
      const { playIntro } = await import("/js/intro.js");
      playIntro({ account: false }).then((p) => (window.pick = p));
    });
    await s.tick(900); // the font wait
    const end = await s.page.evaluate(() => ({
      scene: document.getElementById("intro").dataset.scene,
      buttons: [...document.querySelectorAll("#intro [data-pick]")].map((b) => b.dataset.pick),
      said: getComputedStyle(document.querySelector("#intro .intro-said")).display,
      lines: document.querySelectorAll("#intro .intro-said li").length,
    }));
    assert.deepEqual(end, { scene: "end", buttons: ["tour", "skip"], said: "block", lines: 4 });
    await clickAt(s.page, '#intro [data-pick="tour"]');
    await until(s.page, () => window.pick === "tour", null, { what: "the pick" });
    assert.equal(await s.page.evaluate(introShown), false, "removed at once under reduced motion");
    await s.close();
  });

  test("the score counts to 1240 in 40 steps and stops; skipping midway stops it where it stands", async () => {
    const s = await bootFirstRun(browser(), { init: [SEEN] });
    await s.tick(2600);
    await until(s.page, () => document.activeElement.id === "input", null, { what: "boot" });
    // The orb's frames are beside the point here: the fake clock runs the timeline without them.
    const noFrames = () => (window.requestAnimationFrame = () => 0);
    await s.page.evaluate(noFrames);
    await s.page.evaluate(() => import("/js/intro.js").then((m) => void m.playIntro()));
    // The build step opens the card and starts the counter.
    const built = () => s.page.evaluate(() => !!document.querySelector("#intro .intro-live.built"));
    while (!(await built())) await s.tick(100);
    const score = () => s.page.evaluate(() => document.querySelector("#intro [data-score]").textContent);
    assert.ok(Number((await score()).replace(/\D/g, "")) <= 31 * 3, await score());
    await s.tick(34 * 20);
    const midway = await score();
    assert.ok(midway !== "0" && midway !== "1,240", midway);
    await s.tick(34 * 25);
    assert.equal(await score(), "1,240");
    await s.tick(34 * 5);
    assert.equal(await score(), "1,240");
    await s.page.keyboard.press("Escape");
    await s.tick(100);
    assert.equal(await s.page.evaluate(() => document.getElementById("intro").dataset.scene), "end");
    await s.close();

    const t = await bootFirstRun(browser(), { init: [SEEN] });
    await t.tick(2600);
    await until(t.page, () => document.activeElement.id === "input", null, { what: "boot" });
    await t.page.evaluate(noFrames);
    await t.page.evaluate(() => import("/js/intro.js").then((m) => void m.playIntro()));
    while (!(await t.page.evaluate(() => !!document.querySelector("#intro .intro-live.built")))) await t.tick(100);
    await t.tick(34 * 10);
    await t.page.keyboard.press("Escape");
    const stopped = await t.page.evaluate(() => document.querySelector("#intro [data-score]").textContent);
    await t.tick(2000);
    assert.equal(await t.page.evaluate(() => document.querySelector("#intro [data-score]").textContent), stopped);
    assert.notEqual(stopped, "1,240");
    await t.close();
  });
  test("drawn in software: the screen under the intro stops painting while it covers; the lens lines move on the orb's frames", async () => {
    const s = await bootFirstRun(browser(), { init: [SEEN] });
    await s.tick(2600);
    await until(s.page, () => document.activeElement.id === "input", null, { what: "boot" });
    await s.page.evaluate(() => import("/js/intro.js").then((m) => void m.playIntro()));
    // The intro's fade-in runs on the page's real clock; once it covers the window the screen stops painting.
    await until(s.page, () => document.documentElement.classList.contains("intro-covers"), null, { what: "the intro covering" });
    const hidden = () => ["app", "overlay"].map((id) => getComputedStyle(document.getElementById(id)).visibility);
    assert.deepEqual(await s.page.evaluate(hidden), ["hidden", "hidden"]);

    await s.tick(900 + 60 + 3663 + 200);
    assert.equal(await s.page.evaluate(() => document.getElementById("intro").dataset.scene), "lens");
    const glides = await s.page.evaluate(async () => {
      const { FRAME_MS } = await import("/js/intro-orb.js");
      const lines = [...document.querySelectorAll('#intro .intro-line[data-line="0"]')];
      return {
        FRAME_MS,
        width: innerWidth,
        glides: lines.map((line) => {
          const [a] = line.getAnimations();
          return {
            start: a.startTime,
            duration: a.effect.getTiming().duration,
            frames: a.effect.getKeyframes().map((k) => ({
              offset: k.offset,
              x: Number(/translateX\((-?[\d.]+)px\)/.exec(k.transform)[1]),
              opacity: Number(k.opacity),
              easing: k.easing,
            })),
          };
        }),
      };
    });
    const { FRAME_MS, width } = glides;
    const onGrid = (ms) => Math.abs(ms / FRAME_MS - Math.round(ms / FRAME_MS)) < 1e-6;
    assert.ok(Math.abs(FRAME_MS - 1000 / 30) < 1e-9, String(FRAME_MS));
    assert.equal(glides.glides.length, 2, "a line in each layer");
    assert.equal(glides.glides[0].start, glides.glides[1].start, "both layers' lines move together");
    for (const { start, duration, frames } of glides.glides) {
      assert.ok(onGrid(start), `starts at ${start} ms, off the orb's frames`);
      assert.equal(duration, 2375 + 150);
      const last = frames.at(-1);
      assert.deepEqual([frames[0].offset, Math.round(frames[0].x), frames[0].opacity], [0, Math.round(0.7 * width), 0]);
      assert.deepEqual([last.offset, Math.round(last.x), last.opacity], [1, Math.round(-0.7 * width), 0]);
      assert.equal(Math.max(...frames.map((f) => f.opacity)), 1);
      // Held from frame to frame, each change on a frame of the orb, and only where the line moves a pixel or
      // fades visibly: far fewer changes than frames.
      assert.ok(frames.length < 0.8 * (duration / FRAME_MS), `${frames.length} changes`);
      for (let i = 0; i < frames.length - 1; i++) {
        const f = frames[i];
        assert.ok(["step-end", "steps(1)", "steps(1, end)"].includes(f.easing), `keyframe ${i}: ${f.easing}`);
        assert.ok(onGrid(f.offset * duration), `keyframe ${i} at ${f.offset * duration} ms`);
        if (i > 0) {
          const p = frames[i - 1];
          assert.ok(Math.abs(f.x - p.x) >= 0.95 || Math.abs(f.opacity - p.opacity) >= 0.02, `keyframe ${i} barely moves`);
          // Between the orb's frames (it draws on the even slots) only a fast move: a slow one waits for the
          // orb's next frame instead of being a repaint of its own.
          const slot = Math.round((start + f.offset * duration) / FRAME_MS);
          if (slot % 2 === 1) assert.ok(Math.abs(f.x - p.x) >= 3, `keyframe ${i} moves ${Math.abs(f.x - p.x)} px between the orb's frames`);
        }
      }
      // The slow drift through the middle still moves on every frame of the orb.
      const drift = frames.filter((f) => f.offset > 0.4 && f.offset < 0.7);
      assert.ok(drift.length >= 0.3 * 2525 / FRAME_MS / 2 - 2, `${drift.length} changes in the drift`);
    }

    // The glass is the lens's circle itself (a rounded box, not a clip path), and its line lies exactly over
    // the plain one.
    const lens = await s.page.evaluate(() => {
      const glass = document.querySelector("#intro .intro-layer.glass");
      const css = getComputedStyle(glass);
      const box = (el) => {
        const b = el.getBoundingClientRect();
        return [b.left, b.top, b.width, b.height].map((v) => Math.round(v * 100) / 100);
      };
      return {
        circle: box(glass),
        clipPath: css.clipPath,
        radius: css.borderTopLeftRadius,
        overflow: css.overflow,
        plain: box(document.querySelector('#intro .plain .intro-line[data-line="0"]')),
        glassLine: box(document.querySelector('#intro .glass .intro-line[data-line="0"]')),
        w: innerWidth,
        h: innerHeight,
      };
    });
    const R = 0.3 * Math.min(lens.w, lens.h);
    assert.deepEqual(lens.circle.map(Math.round), [lens.w / 2 - R, lens.h / 2 - R, 2 * R, 2 * R].map(Math.round));
    assert.deepEqual([lens.clipPath, lens.radius, lens.overflow], ["none", "50%", "hidden"]);
    assert.deepEqual(lens.glassLine, lens.plain, "the glass line over the plain one");

    // The ticker's rows and the steps' bars, likewise on the orb's frames: every change of every animation the
    // timeline starts from script falls on the grid.
    const scripted = () =>
      document.getAnimations()
        .filter((a) => !(a instanceof CSSAnimation || a instanceof CSSTransition) && a.effect.target.closest("#intro"))
        .map((a) => ({
          what: a.effect.target.className || a.effect.target.parentElement.className,
          start: a.startTime,
          duration: a.effect.getTiming().duration,
          offsets: a.effect.getKeyframes().map((k) => k.offset),
          transforms: a.effect.getKeyframes().map((k) => k.transform),
        }));
    const checkOnGrid = (list) => {
      for (const { what, start, duration, offsets } of list) {
        assert.ok(onGrid(start), `${what} starts at ${start} ms`);
        for (const offset of offsets.slice(0, -1)) assert.ok(onGrid(offset * duration), `${what}: a change at ${offset * duration} ms`);
      }
    };
    await s.tick(3 * 2375 + 100);
    assert.equal(await s.page.evaluate(() => document.getElementById("intro").dataset.scene), "ticker");
    const rows = (await s.page.evaluate(scripted)).filter((a) => a.what.startsWith("intro-row"));
    assert.deepEqual(rows.map((r) => [r.what, r.duration, r.transforms[0], r.transforms.at(-1)]), [
      ["intro-row", 6250, "translateX(0%)", "translateX(-18%)"],
      ["intro-row hollow", 6250, "translateX(-18%)", "translateX(0%)"],
    ]);
    checkOnGrid(rows);
    await s.tick(3500 + 100);
    assert.equal(await s.page.evaluate(() => document.getElementById("intro").dataset.scene), "live");
    const bars = (await s.page.evaluate(scripted)).filter((a) => a.what === "bar");
    assert.deepEqual(bars.map((b) => [b.duration, b.transforms[0], b.transforms.at(-1)]), [[3200, "scaleX(0)", "scaleX(1)"]]);
    checkOnGrid(bars);

    // The pick brings the screen back at once, so it shows through the intro's fade-out.
    await s.page.keyboard.press("Escape");
    await s.tick(100);
    await s.page.keyboard.press("Escape");
    const after = await s.page.evaluate(() => ({
      covers: document.documentElement.classList.contains("intro-covers"),
      fading: document.getElementById("intro")?.classList.contains("out"),
      app: getComputedStyle(document.getElementById("app")).visibility,
    }));
    assert.deepEqual(after, { covers: false, fading: true, app: "visible" });
    await s.close();
  });
  test("drawn in software: the card's moves, the typing, the score and the end screen change on the orb's frames; the orb's pace", async () => {
    // The clock moves only when told: the texts' times are the timers' own.
    const s = await bootFirstRun(browser(), { init: [SEEN], paused: true });
    await s.tick(2600);
    await until(s.page, () => document.activeElement.id === "input", null, { what: "boot" });
    // Every picture the intro's orb puts and every text change of the card, with the page's clock.
    await s.page.evaluate(() => {
      const put = CanvasRenderingContext2D.prototype.putImageData;
      window.__orbPuts = 0;
      window.__orbAt = [];
      CanvasRenderingContext2D.prototype.putImageData = function (...args) {
        if (this.canvas.classList.contains("intro-orb")) {
          window.__orbPuts++;
          window.__orbAt.push(performance.now());
        }
        return put.apply(this, args);
      };
      window.__texts = [];
      new MutationObserver((changes) => {
        for (const c of changes) {
          const node = c.target.nodeType === Node.TEXT_NODE ? c.target.parentElement : c.target;
          if (node?.matches?.("#intro .typed, #intro [data-score]")) window.__texts.push({ at: performance.now(), text: node.textContent });
        }
      }).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    await s.page.evaluate(() => import("/js/intro.js").then((m) => void m.playIntro()));
    await until(s.page, () => document.documentElement.classList.contains("intro-covers"), null, { what: "the intro covering" });
    const { FRAME_MS } = await s.page.evaluate(() => import("/js/intro-orb.js"));
    const onGrid = (ms, slack = 1e-6) => Math.abs(ms - Math.round(ms / FRAME_MS) * FRAME_MS) <= slack;
    const scene = () => s.page.evaluate(() => document.getElementById("intro").dataset.scene);
    // The orb's pictures in a second of the page's clock (its frames at the screen's 60 a second).
    const drawsInASecond = async () => {
      const before = await s.page.evaluate(() => window.__orbPuts);
      for (let i = 0; i < 10; i++) await s.tick(100);
      return (await s.page.evaluate(() => window.__orbPuts)) - before;
    };
    // What the running CSS animations and transitions of the scenes do (the scenes' cross-fades included):
    // each change of the progress they show, sampled every 2 ms over their whole run on a copy of each, in
    // the page's clock. The cross-fades are read as each scene is set (they run on the screen's clock, which
    // the test's does not hold).
    await s.page.evaluate(() => {
      const intro = () => document.getElementById("intro");
      window.__cssChanges = (list) =>
        list
          .filter((a) => (a instanceof CSSAnimation || a instanceof CSSTransition) && intro().contains(a.effect.target))
          .filter((a) => a.effect.target !== intro() && a.playState === "running")
          .map((a) => {
            const timing = a.effect.getTiming();
            const { delay, duration, iterations } = timing;
            const target = a.effect.target;
            const what = `${a.animationName || a.transitionProperty} on ${target.className?.baseVal ?? target.className}`;
            const copy = new Animation(new KeyframeEffect(target, a.effect.getKeyframes(), timing), null);
            copy.pause();
            // A transition's value halfway through its time: its curve, not a straight line.
            let mid = null;
            if (a instanceof CSSTransition) {
              copy.currentTime = delay + duration / 2;
              mid = Number(getComputedStyle(target)[a.transitionProperty]);
            }
            const changes = [];
            let last = null;
            const end = delay + duration * Math.min(iterations, 2);
            for (let t = 0; t <= end + 2; t += 2) {
              copy.currentTime = t;
              const { progress } = copy.effect.getComputedTiming();
              if (last !== null && progress !== last) changes.push(a.startTime + t);
              last = progress;
            }
            copy.cancel();
            return { what, start: a.startTime, mid, changes, duration, fade: target.parentElement === intro() };
          });
      window.__fades = [];
      new MutationObserver(() => {
        const scenes = document.getAnimations().filter((a) => a.effect?.target?.parentElement === intro());
        window.__fades.push(...window.__cssChanges(scenes));
      }).observe(document.body, { subtree: true, attributeFilter: ["data-scene"] });
    });
    const cssChanges = () => s.page.evaluate(() => window.__cssChanges(document.getAnimations()));
    const checkCss = (list, min) => {
      assert.ok(list.length >= min, `${list.length} animations: ${list.map((a) => a.what)}`);
      for (const { what, start, changes, duration } of list) {
        assert.ok(onGrid(start), `${what} starts at ${start} ms`);
        // Sampled every 2 ms, a change shows within 2 ms after its time.
        for (const at of changes) assert.ok(onGrid(at, 2.01) || onGrid(at - 2, 2.01), `${what}: a change at ${at} ms`);
        assert.ok(changes.length <= Math.ceil(duration / FRAME_MS) * 2 + 1, `${what}: ${changes.length} changes`);
      }
    };

    // Opening, then the lens: the cross-fade's steps on the grid (the opening's opacity and visibility, the
    // lens's opacity), and half the orb's frames while its rim drifts.
    await s.tick(900 + 60 + 3663 + 200);
    assert.equal(await scene(), "lens");
    checkCss(await s.page.evaluate(() => window.__fades), 3);
    await s.tick(1000);
    const lens = await drawsInASecond();
    assert.ok(lens >= 13 && lens <= 17, `the lens's orb drew ${lens} pictures in a second`);

    // Live: half the frames, above the card and around (and mostly behind) it, on the even slots of the grid;
    // the steps' bars grow on the odd ones, between them.
    await s.tick(3 * 2375 - 2000 + 3500 + 300);
    assert.equal(await scene(), "live");
    const liveFrom = await s.page.evaluate(() => window.__orbAt.length);
    const above = await drawsInASecond();
    assert.ok(above >= 13 && above <= 17, `above the card the orb drew ${above} pictures in a second`);
    const bar = await s.page.evaluate(() => {
      const [a] = document.querySelector('#intro .intro-step[data-step="0"] .bar > span').getAnimations();
      return { start: a.startTime, duration: a.effect.getTiming().duration, offsets: a.effect.getKeyframes().map((k) => k.offset) };
    });
    const barSlots = bar.offsets.slice(1, -1).map((o) => Math.round((bar.start + o * bar.duration) / FRAME_MS));
    assert.ok(barSlots.length >= 40, `${barSlots.length} changes of the bar`);
    assert.deepEqual(barSlots.filter((n) => n % 2 !== 1), [], "the bar's changes on odd slots");
    const built = () => s.page.evaluate(() => !!document.querySelector("#intro .intro-live.built"));
    while (!(await built())) await s.tick(100);
    const building = await cssChanges();
    checkCss(building, 5);
    // The card's face fades in on the ease curve (0.8 of the way at half time), not linearly.
    const face = building.find((a) => a.what === "opacity on card-head");
    assert.ok(face && face.mid > 0.75 && face.mid < 0.85, JSON.stringify(face));
    // Nothing inside the stage box relays the scene out (its size is its own), and that changes no box.
    const boxes = await s.page.evaluate(() => {
      const stage = document.querySelector("#intro .intro-stagebox");
      const rects = () => [".intro-stagebox", ".intro-card", ".intro-steps", ".card-prompt"].map((c) => {
        const r = document.querySelector(`#intro ${c}`).getBoundingClientRect();
        return [c, Math.round(r.x), Math.round(r.y), Math.round(r.width), Math.round(r.height)];
      });
      const contained = rects();
      const contain = getComputedStyle(stage).contain;
      stage.style.contain = "none";
      const free = rects();
      stage.style.contain = "";
      return { contain, contained, free };
    });
    assert.ok(/size/.test(boxes.contain) && /layout/.test(boxes.contain), boxes.contain);
    assert.deepEqual(boxes.contained, boxes.free);
    await s.tick(300);
    const around = await drawsInASecond();
    assert.ok(around >= 13 && around <= 17, `around the card the orb drew ${around} pictures in a second`);
    const liveDraws = await s.page.evaluate((from) => window.__orbAt.slice(from), liveFrom);
    assert.deepEqual(liveDraws.map((at) => Math.floor(at / FRAME_MS + 1e-9)).filter((n) => n % 2 !== 0), [], "the orb's pictures on even slots");
    // The hat and the shared card.
    while (!(await s.page.evaluate(() => !!document.querySelector("#intro .intro-live.shared")))) await s.tick(100);
    checkCss(await cssChanges(), 2);

    // The typed letters and the score changed only as an odd slot of the grid opened.
    const texts = await s.page.evaluate(() => window.__texts);
    assert.ok(texts.some((t) => t.text === "1,240") && texts.some((t) => t.text === "Building your app…"), JSON.stringify(texts.slice(-5)));
    assert.ok(texts.length > 60, `${texts.length} changes`);
    for (const { at, text } of texts) {
      // Timers count whole milliseconds (and so does the test's clock): a few after the slot opened, long
      // before the screen's next frame in it, never before it.
      const slot = Math.floor(at / FRAME_MS + 1e-9);
      const late = at - slot * FRAME_MS;
      assert.ok(late <= 3 && slot % 2 === 1, `"${text}" at ${at} ms, ${late} ms into slot ${slot}`);
    }

    // The end screen's entrances, and its orb at every frame again.
    await s.page.keyboard.press("Escape");
    await s.tick(50);
    assert.equal(await scene(), "end");
    checkCss(await cssChanges(), 3);
    // Every scene's cross-fade: the scene before fading out (opacity, then hidden), the next fading in.
    checkCss(await s.page.evaluate(() => window.__fades), 3 * 4);
    const end = await drawsInASecond();
    assert.ok(end >= 28 && end <= 32, `the end screen's orb drew ${end} pictures in a second`);
    // Once the entrances have played, the orb only turns on its spot: half the frames, on the even slots.
    await s.tick(300);
    const restFrom = await s.page.evaluate(() => window.__orbAt.length);
    const resting = await drawsInASecond();
    assert.ok(resting >= 13 && resting <= 17, `once the end screen stood, its orb drew ${resting} pictures in a second`);
    const restDraws = await s.page.evaluate((from) => window.__orbAt.slice(from), restFrom);
    assert.deepEqual(restDraws.map((at) => Math.floor(at / FRAME_MS + 1e-9)).filter((n) => n % 2 !== 0), [], "the orb's pictures on even slots");
    await s.close();
  });
  test("the cards' shadows are images drawn once, and look as the box shadows they stand for", async () => {
    const s = await bootFirstRun(browser(), { init: [SEEN] });
    await s.tick(2600);
    await until(s.page, () => document.activeElement.id === "input", null, { what: "boot" });
    await s.page.evaluate(() => (window.requestAnimationFrame = () => 0));
    await s.page.evaluate(() => import("/js/intro.js").then((m) => void m.playIntro()));
    await until(s.page, () => document.documentElement.classList.contains("intro-covers"), null, { what: "the intro covering" });
    // No blur to draw again at each repaint of the moving cards.
    const shadows = await s.page.evaluate(() =>
      [".intro-card", ".intro-ghost"].map((c) => getComputedStyle(document.querySelector(`#intro ${c}`)).boxShadow),
    );
    assert.deepEqual(shadows, ["none", "none"]);
    // Each kind of card, still, beside a box of the same size and face with the box shadow it stands for.
    await s.page.evaluate(() => {
      const place = document.createElement("section");
      place.id = "shadows";
      place.style.cssText = "position:absolute;inset:0;z-index:10;background:var(--bg)";
      const face = "color-mix(in srgb, var(--bg) 70%, white)";
      const rows = [
        ["intro-card", "0 24px 60px rgba(0, 0, 0, 0.15)", 80],
        ["intro-ghost", "0 16px 40px rgba(0, 0, 0, 0.1)", 440],
      ];
      for (const [kind, shadow, top] of rows) {
        const card = document.createElement("div");
        card.className = kind;
        card.style.cssText = `position:absolute;left:100px;top:${top}px;width:300px;height:200px;padding:0;opacity:1;transform:none;transition:none;animation:none`;
        const box = document.createElement("div");
        box.style.cssText = `position:absolute;left:600px;top:${top}px;width:300px;height:200px;border-radius:22px;background:${face};box-shadow:${shadow}`;
        place.append(card, box);
      }
      document.getElementById("intro").append(place);
    });
    for (const top of [80, 440]) {
      const shot = (left) => s.page.screenshot({ clip: { x: left - 80, y: top - 80, width: 460, height: 380 } });
      const gap = largestChannelGap(await shot(100), await shot(600));
      assert.ok(gap <= 4, `the shadow at ${top} px is ${gap} apart in a channel`);
    }
    await s.close();
  });
});

describeStage("tour", (browser) => {
  const placeholder = (s) => s.page.evaluate(() => document.getElementById("input").placeholder);

  test("the typer rests while the intro covers the screen, and types again once it has gone", async () => {
    const s = await bootStage(browser(), { status: localStatus(FIRST_RUN), init: SEEN });
    for (let ms = 0; !(await placeholder(s)).endsWith("▍"); ms += 50) {
      assert.ok(ms < 5000, "the typer never started");
      await s.tick(50);
    }
    await s.page.evaluate(() => import("/js/intro.js").then((m) => void m.playIntro()));
    await until(s.page, () => document.documentElement.classList.contains("intro-covers"), null, { what: "the intro covering" });
    const resting = await placeholder(s);
    assert.equal(resting, "Make something new today…");
    for (let i = 0; i < 20; i++) {
      await s.tick(100);
      assert.equal(await placeholder(s), resting, `${100 * (i + 1)} ms under the intro`);
    }
    // Started again under the intro (the stage busy and idle again), it waits too.
    await s.page.evaluate(() => document.getElementById("app").classList.add("active"));
    await s.tick(100);
    await s.page.evaluate(() => document.getElementById("app").classList.remove("active"));
    for (let i = 0; i < 10; i++) {
      await s.tick(100);
      assert.equal(await placeholder(s), resting, `${100 * (i + 1)} ms after a start under the intro`);
    }
    // To the end screen and away: the screen comes back and the typer with it.
    await s.page.keyboard.press("Escape");
    await s.tick(100);
    await s.page.keyboard.press("Escape");
    await until(s.page, () => !document.documentElement.classList.contains("intro-covers"), null, { what: "the intro gone" });
    await s.tick(500);
    assert.ok((await placeholder(s)).endsWith("▍"), await placeholder(s));
    await s.close();
  });

  test("the typer: whole examples, never the same twice in a row, the usual placeholder after 15 s", async () => {
    const s = await bootStage(browser(), { status: localStatus(FIRST_RUN), init: SEEN });
    const seen = [];
    for (let ms = 0; ms < 16000; ms += 45) {
      await s.tick(45);
      const text = await placeholder(s);
      if (!text.endsWith("▍") && text !== seen.at(-1)) seen.push(text);
    }
    await s.tick(5000);
    const examples = seen.filter((t) => t !== "Make something new today…");
    assert.ok(examples.length >= 3, String(seen));
    for (let i = 1; i < examples.length; i++) assert.notEqual(examples[i], examples[i - 1]);
    assert.equal(await placeholder(s), "Make something new today…");
    await s.tick(3000);
    assert.equal(await placeholder(s), "Make something new today…", "stopped");
    await s.close();

    // Reduced motion: one whole example stands still.
    const r = await bootStage(browser(), { status: localStatus(FIRST_RUN), init: () => {
      localStorage.setItem("discover.onboard.intro", "1");
      localStorage.setItem("moxalt-motion", "on");
    } });
    // The example is put in when the first-run screen starts, which may come a moment after the boot.
    const still = await until(r.page, () => {
      const text = document.getElementById("input").placeholder;
      return text !== "Make something new today…" && text;
    }, null, { what: "an example in the message box" });
    assert.match(still, /…$/);
    await r.tick(3000);
    assert.equal(await placeholder(r), still);
    await r.close();
  });

  test("a sample: types itself, thinks, opens, and explains; a cached render keeps the tour, a model's ends it", async () => {
    // The chips come back at a later start while no model is set up; one is connected while the sample opens.
    const s = await bootStage(browser(), { status: localStatus(FIRST_RUN), init: SEEN, commands: sampleCommands });
    await until(s.page, () => !!document.querySelector("#onboard [data-sample]:not([data-sample=''])"), null, { what: "the sample chips" });
    const sampleId = await s.page.evaluate(() => document.querySelector("#onboard [data-sample]:not([data-sample=''])").dataset.sample);
    await clickAt(s.page, `#onboard [data-sample="${sampleId}"]`);
    await s.tick(200);
    assert.ok((await s.page.evaluate(() => document.getElementById("input").value)).length > 0, "the request types itself");
    await s.tick(8000);
    await waitFor(() => s.host.calls.some((c) => c.cmd === "open_sample"));
    const call = s.host.calls.find((c) => c.cmd === "open_sample").args;
    assert.equal(call.sample, sampleId);
    assert.equal(call.task, 1);
    assert.ok(call.prompt.length > 10);
    // The back end shows the sample as a cached render and ends the turn.
    await s.page.evaluate(async () => {
      const api = await import("/js/core/api.js");
      api.setStatus({ ...api.status, ready: true, logged_in: true });
    });
    await s.push("agent://render", { task: 1, id: "page-1", title: "Loan Calculator", cached: true });
    await s.push("agent://done", { task: 1, text: "", cached: true, rendered: true });
    // The sample's page loads in real time, the tour's wait runs on the page's clock: the page first.
    await until(s.page, () => !!document.querySelector("iframe.widget.ready"), null, { what: "the sample shown" });
    await s.tick(2100);
    await until(s.page, () => !!document.querySelector("#caption .onboard-say"), null, { what: "the explanation" });
    const say = await s.page.evaluate(() => document.querySelector("#caption .onboard-say").textContent);
    assert.match(say, /^This one was made earlier, so you could see the idea\. Try changing it: “.+”\.$/);
    assert.equal(await s.page.evaluate(() => document.body.classList.contains("touring")), true, "a cached render keeps the tour");
    await s.push("agent://render", { task: 1, id: "page-2", title: "Mine" });
    await until(s.page, () => !document.body.classList.contains("touring") && !document.getElementById("onboard"), null, {
      what: "the tour ended",
    });
    await s.close();
  });

  test("with a model set up, a later start shows no chips, and the tour offers no Get started", async () => {
    const s = await bootStage(browser(), { status: readyStatus(FIRST_RUN), init: SEEN, commands: sampleCommands });
    await s.tick(1000);
    assert.equal(await s.page.evaluate(() => !!document.getElementById("onboard")), false);
    assert.equal(await s.page.evaluate(() => document.body.classList.contains("touring")), false);
    await s.close();
  });

  test("the tutorial: chips to the demo frame; a key stops it and puts the share button back", async () => {
    const s = await bootStage(browser(), { status: localStatus(FIRST_RUN), init: SEEN, commands: sampleCommands });
    await clickAt(s.page, '#onboard [data-chip="tutorial"]');
    await s.tick(100);
    // The tutorial's code loads when it is asked for; it starts as soon as it has.
    await s.page.waitForFunction(() => document.body.classList.contains("tutoring"), null, { timeout: 20000 });
    await waitFor(() => s.host.calls.some((c) => c.cmd === "tutorial_app"));
    assert.equal(s.host.calls.find((c) => c.cmd === "tutorial_app").args.task, 1);
    // Step 1 types the request (49 letters at 120 ms), step 2 sends it and shows the app.
    await s.tick(900 + 49 * 120 + 600 + 900 + 350 + 200);
    const shown = await s.page.evaluate(() => ({
      mock: !!document.getElementById("tut-app"),
      frames: [...document.querySelectorAll("#tut-app iframe")].map((f) => f.title),
      active: document.getElementById("app").classList.contains("active"),
      chipsHidden: getComputedStyle(document.getElementById("onboard")).visibility,
    }));
    assert.deepEqual(shown, { mock: true, frames: ["Solar System"], active: true, chipsHidden: "hidden" });
    // The change step: the demo view of the same page.
    await s.tick(1400 + 2800 + 900 + 57 * 70 + 500 + 900 + 350 + 100);
    const demo = await s.page.evaluate(() => [...document.querySelectorAll("#tut-app iframe")].map((f) => f.src));
    assert.ok(demo.some((src) => src.endsWith("tut-page-1#demo") || src.includes("tut-page-1") && src.endsWith("#demo")), String(demo));
    await s.tick(5000 + 300);
    const lit = await s.page.evaluate(() => ({ hidden: document.getElementById("share").hidden, pulse: document.getElementById("share").classList.contains("onboard-pulse") }));
    assert.deepEqual(lit, { hidden: false, pulse: true }, "the share button lights up");
    await s.page.keyboard.press("x");
    await s.tick(50);
    const after = await s.page.evaluate(() => ({
      tutoring: document.body.classList.contains("tutoring"),
      mock: !!document.getElementById("tut-app"),
      pointer: !!document.getElementById("tut-pointer"),
      share: document.getElementById("share").hidden,
      pulse: document.getElementById("share").classList.contains("onboard-pulse"),
      active: document.getElementById("app").classList.contains("active"),
      input: document.getElementById("input").value,
    }));
    assert.deepEqual(after, { tutoring: false, mock: false, pointer: false, share: true, pulse: false, active: false, input: "" });
    await s.close();
  });

  test("bubbles stay 8 px inside the window and go below a target near the top", async () => {
    const s = await bootStage(browser(), { init: SEEN });
    const place = (box, x) =>
      s.page.evaluate(async ([box, x]) => (await import("/js/tutorial.js")).placeBubble(box, x, 200, 40, false, 1000), [box, x]);
    assert.deepEqual(await place({ top: 300, bottom: 340 }, 500), { left: 500, top: 234, below: false, tip: 100 });
    assert.deepEqual(await place({ top: 60, bottom: 100 }, 500), { left: 500, top: 134, below: true, tip: 100 });
    assert.deepEqual(await place({ top: 300, bottom: 340 }, 10), { left: 108, top: 234, below: false, tip: 22 });
    assert.deepEqual(await place({ top: 300, bottom: 340 }, 995), { left: 892, top: 234, below: false, tip: 154 });
    await s.close();
  });

  test("/welcome replays the intro; not while busy", async () => {
    const s = await bootStage(browser(), { status: localStatus(FIRST_RUN), init: SEEN });
    await s.page.evaluate(async () => {
      const { front } = await import("/js/stage/tasks.js");
      front.busy = true;
      (await import("/js/onboarding.js")).cmdWelcome();
    });
    await s.tick(100);
    assert.equal(await s.page.evaluate(introShown), false);
    await s.page.evaluate(async () => {
      const { front } = await import("/js/stage/tasks.js");
      front.busy = false;
      document.getElementById("input").value = "/welcome";
      (await import("/js/agent.js")).submit();
    });
    await s.tick(100);
    await until(s.page, introShown, null, { what: "the intro again" });
    await s.close();
  });
});
