// The page's style sheets in headless Chromium against the test host: the tokens before and after the theme's
// sheet, reduced motion, the narrow-window layouts, presenting and the chatter box.
import { test } from "node:test";
import assert from "node:assert/strict";
import { startTestHost } from "./test-host.mjs";
import { bootStage, describeStage, readyStatus, until } from "./stage-kit.mjs";

const ada = { name: "Ada Lovelace", email: "ada@example.com" };

/** The computed value of each custom property on the root, trimmed. */
const tokens = (page, names) =>
  page.evaluate((names) => {
    const style = getComputedStyle(document.documentElement);
    return Object.fromEntries(names.map((n) => [n, style.getPropertyValue(n).trim()]));
  }, names);

/** The rectangle of an element as the window sees it, with its distances from the right and bottom edges. */
const place = (page, selector) =>
  page.evaluate((selector) => {
    const r = document.querySelector(selector).getBoundingClientRect();
    return { left: r.left, width: r.width, height: r.height, right: innerWidth - r.right, bottom: innerHeight - r.bottom };
  }, selector);

describeStage("style sheets", (browser) => {
  test("the base tokens hold until the theme's sheet has loaded; a token the theme leaves alone keeps its base value", async () => {
    const host = await startTestHost({ status: readyStatus() });
    const page = await browser().newPage();
    let release;
    const held = new Promise((r) => (release = r));
    await page.route("**/themes/brelin.css", async (route) => {
      await held;
      await route.continue();
    });
    try {
      await page.goto(host.url, { waitUntil: "domcontentloaded" });
      await page.emulateMedia({ colorScheme: "light" });
      const names = ["--bg", "--accent", "--font", "--ease", "--slot-radius"];
      const before = await tokens(page, names);
      assert.deepEqual(before, {
        "--bg": "#f7f7f5",
        "--accent": "#bc5736",
        "--font": 'ui-sans-serif, system-ui, -apple-system, "Segoe UI", Roboto, sans-serif',
        "--ease": "cubic-bezier(0.2, 0.8, 0.2, 1)",
        "--slot-radius": "22px",
      });
      release();
      await until(page, () => getComputedStyle(document.documentElement).getPropertyValue("--bg").trim() === "#eee9e2", null, {
        what: "the default theme's tokens",
      });
      const after = await tokens(page, names);
      assert.equal(after["--accent"], "#2b4dff");
      assert.match(after["--font"], /^Geist,/);
      assert.equal(after["--slot-radius"], "26px");
      assert.equal(after["--ease"], "cubic-bezier(0.2, 0.8, 0.2, 1)");
      await page.emulateMedia({ colorScheme: "dark" });
      assert.deepEqual(await tokens(page, ["--bg", "--accent", "--ease"]), {
        "--bg": "#0e0e0f",
        "--accent": "#7590ff",
        "--ease": "cubic-bezier(0.2, 0.8, 0.2, 1)",
      });
    } finally {
      release();
      await page.close();
      await host.close();
    }
  });

  test("reduced motion leaves only the busy indicators turning and takes every backdrop blur away", async () => {
    const s = await bootStage(browser());
    // A busy slot, a busy window's ring, a card with its overlay, the veil: everything that moves or blurs.
    await s.page.evaluate(() => {
      document.body.classList.add("busy");
      document.getElementById("rail").hidden = false;
      document.getElementById("rail-list").innerHTML =
        '<div class="slot busy"><div class="thumb"></div><div class="slot-bar"><span class="slot-state"></span></div></div>' +
        '<div class="slot waiting"><div class="thumb"></div><div class="slot-bar"><span class="slot-state"></span></div></div>';
      const ring = document.createElement("span");
      ring.className = "busy-ring";
      document.getElementById("stage").append(ring);
      document.getElementById("thinker").classList.add("on", "over");
      document.getElementById("overlay").hidden = false;
    });
    const read = () =>
      s.page.evaluate(() => {
        const css = (sel) => getComputedStyle(document.querySelector(sel));
        const turning = (sel) => css(sel).animationName + " " + css(sel).animationDuration;
        const blurred = [...document.querySelectorAll("*")].filter((e) => getComputedStyle(e).backdropFilter !== "none");
        return {
          spinner: turning("#caption .spinner"),
          busySlot: turning(".slot.busy .slot-state"),
          ring: turning(".busy-ring"),
          waiting: css(".slot.waiting .slot-state").animationDuration,
          card: css("#card").animationDuration,
          overlayFade: css("#overlay").transitionDuration + " " + css("#overlay").animationDuration,
          blurred: blurred.map((e) => e.id || e.className),
        };
      });
    const moving = await read();
    assert.deepEqual(
      { spinner: moving.spinner, busySlot: moving.busySlot, ring: moving.ring, card: moving.card },
      { spinner: "spin 0.9s", busySlot: "spin 0.9s", ring: "spin 0.9s", card: "0.2s, 0.2s" },
    );
    assert.deepEqual(moving.blurred.sort(), ["overlay", "thinker"].sort().map((id) => id));

    await s.page.evaluate(() => window.vqThemes.setMotion("on"));
    // The blur of an element whose entrance animation is still running can be given up a frame later.
    await until(s.page, () => [...document.querySelectorAll("*")].every((e) => getComputedStyle(e).backdropFilter === "none"), null, { what: "no backdrop blur" });
    const still = await read();
    assert.deepEqual(
      { spinner: still.spinner, busySlot: still.busySlot, ring: still.ring },
      { spinner: "spin 0.9s", busySlot: "spin 0.9s", ring: "spin 0.9s" },
    );
    // Durations go to almost nothing, not to none, so that animation and transition ends still come.
    for (const value of [...still.card.split(","), still.waiting]) assert.ok(parseFloat(value) > 0 && parseFloat(value) < 0.001, value);
    assert.deepEqual(still.blurred, []);
    await s.page.evaluate(() => window.vqThemes.setMotion("system"));
    assert.deepEqual((await read()).blurred.sort(), ["overlay", "thinker"]);
    assert.deepEqual(s.page.errors, []);
    await s.close();
  });

  test("the orb's layer is the orb's square in the middle of the stage; as a veil it covers the whole stage", async () => {
    const s = await bootStage(browser());
    // Drawn in software, a change of the layer (each of the orb's frames, each step of its fade) repaints the
    // layer's whole box and what lies under it: an app arriving while the orb fades out.
    const boxes = (classes) =>
      s.page.evaluate((classes) => {
        document.getElementById("app").classList.add("active");
        const thinker = document.getElementById("thinker");
        thinker.className = classes;
        const box = (el) => {
          const r = el.getBoundingClientRect();
          return { x: Math.round(r.left), y: Math.round(r.top), w: Math.round(r.width), h: Math.round(r.height) };
        };
        return { layer: box(thinker), orb: box(document.getElementById("fire")), stage: box(document.getElementById("stage")) };
      }, classes);
    for (const classes of ["on", ""]) {
      const { layer, orb, stage } = await boxes(classes);
      assert.ok(orb.w > 100 && orb.w < stage.w, `the orb is drawn smaller than the stage (${classes})`);
      assert.deepEqual(layer, orb, `the layer is the orb's box (${classes || "fading out"})`);
      assert.ok(Math.abs(orb.x + orb.w / 2 - (stage.x + stage.w / 2)) <= 1, "centred across");
      assert.ok(Math.abs(orb.y + orb.h / 2 - (stage.y + stage.h / 2)) <= 1, "centred down");
    }
    const veil = await boxes("on over");
    assert.deepEqual(veil.layer, veil.stage);
    assert.ok(Math.abs(veil.orb.x + veil.orb.w / 2 - (veil.stage.x + veil.stage.w / 2)) <= 1, "the orb stays in the middle");
    assert.deepEqual(s.page.errors, []);
    await s.close();
  });

  test("below 860px the corner circle is 40px and 14px from the edges; at 860px it is 48px and 21px", async () => {
    const s = await bootStage(browser(), { status: readyStatus({ me: ada }) });
    await until(s.page, () => document.getElementById("avatar")?.hidden === false, null, { what: "the corner circle" });
    const cases = [
      { width: 859, size: 40, gap: 14 },
      { width: 860, size: 48, gap: 21 },
      { width: 1280, size: 48, gap: 21 },
    ];
    for (const { width, size, gap } of cases) {
      await s.page.setViewportSize({ width, height: 700 });
      const r = await place(s.page, "#avatar");
      assert.deepEqual({ width: r.width, height: r.height, left: r.left, bottom: r.bottom }, { width: size, height: size, left: gap, bottom: gap }, `at ${width}px`);
    }
    assert.equal(await s.page.evaluate(() => getComputedStyle(document.getElementById("avatar")).zIndex), "5");
    await s.close();
  });

  test("the sign-in card has two columns from 640px and one column below", async () => {
    const s = await bootStage(browser());
    await s.page.evaluate(async () => {
      const { showCard } = await import("/js/core/card.js");
      showCard('<div class="signin-cols"><form class="signin"><h2>Sign in</h2></form><div class="nodes">Nodes</div></div>', {
        className: "signin two-col expanded",
      });
    });
    const columns = () =>
      s.page.evaluate(() => ({
        columns: getComputedStyle(document.querySelector("#card .signin-cols")).gridTemplateColumns.split(" ").length,
        width: document.getElementById("card").offsetWidth,
      }));
    await s.page.setViewportSize({ width: 900, height: 700 });
    assert.deepEqual(await columns(), { columns: 2, width: 720 });
    await s.page.setViewportSize({ width: 640, height: 700 });
    assert.deepEqual(await columns(), { columns: 2, width: 608 });
    await s.page.setViewportSize({ width: 639, height: 700 });
    assert.deepEqual(await columns(), { columns: 1, width: 410 });
    await s.page.setViewportSize({ width: 360, height: 700 });
    assert.deepEqual(await columns(), { columns: 1, width: 328 });
    await s.close();
  });

  test("presenting hides the title, dock, rail, corner circle and inbox dot; the exit button stays 14px from the corner", async () => {
    const s = await bootStage(browser(), { status: readyStatus({ me: ada }) });
    await s.page.setViewportSize({ width: 1000, height: 700 });
    await until(s.page, () => document.getElementById("avatar")?.hidden === false, null, { what: "the corner circle" });
    await s.page.evaluate(() => {
      // The inbox watcher's counter, shown as it is when something waits.
      let dot = document.getElementById("inbox-dot");
      if (!dot) {
        dot = document.createElement("button");
        dot.id = "inbox-dot";
        document.body.append(dot);
      }
      dot.textContent = "1";
      dot.hidden = false;
    });
    await s.push("agent://render", { task: 1, id: "p1", title: "Clock" }, async () => !!(await import("/js/stage/tasks.js")).front.widget);
    await s.page.evaluate(() => (document.getElementById("rail").hidden = false));
    const shown = () =>
      s.page.evaluate(() =>
        ["#title", "#dock", "#rail", "#avatar", "#inbox-dot"].filter((sel) => getComputedStyle(document.querySelector(sel)).display !== "none"),
      );
    assert.deepEqual(await shown(), ["#title", "#dock", "#rail", "#avatar", "#inbox-dot"]);
    await s.page.evaluate(async () => (await import("/js/stage/layout.js")).setPresenting(true));
    assert.equal(await s.page.evaluate(() => document.body.classList.contains("presenting")), true);
    assert.deepEqual(await shown(), []);
    const exit = await place(s.page, "#unpresent");
    assert.deepEqual({ right: exit.right, bottom: exit.bottom, width: exit.width, height: exit.height }, { right: 14, bottom: 14, width: 32, height: 32 });
    const stage = await place(s.page, "#stage");
    assert.deepEqual(stage, { left: 0, width: 1000, height: 700, right: 0, bottom: 0 });
    await s.page.evaluate(async () => (await import("/js/stage/layout.js")).setPresenting(false));
    assert.deepEqual(await shown(), ["#title", "#dock", "#rail", "#avatar", "#inbox-dot"]);
    await s.close();
  });

  test("the chatter box shows the five newest rows and never a scroll bar", async () => {
    const s = await bootStage(browser());
    const seen = await s.page.evaluate(() => {
      const box = document.getElementById("chatter");
      box.hidden = false;
      for (let i = 1; i <= 8; i++) {
        const row = document.createElement("div");
        row.className = "blk text";
        row.innerHTML = `<span class="blk-label">text</span><span class="blk-text">row ${i}</span>`;
        box.append(row);
      }
      const outer = box.getBoundingClientRect();
      const style = getComputedStyle(box);
      const top = outer.top + parseFloat(style.borderTopWidth);
      const bottom = outer.bottom - parseFloat(style.borderBottomWidth);
      const whole = [...box.children].filter((row) => {
        const r = row.getBoundingClientRect();
        return r.top >= top - 0.5 && r.bottom <= bottom + 0.5;
      });
      return {
        whole: whole.map((row) => row.textContent),
        fontSize: style.fontSize,
        rowHeight: box.lastElementChild.getBoundingClientRect().height,
        inner: box.clientHeight,
        scrollBar: box.offsetWidth - box.clientWidth - parseFloat(style.borderLeftWidth) - parseFloat(style.borderRightWidth),
        zIndex: style.zIndex,
      };
    });
    assert.deepEqual(seen.whole, ["textrow 4", "textrow 5", "textrow 6", "textrow 7", "textrow 8"]);
    assert.equal(seen.fontSize, "12px");
    assert.ok(Math.abs(seen.rowHeight - 12 * 1.45) < 0.5, String(seen.rowHeight));
    assert.ok(Math.abs(seen.inner - (5 * 12 * 1.45 + 16)) < 1, String(seen.inner));
    assert.equal(seen.scrollBar, 0);
    assert.equal(seen.zIndex, "10");
    await s.close();
  });
});
