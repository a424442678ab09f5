// Saved apps and what is on screen: opening a saved app, and the commands that save, export and import apps
// and the whole library. Each asks the back end, which shows its own file dialogs; a cancelled dialog answers
// null and nothing is said.
import { submitRequest } from "../agent.js";
import { call, listen } from "../core/api.js";
import { L } from "../core/i18n.js";
import { flash } from "../stage/layout.js";
import { front } from "../stage/tasks.js";
import { button, formCard, heading, make, picker, showOverlay } from "../overlays.js";
import { firstRequest } from "../composer/suggest.js";
import { provide } from "./registry.js";
import { snapshotFrame } from "../widgets/bridge.js";
import { forgetAllAppValues } from "../widgets/app-storage.js";

/** Shows a saved app in the front task; it arrives through the task's events. */
export async function openCached(id) {
  if (front.busy) throw L("msg.still_working_short");
  return call("open_from_cache", { task: front.id, id });
}

/** Refuses while the front task is busy or shows no saved app. */
export function needApp() {
  if (front.busy) throw L("msg.still_working_short");
  if (front.appId == null) throw L("library.no_app");
}

/** What the task shows, as the save commands take it: a web page, an app or an answer text; null when nothing. */
export function currentScreen(t = front) {
  if (t.browserUrl) return { kind: "url", url: String(t.browserUrl) };
  if (t.widget && t.widgetId) return { kind: "widget", id: t.widgetId, title: t.widgetTitle || "" };
  if (t.answerText) return { kind: "text", text: t.answerText };
  return null;
}

function screenOrSay() {
  const screen = currentScreen();
  if (!screen) flash(L("files.nothing_on_screen"));
  return screen;
}

// A path answered means a file was written; null means the person cancelled.
function saidSaved(path) {
  if (typeof path === "string" && path) flash(L("files.saved_to", { path }));
}

/** /open-app and App > Import app: an app file into the library, shown as a fresh conversation. */
export async function cmdOpenApp() {
  if (front.busy) throw L("msg.still_working_short");
  await call("open_app", { task: front.id });
}

/** /save-app: what is on screen to an HTML file. */
export async function cmdSaveApp() {
  const screen = screenOrSay();
  if (screen) saidSaved(await call("save_app", { task: front.id, screen }));
}

/** /app-save: what is on screen into the library. */
export async function cmdSaveToCache() {
  const screen = screenOrSay();
  if (!screen) return;
  await call("save_to_cache", { task: front.id, screen });
  flash(L("files.saved_in_library"));
}

/** /export-answer and App > Export app: what is on screen as a standalone HTML page. */
export async function cmdExportAnswer() {
  const screen = screenOrSay();
  if (screen) saidSaved(await call("export_answer", { task: front.id, screen }));
}

/**
 * /export-to-pdf: what is on screen, as it looks now, to a PDF file. An app goes as its frame's copy of itself
 * (its numbers, charts and fields as they stand); the stored page with its scripts off would lose them.
 */
export async function cmdExportToPdf() {
  const screen = screenOrSay();
  if (!screen) return;
  const args = { task: front.id, screen };
  if (screen.kind === "widget" && front.widget) {
    const html = await snapshotFrame(front.widget);
    if (!html) throw L("files.pdf_no_copy");
    args.html = html;
  }
  saidSaved(await call("export_pdf", args));
}

// What the model is asked for; the leading command keeps it out of the person's request history.
const PPTX_REQUEST =
  "/export-to-powerpoint\n\nTurn the app on screen into a PowerPoint (.pptx) file with create_presentation: " +
  "a title slide, then the app's content, figures and charts as clear slides in its colours, the file named " +
  "after the app. Leave the app as it is and build no new one. When the file is made, say in one short " +
  "sentence what the slides hold.";
const TURN_ENDS = ["agent://done", "agent://error", "agent://cancelled"];

// The stored PowerPoint files, newest first.
async function storedDecks() {
  const files = (await call("vfiles_list", { query: ".pptx", limit: 100 })) || [];
  return files.filter((f) => f && /\.pptx$/i.test(String(f.name || "")));
}

// Listens for the end of task `t`'s next run: `ended` resolves with the event that ends it; `stop` stops
// listening (a run that never started never ends).
async function listenForTurnEnd(t) {
  let settle;
  let over = false;
  const ended = new Promise((resolve) => (settle = resolve));
  const stops = await Promise.all(
    TURN_ENDS.map((name) =>
      listen(name, ({ payload }) => {
        if (payload && payload.task === t.id) settle(name);
      }),
    ),
  );
  const stop = () => {
    if (over) return;
    over = true;
    stops.forEach((s) => s());
    settle(null);
  };
  ended.then(stop);
  return { ended, stop };
}

// After the model's run: the deck it made is offered for saving; a run that made none says so.
async function offerDeck(ended, known) {
  if ((await ended) !== "agent://done") return;
  const made = (await storedDecks()).find((f) => !known.has(f.id));
  if (!made) {
    flash(L("files.pptx_none"), true);
    return;
  }
  saidSaved(await call("vfile_export_ui", { id: made.id }));
}

/** /export-to-powerpoint: the model makes a deck of the app on screen, then it is offered for saving. */
export async function cmdExportToPowerpoint() {
  const t = front;
  if (t.busy) throw L("msg.still_working_short");
  if (!screenOrSay()) return;
  const known = new Set((await storedDecks()).map((f) => f.id));
  const { ended, stop } = await listenForTurnEnd(t);
  await submitRequest(t, PPTX_REQUEST, { skipCache: true });
  // A refused request left the task idle without a run (and said why).
  if (!t.busy) stop();
  offerDeck(ended, known).catch((e) => flash(e, true));
}

