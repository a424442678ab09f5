// Tasks and the rail. Every conversation of the page is a task with its own number (the `task` of the IPC
// commands and events); the one in front fills the stage, and with multitasking on the others are parked on the
// rail as live, scaled-down views. Task views never move in the element tree (moving a frame reloads its app):
// they all live in #tasks and are placed over the stage or their rail slot with a transform.
//
// The parked tasks that hold a saved app or a web page are kept across restarts under "moxalt.parked"; the
// task in front is kept under "moxalt.front", for the page that comes back after its web process ended. Each
// app's entry carries its task's number and its windows' page ids: the page that comes back goes on with each
// task's conversation, and leaves the app whose page hung the process stopped.
import { app, appPromptsBtn, askChatBtn, browserEl, closeAppBtn, input, pauseBtn, presentBtn, rail, railList, stage, tasksEl } from "../core/dom.js";
import { call, callQuietly, canChat, setStatus, status } from "../core/api.js";
import { L } from "../core/i18n.js";
import { hostOf, setFrontBusyProbe, setInput } from "../core/util.js";
import { applyBusy, applyCaption, applyRemark, flash, presenting, reducedMotion, setActive, setCaption, setPresenting, syncPlaceholder, ui, updateThinker } from "./layout.js";
import { applyReply } from "./replies.js";
import { clearWindows, dragOnto, layoutSplit, windowsOf } from "../widgets/split.js";
import { THUMBS_KEY } from "../commands/thumb-cache.js";

const SAVE_KEY = "moxalt.parked";
const FRONT_KEY = "moxalt.front";
const SAVE_MS = 400;
const DRAG_PX = 6;
const PARKED_SETTLE_MS = 250;
const PRODUCT = document.title || "Brelin";

let nextId = 1;

/** Every live task by number, front and parked. */
export const tasks = new Map();

function div(cls, hidden = false) {
  const el = document.createElement("div");
  el.className = cls;
  el.hidden = hidden;
  return el;
}

/** Makes a task record with its view (in #tasks) and registers it; it is neither in front nor parked yet. */
export function createTask() {
  const el = div("task");
  const answer = div("answer", true);
  const frameWrap = div("frames");
  const webNote = div("web-note", true);
  el.append(answer, frameWrap, webNote);
  const t = {
    id: nextId++,
    el,
    answer,
    frameWrap,
    webNote,
    slot: null,
    busy: false,
    streamed: "",
    widget: null,
    undo: null,
    extras: [],
    tree: null,
    pending: null,
    selected: null,
    followWindow: null,
    widgetId: "",
    widgetTitle: "",
    widgetErrors: [],
    autoFixes: 0,
    fixTimer: 0,
    answerText: "",
    choiceId: null,
    browserUrl: null,
    fresh: true,
    firstPrompt: "",
    stats: false,
    statsTurn: false,
    cap: { activity: "", html: "", error: false },
    flashTimer: 0,
    draft: "",
    closing: false,
    loading: false,
    queue: Promise.resolve(),
    appId: null,
    replies: [],
    reply: null,
    replyOpen: false,
    replyPinned: false,
  };
  tasksEl.append(el);
  tasks.set(t.id, t);
  return t;
}

// What the stage needs of modules that themselves import it, handed over by them when they load: closing the
// message box's suggestions (nothing to close before that module runs) and clearing the front conversation.
let closeSuggestions = () => {};
let clearConversation = async () => {};

/** The message box hands over its closing of the suggestion list (set once, when it loads). */
export function setSuggestionsCloser(fn) {
  closeSuggestions = fn;
}

/** The conversation commands hand over `cmdClear` (set once, when they load). */
export function setConversationClearer(fn) {
  clearConversation = fn;
}

/** The task on the stage. */
export let front = createTask();
setFrontBusyProbe(() => front.busy);

/** Multitasking is on (the status's `multitask`). */
export function multitask() {
  return !!(status && status.multitask);
}

