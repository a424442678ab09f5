// The main window's menu bar. The page builds it through the page-side menu interface, so that its labels
// follow the interface language and its contents the person's role and where the library lives; most entries
// run slash commands. A timer keeps the enabled and checked states in step with what is on screen, three
// submenus refresh from data (recent apps, groups, themes), and Alt+letter opens a top menu.
import { callQuietly, canPickEffort, canPickModel, invoke, listen, role, status } from "./core/api.js";
import { errText, L } from "./core/i18n.js";
import { current, dismissOverlay } from "./overlays.js";
import { flash, presenting, setPresenting } from "./stage/layout.js";
import { closeTask, front } from "./stage/tasks.js";
import { commandNamed, isAvailable, cmdHelp } from "./commands/registry.js";
import { onGroupsChanged } from "./commands/group-events.js";
import { handleShortcut } from "./composer/shortcuts.js";
import { lazily } from "./core/util.js";
import { canMakePublic, takeGalleryShot } from "./share.js";

const native = () => window.__BRELIN__.menu;

// An entry's action in a module loaded the first time it is chosen, so the bar costs no area's code at start.
// Each import names its module in so many words, so that a build step that bundles the page sees them all.
const cmdDuplicateDialog = lazily(() => import("./commands/duplicate.js"), "cmdDuplicateDialog");
const cmdRenameDialog = lazily(() => import("./commands/rename.js"), "cmdRenameDialog");
const cmdExportGallery = lazily(() => import("./commands/app-files.js"), "cmdExportGallery");
const cmdViewSource = lazily(() => import("./commands/view-source.js"), "cmdViewSource");
const cmdLayouts = lazily(() => import("./commands/layouts-card.js"), "cmdLayouts");
const cmdFeedback = lazily(() => import("./feedback.js"), "cmdFeedback");
const openCached = lazily(() => import("./commands/app-files.js"), "openCached");
const openGroup = lazily(() => import("./commands/groups.js"), "openGroup");
const myGroups = lazily(() => import("./commands/groups.js"), "myGroups");

const STEP_MS = 300;
const APP_WATCH_MS = 500;
const APP_SETTLE_MS = 1000;
const RECENT_MS = 60000;
const GROUPS_MS = 300000;
const RECENT_MAX = 10;
const GROUPS_MAX = 20;

let gated = [];
let checks = [];
let presentItem = null;
let presentExit = false;
let builtShape = null;
let mnemonics = [];
let bar = null;
let building = null;
let lastBuild = null;
const recent = { sub: null, key: "" };
const groups = { sub: null, key: "" };
const themes = { sub: null };

// ---- what is on screen ----

const hasApp = () => !!front.widget && front.appId != null;
const changeable = () => hasApp() && !front.completed;
const publishable = () => hasApp() && !front.stats;
const onScreen = () => hasApp() || !!front.answerText || !!front.browserUrl;
const behindCard = () => !!current && (current.kind === "lock" || current.kind === "signin");

// The shape of the status record last asked about: the record is replaced on every change, never changed in
// place, and the timer asks every step.
let shapeOf = { status: undefined, text: "" };

/** The text that decides the bar's shape; the bar is rebuilt when it changes. */
export function shape() {
  if (shapeOf.status === status) return shapeOf.text;
  const s = status || {};
  const text = [role(), s.storage, s.offline, s.model_from_server, canPickModel(), canPickEffort()].join("|");
  shapeOf = { status, text };
  return text;
}

/** Runs a menu action: nothing behind the lock or sign-in card; any other card gives way to the choice. */
export async function menuRule(action, keepCard = false) {
  if (behindCard()) return;
  if (current && !keepCard) await dismissOverlay();
  try {
    await action();
  } catch (e) {
    flash(errText(e), true);
  }
}

/** A title for a menu: cut to 59 code points with "…" when longer than 60, "&" doubled. */
export function menuTitle(title) {
  const chars = [...String(title || "?")];
  const cut = chars.length > 60 ? chars.slice(0, 59).join("") + "…" : chars.join("");
  return cut.replace(/&/g, "&&");
}

