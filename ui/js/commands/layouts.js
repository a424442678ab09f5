// The /layout command and the steps the layouts card shares with it: saving the screen or a drawn tree under
// a name (asking whether to replace a taken name or keep both), opening a saved or drawn layout on a task as a
// fresh conversation (asking first when the screen holds windows that no layout keeps), exporting, importing
// and deleting layouts.
import { call } from "../core/api.js";
import { L } from "../core/i18n.js";
import { formCard, showOverlay } from "../overlays.js";
import { clearStage, flash, setCaption } from "../stage/layout.js";
import { createTask, front, multitask, renderRail, switchTo } from "../stage/tasks.js";
import { button, cmdLayouts, el } from "./layouts-card.js";
import { provide } from "./registry.js";

/** What the task shows in window 0, as the back end's `screen` argument describes it. */
export function screenOf(t) {
  if (t.widgetId) return { kind: "widget", id: t.widgetId, title: t.widgetTitle || "" };
  if (t.browserUrl) return { kind: "url", url: t.browserUrl };
  return { kind: "text", text: t.answerText || "" };
}

/** A card with a heading, a note and buttons; resolves with the chosen button's value, or null. */
function choiceCard(kind, heading, note, choices) {
  return showOverlay(kind, (root, close, signal) => {
    const actions = el("div", "card-actions");
    const cancel = button(L("common.cancel"));
    cancel.addEventListener("click", () => close(null), { signal });
    actions.append(cancel);
    for (const [value, label, primary] of choices) {
      const b = button(label, primary ? "primary" : "");
      b.dataset.choice = value;
      b.addEventListener("click", () => close(value), { signal });
      actions.append(b);
    }
    root.append(el("h2", "card-head", heading), el("p", "card-sub", note), actions);
    actions.lastChild.focus();
  });
}

/** Asks what to do with a taken name: "replace", "keep_both" or null. */
export function askTakenName(name) {
  return choiceCard("layout-taken", L("layouts.taken", { name }), L("layouts.taken_note"), [
    ["keep_both", L("layouts.keep_both")],
    ["replace", L("layouts.replace"), true],
  ]);
}

/** Asks before unsaved windows give way to a layout: "save", "open" or null. */
export function askUnsavedWindows() {
  return choiceCard("layout-unsaved", L("layouts.unsaved_heading"), L("layouts.unsaved_body"), [
    ["open", L("layouts.open_anyway")],
    ["save", L("layouts.save_first"), true],
  ]);
}

/** Saves with "ask" first; a taken name is put to `ask` and saved again as it answers. The name used, or null. */
async function saveAsking(save, name, ask) {
  const first = await save("ask");
  if (first !== null) return first;
  const how = await ask(name);
  return how ? save(how) : null;
}

/** Saves the task's screen as a layout; resolves with the name used, or null when the person gave up. */
export function saveScreen(name, { t = front, ask = askTakenName } = {}) {
  const save = (onConflict) => call("layout_save", { task: t.id, screen: screenOf(t), name, onConflict });
  return saveAsking(save, name, ask);
}

/** Saves a drawn tree of empty windows as a layout; the name used, or null. */
export function saveDrawn(name, tree, { ask = askTakenName } = {}) {
  return saveAsking((onConflict) => call("layout_save_design", { name, tree, onConflict }), name, ask);
}

async function saveFirst(t) {
  const form = await formCard({
    heading: L("layouts.save_first_heading"),
    fields: [{ name: "name", label: L("common.name") }],
    submitLabel: L("common.save"),
  });
  if (!form || !form.name) return false;
  const used = await saveScreen(form.name, { t });
  if (used === null) return false;
  flash(L("layouts.saved", { name: used }), false, t);
  return true;
}

/**
 * Opens a saved layout ({ name }) or a drawn one ({ tree }) as a fresh conversation: in a new task when tasks
 * are several and the front one is in use, else on the front task after asking about unsaved windows.
 * Resolves with the back end's answer, or null when the person gave up.
 */
export async function openLayout(what) {
  let t = front;
  if (multitask() && !t.fresh) {
    t = createTask();
    switchTo(t);
  } else if (!t.busy && (await call("layout_unsaved_tiles", { task: t.id }))) {
    const choice = await askUnsavedWindows();
    if (!choice || (choice === "save" && !(await saveFirst(t)))) return null;
  }
  if (!t.fresh) {
    clearStage(t);
    setCaption(t);
  }
  const answer =
    "tree" in what
      ? await call("layout_open_design", { task: t.id, tree: what.tree })
      : await call("layout_open", { task: t.id, name: what.name });
  t.fresh = false;
  t.firstPrompt = (answer && answer.prompt) || "";
  renderRail();
  return answer;
}

/** Writes a saved layout to a file the person picks; the path, or null when cancelled. */
export function exportLayout(name) {
  return call("layout_export", { name });
}

/** Adds a layout file the person picks to the saved layouts: { name, renamed }, or null when cancelled. */
export function importLayout() {
  return call("layout_import");
}

/** The note on an imported or restored layout, which may have come in under another name. */
export function addedNote(added, verb) {
  return L(`layouts.${verb}${added.renamed ? "_renamed" : ""}`, { name: added.name });
}

async function askName() {
  const form = await formCard({
    heading: L("layouts.save_screen"),
    fields: [{ name: "name", label: L("common.name") }],
    submitLabel: L("common.save"),
  });
  return form && form.name ? form.name : "";
}

/** /layout [save|open|export|import|delete] [name]: without a verb or a name, the layouts card. */
export async function cmdLayout(arg = "") {
  const text = String(arg || "").trim();
  const m = /^(save|open|export|import|delete)(?:\s+([\s\S]*))?$/i.exec(text);
  if (!m) return text ? openLayout({ name: text }) : cmdLayouts();
  const verb = m[1].toLowerCase();
  let name = (m[2] || "").trim();
  if (verb === "import") {
    const added = await importLayout();
    if (added) flash(addedNote(added, "imported"));
    return added;
  }
  if (!name) {
    if (verb !== "save") return cmdLayouts();
    name = await askName();
    if (!name) return null;
  }
  if (verb === "save") {
    const used = await saveScreen(name);
    if (used !== null) flash(L("layouts.saved", { name: used }));
    return used;
  }
  if (verb === "open") return openLayout({ name });
  if (verb === "export") {
    const path = await exportLayout(name);
    if (path) flash(L("layouts.exported", { path }));
    return path;
  }
  await call("layout_delete", { name });
  flash(L("layouts.deleted", { name }));
  return null;
}

/** /close-window and /cw [n]: closes extra window n, the last one without a number. */
export async function cmdCloseWindow(arg = "") {
  const count = (front.extras || []).length;
  const text = String(arg || "").trim();
  const index = text ? Number(text) : count;
  if (!Number.isInteger(index) || index < 1 || index > count) {
    flash(L("win.no_such", { index: text || "1" }), true);
    return null;
  }
  return call("close_window", { task: front.id, index });
}

provide("/layout", cmdLayout);
provide("/close-window", cmdCloseWindow);
