// The stage: the idle and docked layouts, presenting, the busy look with the orb, the veil over a working app
// and its "let me see" offer, the caption line with its transient messages, and the model's words while a turn
// runs (a remark over the orb, the answer pane, or the stream's tail in the caption over an open app).
//
// Every function acts on a task record (tasks.js); only the front task's state is on screen. A parked task's
// caption, remark and answer stay in its record until it comes back.
import { app, browserEl, caption, dock, input, peekBtn, presentBtn, remark, send, thinker, title, unpresentBtn } from "../core/dom.js";
import { actLabel, again, L, rawErr } from "../core/i18n.js";
import { autosize, esc, md, mdStableEnd } from "../core/util.js";
import { followStageAfterTurn, front, isEmpty, layoutTasks, renderRail, renderTask, tasks } from "./tasks.js";
import { retireReply } from "./replies.js";
import { clearWindows, layoutSplit } from "../widgets/split.js";

/** The layout's state: `active` while the docked layout is on. */
export const ui = { active: false };

const FLIP_MS = 360;
const EASE = "cubic-bezier(.2,.8,.2,1)";
const FOLD_MS = 380;
const FLASH_MS = 5000;
const HINT_MS = 3000;
const REMARK_MS = 10000;
const PEEK_FIRST_MS = 15000;
const PEEK_SHOW_MS = 4000;
const PEEK_RECHECK_MS = 500;
const RAISE_MS = 300;
const REMARK_MAX = 200;
const TAIL_MAX = 280;

/** The person's reduced-motion wish: the theme script's setting, else the system's. */
export function reducedMotion() {
  const themes = window.vqThemes;
  if (themes && typeof themes.reducedMotion === "function") return !!themes.reducedMotion();
  return window.matchMedia("(prefers-reduced-motion: reduce)").matches;
}

const activityEl = caption.querySelector(".activity");
const textEl = caption.querySelector(".text");
const EMPTY_CAP = Object.freeze({ activity: "", html: "", error: false });

/** Switches between the centred idle screen and the docked layout (a FLIP animation of title and dock). */
export function setActive(on) {
  on = !!on;
  if (ui.active === on) return;
  const before = [title.getBoundingClientRect(), dock.getBoundingClientRect()];
  ui.active = on;
  app.classList.toggle("active", on);
  if (reducedMotion()) return;
  const after = [title.getBoundingClientRect(), dock.getBoundingClientRect()];
  const from = (i, scale) =>
    `translate(${before[i].left - after[i].left}px, ${before[i].top - after[i].top}px) scale(${scale})`;
  const titleScale = after[0].height ? before[0].height / after[0].height : 1;
  const timing = { duration: FLIP_MS, easing: EASE };
  title.style.transformOrigin = dock.style.transformOrigin = "0 0";
  title.animate({ transform: [from(0, titleScale), "none"] }, timing);
  dock.animate({ transform: [from(1, 1), "none"] }, timing);
  if (on) {
    title.animate({ opacity: [1, 1, 0], offset: [0, 0.45, 1] }, { duration: 800 });
    document.getElementById("stage").animate({ opacity: [0, 1] }, { duration: 260, delay: 140, fill: "backwards" });
  } else {
    title.animate({ opacity: [0, 1] }, timing);
  }
}

/** Whether presenting (only the app on screen) is on. */
export function presenting() {
  return document.body.classList.contains("presenting");
}

/** Turns presenting on or off; on does nothing while the front task has nothing on its stage. */
export function setPresenting(on) {
  if (on && isEmpty(front)) return;
  const was = presenting();
  document.body.classList.toggle("presenting", !!on);
  unpresentBtn.hidden = !on;
  if (on && !was) showHint(L("present.hint"));
  layoutTasks(false);
  (on ? unpresentBtn : input).focus();
}

/** A short note at the top of the window that fades by itself. */
export function showHint(text) {
  for (const old of document.querySelectorAll(".present-hint")) old.remove();
  const hint = document.createElement("div");
  hint.className = "present-hint";
  hint.setAttribute("role", "status");
  hint.textContent = text;
  hint.addEventListener("animationend", () => hint.remove());
  document.body.append(hint);
}

function syncBusyLook(t) {
  document.body.classList.toggle("busy", !!t.busy);
  const key = t.busy ? "composer.stop" : "composer.send";
  send.setAttribute("data-i18n-aria-label", key);
  send.setAttribute("aria-label", L(key));
}

