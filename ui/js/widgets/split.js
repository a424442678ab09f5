// The window layer of a task's stage: window 0 (the app) and the extra windows of a split screen, laid out
// by the tree that "agent://split" sends, each in its own app frame (frames.js) known to the relay
// (bridge.js). A window bar splits a window or closes it, a divider between two windows changes their sizes;
// a window's number is dragged onto another to swap them, and its arrow sets its app aside into a new task;
// all ask the back end (add_window, close_in_window, swap_windows, set_aside_app, resize_split, cancel_split),
// which answers with the new screen. Frames are moved by style only, never re-inserted: a frame taken out of the document reloads.
import { call } from "../core/api.js";
import { L } from "../core/i18n.js";
import { flash, showAnswer, syncPlaceholder, updateThinker } from "../stage/layout.js";
import { front, renderRail, setAsideWindow } from "../stage/tasks.js";
import { makeFrame, revealWhenLoaded } from "./frames.js";
import { forgetFrame, forgetTask, pushPeerState, registerFrame, setCompleted, setWindows } from "./bridge.js";

const MIN_SHARE = 5;

/** Puts app page `id` into window 0 of task `t`; `app` is the library id of the app shown, when it has one. */
export function loadWidget(t, id, label, app = null) {
  const frame = makeFrame(id, label);
  const previous = t.widget;
  registerFrame(frame, { task: t.id, index: 0, page: id, app });
  // The old app stays in view until the new one has its page and has faded in over it.
  if (previous) forgetFrame(previous);
  revealWhenLoaded(frame, previous);
  t.frameWrap.append(frame);
  t.widget = frame;
  t.widgetId = String(id);
  // The menus and the share button act on a saved app by this id; a page not saved yet has none until its
  // turn ends.
  t.appId = app;
  t.widgetTitle = label || "";
  t.widgetErrors = [];
  t.completed = false;
  setCompleted(t.id, false);
  layoutSplit(t);
  pushPeerState(t.id);
  showAnswer(t, "");
  if (t === front) {
    updateThinker();
    renderRail();
    syncPlaceholder();
  }
  return frame;
}

/** The task's window frames in window order: window 0 (possibly null), then the extras. */
export function windowsOf(t) {
  return [t.widget || null, ...(t.extras || [])];
}

/** Takes every window off the task's stage; the relay forgets them. */
export function clearWindows(t) {
  forgetTask(t.id);
  t.frameWrap.replaceChildren();
  t.widget = null;
  t.extras = [];
  t.tree = null;
  t.pending = null;
  t.selected = null;
}

// ---- layout ----

/** Each window's box (percentages of the stage) under `node`, and each split's dividers. */
function measure(node, box, path, boxes, dividers) {
  if (typeof node === "number") {
    boxes[node] = box;
    return;
  }
  if (!node || !Array.isArray(node.children) || !Array.isArray(node.sizes)) return;
  const right = node.split === "right";
  const total = node.sizes.reduce((a, b) => a + (Number(b) || 0), 0) || 1;
  let at = 0;
  node.children.forEach((child, i) => {
    const share = (Number(node.sizes[i]) || 0) / total;
    const sub = right
      ? { x: box.x + box.w * at, y: box.y, w: box.w * share, h: box.h }
      : { x: box.x, y: box.y + box.h * at, w: box.w, h: box.h * share };
    if (i > 0) dividers.push({ node, path, after: i - 1, right, box });
    at += share;
    measure(child, sub, path.concat(i), boxes, dividers);
  });
}

function place(el, box) {
  el.style.position = "absolute";
  el.style.left = box.x + "%";
  el.style.top = box.y + "%";
  el.style.width = box.w + "%";
  el.style.height = box.h + "%";
}

function button(cls, label, text, run) {
  const b = document.createElement("button");
  b.type = "button";
  b.className = cls;
  b.title = label;
  b.setAttribute("aria-label", label);
  b.textContent = text;
  b.addEventListener("click", (e) => {
    e.stopPropagation();
    run();
  });
  return b;
}

function ask(command, args) {
  return call(command, args).catch((e) => flash(e, true));
}

function barOf(t, index) {
  const bar = document.createElement("div");
  bar.className = "win-bar";
  bar.dataset.window = String(index);
  // The window's number is its handle: dropped on the middle of another window the two change places, on
  // one of its edges the window moves to that side of it.
  const number = document.createElement("span");
  number.className = "win-number";
  number.textContent = String(index);
  number.title = L("win.move");
  number.addEventListener("pointerdown", (e) => {
    if (windowsOf(t).filter(Boolean).length < 2) return;
    e.preventDefault();
    dragOnto(t, number, e, String(index), (to, side) => {
      if (to === index) return;
      if (side) ask("move_window", { task: t.id, window: index, place: { beside: to, side } });
      else ask("swap_windows", { task: t.id, a: index, b: to });
    }, { sides: true });
  });
  bar.append(
    number,
    button("win-split-right", L("win.split_right"), "⇥", () =>
      ask("add_window", { task: t.id, place: { beside: index, side: "right" } })),
    button("win-split-down", L("win.split_down"), "⤓", () =>
      ask("add_window", { task: t.id, place: { beside: index, side: "below" } })),
  );
  bar.append(button("win-set-aside", L("win.set_aside"), "↗", () => setAsideWindow(t, windowsOf(t)[index])));
  // The back end first empties a window that shows an app and closes only a window that is already empty.
  if (index > 0) bar.append(button("win-close", L("win.close"), "×", () => ask("close_in_window", { task: t.id, index })));
  return bar;
}

