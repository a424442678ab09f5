// The command button's two menus: the grouped command menu (every available slash command by section, also
// opened by typing a bare "/") and, beside it, the panel of the person's material (the last stored files with
// a small folder browser, the person's last apps, the newest public apps).
import { call, callQuietly, status } from "../core/api.js";
import { $, input } from "../core/dom.js";
import { errText, L } from "../core/i18n.js";
import { esc, lazily } from "../core/util.js";
import { submit } from "../agent.js";
import { browserVisible, frontBrowsing } from "../overlays.js";
import { flash, reducedMotion, ui } from "../stage/layout.js";
import { front } from "../stage/tasks.js";
import { commandNamed, commandSections, describe, isAvailable } from "../commands/registry.js";
import { shownName } from "../commands/aliases.js";
import { useFile } from "./attachments.js";
import { closeSuggestions, refreshSuggestData, sg } from "./suggest.js";
import { fileIcon, folderIcon } from "./fileicon.js";

// The app-files area is loaded when an app is first opened from here.
const openCached = lazily(() => import("../commands/app-files.js"), "openCached");

const cmdMenu = $("cmdmenu");
const panel = $("panelmenu");
const menuBtn = $("menu-btn");
const slashList = $("slash");

const CLOSE_MS = 400;
const GAP = 8;

// ---- the command menu ----

const LOGGED_OUT = new Set(["/model-login", "/brelin-login", "/theme", "/settings", "/go-offline", "/my-apps",
  "/discover", "/open-app", "/import-app", "/import-apps", "/import-all", "/import-local-db", "/go-online", "/help",
  "/welcome", "/quit"]);
const FREQUENT = ["/my-apps", "/discover", "/new", "/close", "/files", "/go-online", "/help"];

let menuState = "hidden"; // hidden, open, closing
let fromSlash = false;
let closeTimer = 0;

/** The command menu's sections as shown now: { title, names }. */
export function menuSections() {
  const sections = commandSections();
  if (!(status && status.logged_in)) {
    return sections.map((s) => ({ ...s, names: s.names.filter((n) => LOGGED_OUT.has(n)) })).filter((s) => s.names.length);
  }
  const working = sections.find((s) => s.id === "working");
  const rest = sections.filter((s) => s !== working);
  return [{ id: "frequent", title: L("menu.frequent"), names: FREQUENT.filter(isAvailable) }, working, ...rest];
}

function drawCmdMenu() {
  cmdMenu.replaceChildren();
  for (const s of menuSections()) {
    const head = document.createElement("li");
    head.className = "group";
    head.setAttribute("role", "presentation");
    head.textContent = s.title;
    cmdMenu.append(head);
    for (const name of s.names) {
      const li = document.createElement("li");
      li.className = "cmd-row";
      li.setAttribute("role", "option");
      li.dataset.name = name;
      li.innerHTML = `<code class="cmd-name">${esc(shownName(name))}</code><span class="cmd-desc">${esc(describe(name))}</span>`;
      li.addEventListener("mousedown", (e) => {
        e.preventDefault();
        takeCommand(name);
      });
      cmdMenu.append(li);
    }
  }
}

function syncButton() {
  const open = menuState === "open" || panelOpen;
  menuBtn.setAttribute("aria-expanded", String(open));
  // Its tooltip would show over the open menus.
  if (open) menuBtn.removeAttribute("title");
  else menuBtn.title = L("menu.aria");
}

/** Places the command menu: below the box on the start screen, above it (and above the panel) on the stage. */
export function placeCmdMenu() {
  const box = $("composer").getBoundingClientRect();
  const wrap = cmdMenu.offsetParent ? cmdMenu.offsetParent.getBoundingClientRect() : { top: 0, bottom: innerHeight };
  const panelH = panelOpen ? panel.getBoundingClientRect().height : 0;
  let room;
  if (ui.active) {
    const lift = panelOpen ? panelH + GAP + GAP : 0;
    cmdMenu.style.top = "auto";
    cmdMenu.style.bottom = `${wrap.bottom - box.top + GAP + lift}px`;
    room = box.top - GAP - (panelOpen ? panelH + GAP : 0);
  } else {
    cmdMenu.style.bottom = "auto";
    cmdMenu.style.top = `${box.bottom - wrap.top + GAP}px`;
    room = innerHeight - box.bottom - GAP;
  }
  cmdMenu.style.maxHeight = `${Math.max(120, Math.min(520, room - 16))}px`;
}

