// The tutorial: a short animation on the real main screen. A pointer and a speech bubble show where to type, a
// request types itself, a demo app made earlier shows up and changes, and the share button lights up. Any key
// or click stops it and puts the screen back as it was.
import { call, status } from "./core/api.js";
import { input, send, shareBtn, stage } from "./core/dom.js";
import { L } from "./core/i18n.js";
import { esc, setInput } from "./core/util.js";
import { reducedMotion, setActive, setCaption, ui } from "./stage/layout.js";
import { front } from "./stage/tasks.js";
import { makeFrame } from "./widgets/frames.js";
import { pushTheme } from "./theme-sync.js";

const TYPE_MS = 120;
const TYPE_LONG_MS = 70;
const TYPED_COLOR = "#dc2626";
const GAP_ABOVE = 26;
const GAP_BELOW = 34;
const EDGE = 8;
const TIP_MIN = 22;
const TIP_END = 46;
const REDUCED_WAIT_MAX = 600;
const POINT_MS = 900;
const CLICK_MS = 350;
const FRAME_SWAP_MS = 300;

const POINTER_SVG =
  '<svg viewBox="0 0 24 24" width="28" height="28" aria-hidden="true"><path d="M5 3l14 8-6 1.5L10 19z" fill="#fff" stroke="#121212" stroke-width="1.6" stroke-linejoin="round"/></svg><span class="ripple"></span>';

let run = null;
let pointer = null;
let bubble = null;
let mock = null;
let restoreState = null;

function onInput(e) {
  if (!run) return;
  e.preventDefault();
  e.stopImmediatePropagation();
  stop();
}

function stop() {
  if (!run) return;
  const { onEnd } = run;
  run.stopped = true;
  for (const cut of run.waits) cut();
  run.waits.clear();
  run = null;
  clearTutorial();
  if (onEnd) onEnd(false);
}

/** Waits `ms` (at most 600 ms under reduced motion); ends at once when the tutorial stops. */
function wait(ms) {
  const me = run;
  if (!me) return Promise.resolve();
  if (reducedMotion()) ms = Math.min(ms, REDUCED_WAIT_MAX);
  return new Promise((resolve) => {
    const id = setTimeout(done, ms);
    function done() {
      clearTimeout(id);
      me.waits.delete(done);
      resolve();
    }
    me.waits.add(done);
  });
}

const live = (me) => run === me && !me.stopped;

function restoreScreen() {
  if (!mock) return;
  mock.remove();
  mock = null;
  const was = restoreState || {};
  restoreState = null;
  shareBtn.hidden = !!was.shareHidden;
  shareBtn.classList.remove("onboard-pulse");
  setInput("");
  if (was.docked) setActive(false);
  setCaption(front);
}

/** Stops a running tutorial and puts the screen back as it was before it. */
export function clearTutorial() {
  if (run) {
    const me = run;
    run = null;
    me.stopped = true;
    for (const cut of me.waits) cut();
  }
  document.body.classList.remove("tutoring");
  document.removeEventListener("keydown", onInput, true);
  document.removeEventListener("pointerdown", onInput, true);
  input.style.color = "";
  pointer?.remove();
  bubble?.remove();
  pointer = bubble = null;
  restoreScreen();
}

/** Places the bubble for a pointer at `x` over the box `box`: centred, inside the window, above or below. */
export function placeBubble(box, x, width, height, below, winWidth) {
  const half = width / 2 + EDGE;
  const left = Math.min(Math.max(x, half), winWidth - half);
  const under = below || box.top - GAP_ABOVE - height < EDGE;
  const top = under ? box.bottom + GAP_BELOW : box.top - GAP_ABOVE - height;
  const tip = Math.min(Math.max(x - (left - width / 2), TIP_MIN), width - TIP_END);
  return { left, top, below: under, tip };
}

// The room the bubble keeps clear of: the target, and the design-system chips above the message box when they
// show over it (the bubble would cover them).
function roomOf(el) {
  const box = el.getBoundingClientRect();
  const strip = chipVisible("#ds-ask");
  if (!strip) return box;
  const s = strip.getBoundingClientRect();
  const overlaps = s.left < box.right && s.right > box.left && s.top < box.top && s.bottom >= box.top - GAP_ABOVE;
  return overlaps ? { left: box.left, right: box.right, width: box.width, height: box.height, top: s.top, bottom: box.bottom } : box;
}

async function pointAt(me, el, text, { click = false, below = false, under = false } = {}) {
  const box = el.getBoundingClientRect();
  const x = box.left + box.width / 2;
  const y = under ? box.bottom + 6 : box.top + box.height / 2;
  pointer.style.setProperty("--x", `${x}px`);
  pointer.style.setProperty("--y", `${y}px`);
  pointer.classList.add("on");
  if (text) {
    bubble.textContent = text;
    bubble.classList.add("on");
    const place = placeBubble(roomOf(el), x, bubble.offsetWidth, bubble.offsetHeight, below || under, innerWidth);
    bubble.style.left = `${place.left}px`;
    bubble.style.top = `${place.top}px`;
    bubble.style.setProperty("--tip", `${place.tip}px`);
    bubble.classList.toggle("below", place.below);
    bubble.classList.remove("pop");
    void bubble.offsetWidth; // restarts its appearing animation
    bubble.classList.add("pop");
  }
  await wait(POINT_MS);
  if (click && live(me)) {
    pointer.classList.remove("click");
    void pointer.offsetWidth;
    pointer.classList.add("click");
    await wait(CLICK_MS);
  }
}