/** The access-key prefix of the n-th (from 0) recent app: "&1" … "&9", then "1&0". */
export const recentKey = (i) => (i < 9 ? `&${i + 1}` : "1&0");

// ---- entries ----

const SEP = { sep: true };
const item = (id, key, action, { accel, test, keepCard, present } = {}) => ({ id, text: L(key), action, accel, test, keepCard, present });
const cmd = (name, key, { test, check } = {}) => (isAvailable(name) ? { cmd: name, text: L(key), test, check } : null);
const run = (name) => () => commandNamed(name).run("");
const later = (what) => () => {
  throw new Error(`${what} is not available in this build yet.`);
};

/** Drops missing entries and separators at the ends or after another separator. */
export function tidy(entries) {
  const out = [];
  for (const e of entries) {
    if (!e) continue;
    if (e.sep && (!out.length || out[out.length - 1].sep)) continue;
    out.push(e);
  }
  while (out.length && out[out.length - 1].sep) out.pop();
  return out;
}

/** The top menus as entry lists (before tidying), each { text, entries }. */
export function topMenus() {
  const maker = role() !== "guest";
  const admin = role() === "administrator";
  // The gallery lives on a server: without one, none of its entries.
  const gallery = isAvailable("/discover");
  const file = {
    text: L("filemenu.file"),
    entries: [
      item("myapps", "filemenu.myapps", run("/my-apps"), { accel: "CmdOrCtrl+O" }),
      gallery ? item("gallery", "filemenu.gallery", run("/discover"), { accel: "CmdOrCtrl+G" }) : null,
      SEP,
      cmd("/ask-question", "filemenu.ask"),
      SEP,
      { sub: "recent", text: L("filemenu.recent") },
      SEP,
      cmd("/brelin-login", "filemenu.login"),
      cmd("/brelin-logout", "filemenu.logout"),
      SEP,
      window.vqThemes ? { sub: "themes", text: L("filemenu.themes") } : null,
      item("settings", "filemenu.settings", run("/settings"), { accel: "CmdOrCtrl+," }),
      SEP,
      item("exit", "filemenu.exit", () => handleShortcut("quit"), { accel: "CmdOrCtrl+Q" }),
    ],
  };
  const edit = maker && {
    text: L("filemenu.edit"),
    entries: [
      item("undo", "filemenu.undo", run("/app-undo"), { accel: "CmdOrCtrl+U", test: changeable, keepCard: true }),
      SEP,
      item("redo", "filemenu.redo", run("/app-redo"), { accel: "CmdOrCtrl+Y", test: changeable, keepCard: true }),
    ],
  };
  const app = maker && {
    text: L("filemenu.app"),
    entries: [
      cmd("/new", "filemenu.new"),
      item("app-duplicate", "filemenu.duplicate", () => cmdDuplicateDialog(), { test: hasApp }),
      cmd("/clear", "filemenu.clear"),
      SEP,
      item("app-rename", "filemenu.rename", () => cmdRenameDialog(), { test: hasApp }),
      cmd("/app-versions", "filemenu.versions", { test: hasApp }),
      SEP,
      cmd("/app-lock", "filemenu.markcompleted", { test: changeable, check: () => hasApp() && !!front.completed }),
      cmd("/app-edit", "filemenu.markeditable", { test: () => hasApp() && !!front.completed, check: changeable }),
      SEP,
      item("app-close", "filemenu.close", () => closeTask(front), { accel: "CmdOrCtrl+W", test: hasApp }),
      cmd("/close-window", "filemenu.closewindow", { test: hasApp }),
      SEP,
      item("app-import", "filemenu.import", run("/open-app"), { accel: "CmdOrCtrl+I" }),
      item("app-answer", "filemenu.exportanswer", run("/export-answer"), { accel: "CmdOrCtrl+E", test: onScreen }),
      cmd("/import-apps", "filemenu.importapps"),
      item("app-export", "filemenu.exportapp", run("/app-export-to-html")),
      admin && gallery ? item("app-export-gallery", "filemenu.exportgallery", () => cmdExportGallery()) : null,
      SEP,
      item("app-pdf", "filemenu.exportpdf", run("/export-to-pdf"), { accel: "CmdOrCtrl+Shift+P", test: onScreen }),
      item("app-pptx", "filemenu.exportpptx", run("/export-to-powerpoint"), { accel: "CmdOrCtrl+Shift+E", test: onScreen }),
      cmd("/export-as-widget", "filemenu.deskwidget", { test: hasApp }),
      cmd("/export-as-app", "filemenu.exportasapp", { test: hasApp }),
      SEP,
      gallery ? item("app-shot", "filemenu.gallery_shot", takeGalleryShot, { test: hasApp }) : null,
      SEP,
      item("app-delete", "filemenu.delete", run("/app-delete"), { test: changeable }),
      SEP,
      item("app-source", "filemenu.source", () => cmdViewSource(), { test: hasApp }),
    ],
  };
  const share = maker && {
    text: L("filemenu.share"),
    entries: [
      cmd("/app-make-public", "filemenu.makepublic", { test: canMakePublic }),
      cmd("/app-publish-to-web", "filemenu.publish", { test: publishable }),
      cmd("/app-make-interactive", "filemenu.interactive", { test: publishable }),
      SEP,
      cmd("/app-unpublish", "filemenu.unpublish", { test: publishable }),
      SEP,
      cmd("/published", "view.published"),
      SEP,
      cmd("/send-app", "filemenu.sendto", { test: hasApp }),
      cmd("/app-people", "filemenu.people", { test: hasApp }),
      cmd("/inbox", "filemenu.inbox"),
      SEP,
      cmd("/send-email", "filemenu.sendemail", { test: hasApp }),
    ],
  };
  const groupsMenu = maker && {
    text: L("filemenu.groups"),
    entries: [
      cmd("/groups", "groups.menu.mine"),
      isAvailable("/groups") ? { sub: "groups", text: L("groups.menu.open") } : null,
      SEP,
      cmd("/new-group", "groups.menu.new"),
      cmd("/join-group", "groups.menu.join"),
      SEP,
      cmd("/share-to-group", "groups.menu.share", { test: hasApp }),
      SEP,
      cmd("/group-invitations", "groups.menu.invitations"),
      cmd("/blocked", "groups.menu.blocked"),
    ],
  };
  const view = {
    text: L("filemenu.view"),
    entries: [
      item("fullscreen", "filemenu.togglefullscreen", () => handleShortcut("F11"), { accel: "F11" }),
      isAvailable("/present")
        ? item("present", "filemenu.appfullscreen", () => setPresenting(!presenting()), { accel: "F10", test: () => (hasApp() || presenting()) && isAvailable("/present"), present: true })
        : null,
      SEP,
      cmd("/theme", "view.themes"),
      cmd("/art", "view.art"),
      SEP,
      item("layouts", "view.layouts", () => cmdLayouts()),
      SEP,
      cmd("/prompts-show", "view.prompts"),
      cmd("/databases", "view.databases"),
      cmd("/privacy-log", "view.privacy_log"),
      cmd("/allowed-domains", "view.allowed_domains"),
      SEP,
      cmd("/debug", "view.debug"),
      SEP,
      cmd("/my-account", "view.my_account"),
    ],
  };
  const tools = {
    text: L("filemenu.tools"),
    entries: [
      cmd("/design-systems", "tools.designsystems"), cmd("/soundfonts", "tools.soundfonts"), cmd("/speech", "tools.speech"), SEP,
      cmd("/files", "tools.files"), cmd("/folders", "tools.folders"), cmd("/connectors", "tools.connectors"), cmd("/synonyms", "tools.synonyms"), SEP,
      cmd("/stats", "tools.stats"), cmd("/security", "tools.security"), SEP,
      cmd("/export-all", "tools.exportall"), cmd("/import-all", "tools.importall"), cmd("/import-local-db", "tools.importdb"), cmd("/purge-deleted-apps", "tools.purge"), SEP,
      cmd("/mode", "tools.mode"),
    ],
  };
  const model = {
    text: L("filemenu.model"),
    entries: [
      cmd("/model", "model.change"), cmd("/effort", "model.effort"), SEP,
      cmd("/prompt-select-system", "model.prompt"), cmd("/model-tools", "model.tools"), SEP,
      cmd("/prompt-test", "model.test"), SEP,
      cmd("/model-login", "model.login"), cmd("/model-logout", "model.logout"), SEP,
      cmd("/classification-login", "model.classification_login"),
      cmd("/classification-logout", "model.classification_logout", { test: () => !!(status && status.own_clarifier) }),
    ],
  };
  const help = {
    text: L("filemenu.help"),
    entries: [
      item("help", "filemenu.showhelp", cmdHelp, { accel: "F1" }),
      item("onboarding", "filemenu.onboarding", run("/welcome")),
      item("feedback", "filemenu.feedback", () => cmdFeedback()),
      SEP,
      item("status", "filemenu.status", run("/status")),
      SEP,
      cmd("/check-update", "tools.update"),
    ],
  };
  return [file, edit, app, share, groupsMenu, view, tools, model, help].filter(Boolean);
}