/** Opens the command menu; `typed` when a typed "/" opened it. */
export function openCmdMenu(typed = false) {
  if (menuState === "open") return;
  closeSuggestions();
  if (!typed && !slashList.hidden) {
    input.value = "";
    input.dispatchEvent(new Event("input"));
  }
  clearTimeout(closeTimer);
  fromSlash = typed;
  menuState = "open";
  drawCmdMenu();
  cmdMenu.hidden = false;
  cmdMenu.classList.remove("closing");
  cmdMenu.classList.add("opening");
  placeCmdMenu();
  cmdMenu.scrollTop = 0;
  syncButton();
  if (frontBrowsing()) browserVisible(false);
}

function hideAnimated(el, done) {
  el.classList.remove("opening");
  el.classList.add("closing");
  let finished = false;
  const finish = () => {
    if (finished) return;
    finished = true;
    el.removeEventListener("animationend", finish);
    done();
  };
  if (reducedMotion()) return finish();
  el.addEventListener("animationend", finish);
  return setTimeout(finish, CLOSE_MS);
}

/** Closes the command menu (it hides after its closing animation). */
export function closeCmdMenu() {
  if (menuState !== "open") return;
  fromSlash = false;
  menuState = "closing";
  syncButton();
  closeTimer = hideAnimated(cmdMenu, () => {
    if (menuState !== "closing") return;
    menuState = "hidden";
    cmdMenu.hidden = true;
    cmdMenu.classList.remove("closing");
  });
  if (frontBrowsing()) browserVisible(true);
}

/** Whether the command menu is open and was opened by a typed "/". */
export function cmdMenuFromSlash() {
  return menuState === "open" && fromSlash;
}

/** Whether the command menu is open. */
export function cmdMenuOpen() {
  return menuState === "open";
}

function closeBoth() {
  closeCmdMenu();
  closePanel();
}

async function takeCommand(name) {
  const keep = fromSlash ? "" : input.value;
  closeBoth();
  const c = commandNamed(name);
  input.value = c ? c.name : name;
  await submit(keep);
}

function rows() {
  return [...cmdMenu.querySelectorAll("li.cmd-row")];
}

function moveHighlight(step) {
  const list = rows();
  if (!list.length) return;
  const at = list.findIndex((r) => r.classList.contains("sel"));
  const next = at < 0 ? (step > 0 ? 0 : list.length - 1) : (at + step + list.length) % list.length;
  list.forEach((r, i) => r.classList.toggle("sel", i === next));
  list[next].scrollIntoView({ block: "nearest" });
}

// Runs before every other key handler while the command menu is open.
window.addEventListener(
  "keydown",
  (e) => {
    if (e.key === "Escape" && panelOpen) closePanel();
    if (menuState !== "open") return;
    let used = true;
    if (e.key === "ArrowDown") moveHighlight(1);
    else if (e.key === "ArrowUp") moveHighlight(-1);
    else if ((e.key === "Enter" || e.key === "Tab") && !e.shiftKey) {
      const sel = cmdMenu.querySelector("li.cmd-row.sel");
      if (sel) takeCommand(sel.dataset.name);
      else used = fromSlash;
    } else if (e.key === "Escape") {
      const typed = fromSlash;
      closeBoth();
      if (typed) {
        input.value = "";
        input.dispatchEvent(new Event("input"));
      }
    } else used = false;
    if (!used) return;
    e.preventDefault();
    e.stopImmediatePropagation();
  },
  true,
);

