// App frames: each app page in a sandboxed frame at its own origin. The frame may run scripts, keep its own
// storage, use forms, dialogs, downloads, pointer lock and pop-ups, but never navigates the host page
// (no top navigation) and its pop-ups stay sandboxed.
import { L } from "../core/i18n.js";
import { widgetSrc } from "../core/widget-src.js";
import { forgetFrame, pushPeerState, registerFrame, setCompleted, taskRecord } from "./bridge.js";

export const FRAME_SANDBOX =
  "allow-scripts allow-same-origin allow-forms allow-modals allow-downloads allow-pointer-lock allow-popups";
export const FRAME_ALLOW = "clipboard-write; fullscreen; microphone; camera";

/** A new app frame for page `id` (not yet in the document). */
export function makeFrame(id, title) {
  const frame = document.createElement("iframe");
  frame.className = "widget";
  frame.setAttribute("sandbox", FRAME_SANDBOX);
  frame.setAttribute("allow", FRAME_ALLOW);
  frame.title = title || L("widget.title");
  frame.dataset.page = id;
  frame.dataset.appTitle = title || "";
  frame.src = widgetSrc(id);
  return frame;
}

/**
 * Shows app frame `frame` once its page has loaded: it is drawn only when `ready` (tasks.css), marked so in the
 * load itself (the served page carries the theme, so its first drawn frame has the app's own colours), and
 * fades in from that frame on. `previous`, the frame it replaces and that stays drawn behind it until then, goes
 * once the fade is over (so nothing behind shows through it), and never before the load.
 */
export function revealWhenLoaded(frame, previous = null) {
  frame.addEventListener(
    "load",
    () => {
      frame.classList.add("ready");
      // Reading the style starts the fade now rather than at the next frame's style pass; its length is the
      // sheet's own: none under reduced motion.
      const fade = parseFloat(getComputedStyle(frame).transitionDuration) * 1000 || 0;
      if (previous) setTimeout(() => previous.remove(), fade);
    },
    { once: true },
  );
}

/**
 * Shows app page `id` as window `index` (0: the task's app) of `task` in `container`; `app` is the library id
 * of the app shown, when it has one. A new app empties the task's app errors and counts as not completed;
 * the frame it replaces goes once the new one has loaded and faded in. Answers the new frame.
 */
export function loadWidget(task, { id, title = "", app = null, index = 0, container }) {
  const rec = taskRecord(task);
  const previous = rec.windows[index];
  const frame = makeFrame(id, title);
  if (index === 0) {
    rec.errors = [];
    setCompleted(task, false);
    rec.app = app;
  }
  registerFrame(frame, { task, index, page: id, app });
  if (previous) forgetFrame(previous);
  revealWhenLoaded(frame, previous);
  (container || document.getElementById("stage") || document.body).appendChild(frame);
  pushPeerState(task);
  return frame;
}

/** Removes window `index` of `task` (a closed split window); the other windows learn the new count. */
export function removeWidget(task, index) {
  const rec = taskRecord(task);
  const frame = rec.windows[index];
  if (!frame) return;
  forgetFrame(frame);
  frame.remove();
  pushPeerState(task);
}
