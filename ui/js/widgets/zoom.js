// The zoom of the stage's app windows: one factor for all of them, kept in local storage, set on the tasks
// layer as --zoom (the styles lay each frame out at 1/zoom of its box and scale it up from its corner).
import { tasksEl } from "../core/dom.js";
import { L } from "../core/i18n.js";
import { showHint } from "../stage/layout.js";

const KEY = "vq.zoom";
export const ZOOM_STEPS = [0.5, 0.67, 0.75, 0.8, 0.9, 1, 1.1, 1.25, 1.5, 1.75, 2, 2.5, 3];

function saved() {
  try {
    const z = Number(localStorage.getItem(KEY));
    return ZOOM_STEPS.includes(z) ? z : 1;
  } catch {
    return 1;
  }
}

let zoom = saved();

function apply() {
  if (tasksEl) tasksEl.style.setProperty("--zoom", String(zoom));
}
apply();

/** The zoom factor in force. */
export function currentZoom() {
  return zoom;
}

/** One step in (1), out (-1), or back to 100% (0); remembered and shown as a hint. */
export function stepZoom(dir) {
  const at = ZOOM_STEPS.indexOf(zoom);
  zoom = dir === 0 ? 1 : ZOOM_STEPS[Math.max(0, Math.min(ZOOM_STEPS.length - 1, at + Math.sign(dir)))];
  try {
    localStorage.setItem(KEY, String(zoom));
  } catch {
    // The zoom then lasts until the page reloads.
  }
  apply();
  showHint(L("zoom.hint", { pct: Math.round(zoom * 100) }));
  return zoom;
}