/** Nothing to come back to: not busy, no app, no answer, no web page, no pending choice. */
export function isEmpty(t) {
  return !t.busy && !t.widget && !t.answerText && !t.browserUrl && !t.choiceId;
}

/** The parked tasks in rail order, most recently parked first. */
export function parked() {
  return [...railList.children].map((slot) => slot.task).filter(Boolean);
}

/** What the task is called: its app's title, its first request, its web page's host, or "New task". */
export function taskLabel(t) {
  if (t.widgetTitle && t.widgetTitle.trim()) return t.widgetTitle;
  if (t.firstPrompt) return t.firstPrompt;
  if (t.browserUrl) return hostOf(t.browserUrl);
  return L("task.new");
}

/** Brings `t` to the front; the old front task is parked, or dropped when it leaves nothing behind. */
export function switchTo(t) {
  if (t === front) return;
  const old = front;
  old.draft = input.value;
  front = t;
  if (tasks.has(old.id)) {
    if (old.closing || (isEmpty(old) && !old.draft.trim())) dropTask(old);
    else park(old);
  }
  if (t.slot) {
    t.slot.remove();
    t.slot = null;
  }
  t.el.classList.remove("paused", "hover");
  t.el.inert = false;
  applyBusy();
  setInput(t.draft);
  t.draft = "";
  syncPlaceholder();
  closeSuggestions();
  applyCaption();
  applyRemark();
  applyReply(true);
  setActive(!isEmpty(t));
  browserEl.hidden = !t.browserUrl;
  browserEl.classList.remove("loading");
  renderRail();
  updateThinker();
  layoutTasks(true);
  input.focus();
  // The in-app browser follows the front task (js/stage/browser.js).
  document.dispatchEvent(new CustomEvent("brelin:front", { detail: { from: old, to: t } }));
}

function slotFor(t) {
  const slot = document.createElement("div");
  slot.className = "slot";
  slot.tabIndex = 0;
  slot.setAttribute("role", "button");
  slot.task = t;
  slot.dragged = false;
  const thumb = div("thumb");
  const bar = div("slot-bar");
  const state = document.createElement("span");
  state.className = "slot-state";
  const label = document.createElement("span");
  label.className = "slot-title";
  const close = document.createElement("button");
  close.type = "button";
  close.className = "slot-close";
  close.textContent = "✕";
  close.title = L("task.close");
  close.setAttribute("aria-label", L("task.close"));
  bar.append(state, label, close);
  slot.append(thumb, bar);

  slot.addEventListener("click", (e) => {
    if (close.contains(e.target)) return;
    if (slot.dragged) {
      slot.dragged = false;
      return;
    }
    switchTo(t);
  });
  slot.addEventListener("keydown", (e) => {
    if (e.target !== slot || (e.key !== "Enter" && e.key !== " ")) return;
    e.preventDefault();
    switchTo(t);
  });
  close.addEventListener("click", (e) => {
    e.stopPropagation();
    closeTask(t);
  });
  slot.addEventListener("pointerdown", (e) => {
    if (e.button !== 0 || close.contains(e.target)) return;
    watchDrag(t, slot, e);
  });
  slot.addEventListener("pointerenter", () => t.el.classList.add("hover"));
  slot.addEventListener("pointerleave", () => t.el.classList.remove("hover"));
  return slot;
}

function park(t) {
  t.el.classList.add("paused");
  t.el.inert = true;
  t.slot = slotFor(t);
  railList.prepend(t.slot);
  renderTask(t);
}

/** Forgets a task for good; the back end is told with close_task. */
export function dropTask(t) {
  tasks.delete(t.id);
  clearTimeout(t.flashTimer);
  clearTimeout(t.hintTimer);
  clearTimeout(t.remarkTimer);
  if (t.slot) t.slot.remove();
  t.slot = null;
  clearWindows(t);
  t.el.remove();
  callQuietly("close_task", { task: t.id }).catch(() => {});
  renderRail();
  layoutTasks(true);
}