/** Marks task `t` working or not; a turn's start shows the stop hint for 3 s. */
export function setBusy(t, on) {
  t.busy = !!on;
  t.peeking = false;
  if (t === front) {
    syncBusyLook(t);
    autosize();
    updateThinker();
    renderRail();
    if (!on) followStageAfterTurn();
  }
  if (on) {
    const hint = L("composer.esc_hint");
    clearTimeout(t.hintTimer);
    t.remarkText = hint;
    if (t === front) applyRemark();
    t.hintTimer = setTimeout(() => {
      t.hintTimer = 0;
      // A model remark that arrived meanwhile keeps its place.
      if (t.remarkText === hint) hideRemark(t);
    }, HINT_MS);
  }
  renderTask(t);
}

/** Puts the front task's busy look (body class and send button) on screen. */
export function applyBusy() {
  syncBusyLook(front);
}

let peekTimer = 0;

function showPeek() {
  peekBtn.hidden = false;
  requestAnimationFrame(() => peekBtn.classList.add("show"));
  peekTimer = setTimeout(fadePeek, PEEK_SHOW_MS);
}

function fadePeek() {
  if (peekBtn.matches(":hover, :focus-visible")) {
    peekTimer = setTimeout(fadePeek, PEEK_RECHECK_MS);
    return;
  }
  peekBtn.classList.remove("show");
  peekTimer = setTimeout(showPeek, PEEK_FIRST_MS - PEEK_SHOW_MS);
}

function stageFree(t) {
  return !t.widget && !t.answerText && !t.browserUrl && browserEl.hidden && !t.choiceId;
}

/** Recomputes the orb, the veil over a working app and the peek offer for the front task. */
export function updateThinker() {
  const t = front;
  const working = t.busy || t.loading;
  const free = stageFree(t);
  // A new app on its way to the stage is drawn before anything of the turn's own: no orb and no veil (nor their
  // fades, which repaint the stage in software) until its first frame (`t.arriving`, agent.js).
  const arriving = !!t.arriving;
  const veil = working && !free && !t.choiceId && !t.peeking && !arriving;
  thinker.classList.toggle("cut", arriving);
  thinker.classList.toggle("on", !arriving && ((working && free) || veil));
  thinker.classList.toggle("over", veil);
  t.el.inert = veil;
  if (!veil) {
    clearTimeout(peekTimer);
    peekTimer = 0;
    peekBtn.classList.remove("show");
    peekBtn.hidden = true;
  } else if (!peekTimer) {
    peekTimer = setTimeout(showPeek, PEEK_FIRST_MS);
  }
}

/** Runs the asynchronous `fn` with the orb shown for `t` (not a turn); resolves or rejects as `fn` does. */
export async function whileLoading(t, fn) {
  t.loading = true;
  if (t === front) updateThinker();
  let raised = false;
  const timer = setTimeout(() => {
    if (t === front && !ui.active) {
      raised = true;
      setActive(true);
    }
  }, RAISE_MS);
  try {
    return await fn();
  } finally {
    clearTimeout(timer);
    t.loading = false;
    updateThinker();
    if (raised && t === front && isEmpty(t)) setActive(false);
  }
}

/**
 * Makes `cap` (any of `activity`, `html`, `error`, and `make`: a function that makes `html` again in the
 * language in force, after a change of language) task `t`'s caption; `t` alone empties it.
 */
export function setCaption(t, cap) {
  cap = cap || {};
  clearTimeout(t.flashTimer);
  t.flashTimer = 0;
  t.cap = { activity: cap.activity || "", html: cap.make ? cap.make() : cap.html || "", error: !!cap.error, make: cap.make || null };
  if (t === front) applyCaption();
  renderTask(t);
}

let foldTimer = 0;

function fillCaption(cap) {
  activityEl.textContent = cap.activity;
  textEl.innerHTML = cap.html;
  caption.classList.toggle("error", !!cap.error);
}

/** Puts the front task's caption on screen; an empty one folds away over 380 ms. */
export function applyCaption() {
  const t = front;
  const cap = t.cap || EMPTY_CAP;
  clearTimeout(foldTimer);
  foldTimer = 0;
  if (cap.activity || cap.html || t.busy) {
    caption.classList.remove("leaving");
    fillCaption(cap);
    caption.hidden = false;
  } else if (caption.hidden || reducedMotion()) {
    caption.classList.remove("leaving");
    fillCaption(cap);
    caption.hidden = true;
  } else {
    // The old text stays while it folds away.
    caption.classList.add("leaving");
    foldTimer = setTimeout(() => {
      foldTimer = 0;
      fillCaption(EMPTY_CAP);
      caption.hidden = true;
      caption.classList.remove("leaving");
    }, FOLD_MS);
  }
}

