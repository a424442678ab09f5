// Stand-in for the app frames and the window layer (js/widgets/frames.js and split.js), which the App frames
// work provides: each function here keeps the name and arguments that the stage calls, so that swapping the
// import is the whole change. This one shows window 0's app in a plain sandboxed frame, lays out no extra
// windows and follows the pointer for a drag onto window 0 only.
import { convertFileSrc } from "../core/api.js";
import { showAnswer, syncPlaceholder, updateThinker } from "./layout.js";
import { front, renderRail } from "./tasks.js";

/** A new app frame for page `id` (not yet on the page). */
export function makeFrame(id, title) {
  const frame = document.createElement("iframe");
  frame.className = "widget";
  frame.setAttribute("sandbox", "allow-scripts allow-forms allow-modals allow-popups allow-downloads");
  frame.title = title || "App";
  frame.src = convertFileSrc(String(id), "widget");
  return frame;
}

/** Puts app page `id` into window 0 of task `t`, in place of what it showed. */
export function loadWidget(t, id, label) {
  const frame = makeFrame(id, label);
  if (t.widget) t.widget.replaceWith(frame);
  else t.frameWrap.append(frame);
  t.widget = frame;
  t.widgetId = String(id);
  t.widgetTitle = label || "";
  t.widgetErrors = [];
  t.completed = false;
  layoutSplit(t);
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
  return [t.widget, ...(t.extras || [])];
}

/** Places the task's windows (window 0 fills the frame area in this stand-in). */
export function layoutSplit(t) {
  t.frameWrap.classList.toggle("has-app", !!t.widget);
}

/** Gives up the room kept for the task's next window (none is kept in this stand-in). */
export function cancelRoom() {}

/**
 * Follows the pointer of press `e` on `handle` with `label`; released over one of the front task `t`'s windows
 * it calls `drop` with that window's number. Escape or a release elsewhere drops nothing.
 */
export function dragOnto(t, handle, e, label, drop) {
  const ghost = document.createElement("div");
  ghost.className = "drag-label";
  ghost.textContent = label;
  document.body.append(ghost);
  const move = (ev) => {
    ghost.style.transform = `translate(${ev.clientX + 12}px, ${ev.clientY + 12}px)`;
    for (const [i, f] of windowsOf(t).entries()) if (f) f.classList.toggle("drop-target", i === over(ev));
  };
  const over = (ev) =>
    windowsOf(t).findIndex((f) => {
      if (!f) return false;
      const r = f.getBoundingClientRect();
      return ev.clientX >= r.left && ev.clientX < r.right && ev.clientY >= r.top && ev.clientY < r.bottom;
    });
  const stop = () => {
    ghost.remove();
    for (const f of windowsOf(t)) f?.classList.remove("drop-target");
    handle.removeEventListener("pointermove", move);
    handle.removeEventListener("pointerup", up);
    handle.removeEventListener("pointercancel", stop);
    window.removeEventListener("keydown", key, true);
    if (handle.hasPointerCapture(e.pointerId)) handle.releasePointerCapture(e.pointerId);
  };
  const up = (ev) => {
    const to = over(ev);
    stop();
    if (to >= 0) drop(to);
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
 * Applies "agent://split" to task `t`: a window opened ("index", "id", "title"), one closed ("close": n) or all
 * extra windows closed ("close": "all"); the layout fields are kept for the window layer.
 */
export function applySplit(t, p) {
  if ("tree" in p) t.tree = p.tree;
  t.pending = p.pending ?? null;
  if (p.close === "all") {
    for (const f of t.extras) f?.remove();
    t.extras = [];
  } else if (typeof p.close === "number" && p.close > 0) {
    const f = t.extras[p.close - 1];
    f?.remove();
    t.extras.splice(p.close - 1, 1);
    if (t.selected === f) t.selected = null;
  }
  if (typeof p.index === "number" && p.index > 0 && p.id != null) {
    const frame = makeFrame(p.id, p.title);
    frame.classList.add("extra");
    const old = t.extras[p.index - 1];
    if (old) old.replaceWith(frame);
    else t.frameWrap.append(frame);
    t.extras[p.index - 1] = frame;
  }
  layoutSplit(t);
}
