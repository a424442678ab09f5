// The document button beside the message box: the prompts that made the app in front, in the prompts window
// that slides in at the main window's right edge. This page decides what the window shows and sends it all it
// needs; the window only draws (prompts-window.html).
import { call, callQuietly, listen } from "../core/api.js";
import { appPromptsBtn, input } from "../core/dom.js";
import { errText, L } from "../core/i18n.js";
import { autosize } from "../core/util.js";
import { themeTokens } from "../theme-sync.js";
import { flash } from "./layout.js";
import { front } from "./tasks.js";

let open = false;
let shownFor = null; // "<task>:<page id>" of the content last sent

// The requests of an app's versions, oldest first: each new request or refinement that differs from the one
// before; the stored prompt split at " → " when no version has one.
export function ownPrompts(list) {
  const versions = [...((list && list.versions) || [])].sort((a, b) => a.version - b.version);
  const prompts = [];
  let previous = null;
  for (const v of versions) {
    if (v.kind !== "new" && v.kind !== "refine") continue;
    const text = String(v.request || "").trim();
    if (text && text !== previous) prompts.push(text);
    if (text) previous = text;
  }
  if (prompts.length || !list || !list.prompt) return prompts;
  return String(list.prompt)
    .split(" → ")
    .map((p) => p.trim())
    .filter(Boolean);
}

const series = (prompts) => prompts.map((p, i) => ({ p, follow: i > 0 }));

/** The window's items: a gallery copy shows its owner's public prompts first, then the person's own. */
export function promptItems(list) {
  const own = ownPrompts(list);
  const shared = list && list.shared_prompts && Array.isArray(list.shared_prompts.prompts) ? list.shared_prompts.prompts : null;
  const theirs = (shared || []).map((p) => String(p).trim()).filter(Boolean);
  if (!list || !list.origin || !theirs.length) return series(own);
  const name = list.origin.owner_name;
  const items = [{ credit: name ? L("appprompts.by", { name }) : L("appprompts.by_someone") }, ...series(theirs)];
  // The copy's first version repeats the owner's first prompt.
  const mine = own.slice(1);
  if (mine.length) items.push({ credit: L("appprompts.yours") }, ...series(mine));
  return items;
}

async function content(t) {
  const list = await call("app_versions", { task: t.id });
  const items = promptItems(list);
  if (!items.length) return null;
  const count = items.filter((i) => i.p !== undefined).length;
  return {
    title: (t.widgetTitle && t.widgetTitle.trim()) || (list && list.title) || L("appprompts.title"),
    sub: L("appprompts.sub", { n: count }),
    items,
    labels: {
      copy: L("common.copy"),
      copied: L("common.copied"),
      copy_failed: L("common.copy_failed"),
      use: L("appprompts.use"),
      close: L("common.close"),
    },
    theme: themeTokens(),
    reduced: !!(window.vqThemes && window.vqThemes.reducedMotion()),
  };
}

function dismiss() {
  callQuietly("prompts_window_dismiss").catch(() => {});
}

// Sends the front app's content, opening the window; `quiet` leaves out the notes a click would show.
async function show(quiet) {
  const t = front;
  if (!t.widget || !t.widgetId) {
    if (open) dismiss();
    if (!quiet) flash(L("msg.open_app_first"));
    return;
  }
  const key = t.id + ":" + t.widgetId;
  try {
    const made = await content(t);
    if (front !== t) return;
    if (!made) {
      if (open) dismiss();
      if (!quiet) flash(L("appprompts.none"));
      return;
    }
    await call("prompts_window_open", { content: made });
    open = true;
    shownFor = key;
  } catch (e) {
    if (open) dismiss();
    flash(errText(e), true);
  }
}

/** Listens to the prompts window's events; called once at boot. */
export function wirePromptsEvents() {
  listen("prompts://closed", () => {
    open = false;
    shownFor = null;
  }).catch(() => {});
  listen("prompts://use", ({ payload }) => {
    if (typeof payload !== "string") return;
    input.value = payload;
    autosize();
    input.focus();
    input.setSelectionRange(payload.length, payload.length);
  }).catch(() => {});
  // A change of theme or language sends the content again.
  new MutationObserver(() => {
    if (open) show(true);
  }).observe(document.documentElement, { attributes: true, attributeFilter: ["lang", "data-theme", "data-mode", "data-motion"] });
}

appPromptsBtn.addEventListener("click", () => {
  if (open) return dismiss();
  show(false);
});

// While the window is open it follows the app in front.
appPromptsBtn.addEventListener("front-app", (e) => {
  if (!open) return;
  const { task, id } = e.detail;
  if (!id) return dismiss();
  if (shownFor !== task + ":" + id) show(true);
});