/** Ctrl+N: a new task (or, with multitasking off, a cleared conversation). */
export function newTask() {
  if (!multitask()) {
    clearConversation().catch((e) => flash(e, true));
    return;
  }
  if (isEmpty(front)) {
    input.focus();
    return;
  }
  switchTo(createTask());
}

/** Closes a task: a parked one at once; the front one gives way to the last parked task or a new one. */
export function closeTask(t) {
  if (t !== front) {
    dropTask(t);
    return;
  }
  t.closing = true;
  switchTo(parked()[0] || createTask());
}

/** Ctrl+Tab: swaps the front task with the most recently parked one. */
export function swapTask() {
  const last = parked()[0];
  if (last) switchTo(last);
}

function singleApp(t) {
  return !!t.widget && !!t.widgetId && !(t.extras && t.extras.length) && !t.busy && !t.browserUrl;
}

function watchDrag(t, slot, press) {
  slot.dragged = false;
  const move = (e) => {
    if (Math.hypot(e.clientX - press.clientX, e.clientY - press.clientY) < DRAG_PX) return;
    stop();
    slot.dragged = true;
    if (!singleApp(t)) {
      flash(L("task.drag_single"), true);
      return;
    }
    dragOnto(front, slot, e, taskLabel(t), (to) => dropApp(t, to));
  };
  const stop = () => {
    slot.removeEventListener("pointermove", move);
    slot.removeEventListener("pointerup", stop);
    slot.removeEventListener("pointercancel", stop);
  };
  // Captured, the pointer's moves come to the slot even over an app frame.
  slot.setPointerCapture(press.pointerId);
  slot.addEventListener("pointermove", move);
  slot.addEventListener("pointerup", stop);
  slot.addEventListener("pointercancel", stop);
}

async function dropApp(from, to) {
  const t = front;
  if (t.busy) {
    flash(L("msg.still_working_short"), true);
    return;
  }
  if (to === 0) t.selected = null;
  t.followWindow = to === 0 ? null : to;
  try {
    await call("take_app", {
      task: t.id,
      to,
      from: from.id,
      widget: from.widgetId,
      title: from.widgetTitle || taskLabel(from),
    });
    dropTask(from);
  } catch (e) {
    t.followWindow = null;
    flash(e, true);
  }
}

/** The set-aside arrow of window `f` of task `t`: that window's app moves into a new parked task. */
export async function setAsideWindow(t, f) {
  const windows = windowsOf(t);
  const index = windows.indexOf(f);
  if (index < 0) return;
  if (windows.length === 1) {
    newTask();
    return;
  }
  const into = createTask();
  park(into);
  renderRail();
  layoutTasks(true);
  try {
    await call("set_aside_app", {
      task: t.id,
      index,
      into: into.id,
      widget: t.widgetId || null,
      title: t.widgetTitle || "",
    });
  } catch (e) {
    dropTask(into);
    flash(e, true, t);
  }
}

// Saving the rail. Saves are numbered: one that started earlier never overwrites a later one's result.
let restoring = true;
let saveTimer = 0;
let savesStarted = 0;
let lastWritten = 0;

function requestSave() {
  if (restoring) return;
  clearTimeout(saveTimer);
  saveTimer = setTimeout(saveRail, SAVE_MS);
}