/** Places the task's windows as its tree says (window 0 fills the stage without one), with bars and dividers. */
export function layoutSplit(t) {
  const windows = windowsOf(t);
  const open = windows.filter(Boolean).length;
  t.frameWrap.classList.toggle("has-app", !!t.widget);
  t.frameWrap.classList.toggle("split", open > 1);
  const boxes = [];
  const dividers = [];
  const whole = { x: 0, y: 0, w: 100, h: 100 };
  if (t.tree != null && open > 1) measure(t.tree, whole, [], boxes, dividers);
  else boxes[0] = whole;
  // While a divider is dragged it stays (it holds the pointer); the others are drawn again after the release.
  const keep = t.dragging ? "" : ", :scope > .win-divider";
  for (const old of t.frameWrap.querySelectorAll(":scope > .win-bar, :scope > .win-room" + keep)) old.remove();
  windows.forEach((frame, index) => {
    if (!frame) return;
    const box = boxes[index] || (index === 0 ? whole : null);
    frame.hidden = !box;
    if (!box) return;
    place(frame, box);
    if (t.widget) {
      const bar = barOf(t, index);
      bar.style.position = "absolute";
      bar.style.right = 100 - box.x - box.w + "%";
      bar.style.top = box.y + "%";
      t.frameWrap.append(bar);
    }
  });
  // The frame that replaced window 0 and the one it replaces share window 0's box until the new one has faded in.
  for (const frame of t.frameWrap.querySelectorAll(":scope > iframe.widget")) {
    if (!windows.includes(frame) && boxes[0]) place(frame, boxes[0]);
  }
  if (!t.dragging) for (const d of dividers) t.frameWrap.append(divider(t, d));
  if (t.pending && boxes[t.pending.beside]) t.frameWrap.append(roomOf(t, boxes[t.pending.beside], t.pending.side));
}

// The dashed room kept for the task's next window, beside the window the model chose.
function roomOf(t, box, side) {
  const room = document.createElement("div");
  room.className = "win-room";
  const half = { ...box };
  if (side === "right") half.x = box.x + box.w / 2, half.w = box.w / 2;
  else if (side === "left") half.w = box.w / 2;
  else if (side === "below") half.y = box.y + box.h / 2, half.h = box.h / 2;
  else half.h = box.h / 2;
  place(room, half);
  const label = document.createElement("span");
  label.textContent = L("win.waiting");
  room.append(label, button("win-room-cancel", L("win.room_cancel"), "×", () => cancelRoom(t)));
  return room;
}

/** Gives up the room kept for the task's next window. */
export function cancelRoom(t) {
  if (!t || !t.pending) return;
  t.pending = null;
  layoutSplit(t);
  ask("cancel_split", { task: t.id });
}

// A divider between children `after` and `after + 1` of a split: dragging it moves the border between
// them, and the release sends the sizes shown, once.
function divider(t, { node, path, after, right, box }) {
  const el = document.createElement("div");
  el.className = "win-divider " + (right ? "across" : "down");
  el.title = L(right ? "win.resize_x" : "win.resize_y");
  const total = node.sizes.reduce((a, b) => a + (Number(b) || 0), 0) || 1;
  const at = (sizes) => {
    const sum = sizes.reduce((a, b) => a + (Number(b) || 0), 0) || 1;
    const before = sizes.slice(0, after + 1).reduce((a, b) => a + (Number(b) || 0), 0) / sum;
    if (right) place(el, { x: box.x + box.w * before, y: box.y, w: 0, h: box.h });
    else place(el, { x: box.x, y: box.y + box.h * before, w: box.w, h: 0 });
  };
  at(node.sizes);
  el.addEventListener("pointerdown", (e) => {
    e.preventDefault();
    const rect = t.frameWrap.getBoundingClientRect();
    const start = node.sizes.map((s) => (Number(s) || 0) * (100 / total));
    const pair = start[after] + start[after + 1];
    const span = right ? (rect.width * box.w) / 100 : (rect.height * box.h) / 100;
    const from = right ? e.clientX : e.clientY;
    let sizes = start;
    const move = (ev) => {
      const moved = (((right ? ev.clientX : ev.clientY) - from) / (span || 1)) * 100;
      const first = Math.min(pair - MIN_SHARE, Math.max(MIN_SHARE, start[after] + moved));
      sizes = start.slice();
      sizes[after] = first;
      sizes[after + 1] = pair - first;
      node.sizes = sizes;
      layoutSplit(t);
      at(sizes);
    };
    const up = () => {
      el.removeEventListener("pointermove", move);
      el.removeEventListener("pointerup", up);
      el.removeEventListener("pointercancel", up);
      t.dragging = null;
      layoutSplit(t);
      if (sizes !== start) ask("resize_split", { task: t.id, path, sizes: sizes.map((s) => Math.round(s * 100) / 100) });
    };
    // Captured, the pointer's moves come here even over an app frame.
    t.dragging = el;
    el.setPointerCapture(e.pointerId);
    el.addEventListener("pointermove", move);
    el.addEventListener("pointerup", up);
    el.addEventListener("pointercancel", up);
  });
  return el;
}