const OUT_OF_CREDIT = "You are out of Brelin credit.";

/** Shows a message (a text or an error value) in `t`'s caption; a plain one clears after 5 s unless busy. */
export function flash(message, error = false, t = front) {
  setCaption(t, { make: () => esc(again(message)), error });
  if (error) {
    if (rawErr(message).startsWith(OUT_OF_CREDIT)) {
      import("../commands/billing.js")
        .then((billing) => billing.offerCredit())
        .catch((e) => console.error("brelin: the credit offer failed", e));
    }
    return;
  }
  t.flashTimer = setTimeout(() => {
    t.flashTimer = 0;
    if (!t.busy) setCaption(t);
  }, FLASH_MS);
}

/** Shows Markdown `text` in `t`'s answer pane; an empty text hides the pane. */
export function showAnswer(t, text) {
  t.answerText = text || "";
  if (t.answerText) t.answer.innerHTML = `<div class="md">${md(t.answerText)}</div>`;
  else t.answer.replaceChildren();
  t.answer.hidden = !t.answerText;
  if (t === front) updateThinker();
}

function fragment(html) {
  const template = document.createElement("template");
  template.innerHTML = html;
  return template.content;
}

// Finished blocks of a streamed answer go into plain groups of this many, so that a frame's layout walks a few
// groups rather than every paragraph so far (the groups add no box of their own: margins collapse through them).
const GROUP_BLOCKS = 64;

/**
 * Adds `text` to what task `t` has streamed (`t.streamed`). The growth since the last render is kept apart, so
 * that a frame reads only what was added: any reading of the whole text (a search, a slice, a trim) copies all
 * of it, which at thousands of deltas a second grows into the frame's largest cost.
 */
export function growStream(t, text) {
  const before = t.streamed || "";
  const grown = before + text;
  const growth = t.streamGrowth;
  if (growth && growth.to === before) {
    growth.to = grown;
    growth.text += text;
  } else {
    t.streamGrowth = null;
  }
  t.streamed = grown;
}

// What renders of `t.streamed` know from the last one: the text then (compared by reference: the same string
// object unless something other than `growStream` changed it), what was added since (null when unknown), its last
// characters for the caption's tail, and whether it may still be a remark (a growing text that is more than one
// line of 200 characters stays so).
function readStream(t, streamed) {
  const growth = t.streamGrowth;
  const last = t.streamView;
  const grew = growth && last && growth.to === streamed && growth.from === last.text;
  const view = grew
    ? { text: streamed, from: last.text, added: growth.text, end: (last.end + growth.text).slice(-2 * TAIL_MAX), remark: last.remark }
    : { text: streamed, from: null, added: null, end: streamed.slice(-2 * TAIL_MAX), remark: true };
  t.streamGrowth = { from: streamed, to: streamed, text: "" };
  t.streamView = view;
  return view;
}

/**
 * Shows a growing Markdown `text` in `t`'s answer pane as `showAnswer` would. What comes before its last paragraph
 * break is laid out once; only the rest is replaced at each call (a long answer laid out whole at every frame
 * would stall the page for seconds). `view` (readStream) says what was added since the last call.
 */
function showGrowingAnswer(t, text, view) {
  let stream = t.answerStream;
  const live = stream && t.answer.firstElementChild === stream.box;
  let rest;
  if (live && view.added !== null && stream.of === view.from) {
    rest = stream.rest + view.added;
  } else if (live && text.startsWith(t.answerText.slice(0, stream.done))) {
    rest = text.slice(stream.done);
  } else {
    showAnswer(t, "");
    const made = document.createElement("div");
    made.className = "md";
    t.answer.append(made);
    stream = t.answerStream = { box: made, done: 0, rest: "", of: "", tail: [], group: null };
    rest = text;
  }
  // The rest starts where a paragraph ended, outside fenced code: it reads as a text of its own.
  const end = mdStableEnd(rest);
  for (const node of stream.tail) node.remove();
  if (end > 0) {
    if (!stream.group || stream.group.childElementCount >= GROUP_BLOCKS) {
      stream.group = document.createElement("div");
      stream.box.append(stream.group);
    }
    stream.group.append(fragment(md(rest.slice(0, end))));
  }
  const tail = fragment(md(rest.slice(end)));
  stream.tail = [...tail.childNodes];
  stream.box.append(tail);
  stream.done += end;
  stream.rest = rest.slice(end);
  stream.of = text;
  t.answerText = text;
  t.answer.hidden = false;
  if (t === front) updateThinker();
}