document.addEventListener("mousedown", (e) => {
  if (menuState !== "open" && !panelOpen) return;
  const t = e.target;
  if (cmdMenu.contains(t) || panel.contains(t) || menuBtn.contains(t)) return;
  closeBoth();
});

menuBtn.addEventListener("mousedown", (e) => e.preventDefault());
menuBtn.addEventListener("click", () => {
  if (menuState === "open" || panelOpen) return closeBoth();
  closeSuggestions();
  // The slash list goes before anything opens, so that no row of it shows under the menus.
  if (!slashList.hidden) {
    input.value = "";
    input.dispatchEvent(new Event("input"));
  }
  openPanel();
  openCmdMenu(false);
});

// ---- the panel ----

const FILES_SHOWN = 7;
const APPS_SHOWN = 4;
const FOLD_MS = 600;

let panelOpen = false;
let panelSeq = 0;
let loading = { files: false, mine: false, gallery: false };
let lastFiles = [];
let gallery = [];
let thumbs = {};
let publicThumbs = {};
const browser = { open: false, loaded: false, folder: null, folders: [], files: [], seq: 0 };

// Made at the first sort: a collator loads the engine's collation data, which the start does not need.
let collator = null;
/** Natural order of names, ignoring case and accents ("Reports 9" before "Reports 10"). */
export const byName = (a, b) => {
  collator ||= new Intl.Collator(undefined, { numeric: true, sensitivity: "base" });
  return collator.compare(String(a.name), String(b.name));
};

/** The first `max` code points of a name, then "..." when it was longer. */
export function shortLabel(name, max) {
  const chars = [...String(name)];
  return chars.length > max ? chars.slice(0, max).join("") + "..." : chars.join("");
}

function tileHue(title) {
  let h = 0;
  for (const c of String(title)) h = (h * 31 + c.codePointAt(0)) % 360;
  return h;
}

function loadCache(key) {
  try {
    const v = JSON.parse(localStorage.getItem(key) || "{}");
    return v && typeof v === "object" ? v : {};
  } catch {
    return {};
  }
}

function saveCache(key, map) {
  let entries = Object.entries(map).slice(-200);
  while (entries.length) {
    try {
      localStorage.setItem(key, JSON.stringify(Object.fromEntries(entries)));
      return;
    } catch {
      entries = entries.slice(Math.floor(entries.length / 2) || 1);
    }
  }
}

function openPanel() {
  panelSeq++;
  Object.assign(browser, { open: false, loaded: false, folder: null, folders: [], files: [], seq: browser.seq + 1 });
  loading = { files: true, mine: true, gallery: true };
  panelOpen = true;
  panel.replaceChildren();
  drawPanel();
  panel.hidden = false;
  panel.classList.remove("closing");
  panel.classList.add("opening");
  syncButton();
  const seq = panelSeq;
  const live = () => panelOpen && seq === panelSeq;
  thumbs = loadCache("myapps.thumbs");
  publicThumbs = loadCache("discover.thumbs");

  callQuietly("vfiles_list", { query: "", limit: FILES_SHOWN })
    .then((files) => (lastFiles = Array.isArray(files) ? files : Array.isArray(files?.files) ? files.files : []))
    .catch(() => (lastFiles = []))
    .finally(() => {
      if (!live()) return;
      loading.files = false;
      drawPanel();
    });

  const mine = sg.apps.slice(0, APPS_SHOWN);
  loading.mine = false;
  callQuietly("app_thumbs", { ids: mine.map((a) => a.id) })
    .then((answer) => {
      for (const a of mine) {
        const pic = answer && answer[a.id];
        if (pic) thumbs[a.id] = pic;
        else delete thumbs[a.id];
      }
      saveCache("myapps.thumbs", thumbs);
      if (live()) drawPanel();
    })
    .catch(() => {});

  callQuietly("list_public_apps", { query: { limit: APPS_SHOWN, hide_mine: true } })
    .then(async (answer) => {
      gallery = Array.isArray(answer?.apps) ? answer.apps.slice(0, APPS_SHOWN) : [];
      if (!live()) return;
      loading.gallery = false;
      drawPanel();
      let fetched = false;
      for (const app of gallery) {
        if (!live()) break;
        const key = `${app.owner}/${app.id}`;
        if (!app.thumb_rev || (publicThumbs[key] && publicThumbs[key].rev === app.thumb_rev)) continue;
        const data = await callQuietly("public_app_thumb", { owner: app.owner, id: app.id }).catch(() => null);
        if (!data || !live()) continue;
        publicThumbs[key] = { rev: app.thumb_rev, data };
        fetched = true;
        drawPanel();
      }
      if (fetched) saveCache("discover.thumbs", publicThumbs);
    })
    .catch(() => {
      gallery = [];
      if (!live()) return;
      loading.gallery = false;
      drawPanel();
    });
}