// ---- building ----

async function makeEntry(e) {
  const ui = native();
  if (e.sep) return ui.PredefinedMenuItem.new({ item: "Separator" });
  if (e.sub) {
    const sub = await ui.Submenu.new({ text: e.text, items: [] });
    if (e.sub === "recent") recent.sub = sub;
    if (e.sub === "groups") groups.sub = sub;
    if (e.sub === "themes") themes.sub = sub;
    return sub;
  }
  if (e.cmd) {
    const c = commandNamed(e.cmd);
    const options = { id: "cmd-" + e.cmd.slice(1), text: e.text, action: () => menuRule(() => c.run("")), enabled: true };
    if (e.check) {
      const it = await ui.CheckMenuItem.new({
        ...options,
        checked: false,
        action: () => {
          // The native check flipped: forget the last state so that the timer sets it again.
          record.last = null;
          return menuRule(() => c.run(""));
        },
      });
      const record = { item: it, test: e.check, last: false };
      checks.push(record);
      gated.push({ item: it, cmd: c, test: e.test, last: true });
      return it;
    }
    const it = await ui.MenuItem.new(options);
    gated.push({ item: it, cmd: c, test: e.test, last: true });
    return it;
  }
  const it = await ui.MenuItem.new({
    id: e.id,
    text: e.text,
    accelerator: e.accel,
    enabled: true,
    action: () => menuRule(e.action, e.keepCard),
  });
  if (e.test) gated.push({ item: it, test: e.test, last: true });
  if (e.present) {
    presentItem = it;
    presentExit = false;
  }
  return it;
}

