// The page-wide keys: full screen, presenting, quitting, focus, the task keys, zoom, starting over, stopping a
// request, the help, and typing into the message box from anywhere. The menu bar and the app frames' relay
// run the same actions by name through `handleShortcut`.
import { callQuietly, quitApp } from "../core/api.js";
import { $, closeAppBtn, input, pauseBtn } from "../core/dom.js";
import { errText, L } from "../core/i18n.js";
import { current } from "../overlays.js";
import { flash, presenting, setPresenting, showHint } from "../stage/layout.js";
import { closeTask, front, isEmpty, multitask, newTask, swapTask } from "../stage/tasks.js";
import { cancelRoom } from "../widgets/split.js";
import { setRelayHooks } from "../widgets/bridge.js";
import { stepZoom } from "../widgets/zoom.js";
import { cmdClear } from "../commands/conversation.js";
import { cmdHelp, commandNamed, isAvailable } from "../commands/registry.js";
import { stopTurn } from "./input.js";

/** "zoom-in", "zoom-out" or "zoom-reset" for Ctrl (or Cmd) with +/=, -/_ or 0 and no Alt; else "". */
export function zoomKey(e) {
  if (e.altKey || !(e.ctrlKey || e.metaKey)) return "";
  if (e.key === "+" || e.key === "=") return "zoom-in";
  if (e.key === "-" || e.key === "_") return "zoom-out";
  if (e.key === "0") return "zoom-reset";
  return "";
}

function focusToggle() {
  const frame = front.widget;
  if (document.activeElement === input && frame && !current) {
    frame.focus();
    frame.contentWindow?.focus();
  } else {
    input.focus();
  }
}

const run = (fn) =>
  Promise.resolve()
    .then(fn)
    .catch((e) => flash(errText(e), true));

/** Runs one named shortcut under the same conditions as its key. */
export function handleShortcut(name) {
  switch (name) {
    case "F11":
      return callQuietly("toggle_fullscreen")
        .then((full) => full && showHint(L("fullscreen.hint")))
        .catch(() => {});
    case "quit":
      return run(quitApp);
    case "focus":
      return focusToggle();
    case "new":
      if (!current) newTask();
      return;
    case "clear":
      if (!current && isAvailable("/clear")) return run(cmdClear);
      return;
    case "swap":
      if (!current && multitask()) swapTask();
      return;
    case "zoom-in":
      return stepZoom(1);
    case "zoom-out":
      return stepZoom(-1);
    case "zoom-reset":
      return stepZoom(0);
  }
}

function inEditable(target) {
  return target instanceof Element && !!target.closest("textarea, input, select, [contenteditable=''], [contenteditable='true']");
}

window.addEventListener("keydown", (e) => {
  if (!e.key) return;
  const ctrl = e.ctrlKey || e.metaKey;
  const key = e.key.length === 1 ? e.key.toLowerCase() : e.key;
  const plainCtrl = ctrl && !e.altKey && !e.shiftKey;
  let act = null;
  if (e.key === "F11") act = () => handleShortcut("F11");
  else if (e.key === "F10") act = () => setPresenting(!presenting());
  else if (e.key === "Escape" && presenting() && !current) return setPresenting(false);
  else if (plainCtrl && key === "q") act = () => handleShortcut("quit");
  else if (plainCtrl && key === "l") act = focusToggle;
  else if (plainCtrl && key === "o" && !current && document.activeElement === input) act = () => run(() => commandNamed("/my-apps").run(""));
  else if (plainCtrl && key === "n" && !current) act = () => handleShortcut("new");
  else if (ctrl && e.key === "Tab" && !current && multitask()) act = () => handleShortcut("swap");
  else if (zoomKey(e)) act = () => handleShortcut(zoomKey(e));
  else if (plainCtrl && key === "r" && !current && isAvailable("/clear")) act = () => handleShortcut("clear");
  else if (plainCtrl && key === "w" && !current && !isEmpty(front)) act = () => closeTask(front);
  else if (e.key === "F5") act = () => {};
  else if (e.key === "Escape" && !current) {
    if (front.busy) stopTurn();
    else if (front.pending) cancelRoom(front);
    return;
  } else if (e.key === "?" && !current && !ctrl && !e.altKey && !inEditable(e.target)) act = () => run(cmdHelp);
  else if (e.key.length === 1 && !current && !ctrl && !e.altKey && (e.target === document.body || e.target === document.documentElement)) {
    input.focus();
    return;
  }
  if (!act) return;
  e.preventDefault();
  act();
});

// WebKit's own context menu is gone, except where text is read or edited.
window.addEventListener("contextmenu", (e) => {
  if (e.target instanceof Element && e.target.closest("textarea, input, .md")) return;
  e.preventDefault();
});

$("rail-new").addEventListener("click", () => newTask());
pauseBtn.addEventListener("click", () => newTask());
closeAppBtn.addEventListener("click", () => closeTask(front));

setRelayHooks({ shortcut: (name) => handleShortcut(name) });
