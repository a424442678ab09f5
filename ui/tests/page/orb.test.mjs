// The thinking orb (js/fire.js) in headless Chromium: its fixed swirl, its palette from the theme, the frames it
// asks for and draws, and its backing store; and what a frame of the intro's orb (js/intro-orb.js) draws.
import { test } from "node:test";
import assert from "node:assert/strict";
import { bootStage, describeStage } from "./stage-kit.mjs";

// Park–Miller with seed 7, drawn in the documented order: the first strand of the swirl.
const FIRST = {
  r: 0.38002958367580064,
  squash: 0.9841529034004327,
  tilt: 0.9086656365998896,
  speed: 0.21053689708958234,
  start: 3.347142689680996,
  span: 5.2258818308918435,
  amp: 0.1027258319886056,
  k: 4,
  phase: 3.410828850426305,
  drift: 0.6107087254574097,
  width: 1.135914604475682,
  mix: 0.8167574227865587,
  alpha: 0.4573031028999496,
};

// A picture of a fresh canvas drawn at time t, as a data URL.
const pictureAt = (t) => {
  const c = document.createElement("canvas");
  c.width = c.height = 440;
  window.vqFire.draw(c.getContext("2d"), t);
  return c.toDataURL();
};

// Starts the orb on a new host (with the class "on" when `on`) and counts the frames it asks for.
const startOrb = (on) => {
  window.__frames = 0;
  if (!window.__counting) {
    window.__counting = true;
    const raf = window.requestAnimationFrame.bind(window);
    window.requestAnimationFrame = (fn) => {
      window.__frames++;
      return raf(fn);
    };
  }
  const host = document.createElement("div");
  host.id = "orb-host";
  if (on) host.className = "on";
  const canvas = document.createElement("canvas");
  host.append(canvas);
  document.body.append(host);
  window.vqFire(host, canvas);
  return { width: canvas.width, height: canvas.height };
};

// Starts the orb (not yet "on") inside a container of its own, `#orb-box` with the given opacity, and counts the
// pictures it puts on its canvas in window.__puts; window.__born is the page's clock at its start (the clock
// stands still between ticks, so the orb's time counts from there).
const startOrbInBox = (page, opacity = "") =>
  page.evaluate(
    ([start, opacity]) => {
      const put = CanvasRenderingContext2D.prototype.putImageData;
      window.__puts = 0;
      CanvasRenderingContext2D.prototype.putImageData = function (...args) {
        if (this.canvas.closest("#orb-box")) window.__puts++;
        return put.apply(this, args);
      };
      const box = document.createElement("div");
      box.id = "orb-box";
      box.style.opacity = opacity;
      document.body.append(box);
      window.__born = performance.now();
      new Function(`return (${start})`)()(false);
      box.append(document.getElementById("orb-host"));
    },
    [startOrb.toString(), opacity],
  );

/**
 * The orb's canvas as shown, and the swirl drawn afresh at the same size: at `seconds`, or at the page-clock
 * moment `since` counted from the orb's start (`window.__born`). Both as data addresses.
 */
function shownAndDrawn(page, { seconds, since }) {
  return page.evaluate(
    ({ seconds, since }) => {
      const shown = document.querySelector("#orb-host canvas");
      const c = document.createElement("canvas");
      c.width = shown.width;
      c.height = shown.height;
      const ctx = c.getContext("2d");
      ctx.setTransform(c.width / 440, 0, 0, c.width / 440, 0, 0);
      window.vqFire.draw(ctx, since === undefined ? seconds : (since - window.__born) / 1000);
      return [shown.toDataURL(), c.toDataURL()];
    },
    { seconds, since },
  );
}