async function build() {
  asked = null;
  gated = [];
  checks = [];
  presentItem = null;
  recent.sub = groups.sub = themes.sub = null;
  const ui = native();
  const menus = [];
  const letters = [];
  for (const top of topMenus()) {
    const entries = tidy(top.entries);
    if (!entries.length) continue;
    const items = [];
    for (const e of entries) items.push(await makeEntry(e));
    menus.push(await ui.Submenu.new({ text: top.text, items }));
    const m = /&(.)/.exec(top.text.replace(/&&/g, ""));
    if (m) letters.push(m[1].toLowerCase());
  }
  const next = await ui.Menu.new({ items: menus });
  builtShape = shape();
  step();
  mnemonics = letters;
  await next.setAsWindowMenu();
  bar = next;
  refreshRecent(true);
  if (groups.sub) refreshGroups(true);
  if (themes.sub) refreshThemes();
  return bar;
}

function rebuild() {
  const run = (building || Promise.resolve()).then(build).catch((e) => {
    console.error("brelin: the menu bar could not be built", e);
    return bar;
  });
  building = run;
  lastBuild = run;
  return run;
}

/** Builds the bar the first time (once the language is known); later calls answer the last build. */
export function ensureMenu() {
  if (!lastBuild) {
    rebuild();
    startTimers();
  }
  return lastBuild;
}