/** The share of a window's width or height, from an edge, where a drop means "beside it on that side". */
const EDGE = 0.25;

/** The side of box `r` whose edge zone holds the point, the nearest edge first; null in the middle. */
export function edgeAt(r, x, y) {
  const fromEdge = [
    ["left", (x - r.left) / r.width],
    ["right", (r.right - x) / r.width],
    ["above", (y - r.top) / r.height],
    ["below", (r.bottom - y) / r.height],
  ].sort((a, b) => a[1] - b[1])[0];
  return fromEdge[1] < EDGE ? fromEdge[0] : null;
}

/**
 * Follows the pointer of press `e` on `handle` with `label`; released over one of the front task `t`'s windows
 * it calls `drop` with that window's number and, with `sides`, the side whose edge zone it was released in
 * (null in the middle). Escape or a release elsewhere drops nothing.
 */
export function dragOnto(t, handle, e, label, drop, { sides = false } = {}) {
  const ghost = document.createElement("div");
  ghost.className = "drag-label";
  ghost.textContent = label;
  document.body.append(ghost);
  const over = (ev) => {
    for (const [index, f] of windowsOf(t).entries()) {
      if (!f || f.hidden) continue;
      const r = f.getBoundingClientRect();
      if (ev.clientX >= r.left && ev.clientX < r.right && ev.clientY >= r.top && ev.clientY < r.bottom) {
        return { index, side: sides ? edgeAt(r, ev.clientX, ev.clientY) : null };
      }
    }
    return { index: -1, side: null };
  };
  const move = (ev) => {
    ghost.style.transform = `translate(${ev.clientX + 12}px, ${ev.clientY + 12}px)`;
    const at = over(ev);
    for (const [i, f] of windowsOf(t).entries()) {
      if (!f) continue;
      f.classList.toggle("drop-target", i === at.index);
      if (i === at.index && at.side) f.dataset.dropSide = at.side;
      else delete f.dataset.dropSide;
    }
  };
  const stop = () => {
    ghost.remove();
    for (const f of windowsOf(t)) {
      if (!f) continue;
      f.classList.remove("drop-target");
      delete f.dataset.dropSide;
    }
    handle.removeEventListener("pointermove", move);
    handle.removeEventListener("pointerup", up);
    handle.removeEventListener("pointercancel", stop);
    window.removeEventListener("keydown", key, true);
    if (handle.hasPointerCapture(e.pointerId)) handle.releasePointerCapture(e.pointerId);
  };
  const up = (ev) => {
    const to = over(ev);
    stop();
    if (to.index >= 0) drop(to.index, to.side);
  };
  const key = (ev) => {
    if (ev.key !== "Escape") return;
    ev.preventDefault();
    ev.stopPropagation();
    stop();
  };
  // Captured, the pointer's events come here even over an app frame.
  handle.setPointerCapture(e.pointerId);
  handle.addEventListener("pointermove", move);
  handle.addEventListener("pointerup", up);
  handle.addEventListener("pointercancel", stop);
  window.addEventListener("keydown", key, true);
  move(e);
}

/**
 * Applies "agent://split" to task `t`: the tree and the room kept, a window opened ("index", "id", "title",
 * "app"), one closed ("close": n, the windows after it move down one) or every extra window closed
 * ("close": "all").
 */
export function applySplit(t, p) {
  if ("tree" in p) t.tree = p.tree;
  t.pending = p.pending ?? null;
  t.extras = t.extras || [];
  if (p.close === "all") {
    for (const f of t.extras) if (f) forgetFrame(f), f.remove();
    t.extras = [];
  } else if (Number.isInteger(p.close) && p.close > 0) {
    const f = t.extras[p.close - 1];
    if (f) forgetFrame(f), f.remove();
    t.extras.splice(p.close - 1, 1);
    if (t.selected === f) t.selected = null;
  }
  if (Number.isInteger(p.index) && p.index > 0 && p.id != null) {
    const frame = makeFrame(String(p.id), String(p.title ?? ""));
    frame.classList.add("extra");
    const old = t.extras[p.index - 1];
    if (old) forgetFrame(old), old.remove();
    registerFrame(frame, { task: t.id, index: p.index, page: String(p.id), app: p.app ?? null });
    revealWhenLoaded(frame);
    t.frameWrap.append(frame);
    t.extras[p.index - 1] = frame;
  }
  setWindows(t.id, windowsOf(t));
  layoutSplit(t);
  pushPeerState(t.id);
}