async function saveRail() {
  const number = ++savesStarted;
  const list = [];
  for (const t of parked()) {
    if (t.widget) {
      try {
        t.appId = await callQuietly("task_app", { task: t.id });
      } catch {
        // "busy" while a turn holds the conversation: the id last known stays.
      }
    }
    if (typeof t.appId === "number") list.push(keptEntry({ app: t.appId }, t));
    else if (t.browserUrl) list.push({ url: t.browserUrl });
  }
  // The front task is only read here: what it shows is the stage's business, not the save's.
  const shown = front;
  let shownApp = shown.appId;
  if (shown.widget) {
    try {
      const id = await callQuietly("task_app", { task: shown.id });
      if (typeof id === "number") shownApp = id;
    } catch {
      // As above.
    }
  }
  const kept = typeof shownApp === "number" ? keptEntry({ app: shownApp }, shown) : shown.browserUrl ? { url: shown.browserUrl } : null;
  if (number < lastWritten) return;
  lastWritten = number;
  const write = () => {
    if (list.length) localStorage.setItem(SAVE_KEY, JSON.stringify(list));
    else localStorage.removeItem(SAVE_KEY);
    if (kept) localStorage.setItem(FRONT_KEY, JSON.stringify(kept));
    else localStorage.removeItem(FRONT_KEY);
  };
  try {
    write();
    toldUnsaved = false;
  } catch {
    // A full storage: the gallery's pictures are only a cache, so they make room; else the person is told once.
    try {
      localStorage.removeItem(THUMBS_KEY);
      write();
      toldUnsaved = false;
    } catch {
      if (!toldUnsaved) flash(L("rail.unsaved"), true);
      toldUnsaved = true;
    }
  }
}
let toldUnsaved = false;

/**
 * A saved task with its number, its name and the ids of the pages in its windows: after the page's web process
 * ended, the task that comes back goes on with that task's conversation, and the app whose page hung it is
 * known, and named on the rail though it is not opened.
 */
function keptEntry(entry, t) {
  entry.task = t.id;
  if (t.widgetTitle && t.widgetTitle.trim()) entry.title = t.widgetTitle;
  const pages = windowsOf(t)
    .map((f) => f && f.dataset.page)
    .filter(Boolean);
  if (pages.length) entry.pages = pages;
  return entry;
}

/** What open_from_cache is asked for a saved task brought back into task `t`: after an end, with its conversation. */
function reopenArgs(t, entry, ended) {
  const args = { task: t.id, id: entry.app };
  if (ended && typeof entry.task === "number") args.from = entry.task;
  return args;
}

/**
 * Whether the app saved as `entry` comes back stopped after the page's end `ended` (from page_ended): after a
 * hang, the app whose page hung it, or every app when which one is not known; never after a crash.
 */
function stoppedBy(ended, entry) {
  if (!ended || ended.ended !== "hung") return false;
  if (typeof ended.page !== "string") return true;
  return Array.isArray(entry.pages) && entry.pages.includes(ended.page);
}

/**
 * After the page's web process ended (`ended`, from page_ended): the task that was in front comes back in
 * front, its app opened again, as a parked one comes back after a restart; an app that hung the page is not
 * opened again: its task comes back with a line saying it stopped responding.
 */
async function restoreFront(ended) {
  let saved = null;
  try {
    saved = JSON.parse(localStorage.getItem(FRONT_KEY));
  } catch {
    saved = null;
  }
  if (!saved || typeof saved !== "object") return;
  const t = createTask();
  if (typeof saved.url === "string") {
    t.browserUrl = saved.url;
    t.fresh = false;
  } else if (typeof saved.app === "number") {
    t.appId = saved.app;
    t.fresh = false;
    if (typeof saved.title === "string") t.widgetTitle = saved.title;
    if (!stoppedBy(ended, saved)) {
      try {
        const opened = await call("open_from_cache", reopenArgs(t, saved, ended));
        t.firstPrompt = (opened && (opened.prompt || opened.title)) || "";
      } catch {
        dropTask(t);
        return;
      }
    }
  } else {
    dropTask(t);
    return;
  }
  switchTo(t);
  if (typeof saved.app === "number" && stoppedBy(ended, saved)) setCaption(t, { html: L("task.stopped_hung"), error: true });
  renderTask(t);
}

/**
 * At start-up: puts the parked tasks of the last run back, oldest first (the newest ends on top); on a page
 * loaded again after its web process ended (`ended`, from page_ended), the task that was in front too. After
 * a hang the app that hung the page is not opened again by itself (every app, when which one is not known).
 */
export async function restoreParked(ended = null) {
  try {
    await restoreRail(ended);
    if (ended) await restoreFront(ended);
  } finally {
    restoring = false;
    renderRail();
    layoutTasks();
  }
}