/** The bar last built (for the page's own views and tests), or null. */
export function menuBar() {
  return bar;
}

/** The lower-case access letters of the top menus. */
export function menuMnemonics() {
  return [...mnemonics];
}

// ---- keeping in step ----

// What the last step asked: the status record and each distinct test's answer, in `tests` order.
let asked = null;
let distinct = { gated: null, size: -1, tests: [] };

/** The distinct tests of the entries and checks, found again only when the bar's entries changed. */
function distinctTests() {
  const size = gated.length + checks.length;
  if (distinct.gated === gated && distinct.size === size) return distinct.tests;
  const tests = [];
  for (const g of gated) if (g.test && !tests.includes(g.test)) tests.push(g.test);
  for (const c of checks) if (!tests.includes(c.test)) tests.push(c.test);
  distinct = { gated, size, tests };
  return tests;
}

/**
 * One step of the timer: rebuild on a new shape, else change only the states whose tests changed. The timer
 * runs for the life of the page, so a step asks each distinct test once and looks at the entries only when an
 * answer or the status record (which alone decides whether a command is available) changed: asking every
 * entry every step made these checks the hottest code of an idle page.
 */
export function step() {
  if (bar && builtShape !== shape()) {
    rebuild();
    return;
  }
  const tests = distinctTests();
  // Plain loops: a callback per test would be called thousands of times a minute on an idle page, enough for the
  // script engine to start its optimising compiler for it.
  const answers = new Array(tests.length);
  let same = asked !== null && asked.status === status && asked.tests === tests;
  for (let i = 0; i < tests.length; i++) {
    answers[i] = !!tests[i]();
    if (same && asked.answers[i] !== answers[i]) same = false;
  }
  for (let i = 0; same && i < checks.length; i++) if (checks[i].last === null) same = false;
  asked = { status, tests, answers };
  if (!same) {
    const answer = new Map(tests.map((t, i) => [t, answers[i]]));
    for (const g of gated) {
      const now = (!g.cmd || isAvailable(g.cmd)) && (!g.test || answer.get(g.test));
      if (now === g.last) continue;
      g.last = now;
      g.item.setEnabled(now).catch(() => {});
    }
    for (const c of checks) {
      const now = answer.get(c.test);
      if (now === c.last) continue;
      c.last = now;
      c.item.setChecked(now).catch(() => {});
    }
  }
  if (presentItem && presenting() !== presentExit) {
    presentExit = presenting();
    presentItem.setText(L(presentExit ? "filemenu.exitappfullscreen" : "filemenu.appfullscreen")).catch(() => {});
  }
}

async function replaceItems(sub, makeItems) {
  const old = await sub.items();
  const fresh = await makeItems();
  for (const it of old) await sub.remove(it).catch(() => {});
  await sub.append(fresh).catch(() => {});
}

/**
 * Makes `refresh(force)` run one at a time: a call made while it runs (which may have read its list before the
 * change that call is for, or filled a bar replaced meanwhile) makes it run once more after, forced if any call
 * asked it.
 */
function oneAtATime(refresh) {
  let busy = false;
  let again = null;
  const run = async (force = false) => {
    if (busy) {
      again = (again ?? false) || force;
      return;
    }
    busy = true;
    try {
      await refresh(force);
    } finally {
      busy = false;
      if (again !== null) {
        const next = again;
        again = null;
        run(next);
      }
    }
  };
  return run;
}

