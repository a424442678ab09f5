// Shared set-up of the stage, task and card tests: a booted page with a ready model and a fake clock, the back
// end's turn commands recorded, and helpers that push events and wait for the page to show them.
import { describe, before, after } from "node:test";
import { openBrowser, unavailable } from "./browser.mjs";
import { localStatus, startTestHost } from "./test-host.mjs";

/** A status with a connected, chosen model. */
export function readyStatus(overrides = {}) {
  return localStatus({ provider: "anthropic", provider_label: "Anthropic", logged_in: true, ready: true, ...overrides });
}

/** The turn commands of the back end, answering as the real ones do when nothing goes wrong. */
export function turnCommands(extra = {}) {
  return {
    send_message: () => null,
    cancel: () => null,
    close_task: () => null,
    new_conversation: () => null,
    resolve_approval: () => null,
    resolve_choice: () => null,
    browser_visible: () => null,
    debug_peek: () => [],
    task_app: () => null,
    set_multitask: (args, host) => (host.state.status = { ...host.state.status, multitask: args.enabled }),
    ...extra,
  };
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/**
 * Waits (in real time) until `fn` answers truthy in the page; answers its value. `between`, when given, runs
 * between two looks (the page's clock moved on, say).
 */
export async function until(page, fn, arg, { timeout = 20000, what = String(fn), between } = {}) {
  const start = Date.now();
  const end = start + timeout;
  for (;;) {
    const value = await page.evaluate(fn, arg);
    if (value) return value;
    if (Date.now() > end) throw new Error("timed out waiting for " + what);
    // Each look is a round trip through the browser to the page: quick looks while the wait is young, then
    // fewer, so a long wait does not keep two processes busy.
    await sleep(Date.now() - start < 500 ? 25 : 60);
    if (between) await between();
  }
}

/** Waits (in real time) until `fn` holds in the test itself (a call reached the host, say). */
export async function waitFor(fn, { timeout = 10000 } = {}) {
  const end = Date.now() + timeout;
  while (!fn()) {
    if (Date.now() > end) throw new Error("timed out waiting for " + fn);
    await sleep(20);
  }
}

const open = new Set();

/**
 * Has `stage` (with its `close`) closed after its suite even when its test fails before closing it: a host left
 * listening keeps the test file from ending until its time bound. Answers `stage`.
 */
export function closedAfterSuite(stage) {
  const close = stage.close;
  stage.close = async () => {
    open.delete(stage);
    await close();
  };
  open.add(stage);
  return stage;
}

/** Closes every page and host that a test left open (a failed test does not reach its own `close`). */
export async function closeAll() {
  for (const s of [...open]) await s.close().catch(() => {});
}

/**
 * A suite of stage tests sharing one browser (skipped where none can start); every stage it booted is closed
 * after it. `body` gets a function answering the browser, which exists once the suite has started.
 */
export function describeStage(name, body) {
  describe(name, { skip: unavailable || false }, () => {
    let browser;
    before(async () => {
      browser = await openBrowser();
    });
    after(async () => {
      await closeAll();
      await browser?.close();
    });
    body(() => browser);
  });
}

/**
 * Boots the page on a paused fake clock. `init` runs in the page before its scripts (local storage, say);
 * `appHost` goes to the test host.
 * Answers { host, page, push, tick, close }: `push(event, payload, done)` sends an event and waits until `done`
 * holds in the page; `tick(ms)` runs the page's clock.
 */
export async function bootStage(browser, { status = readyStatus(), commands = {}, files = {}, init, appHost } = {}) {
  const host = await startTestHost({ status, commands: turnCommands(commands), files, appHost });
  const page = await browser.newPage();
  page.on("console", (m) => {
    if (m.type() === "error" && !/Failed to load resource/.test(m.text())) page.errors.push("console: " + m.text());
  });
  await page.clock.install();
  // Counts the events the page's stream has taken in, so that `push` can wait for its event to arrive.
  await page.addInitScript(() => {
    window.__eventsIn = 0;
    window.EventSource = class extends window.EventSource {
      constructor(...args) {
        super(...args);
        this.addEventListener("message", () => window.__eventsIn++);
      }
    };
  });
  if (init) await page.addInitScript(init);
  await page.goto(host.url);
  await page.clock.runFor(2600);
  // The boot has ended once the message box has the focus; it goes on past its first screen once that has been
  // drawn, so the page's clock runs a frame between looks.
  await until(page, () => !document.getElementById("app").classList.contains("booting") && document.activeElement.id === "input", null, {
    what: "boot",
    between: () => page.clock.runFor(16),
  });
  // The background watchers (updates, inbox, credit) start after the first screen: a test that began before them
  // would have its card or counter crossed by their first checks.
  await page.evaluate(() => {
    import("/app.js").then((m) => m.booted).then(() => (window.__bootEnded = true));
  });
  await until(page, () => window.__bootEnded === true, null, { what: "the boot's end", between: () => page.clock.runFor(16) });
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
  while (host.streamCount() === 0) await sleep(10);
  // Waits until the page has handed the event to its listeners (they run in a message task after it arrives)
  // before anything else: a test that runs the page's clock next must not run it before the event has come,
  // which on a busy machine can take longer than any fixed wait.
  const push = async (event, payload, done) => {
    const before = await page.evaluate(() => window.__eventsIn);
    host.push(event, payload);
    const handedOver = (before) =>
      window.__eventsIn > before &&
      new Promise((resolve) => {
        const channel = new MessageChannel();
        channel.port1.onmessage = () => resolve(true);
        channel.port2.postMessage(null);
      });
    await until(page, handedOver, before, { what: `${event} received` });
    if (done) await until(page, done, payload, { what: `${event} shown` });
  };
  // Lets the page run its timers and frames for `ms` of its clock.
  const tick = (ms) => page.clock.runFor(ms);
  return closedAfterSuite({
    host,
    page,
    push,
    tick,
    close: async () => {
      await page.close();
      await host.close();
    },
  });
}

/**
 * Runs the page's clock past the wait that follows a new app: the task's later events go on once the app has
 * been drawn, or after 250 ms, and a paused clock draws no frame.
 */
export function passAppWait(s) {
  return s.tick(250);
}

/** Starts a turn on the front task as the message box would. */
export async function startTurn(page, text = "make a clock") {
  await page.evaluate(async (text) => {
    const { front } = await import("/js/stage/tasks.js");
    const { submitRequest } = await import("/js/agent.js");
    await submitRequest(front, text);
  }, text);
}

/** Page-side state of the front task and the stage, for assertions. */
export function stageState(page) {
  return page.evaluate(async () => {
    const { front, tasks } = await import("/js/stage/tasks.js");
    const $ = (id) => document.getElementById(id);
    return {
      front: front.id,
      tasks: [...tasks.keys()],
      busy: front.busy,
      activity: $("caption").querySelector(".activity").textContent,
      captionText: $("caption").querySelector(".text").textContent,
      captionHtml: $("caption").querySelector(".text").innerHTML,
      captionHidden: $("caption").hidden,
      captionError: $("caption").classList.contains("error"),
      remark: $("remark").classList.contains("show") ? $("remark").textContent : "",
      answer: front.answer.hidden ? "" : front.answer.textContent,
      answerText: front.answerText,
      title: document.title,
      rail: [...document.querySelectorAll("#rail-list .slot-title")].map((e) => e.textContent),
    };
  });
}

const middle = (box) => ({ x: box.x + box.width / 2, y: box.y + box.height / 2 });

/**
 * The element's box once it has come to rest. The page's frames are on the fake clock, so Playwright's own wait
 * for stability would never end; its CSS transitions run in real time all the same, and on a slow machine a box
 * read while one runs is no longer where the element is when the pointer gets there.
 */
export async function restingBox(page, selector, { timeout = 20000 } = {}) {
  const target = page.locator(selector).first();
  const end = Date.now() + timeout;
  let box = await target.boundingBox();
  for (;;) {
    if (!box) throw new Error("nothing to point at " + selector);
    await sleep(50);
    const again = await target.boundingBox();
    // The middle, not the box: a spinning element's box changes all the time around a middle that stays.
    if (again && Math.abs(middle(again).x - middle(box).x) < 0.5 && Math.abs(middle(again).y - middle(box).y) < 0.5) return again;
    if (Date.now() > end) throw new Error(selector + " never came to rest");
    box = again;
  }
}

/** Clicks the middle of the element once it has come to rest. */
export async function clickAt(page, selector) {
  const { x, y } = middle(await restingBox(page, selector));
  await page.mouse.click(x, y);
}

// The CSS timing curve cubic-bezier(x1, y1, x2, y2) as a function of the time's share x (solved by halving).
export function cubicBezier(x1, y1, x2, y2) {
  const at = (t, p1, p2) => 3 * (1 - t) ** 2 * t * p1 + 3 * (1 - t) * t * t * p2 + t ** 3;
  return (x) => {
    let lo = 0;
    let hi = 1;
    for (let i = 0; i < 50; i++) {
      const t = (lo + hi) / 2;
      if (at(t, x1, x2) < x) lo = t;
      else hi = t;
    }
    return at((lo + hi) / 2, y1, y2);
  };
}

/**
 * The element's computed `properties` (as numbers, none as 0) every `step` ms of its animations from `from` to
 * `span` ms, the animations held at each time in turn: `{ count, out: [{ ms, look }] }`, `count` the animations running.
 */
export function heldLooks(page, selector, properties, span, { from = 0, step = 2 } = {}) {
  return page.evaluate(
    ({ selector, properties, span, from, step }) => {
      const el = document.querySelector(selector);
      const running = el.getAnimations();
      const out = [];
      for (let ms = from; ms < span; ms += step) {
        for (const a of running) {
          a.pause();
          a.currentTime = ms;
        }
        const cs = getComputedStyle(el);
        out.push({ ms, look: properties.map((p) => parseFloat(cs[p]) || 0) });
      }
      return { count: running.length, out };
    },
    { selector, properties, span, from, step },
  );
}