function closePanel() {
  if (!panelOpen) return;
  panelOpen = false;
  panelSeq++;
  syncButton();
  hideAnimated(panel, () => {
    if (panelOpen) return;
    panel.hidden = true;
    panel.classList.remove("closing");
  });
}

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

function run(action) {
  Promise.resolve()
    .then(action)
    .catch((e) => flash(errText(e), true));
}

function item({ label, name, picture, onPick, stayOpen = false, gone }) {
  const b = el("div", "pitem");
  b.setAttribute("role", "menuitem");
  b.title = name;
  b.setAttribute("aria-label", name);
  b.append(picture, el("span", "pname", label));
  b.addEventListener("mousedown", async (e) => {
    e.preventDefault();
    if (gone && (await gone())) return;
    if (!stayOpen) closeBoth();
    run(onPick);
  });
  return b;
}

function tile(title, data) {
  const t = el("span", "ptile");
  if (data) {
    t.style.backgroundImage = `url("${String(data).replace(/["\\]/g, "")}")`;
  } else {
    const hue = tileHue(title);
    t.style.background = `linear-gradient(135deg, hsl(${hue}, 70%, 62%), hsl(${(hue + 40) % 360}, 65%, 48%))`;
  }
  return t;
}

function iconSpan(svg) {
  const s = el("span", "picon");
  s.innerHTML = svg;
  return s;
}

function link(text, action, keepOpen = false) {
  const a = el("button", "pmore link", text);
  a.type = "button";
  a.addEventListener("mousedown", (e) => e.preventDefault());
  a.addEventListener("click", () => {
    if (!keepOpen) closeBoth();
    run(action);
  });
  return a;
}

function section(title, kind, items, emptyText, isLoading, more) {
  const sec = el("div", "psec");
  sec.append(el("div", "phead", title));
  const grid = el("div", "pgrid " + kind);
  if (isLoading) grid.append(el("div", "pempty", L("menu.loading")));
  else if (!items.length) grid.append(el("div", "pempty", emptyText));
  else grid.append(...items);
  sec.append(grid);
  if (!isLoading && more) sec.append(more);
  return sec;
}

const fileItem = (f) =>
  item({ label: shortLabel(f.name, 5), name: f.name, picture: iconSpan(fileIcon(f.name, f.kind || "")), onPick: () => useFile(f) });