async function restoreRail(ended = null) {
  let saved = null;
  try {
    saved = JSON.parse(localStorage.getItem(SAVE_KEY));
  } catch {
    saved = null;
  }
  if (!Array.isArray(saved) || !multitask()) return;
  for (const entry of saved.slice().reverse()) {
    if (!entry || typeof entry !== "object") continue;
    if (typeof entry.url === "string") {
      const t = createTask();
      t.browserUrl = entry.url;
      t.fresh = false;
      park(t);
    } else if (typeof entry.app === "number") {
      const t = createTask();
      park(t);
      // The app that hung the page would freeze the window once more: it comes back stopped, as the front one
      // does.
      if (stoppedBy(ended, entry)) {
        t.appId = entry.app;
        t.fresh = false;
        if (typeof entry.title === "string") t.widgetTitle = entry.title;
        setCaption(t, { html: L("task.stopped_hung"), error: true });
        renderTask(t);
        continue;
      }
      try {
        const opened = await call("open_from_cache", reopenArgs(t, entry, ended));
        t.firstPrompt = (opened && (opened.prompt || opened.title)) || "";
        t.fresh = false;
        t.appId = entry.app;
        renderTask(t);
      } catch {
        dropTask(t);
      }
    }
  }
}

const windowApi = window.__BRELIN__ && window.__BRELIN__.window;

function syncTitle() {
  const name = front.widget && front.widgetTitle && front.widgetTitle.trim() ? `${PRODUCT} - ${front.widgetTitle}` : PRODUCT;
  if (document.title === name) return;
  document.title = name;
  try {
    Promise.resolve(windowApi.getCurrentWindow().setTitle(name)).catch(() => {});
  } catch {
    // No native window (a plain browser without the shim's stand-in).
  }
}

/** Brings the rail, the window title and the buttons beside the message box up to date. */
export function renderRail() {
  requestSave();
  syncTitle();
  const hasRail = railList.children.length > 0;
  rail.hidden = !hasRail;
  app.classList.toggle("has-rail", hasRail);
  const empty = isEmpty(front);
  pauseBtn.hidden = !(multitask() && !empty);
  askChatBtn.hidden = !(!empty && canChat());
  appPromptsBtn.hidden = !(front.widget && front.widgetId);
  appPromptsBtn.dispatchEvent(new CustomEvent("front-app", { detail: { task: front.id, id: front.widgetId || null } }));
  presentBtn.hidden = empty;
  closeAppBtn.hidden = empty;
  if (empty && presenting()) setPresenting(false);
}

/** Brings one task's web placeholder and, while parked, its slot up to date. */
export function renderTask(t) {
  t.webNote.hidden = !t.browserUrl;
  t.webNote.textContent = t.browserUrl ? "🌐 " + hostOf(t.browserUrl) : "";
  if (!t.slot) return;
  requestSave();
  const label = taskLabel(t);
  const title = t.slot.querySelector(".slot-title");
  title.textContent = label;
  t.slot.title = label;
  t.slot.classList.toggle("busy", t.busy && !t.choiceId);
  t.slot.classList.toggle("waiting", !!t.choiceId);
  t.slot.classList.toggle("error", !t.busy && !!(t.cap && t.cap.error));
}

let stageRect = null;

function measureStage() {
  if (ui.active) {
    const r = stage.getBoundingClientRect();
    if (r.width > 0 && r.height > 0) stageRect = { left: r.left, top: r.top, width: r.width, height: r.height };
  }
  const s = stageRect || {
    left: 16,
    top: 50,
    width: Math.max(320, window.innerWidth - 32),
    height: Math.max(200, window.innerHeight - 190),
  };
  // Idle, the stage is not laid out where a task shows, and the last measure may date from before the rail
  // came: the front task's view (empty, but taking the pointer) is kept beside the rail, or it would lie over
  // the rail's slots and buttons and take their clicks and their tooltips.
  const side = rail.hidden ? 0 : rail.getBoundingClientRect().right;
  if (s.left >= side) return s;
  const right = s.left + s.width;
  return { ...s, left: side + 16, width: Math.max(320, right - side - 16) };
}

