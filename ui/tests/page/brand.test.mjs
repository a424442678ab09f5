// The launch-ceremony page (built into the build folder by ui/brand/brand.cmake) in headless Chromium on a
// fake clock: starting again mid-run, reduced motion, the stored settings and the unit that scales it.
import { test } from "node:test";
import assert from "node:assert/strict";
import { describeStage, until } from "./stage-kit.mjs";
import { startTestHost } from "./test-host.mjs";

const PAGE = "brand/launch-ceremony.html";

describeStage("the launch-ceremony page", (browser) => {
  // Opens the page on a paused fake clock; answers { page, tick, scene, close }.
  async function open({ reduced = false, viewport = { width: 1280, height: 720 }, init } = {}) {
    const host = await startTestHost();
    const page = await browser().newPage();
    await page.setViewportSize(viewport);
    if (reduced) await page.emulateMedia({ reducedMotion: "reduce" });
    if (init) await page.addInitScript(init);
    // The clock stands still from the first moment: the ceremony starts on its fonts, not on a timer.
    const now = Date.now();
    await page.clock.install({ time: now });
    await page.clock.pauseAt(now + 1000);
    await page.goto(host.url + PAGE);
    await until(page, () => window.brelinCeremony?.scene() === "welcome", null, { what: "the ceremony's start" });
    const scene = () => page.evaluate(() => window.brelinCeremony.scene());
    return {
      page,
      scene,
      tick: (ms) => page.clock.runFor(ms),
      // Runs the clock in steps of `step` until the scene is `id`; answers the time it took.
      async until(id, { step = 50, limit = 60000 } = {}) {
        for (let t = 0; t <= limit; t += step) {
          if ((await scene()) === id) return t;
          await page.clock.runFor(step);
        }
        throw new Error(`no ${id} scene within ${limit} ms`);
      },
      close: async () => {
        await page.close();
        await host.close();
      },
    };
  }

  test("a click mid-ribbon starts again at the welcome and nothing of the old run follows", async () => {
    const c = await open();
    await c.until("ribbon", { step: 250 });
    await c.tick(1500);
    await c.page.mouse.click(640, 200);
    assert.equal(await c.scene(), "welcome");
    assert.equal(await c.page.textContent("#clock"), "T-minus one awkward silence");
    assert.equal(await c.page.evaluate(() => window.brelinCeremony.pieces()), 0);
    // Nothing on screen is still moving from the ribbon.
    assert.equal(
      await c.page.evaluate(() => document.getAnimations().filter((a) => a.effect?.target?.closest?.("#ribbon") && a.playState === "running").length),
      0,
    );
    // The old run would have cut the ribbon (confetti) and moved on to the reveal; the new one shows the welcome
    // and then the countdown.
    const seen = new Set();
    for (let t = 0; t < 8000; t += 100) {
      seen.add(await c.scene());
      assert.equal(await c.page.evaluate(() => window.brelinCeremony.pieces()), 0, `confetti at ${t} ms`);
      await c.tick(100);
    }
    assert.deepEqual([...seen], ["welcome", "countdown"]);
    assert.deepEqual(c.page.errors, []);
    await c.close();
  });

  test("reduced motion halves the waits and stills the blinking dot and the ping", async () => {
    const plain = await open();
    const full = await plain.until("countdown");
    await plain.close();
    const calm = await open({ reduced: true });
    const half = await calm.until("countdown");
    // Welcome: 3,600 ms on screen and 650 after the lines rose out.
    assert.ok(full >= 4200 && full <= 4350, `welcome took ${full} ms`);
    assert.ok(half >= 2100 && half <= 2200, `welcome took ${half} ms with reduced motion`);
    assert.equal(await calm.page.evaluate(() => getComputedStyle(document.querySelector(".dot")).animationName), "none");
    assert.equal(await calm.page.evaluate(() => getComputedStyle(document.querySelector(".ping"), "::after").animationName), "none");
    await calm.close();
  });

  test("the song's offset never goes below 0, moves in quarters and is kept with the mute", async () => {
    const c = await open();
    const toast = () => c.page.textContent("#toast");
    await c.page.keyboard.press("[");
    assert.equal(await c.page.evaluate(() => window.brelinCeremony.offset()), 0);
    assert.equal(await toast(), "The song starts 0.00 s in");
    assert.equal(await c.page.evaluate(() => localStorage.getItem("brelin-offset")), "0");
    await c.page.keyboard.press("]");
    await c.page.keyboard.press("]");
    await c.page.keyboard.press("]");
    await c.page.keyboard.press("[");
    assert.equal(await toast(), "The song starts 0.50 s in");
    assert.equal(await c.scene(), "welcome", "a nudge starts again");
    await c.page.keyboard.press("m");
    assert.equal(await toast(), "Muted. The countdown continues in silence.");
    await c.page.reload();
    await until(c.page, () => window.brelinCeremony?.scene() === "welcome");
    assert.equal(await c.page.evaluate(() => window.brelinCeremony.offset()), 0.5);
    assert.equal(await c.page.evaluate(() => localStorage.getItem("brelin-muted")), "1");
    await c.page.keyboard.press("m");
    assert.equal(await toast(), "Sound on");
    await c.close();
  });

  test("a stored offset that is no number counts as 0", async () => {
    const c = await open({ init: () => localStorage.setItem("brelin-offset", "soon") });
    assert.equal(await c.page.evaluate(() => window.brelinCeremony.offset()), 0);
    await c.close();
  });

  test("the unit follows the height in a wide window and the width in a narrow one", async () => {
    const unit = (page) =>
      page.evaluate(() => {
        const probe = document.createElement("div");
        probe.style.width = "calc(100 * var(--u))";
        document.body.append(probe);
        const width = probe.getBoundingClientRect().width;
        probe.remove();
        return width;
      });
    const wide = await open({ viewport: { width: 1600, height: 500 } });
    assert.ok(Math.abs((await unit(wide.page)) - 1.78 * 500) < 1);
    await wide.close();
    const narrow = await open({ viewport: { width: 600, height: 900 } });
    assert.ok(Math.abs((await unit(narrow.page)) - 600) < 1);
    await narrow.close();
  });
});