// The last `max` characters (code points, not halves of a pair) of a text longer than `max`, from at least its
// last 2 × `max` code units.
function lastChars(text, max) {
  const chars = Array.from(text.slice(-2 * max));
  return chars.length <= max ? null : chars.slice(-max).join("");
}

function charCount(text, max) {
  return text.length <= max ? text.length : Array.from(text).length;
}

/** Shows `t.streamed` where it belongs: the caption's tail over an app, a remark, or the answer pane. */
export function renderStream(t) {
  const streamed = t.streamed || "";
  const view = readStream(t, streamed);
  if (t.widget) {
    const cut = streamed.length > TAIL_MAX ? lastChars(view.end, TAIL_MAX) : null;
    const tail = cut === null ? streamed : "…" + cut;
    t.cap.html = esc(tail);
    t.cap.make = null;
    if (t === front) textEl.textContent = tail;
    return;
  }
  if (t.busy && view.remark) {
    const line = streamed.trim();
    if (!/[\r\n]/.test(line) && charCount(line, REMARK_MAX) <= REMARK_MAX) {
      if (t.answerText) showAnswer(t, "");
      showRemark(t, line);
      return;
    }
    view.remark = false;
  }
  hideRemark(t);
  if (streamed) showGrowingAnswer(t, streamed, view);
  else showAnswer(t, "");
}

/** Shows a one-line remark for `t`: once a segment, closing 10 s after it first showed. */
export function showRemark(t, text) {
  if (t.remarkSpent || !text) return;
  t.remarkText = text;
  if (!t.remarkTimer) {
    t.remarkTimer = setTimeout(() => {
      t.remarkTimer = 0;
      t.remarkSpent = true;
      t.remarkText = "";
      if (t === front) applyRemark();
    }, REMARK_MS);
  }
  if (t === front) applyRemark();
}

/** Hides `t`'s remark. */
export function hideRemark(t) {
  clearTimeout(t.remarkTimer);
  t.remarkTimer = 0;
  t.remarkText = "";
  if (t === front) applyRemark();
}

/** A new segment of the reply begins: it may show a remark of its own. */
export function restartRemark(t) {
  clearTimeout(t.remarkTimer);
  t.remarkTimer = 0;
  t.remarkSpent = false;
}

/** Puts the front task's remark on screen (the old text stays while the bubble fades). */
export function applyRemark() {
  const text = front.remarkText;
  if (text) remark.textContent = text;
  remark.classList.toggle("show", !!text);
}

/** The message box's placeholder for the front task. */
export function syncPlaceholder() {
  const t = front;
  const key = !t.widget ? "composer.placeholder" : t.completed ? "composer.placeholder_completed" : "composer.placeholder_app";
  input.setAttribute("data-i18n-placeholder", key);
  input.placeholder = L(key);
}

/** Takes everything off `t`'s stage: the app and its windows, the answer, the replies about the app. */
export function clearStage(t) {
  clearWindows(t);
  t.room = null;
  if (t.gutters) t.gutters.clear();
  layoutSplit(t);
  t.widgetId = "";
  t.appId = null;
  t.widgetTitle = "";
  t.widgetErrors = [];
  t.completed = false;
  t.stats = false;
  showAnswer(t, "");
  retireReply(t, { forget: true });
  if (t === front) syncPlaceholder();
}

presentBtn.addEventListener("click", () => setPresenting(true));
unpresentBtn.addEventListener("click", () => setPresenting(false));
peekBtn.addEventListener("click", () => {
  front.peeking = true;
  updateThinker();
  input.focus();
});
window.i18n.onChange(() => {
  // Captions already on screen are said again in the new language, when they know how.
  for (const t of tasks.values()) {
    if (!t.cap) continue;
    if (t.cap.make) t.cap.html = t.cap.make();
    if (t.cap.activity) t.cap.activity = t.cap.label ? actLabel(t.cap.label) : again(t.cap.activity);
  }
  applyCaption();
  renderRail();
  syncPlaceholder();
  applyBusy();
});