function filesSection() {
  if (!browser.open || !browser.loaded) {
    const newest = [...lastFiles].sort((a, b) => String(b.created_at).localeCompare(String(a.created_at))).slice(0, FILES_SHOWN);
    const more = browser.open ? null : link(L("menu.more"), unfold, true);
    const sec = section(L("menu.files"), "pfiles", newest.map(fileItem), L("menu.files_empty"), loading.files, more);
    if (browser.open) sec.querySelector(".pgrid").classList.add("open");
    return sec;
  }
  const here = browser.folders.find((f) => f.id === browser.folder);
  const items = [];
  if (browser.folder !== null) {
    const parent = here ? here.parent_id ?? null : null;
    items.push(item({ label: "..", name: L("menu.up"), picture: iconSpan(folderIcon(true)), onPick: () => readFolder(parent), stayOpen: true }));
  }
  const subs = browser.folders.filter((f) => (f.parent_id ?? null) === browser.folder).sort(byName);
  for (const f of subs)
    items.push(item({ label: shortLabel(f.name, 5), name: f.name, picture: iconSpan(folderIcon(false)), onPick: () => readFolder(f.id), stayOpen: true }));
  for (const f of [...browser.files].sort(byName)) items.push(fileItem(f));
  const title = here ? `${L("menu.files")} › ${here.name}` : L("menu.files");
  const empty = browser.folder === null ? L("menu.files_empty") : L("files.folder_empty");
  const openFiles = link(L("menu.open_files"), () => commandNamed("/files").run(""));
  const sec = section(title, "pfiles", items, empty, false, openFiles);
  const grid = sec.querySelector(".pgrid");
  grid.classList.add("open");
  const showLink = () => (openFiles.hidden = grid.scrollHeight - grid.scrollTop - grid.clientHeight > 4);
  grid.addEventListener("scroll", showLink);
  requestAnimationFrame(showLink);
  return sec;
}

function unfold() {
  browser.open = true;
  drawPanel();
  const grid = panel.querySelector(".pgrid.pfiles");
  const start = performance.now();
  const follow = () => {
    if (!panelOpen) return;
    placeCmdMenu();
    if (performance.now() - start < FOLD_MS && !reducedMotion()) requestAnimationFrame(follow);
  };
  requestAnimationFrame(follow);
  grid?.addEventListener("transitionend", () => placeCmdMenu(), { once: true });
  readFolder(null);
}

async function readFolder(id) {
  const seq = ++browser.seq;
  try {
    const answer = await call("vfiles_browse", { folder: id, query: "" });
    if (seq !== browser.seq) return;
    Object.assign(browser, {
      loaded: true,
      folder: id,
      folders: Array.isArray(answer?.folders) ? answer.folders : [],
      files: Array.isArray(answer?.files) ? answer.files : [],
    });
    if (panelOpen) {
      drawPanel();
      panel.querySelector(".pgrid.pfiles")?.scrollTo(0, 0);
    }
  } catch (e) {
    if (seq === browser.seq) flash(errText(e), true);
  }
}

async function appGone(app) {
  await refreshSuggestData();
  if (sg.apps.some((a) => a.id === app.id)) return false;
  flash(L("err.app_gone"), true);
  drawPanel();
  return true;
}

function drawPanel() {
  const mine = sg.apps.slice(0, APPS_SHOWN).map((a) =>
    item({ label: shortLabel(a.title, 8), name: a.title, picture: tile(a.title, thumbs[a.id]), onPick: () => openCached(a.id), gone: () => appGone(a) }),
  );
  const pub = gallery.map((a) =>
    item({
      label: shortLabel(a.title, 8),
      name: a.title,
      picture: tile(a.title, publicThumbs[`${a.owner}/${a.id}`]?.data),
      onPick: () => {
        if (front.busy) throw L("msg.still_working_short");
        return commandNamed("/discover").run("");
      },
    }),
  );
  const files = filesSection();
  const oldFiles = panel.querySelector(".psec.files-sec");
  files.classList.add("files-sec");
  if (oldFiles) {
    // Keep the section element (its growth animation and scroll position); only its contents change.
    oldFiles.replaceChildren(...files.childNodes);
  } else {
    panel.prepend(files);
  }
  for (const old of panel.querySelectorAll(".prule, .psplit")) old.remove();
  const split = el("div", "psplit");
  split.append(
    section(L("menu.my_apps"), "papps pgallery", mine, L("menu.apps_empty"), loading.mine, link(L("menu.more_apps"), () => commandNamed("/my-apps").run(""))),
    el("div", "pvrule"),
    section(L("menu.gallery"), "papps pgallery", pub, L("menu.public_empty"), loading.gallery, link(L("menu.more_gallery"), () => commandNamed("/discover").run(""))),
  );
  panel.append(el("hr", "prule"), split);
}