/** /import-app: an HTML file into the library under a keyword (asked when the file has no request). */
export async function cmdImportApp() {
  const picked = await call("import_app_pick");
  if (!picked) return;
  let keyword = picked.prompt || "";
  if (!keyword.trim()) {
    const answer = await formCard({
      heading: L("files.import_heading", { title: picked.title || "" }),
      sub: L("files.import_keyword_sub"),
      fields: [{ name: "keyword", label: L("files.import_keyword"), value: picked.title || "" }],
      submitLabel: L("files.import"),
    });
    if (!answer || !answer.keyword) return;
    keyword = answer.keyword;
  }
  await call("import_app_save", { path: picked.path, keyword });
  flash(L("files.imported", { title: picked.title || keyword }));
}

// One call of import_apps_zip with a card that shows how far it is and whose Cancel stops it (the import
// then takes out what it added). The card goes once the call has answered.
async function importWithProgress(args) {
  let shown = null;
  let closeCard = null;
  let finished = false;
  showOverlay("import-progress", (root, close, signal) => {
    closeCard = close;
    root.append(heading(L("files.import")));
    const bar = make("progress", "import-progress-bar");
    const said = make("p", "card-sub");
    shown = (done, total) => {
      bar.max = Math.max(1, total);
      bar.value = done;
      said.textContent = L("files.importing", { done, total });
    };
    const cancel = button(L("common.cancel"));
    cancel.addEventListener("click", () => call("import_apps_cancel").catch(() => {}), { signal });
    const actions = make("div", "card-actions");
    actions.append(cancel);
    root.append(bar, said, actions);
    return { onEscape: () => call("import_apps_cancel").catch(() => {}) };
  }, { skip: () => finished });
  const stop = await listen("apps_import://progress", ({ payload }) => {
    if (shown && payload) shown(Number(payload.done) || 0, Number(payload.total) || 0);
  });
  try {
    return await call("import_apps_zip", args);
  } finally {
    finished = true;
    stop();
    if (closeCard) closeCard(null);
  }
}

/**
 * /import-apps: every app of a zip made by Export apps. An archive of more than a few hundred apps is asked
 * about first.
 */
export async function cmdImportApps() {
  let counts = await importWithProgress({});
  if (counts && counts.ask) {
    const { path, pages, bytes } = counts.ask;
    const yes = await confirmLarge(pages, bytes);
    if (!yes) return;
    counts = await importWithProgress({ path, confirmed: true });
  }
  if (counts) flash(L("files.imported_apps"));
}

// Whether the person wants a large archive's apps: Cancel (Escape) or Import (Enter).
function confirmLarge(pages, bytes) {
  return showOverlay("confirm", (root, close, signal) => {
    const cancel = button(L("common.cancel"));
    const yes = button(L("files.import"), "primary");
    cancel.addEventListener("click", () => close(false), { signal });
    yes.addEventListener("click", () => close(true), { signal });
    const actions = make("div", "card-actions");
    actions.append(cancel, yes);
    const mb = Math.max(1, Math.round(Number(bytes) / 1e6));
    root.append(heading(L("files.import_large", { n: pages })), make("p", "card-sub", L("files.import_large_sub", { n: pages, mb })), actions);
    yes.focus();
    return { onEnter: () => close(true), onEscape: () => close(false) };
  });
}

/** /app-export-to-html and App > Export apps: chosen library apps, one to an HTML file, several to a zip. */
export async function cmdExportApp() {
  const apps = (await call("list_apps")) || [];
  if (!apps.length) {
    flash(L("files.library_empty"));
    return;
  }
  const ids = await picker({
    heading: L("files.export_heading"),
    items: apps.map((a) => ({ value: a.id, label: a.title || L("files.untitled"), detail: firstRequest(a.prompt) })),
    filter: true,
    multi: true,
    submitLabel: L("files.export"),
  });
  if (!ids || !ids.length) return;
  saidSaved(ids.length === 1 ? await call("export_app", { id: ids[0] }) : await call("export_apps_zip", { ids }));
}

/** /export-all: a copy of the whole library. */
export async function cmdExportAll() {
  saidSaved(await call("export_all"));
}

/** App > Export gallery (administrators): every public app of the gallery, each an app file, in one zip. */
export async function cmdExportGallery() {
  const done = await call("export_gallery_zip");
  if (done && typeof done.path === "string" && done.path) flash(L("files.gallery_exported", { n: Number(done.n) || 0, path: done.path }));
}

/** /import-all: the whole library replaced by a copy saved with /export-all. */
export async function cmdImportAll() {
  if (!(await window.confirm(L("files.import_all_confirm")))) return;
  const done = await call("import_all");
  // The copy's apps have ids of their own, which the apps of the library replaced had too.
  if (done) forgetAllAppValues();
  if (done) flash(L("files.library_replaced"));
}

/** /import-local-db: everything of another library file added to this one. */
export async function cmdImportLocalDb() {
  const counts = await call("import_local_db");
  if (counts) flash(L("files.library_merged"));
}

provide("/open-app", cmdOpenApp);
provide("/save-app", cmdSaveApp);
provide("/app-save", cmdSaveToCache);
provide("/export-answer", cmdExportAnswer);
provide("/export-to-pdf", cmdExportToPdf);
provide("/export-to-powerpoint", cmdExportToPowerpoint);
provide("/import-app", cmdImportApp);
provide("/import-apps", cmdImportApps);
provide("/app-export-to-html", cmdExportApp);
provide("/export-all", cmdExportAll);
provide("/import-all", cmdImportAll);
provide("/import-local-db", cmdImportLocalDb);
