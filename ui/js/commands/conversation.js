// Starting a conversation over: /clear (Ctrl+R; /new and Ctrl+N in single-task mode), /clear-all and /rebuild;
// and /stats, the model's report on the past requests, which the back end never keeps as an app.
import { submitRequest } from "../agent.js";
import { call } from "../core/api.js";
import { input } from "../core/dom.js";
import { L } from "../core/i18n.js";
import { clearStage, setActive, setBusy, setCaption } from "../stage/layout.js";
import { closeTask, createTask, front, parked, renderRail, setConversationClearer, switchTo, tasks } from "../stage/tasks.js";

/** Clears the front task's conversation; rejects (changing nothing) when the back end refuses. */
export async function cmdClear() {
  const t = front;
  await call("new_conversation", { task: t.id });
  if (t.busy) setBusy(t, false);
  clearStage(t);
  setCaption(t);
  if (t === front) setActive(false);
  t.fresh = true;
  t.firstPrompt = "";
  renderRail();
}
setConversationClearer(cmdClear);

/** Closes every task, the parked ones too, and starts over with one empty screen. */
export async function cmdClearAll() {
  for (const t of parked()) closeTask(t);
  const old = front;
  switchTo(createTask());
  if (tasks.has(old.id)) closeTask(old);
  setActive(false);
  input.focus();
}

/** Starts over with the same request, skipping the library. */
export async function cmdRebuild() {
  const prompt = front.firstPrompt;
  if (!prompt) return;
  await cmdClear();
  await submitRequest(front, prompt, { skipCache: true });
}

/** /stats: the model draws a report of the requests' timings, models and tokens in the front task. */
export async function cmdStats() {
  const t = front;
  if (t.busy) throw L("msg.still_working_short");
  await submitRequest(t, "/stats", { stats: true });
}
