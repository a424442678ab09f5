// The message box's keys and buttons, in their smallest form until the full message box (history,
// suggestions, slash list, the whole shortcut table) lands: Enter sends, Shift+Enter breaks the line, the send
// button stops a running turn, Escape stops it too, and the task shortcuts (Ctrl+N, Ctrl+W, Ctrl+Tab, F10).
import { callQuietly } from "../core/api.js";
import { $, closeAppBtn, form, input, pauseBtn } from "../core/dom.js";
import { autosize } from "../core/util.js";
import { submit } from "../agent.js";
import { current } from "../overlays.js";
import { presenting, setPresenting } from "../stage/layout.js";
import { closeTask, front, isEmpty, multitask, newTask, swapTask } from "../stage/tasks.js";

/** Stops the front task's running turn. */
export function stopTurn() {
  if (front.busy) callQuietly("cancel", { task: front.id }).catch(() => {});
}

form.addEventListener("submit", (e) => {
  e.preventDefault();
  if (front.busy) stopTurn();
  else submit();
});
input.addEventListener("input", autosize);
input.addEventListener("keydown", (e) => {
  if (e.key !== "Enter" || e.shiftKey || e.isComposing) return;
  e.preventDefault();
  submit();
});
$("rail-new").addEventListener("click", () => newTask());
pauseBtn.addEventListener("click", () => newTask());
closeAppBtn.addEventListener("click", () => closeTask(front));

window.addEventListener("keydown", (e) => {
  if (current) return;
  const ctrl = e.ctrlKey || e.metaKey;
  const key = e.key.toLowerCase();
  if (e.key === "Escape") {
    if (front.busy) stopTurn();
    else if (presenting()) setPresenting(false);
    else return;
  } else if (e.key === "F10") {
    setPresenting(!presenting());
  } else if (ctrl && !e.shiftKey && !e.altKey && key === "n") {
    newTask();
  } else if (ctrl && !e.shiftKey && !e.altKey && key === "w" && !isEmpty(front)) {
    closeTask(front);
  } else if (ctrl && e.key === "Tab" && multitask()) {
    swapTask();
  } else {
    return;
  }
  e.preventDefault();
});