/** Refreshes the recent apps; `force` redraws even an unchanged list. */
export const refreshRecent = oneAtATime(async (force) => {
  const sub = recent.sub;
  if (!sub) return;
  let apps = [];
  try {
    const answer = await callQuietly("list_app_briefs", { limit: RECENT_MAX });
    apps = (Array.isArray(answer) ? answer : answer?.apps || []).filter((a) => a.last_used_at);
  } catch {
    apps = [];
  }
  apps.sort((a, b) => String(b.last_used_at).localeCompare(String(a.last_used_at)));
  apps = apps.slice(0, RECENT_MAX);
  const key = apps.map((a) => `${a.id}\u0000${a.title}`).join("\u0001");
  if (key === recent.key && !force) return;
  if (sub !== recent.sub) return;
  recent.key = key;
  const ui = native();
  await replaceItems(sub, async () => {
    if (!apps.length) return [await ui.MenuItem.new({ id: "recent-none", text: L("filemenu.recent_none"), enabled: false })];
    return Promise.all(
      apps.map((a, i) =>
        ui.MenuItem.new({
          id: "recent-" + a.id,
          text: `${recentKey(i)} ${menuTitle(a.title)}`,
          action: () => menuRule(() => openCached(a.id)),
        }),
      ),
    );
  });
});

const refreshGroups = oneAtATime(async (force) => {
  if (!groups.sub) return;
  const ui = native();
  const sub = groups.sub;
  const list = (await myGroups()).slice(0, GROUPS_MAX);
  const key = JSON.stringify(list.map((g) => [g.id, g.name]));
  if (!force && key === groups.key) return;
  groups.key = key;
  await replaceItems(sub, async () => {
    if (!list.length) return [await ui.MenuItem.new({ id: "groups-none", text: L("groups.menu.none"), enabled: false })];
    return Promise.all(
      list.map((g) =>
        ui.MenuItem.new({
          id: "group-" + g.id,
          text: menuTitle(g.name),
          action: () => menuRule(() => openGroup(g.id)),
        }),
      ),
    );
  });
});

const refreshThemes = oneAtATime(async () => {
  const sub = themes.sub;
  const reg = window.vqThemes;
  if (!sub || !reg) return;
  const ui = native();
  await replaceItems(sub, () =>
    Promise.all(
      (reg.list || [])
        .filter((t) => !t.shared || t.id === reg.current)
        .map((t) =>
          ui.CheckMenuItem.new({
            id: "theme-" + t.id,
            text: menuTitle(t.name),
            checked: t.id === reg.current,
            action: () => menuRule(() => reg.set(t.id)),
          }),
        ),
    ),
  );
});

let timersOn = false;
let watchedApp = null;

function startTimers() {
  if (timersOn) return;
  timersOn = true;
  setInterval(step, STEP_MS);
  setInterval(() => {
    const id = front.appId ?? null;
    if (id === watchedApp) return;
    watchedApp = id;
    setTimeout(() => refreshRecent(), APP_SETTLE_MS);
  }, APP_WATCH_MS);
  setInterval(() => refreshRecent(), RECENT_MS);
  setInterval(() => refreshGroups(), GROUPS_MS);
  onGroupsChanged(() => refreshGroups(true));
  if (window.vqThemes && typeof window.vqThemes.onChange === "function") window.vqThemes.onChange(() => refreshThemes());
  window.i18n.onChange(() => {
    if (lastBuild) rebuild();
  });
  listen("deskwidget://open", ({ payload }) => {
    if (behindCard()) return;
    menuRule(() => openCached(payload));
  });
}

// Alt+letter: the web view takes it before the native bar could; the page passes it on.
window.addEventListener("keydown", (e) => {
  if (!e.altKey || e.ctrlKey || e.metaKey || e.shiftKey || !e.key) return;
  const letter = e.key.toLowerCase();
  if (!mnemonics.includes(letter)) return;
  e.preventDefault();
  invoke("open_menu", { key: letter }).catch(() => {});
});