describeStage("thinking orb", (browser) => {
  test("the swirl is fixed: the first strand's parameters, and the same picture on two loads", async () => {
    const a = await bootStage(browser());
    const b = await bootStage(browser());
    const strands = await a.page.evaluate(() => window.vqFire.strands);
    assert.equal(strands.length, 56);
    for (const [key, want] of Object.entries(FIRST)) assert.ok(Math.abs(strands[0][key] - want) < 1e-12, key);
    for (const s of strands) {
      assert.ok(s.r >= 0.38 && s.r <= 0.92 && s.span >= 1.4 * Math.PI && s.span <= 2.2 * Math.PI);
      assert.ok([2, 3, 4].includes(s.k));
    }
    assert.ok(strands.some((s) => s.speed < 0), "some strands turn the other way");
    assert.equal(await a.page.evaluate(pictureAt, 1.7), await b.page.evaluate(pictureAt, 1.7));
    assert.notEqual(await a.page.evaluate(pictureAt, 1.7), await a.page.evaluate(pictureAt, 2.1));
    await a.close();
    await b.close();
  });

  test("the palette: six-digit colours with or without #; a mixture keeps the colour it had", async () => {
    const s = await bootStage(browser());
    // A still frame reads the palette: reduced motion on, then the orb shown.
    const show = (fire, fire2) =>
      s.page.evaluate(
        async ([fire, fire2]) => {
          window.vqThemes.setMotion("on");
          const root = document.documentElement;
          if (fire !== null) root.style.setProperty("--fire", fire);
          if (fire2 !== null) root.style.setProperty("--fire-2", fire2);
          const thinker = document.getElementById("thinker");
          thinker.classList.remove("on");
          thinker.classList.add("on");
          await Promise.resolve(); // the class watcher runs first
          return window.vqFire.palette();
        },
        [fire, fire2],
      );
    // The default theme gives its hot colour as a mixture: the built-in hot colour stays.
    assert.deepEqual(await show(null, null), { base: [0x2b, 0x4d, 0xff], hot: [255, 192, 122] });
    assert.deepEqual(await show("#102030", "405060"), { base: [16, 32, 48], hot: [64, 80, 96] });
    assert.deepEqual(await show("#ABCDEF", "color-mix(in srgb, #ff0000 60%, white)"), { base: [171, 205, 239], hot: [64, 80, 96] });
    assert.deepEqual(await show("red", "#12345"), { base: [171, 205, 239], hot: [64, 80, 96] });
    await s.close();
  });

  test("frames: none while hidden, a loop while shown, one still frame under reduced motion", async () => {
    const s = await bootStage(browser());
    const frames = () => s.page.evaluate(() => window.__frames);
    await s.page.evaluate(startOrb, false);
    await s.tick(500);
    assert.equal(await frames(), 0, "nothing is asked for while the orb is hidden");
    await s.page.evaluate(() => document.getElementById("orb-host").classList.add("on"));
    await s.tick(500);
    assert.ok((await frames()) >= 20, "a frame per refresh while shown");
    await s.page.evaluate(() => document.getElementById("orb-host").classList.remove("on"));
    await s.tick(50);
    const stopped = await frames();
    await s.tick(500);
    assert.equal(await frames(), stopped, "hiding stops the loop");
    // Reduced motion: one still frame at t = 0.6 and no frame asked for.
    await s.page.evaluate(() => {
      window.vqThemes.setMotion("on");
      window.__frames = 0;
      document.getElementById("orb-host").classList.add("on");
    });
    await s.tick(500);
    assert.equal(await frames(), 0);
    const [still, want] = await shownAndDrawn(s.page, { seconds: 0.6 });
    assert.equal(still, want, "the still frame is the picture at 0.6 s");
    // A host taken out of the document ends a running loop at its next frame.
    await s.page.evaluate(() => {
      window.vqThemes.setMotion("off");
      const host = document.getElementById("orb-host");
      host.classList.remove("on");
      host.classList.add("on");
      window.__frames = 0;
    });
    await s.tick(100);
    assert.ok((await frames()) > 0);
    await s.page.evaluate(() => document.getElementById("orb-host").remove());
    await s.tick(100);
    const gone = await frames();
    await s.tick(500);
    assert.equal(await frames(), gone, "no frames after the host left the document");
    await s.close();
  });

  test("the orb works out no frame that cannot be seen, and draws in the first frame that can", async () => {
    const s = await bootStage(browser());
    // The orb's pictures, counted, in a container that hides it in each of the ways a page can.
    await startOrbInBox(s.page);
    const drawnIn = async (ms) => {
      const before = await s.page.evaluate(() => window.__puts);
      await s.tick(ms);
      return (await s.page.evaluate(() => window.__puts)) - before;
    };
    // Each way of hiding, put on and taken off again: `on` hides, `off` shows.
    const hidings = [
      {
        what: "a container waiting to fade in, as the stage at a turn's start",
        on: () => {
          const box = document.getElementById("orb-box");
          window.__fade = box.animate({ opacity: [0, 1] }, { duration: 260, delay: 600000, fill: "backwards" });
        },
        off: () => window.__fade.cancel(),
      },
      {
        what: "a fully transparent container",
        on: () => (document.getElementById("orb-box").style.opacity = "0"),
        off: () => (document.getElementById("orb-box").style.opacity = "0.05"),
      },
      {
        what: "the host fully transparent",
        on: () => (document.getElementById("orb-host").style.opacity = "0"),
        off: () => (document.getElementById("orb-host").style.opacity = ""),
      },
      {
        what: "a hidden container",
        on: () => (document.getElementById("orb-box").style.visibility = "hidden"),
        off: () => (document.getElementById("orb-box").style.visibility = ""),
      },
    ];
    for (const { what, on, off } of hidings) {
      await s.page.evaluate(`(${on})()`);
      await s.page.evaluate(() => document.getElementById("orb-host").classList.add("on"));
      assert.equal(await drawnIn(500), 0, `${what}: nothing worked out while it cannot be seen`);
      // Shown again: the very next frame has the picture, then 20 a second as always.
      await s.page.evaluate(`(${off})()`);
      assert.ok((await drawnIn(17)) >= 1, `${what}: drawn in the first frame it shows`);
      const drawn = await drawnIn(1000);
      assert.ok(drawn >= 19 && drawn <= 21, `${what}: ${drawn} frames in the second after`);
      await s.page.evaluate(() => document.getElementById("orb-host").classList.remove("on"));
      await s.tick(50);
    }
    await s.close();
  });

  test("an orb stopped while it could not be seen gets the picture of its stop once it shows, within its fade-out", async () => {
    const s = await bootStage(browser());
    await startOrbInBox(s.page, "0");
    const puts = () => s.page.evaluate(() => window.__puts);
    const run = (shownAfter) =>
      s.page.evaluate(() => {
        document.getElementById("orb-host").classList.add("on");
      }).then(async () => {
        await s.tick(300);
        const stopped = await s.page.evaluate(() => {
          document.getElementById("orb-host").classList.remove("on");
          return performance.now();
        });
        await s.tick(shownAfter);
        await s.page.evaluate(() => (document.getElementById("orb-box").style.opacity = "0.5"));
        return stopped;
      });

    // Shown 200 ms after it stopped, while the style sheet would still fade it out: one picture, of the stop.
    const stopped = await run(200);
    assert.equal(await puts(), 0, "nothing drawn while it could not be seen");
    await s.tick(17);
    assert.equal(await puts(), 1, "the stop's picture in the first frame it shows");
    await s.tick(500);
    assert.equal(await puts(), 1, "and nothing after");
    const [shown, want] = await shownAndDrawn(s.page, { since: stopped });
    assert.equal(shown, want, "the picture is the swirl at the moment it stopped");

    // Shown only after its fade-out would have ended: nothing is drawn.
    await s.page.evaluate(() => (document.getElementById("orb-box").style.opacity = "0"));
    await run(800);
    await s.tick(500);
    assert.equal(await puts(), 1, "nothing drawn for an orb that can no longer show");
    await s.close();
  });

  test("an orb makes its picture only once wanted, lets it go once out of sight after its fade-out, and draws again when wanted", async () => {
    const s = await bootStage(browser());
    // At a pixel ratio of 1.5 (a backing store of 660), so that a picture made again must be scaled again.
    await s.page.evaluate(() => {
      Object.defineProperty(window, "devicePixelRatio", { get: () => 1.5, configurable: true });
      const made = HTMLCanvasElement.prototype.getContext;
      window.__contexts = 0;
      HTMLCanvasElement.prototype.getContext = function (...args) {
        if (this.closest("#orb-host")) window.__contexts++;
        return made.apply(this, args);
      };
    });
    await startOrbInBox(s.page);
    const look = () =>
      s.page.evaluate(() => {
        const canvas = document.querySelector("#orb-box canvas");
        return { width: canvas.width, height: canvas.height, contexts: window.__contexts, puts: window.__puts };
      });
    const set = (on, opacity) =>
      s.page.evaluate(
        ([on, opacity]) => {
          document.getElementById("orb-box").style.opacity = opacity;
          document.getElementById("orb-host").classList.toggle("on", on);
        },
        [on, opacity],
      );
    await s.tick(1500);
    assert.deepEqual(await look(), { width: 660, height: 660, contexts: 0, puts: 0 }, "sized, with no picture before it is wanted");

    await set(true, "");
    await s.tick(500);
    const running = await look();
    assert.ok(running.width === 660 && running.puts >= 9, `drawn while wanted: ${JSON.stringify(running)}`);

    // Out of sight and stopped: the picture is kept through the fade-out, then let go.
    await set(false, "0");
    await s.tick(400);
    assert.equal((await look()).width, 660, "kept while the style sheet may still fade it out");
    await s.tick(700);
    assert.deepEqual(await look(), { width: 0, height: 0, contexts: running.contexts, puts: running.puts }, "let go once out of sight");

    // Wanted again (a still frame under reduced motion, so its picture is known): sized and scaled as before.
    await s.page.evaluate(() => window.vqThemes.setMotion("on"));
    await set(true, "");
    await s.tick(17);
    assert.equal((await look()).width, 660);
    const [still, want] = await shownAndDrawn(s.page, { seconds: 0.6 });
    assert.equal(still, want, "the picture made again is the swirl at its full size");

    // Stopped while it can still be seen (a host shown without "on"): its picture stays.
    await set(false, "");
    await s.tick(1500);
    const [kept] = await shownAndDrawn(s.page, { seconds: 0.6 });
    assert.equal(kept, want, "a picture that can be seen is kept");
    await s.close();
  });

  test("the thinking orb draws 20 frames a second, the intro's orb 30, and a frame of the intro's orb clears only what the last one drew", async () => {
    const s = await bootStage(browser());
    // Every canvas's pictures and clearings, counted from here on.
    await s.page.evaluate(() => {
      const proto = CanvasRenderingContext2D.prototype;
      const put = proto.putImageData;
      const clear = proto.clearRect;
      window.__puts = new Map();
      window.__clears = [];
      proto.putImageData = function (...args) {
        window.__puts.set(this.canvas, (window.__puts.get(this.canvas) || 0) + 1);
        return put.apply(this, args);
      };
      proto.clearRect = function (...args) {
        const m = this.getTransform();
        window.__clears.push({ canvas: this.canvas, w: args[2] * m.a, h: args[3] * m.d });
        return clear.apply(this, args);
      };
    });
    const drawnIn = (ms, selector) =>
      s.page.evaluate(
        async ([ms, selector]) => {
          const canvas = document.querySelector(selector);
          const before = window.__puts.get(canvas) || 0;
          await new Promise((resolve) => setTimeout(resolve, ms));
          return (window.__puts.get(canvas) || 0) - before;
        },
        [ms, selector],
      );

    await s.page.evaluate(startOrb, true);
    const thinking = drawnIn(2000, "#orb-host canvas");
    await s.tick(2100);
    const fire = await thinking;
    assert.ok(fire >= 38 && fire <= 42, `the thinking orb drew ${fire} frames in 2 s`);

    // The intro's orb on a canvas as large as the window, as the intro shows it.
    await s.page.evaluate(async () => {
      const { startOrb: start } = await import("/js/intro-orb.js");
      const canvas = document.createElement("canvas");
      canvas.id = "big-orb";
      canvas.style.cssText = "position:fixed;inset:0;width:100vw;height:100vh";
      document.body.append(canvas);
      window.__bigOrb = start(canvas, document.body, true);
      window.__bigOrb.set({ R: 60 }, true);
    });
    const intro = drawnIn(2000, "#big-orb");
    await s.tick(2100);
    const orb = await intro;
    assert.ok(orb >= 56 && orb <= 64, `the intro's orb drew ${orb} frames in 2 s`);
    const cleared = await s.page.evaluate(() => {
      const canvas = document.getElementById("big-orb");
      const clears = window.__clears.filter((c) => c.canvas === canvas);
      window.__bigOrb.stop();
      return { count: clears.length, largest: Math.max(...clears.map((c) => c.w * c.h)), whole: canvas.width * canvas.height };
    });
    assert.ok(cleared.count >= 50, `cleared ${cleared.count} times`);
    // An orb of radius 60 reaches about 70 pixels each way: far less than the window is cleared.
    assert.ok(cleared.largest < 200 * 200 && cleared.largest < cleared.whole / 10, JSON.stringify(cleared));
    await s.close();
  });

  test("the thinking orb draws every 50 ms, evenly, at any refresh rate a screen gives", async () => {
    const s = await bootStage(browser());
    // The orb's frames driven by hand at a screen's refresh times, each refresh's time as its stamp.
    const runs = await s.page.evaluate((start) => {
      const proto = CanvasRenderingContext2D.prototype;
      const put = proto.putImageData;
      let puts = 0;
      proto.putImageData = function (...args) {
        if (this.canvas.closest("#orb-host")) puts++;
        return put.apply(this, args);
      };
      let queued = [];
      window.requestAnimationFrame = (fn) => queued.push(fn);
      window.cancelAnimationFrame = () => (queued = []);
      const out = [];
      for (const hz of [144, 120, 100, 75, 60]) {
        document.getElementById("orb-host")?.remove();
        new Function(`return (${start})`)()(true);
        const draws = [];
        for (let stamp = 1000; stamp < 3000; stamp += 1000 / hz) {
          const due = queued;
          queued = [];
          const before = puts;
          for (const fn of due) fn(stamp);
          if (puts > before) draws.push(stamp);
        }
        document.getElementById("orb-host").classList.remove("on");
        out.push({ hz, frame: 1000 / hz, gaps: draws.slice(1).map((d, i) => d - draws[i]) });
      }
      return out;
    }, startOrb.toString());
    for (const { hz, frame, gaps } of runs) {
      // 2 s of refreshes: about 20 frames a second, none sooner than about 50 ms after the last, none a
      // refresh late (at 75 Hz every fourth refresh, 53 ms apart).
      const frames = gaps.length + 1;
      assert.ok(frames >= Math.floor(2000 / (50 + frame)) && frames <= 42, `${hz} Hz: ${frames} frames in 2 s`);
      for (const gap of gaps) assert.ok(gap >= 47 && gap < 50 + frame - 1e-6, `${hz} Hz: a frame ${gap} ms after the last`);
    }
    // At 60 Hz the frames fall on every third refresh.
    assert.ok(runs.at(-1).gaps.every((gap) => Math.abs(gap - 50) < 1e-6), `60 Hz: ${runs.at(-1).gaps}`);
    await s.close();
  });

  test("the intro's orb draws on a fixed grid of the page's clock: the first frame of each 30th of a second", async () => {
    const s = await bootStage(browser());
    // The orb's frames driven by hand at a screen's refresh times: 144, 100, 60 (off the grid's phase) and 30 Hz;
    // paced at 2, the first frame of every second slot.
    const drawn = await s.page.evaluate(async () => {
      const { startOrb, FRAME_MS } = await import("/js/intro-orb.js");
      const proto = CanvasRenderingContext2D.prototype;
      const put = proto.putImageData;
      let puts = 0;
      proto.putImageData = function (...args) {
        puts++;
        return put.apply(this, args);
      };
      let queued = [];
      window.requestAnimationFrame = (fn) => queued.push(fn);
      window.cancelAnimationFrame = () => (queued = []);
      const canvas = document.createElement("canvas");
      canvas.style.cssText = "position:fixed;inset:0;width:100vw;height:100vh";
      document.body.append(canvas);
      const out = [];
      for (const pace of [1, 2]) {
        for (const [hz, phase] of [[144, 3], [100, 5], [60, 29], [30, 7]]) {
          const orb = startOrb(canvas, document.body, true);
          orb.set({ R: 60 }, true);
          if (pace !== 1) orb.pace(pace);
          const draws = [];
          for (let stamp = 1000 + phase; stamp < 3000; stamp += 1000 / hz) {
            const due = queued;
            queued = [];
            const before = puts;
            for (const fn of due) fn(stamp);
            if (puts > before) draws.push(stamp);
          }
          orb.stop();
          out.push({
            hz,
            pace,
            slots: draws.map((d) => Math.floor(d / FRAME_MS)),
            offsets: draws.map((d) => d % (pace * FRAME_MS)),
            first: Math.floor((1000 + phase) / FRAME_MS),
            last: Math.floor((3000 - 1e-9) / FRAME_MS),
            frame: 1000 / hz,
          });
        }
      }
      return out;
    });
    for (const { hz, pace, slots, offsets, first, last, frame } of drawn) {
      const what = `${hz} Hz at pace ${pace}`;
      // The first refresh draws at once; then one picture in every `pace`th slot of the grid the frames reached
      // (the slots that are multiples of the pace), none twice, none skipped, each in the first refresh there.
      assert.equal(slots[0], first, `${what}: the first refresh draws`);
      const start = Math.floor(first / pace) * pace + pace;
      const want = Array.from({ length: Math.floor((slots.at(-1) - start) / pace) + 1 }, (_, i) => start + i * pace);
      assert.deepEqual(slots.slice(1), want, what);
      assert.ok(slots.at(-1) >= last - pace, `${what}: drew up to slot ${slots.at(-1)} of ${last}`);
      for (const offset of offsets.slice(1)) assert.ok(offset < frame + 1e-6, `${what}: drawn ${offset} ms into its slots`);
    }
    await s.close();
  });

  test("the intro's orb asks for no frames while it is transparent, and moves again once given an opacity", async () => {
    const s = await bootStage(browser());
    await s.page.evaluate(async () => {
      const raf = window.requestAnimationFrame.bind(window);
      window.__asked = 0;
      window.requestAnimationFrame = (fn) => {
        window.__asked++;
        return raf(fn);
      };
      const { startOrb } = await import("/js/intro-orb.js");
      const canvas = document.createElement("canvas");
      canvas.style.cssText = "position:fixed;inset:0;width:100vw;height:100vh";
      document.body.append(canvas);
      window.__orb = startOrb(canvas, document.body, true);
      window.__orb.set({ R: 60, alpha: 0 });
    });
    const asked = async (ms) => {
      const before = await s.page.evaluate(() => window.__asked);
      await s.tick(ms);
      return (await s.page.evaluate(() => window.__asked)) - before;
    };
    // Fading out (the opacity eases toward 0), then still.
    assert.ok((await asked(500)) > 20);
    await s.tick(4000);
    assert.equal(await asked(1000), 0);
    await s.page.evaluate(() => window.__orb.set({ alpha: 1 }));
    assert.ok((await asked(1000)) >= 50);
    // A jump to transparent stops it after the frame that clears it.
    await s.page.evaluate(() => window.__orb.set({ alpha: 0 }, true));
    await s.tick(200);
    assert.equal(await asked(1000), 0);
    await s.page.evaluate(() => window.__orb.stop());
    await s.close();
  });

  test("the backing store: 440 times the pixel ratio, capped at 2; the stage shows it at min(440px, 70vmin)", async () => {
    const s = await bootStage(browser());
    for (const [ratio, want] of [[undefined, 440], [1.5, 660], [3, 880]]) {
      const size = await s.page.evaluate(
        ([ratio, start]) => {
          Object.defineProperty(window, "devicePixelRatio", { get: () => ratio, configurable: true });
          document.getElementById("orb-host")?.remove();
          return new Function(`return (${start})`)()(true);
        },
        [ratio, startOrb.toString()],
      );
      assert.deepEqual(size, { width: want, height: want }, `ratio ${ratio}`);
    }
    await s.page.setViewportSize({ width: 500, height: 400 });
    const size = await s.page.evaluate(() => getComputedStyle(document.getElementById("fire")).width);
    assert.equal(size, "280px");
    await s.close();
  });
});