async function typeInto(me, text, ms = TYPE_MS) {
  input.style.color = TYPED_COLOR;
  const chars = Array.from(text);
  for (let i = 1; i <= chars.length && live(me); i++) {
    setInput(chars.slice(0, i).join(""));
    if (!reducedMotion()) await wait(ms);
  }
}

function clearBox() {
  setInput("");
  input.style.color = "";
}

async function showApp(me, appId, demo) {
  const id = await appId;
  if (!id || !live(me) || !mock || !mock.isConnected) return;
  const frame = makeFrame(id, L("tutorial.app_title"));
  if (demo) frame.src += "#demo";
  frame.addEventListener(
    "load",
    () => {
      pushTheme(frame);
      requestAnimationFrame(() => {
        frame.classList.add("ready");
        setTimeout(() => {
          for (const other of mock ? [...mock.querySelectorAll("iframe")] : []) if (other !== frame) other.remove();
        }, FRAME_SWAP_MS);
      });
    },
    { once: true },
  );
  mock.append(frame);
}

const chipVisible = (selector) => {
  const el = document.querySelector(selector);
  return el && el.getClientRects().length ? el : null;
};

/** Plays the tutorial; `onEnd(false)` runs once the screen is back, whether it finished or was stopped. */
export async function playTutorial(onEnd) {
  clearTutorial();
  const me = { stopped: false, waits: new Set(), onEnd };
  run = me;
  document.body.classList.add("tutoring");
  document.addEventListener("keydown", onInput, true);
  document.addEventListener("pointerdown", onInput, true);
  pointer = document.createElement("div");
  pointer.id = "tut-pointer";
  pointer.innerHTML = POINTER_SVG;
  bubble = document.createElement("div");
  bubble.id = "tut-bubble";
  bubble.setAttribute("role", "status");
  document.body.append(pointer, bubble);
  // Asked for now, awaited only when the app shows: the request runs while the first request types itself.
  const appId = call("tutorial_app", { task: front.id }).catch(() => null);

  const steps = [
    async () => {
      clearBox();
      await pointAt(me, input, L("tutorial.say.type"));
      if (!live(me)) return;
      await typeInto(me, L("tutorial.1.example"));
      await wait(600);
    },
    async () => {
      await pointAt(me, send, L("tutorial.say.send"), { click: true });
      if (!live(me)) return;
      clearBox();
      restoreState = { shareHidden: shareBtn.hidden, docked: !ui.active };
      setActive(true);
      mock = document.createElement("div");
      mock.id = "tut-app";
      stage.append(mock);
      showApp(me, appId, false);
      pointer.classList.remove("on");
      setCaption(front, { activity: L("activity.thinking") });
      await wait(1400);
      if (!live(me)) return;
      setCaption(front, { html: `<span class="onboard-say">${esc(L("tutorial.say.built"))}</span>` });
      mock.classList.add("built");
      bubble.classList.remove("on");
      await wait(2800);
    },
    async () => {
      await pointAt(me, input, L("tutorial.say.change"));
      if (!live(me)) return;
      await typeInto(me, L("tutorial.3.example"), TYPE_LONG_MS);
      await wait(500);
      if (!live(me)) return;
      await pointAt(me, send, "", { click: true });
      if (!live(me)) return;
      clearBox();
      showApp(me, appId, true);
      mock.classList.add("smaller");
      pointer.classList.remove("on");
      bubble.classList.remove("on");
      await wait(5000);
    },
    async () => {
      shareBtn.hidden = false;
      shareBtn.classList.remove("onboard-pulse");
      void shareBtn.offsetWidth;
      shareBtn.classList.add("onboard-pulse");
      await wait(250);
      if (!live(me)) return;
      await pointAt(me, shareBtn, L("tutorial.say.share"), { click: true });
      if (!live(me)) return;
      mock.classList.add("shared");
      await wait(2600);
    },
    async () => {
      bubble.classList.remove("on");
      pointer.classList.remove("on");
      restoreScreen();
      await wait(900);
      const chips = chipVisible("#onboard .chips");
      const more = chipVisible('#onboard [data-chip="more"]');
      if (!chips || !more || !live(me)) return;
      await pointAt(me, chips, L("tutorial.say.examples"), { under: true });
      if (!live(me)) return;
      await wait(1800);
      if (!live(me)) return;
      await pointAt(me, more, L("tutorial.say.more"), { under: true });
      if (!live(me)) return;
      await wait(2800);
    },
    async () => {
      // With a model set up there is no Get started: the last word points at the message box.
      const start = chipVisible('#onboard [data-chip="start"]');
      const ready = !start && status?.ready;
      if (!start && !ready) return;
      await pointAt(me, start || input, L(ready ? "tutorial.say.start_ready" : "tutorial.say.start"), { under: !ready });
      if (!live(me)) return;
      await wait(3200);
    },
  ];
  for (const step of steps) {
    if (!live(me)) return;
    await step();
  }
  if (!live(me)) return;
  run = null;
  clearTutorial();
  if (onEnd) onEnd(false);
}