let parkedTimer = 0;
// A change of the stage that came during the front task's turn and that the parked views have not followed yet.
let parkedOwed = false;

// A turn's caption takes the bottom of the stage while the turn is on and gives it back at its end. A parked view
// given a new size lays out and repaints its whole app, all of them in the page's one thread: following the stage
// during the turn and back after it would lay every parked app out twice a turn, just as the new app fades in.
function settleParked() {
  parkedTimer = 0;
  if (front.busy) parkedOwed = true;
  else layoutTasks(false);
}

/**
 * The front task's turn is over: the parked views follow a change of the stage made during it once the stage has
 * been still for PARKED_SETTLE_MS after the turn, which gives the caption the time to start folding away.
 */
export function followStageAfterTurn() {
  if (parkedOwed || parkedTimer) layoutTasks(false, { parkedLater: true });
}

/**
 * Places every task view over the stage or its rail slot. With `parkedLater` only the views on the stage are
 * placed now, and the parked ones (with the rail's thumbnail shape) once the stage has kept its size for
 * PARKED_SETTLE_MS and the front task's turn is over.
 */
export function layoutTasks(animate = false, { parkedLater = false } = {}) {
  const s = measureStage();
  clearTimeout(parkedTimer);
  parkedTimer = 0;
  if (parkedLater) parkedTimer = setTimeout(settleParked, PARKED_SETTLE_MS);
  else {
    parkedOwed = false;
    rail.style.setProperty("--stage-ar", `${s.width} / ${s.height}`);
  }
  const anim = animate && !reducedMotion();
  // Every slot is measured before any view changes: a measure after a change would lay the whole page out again,
  // once for each parked task. A value that is already in place is not written again.
  const places = [];
  for (const t of tasks.values()) {
    const isParked = !!t.slot && t !== front;
    if (isParked && parkedLater) continue;
    let x = s.left;
    let y = s.top;
    let scale = 1;
    if (isParked) {
      const r = t.slot.querySelector(".thumb").getBoundingClientRect();
      x = r.left;
      y = r.top;
      scale = r.width / s.width;
    }
    places.push([t.el, x, y, scale]);
  }
  const set = (style, name, value) => {
    if (style.getPropertyValue(name) !== value) style.setProperty(name, value);
  };
  for (const [el, x, y, scale] of places) {
    el.classList.toggle("anim", anim);
    set(el.style, "width", s.width + "px");
    set(el.style, "height", s.height + "px");
    set(el.style, "transform", `translate(${x}px, ${y}px) scale(${scale})`);
    set(el.style, "--s", String(scale));
  }
}

/** Turns multitasking on or off; resolves false when the person declined closing the parked tasks. */
export async function setMultitask(on) {
  if (!on) {
    const waiting = parked();
    const kept = waiting.filter((t) => !isEmpty(t)).length;
    if (kept > 0 && !(await window.confirm(L("mode.close_parked", { n: kept })))) return false;
    for (const t of waiting) dropTask(t);
  }
  setStatus(await call("set_multitask", { enabled: !!on }));
  renderRail();
  layoutSplit(front);
  return true;
}

// The views follow the stage, the rail and the window without animation.
function sameRect(a, b) {
  return a && b && a.left === b.left && a.top === b.top && a.width === b.width && a.height === b.height;
}
const relayout = () => layoutTasks(false);
// A stage that changes size changes it frame after frame (the caption folding away, the window being
// resized): a parked view given a new size lays out and repaints its whole app, so the rail follows once the
// stage is still, and the frames of a new app load without that work in the way.
new ResizeObserver(() => {
  const before = stageRect;
  measureStage();
  if (!sameRect(before, stageRect)) layoutTasks(false, { parkedLater: true });
}).observe(stage);
new ResizeObserver(relayout).observe(rail);
railList.addEventListener("scroll", relayout, { passive: true });
window.addEventListener("resize", relayout);
