// The stored-files explorer: the person's stored files in their folders, as a desktop file manager shows
// them (folder tree, path bar, search, three views, context menu, dragging and keys). Every change goes
// through the back end's file commands; the card ends with what the person chose to do with a file.
import { call } from "../core/api.js";
import { errText, L } from "../core/i18n.js";
import { fileIcon, folderIcon } from "../composer/fileicon.js";
import { button, heading, make, showOverlay } from "../overlays.js";
import { flash } from "../stage/layout.js";
import { addedText, droppingText, storeDropped, tagsText } from "./files.js";
import { sizeText } from "../core/util.js";

const VIEWS = ["icons", "list", "details"];
const VIEW_KEY = "vq-files-view";
const DRAG_TYPE = "application/x-vq-vfiles";
const PAGE = 200;
const NEAR_END_PX = 400;
const THUMB_MARGIN_PX = 300;
const SEARCH_WAIT_MS = 150;
const NOTE_MS = 5000;

function storedView() {
  try {
    const view = localStorage.getItem(VIEW_KEY);
    return VIEWS.includes(view) ? view : "details";
  } catch {
    return "details";
  }
}

// Kept while the page lives, between openings of the card.
const state = {
  folder: null,
  query: "",
  view: storedView(),
  sort: { key: "name", desc: false },
  expanded: new Set(),
  thumbnails: new Map(),
};

/** How many files the first page asks for: as many as were showing, at least 200 and at most 1000. */
export const firstPageSize = (shown) => Math.min(1000, Math.max(PAGE, shown));

/** "New folder", else 'New folder (2)', 'New folder (3)' … the first no sibling has (ignoring case). */
export function nextFolderName(siblings) {
  const taken = new Set(siblings.map((n) => String(n).toLowerCase()));
  const base = L("explorer.new_folder");
  if (!taken.has(base.toLowerCase())) return base;
  for (let n = 2; ; n++) {
    const name = `${base} (${n})`;
    if (!taken.has(name.toLowerCase())) return name;
  }
}

export const canConvert = (name) => /\.heic$/i.test(String(name));
export const canMakeDatabase = (name) => /\.(csv|xls|xlsx|xlsm)$/i.test(String(name));
const nameOrder = new Intl.Collator(undefined, { sensitivity: "base", numeric: true });
const hasOwnPicture = (file) => file.kind === "image" && !/\.(heic|heif|tiff?)$/i.test(file.name);

/** "File folder", "{EXT} file" or "File". */
export function typeText(item) {
  if (item.folder) return L("explorer.type_folder");
  const m = /\.([^.]+)$/.exec(item.file.name);
  return m ? L("explorer.type_ext", { ext: m[1].toUpperCase() }) : L("explorer.type_file");
}

/** The folders shown while searching: every folder whose name holds each word of the query. */
export function matchingFolders(folders, query) {
  const words = query.toLowerCase().split(/\s+/).filter(Boolean);
  return folders.filter((f) => {
    const name = f.name.toLowerCase();
    return words.every((w) => name.includes(w));
  });
}

/** Whether folder `id` is `ancestor` or lies below it. */
export function isWithin(id, ancestor, byId) {
  for (let at = id, guard = 0; at !== null && at !== undefined && guard <= byId.size; guard++) {
    if (at === ancestor) return true;
    at = byId.get(at)?.parent_id ?? null;
  }
  return false;
}

/**
 * What a move of the given items to `target` (null: the root) really moves: no folder into itself or below
 * it, no file into the folder it is in (unless searching, where the files come from everywhere).
 */
export function movable({ files, folders }, target, byId, searching) {
  return {
    folders: folders.filter((f) => target === null || !isWithin(target, f.id, byId)).map((f) => f.id),
    files: files.filter((f) => searching || (f.folder_id ?? null) !== target).map((f) => f.id),
  };
}

/** The file-system entry of a dropped item; a bare file when the web view gives no entry for it. */
function entryOf(item) {
  const entry = item.webkitGetAsEntry?.();
  if (entry) return entry;
  const file = item.getAsFile();
  return file && { name: file.name, isFile: true, isDirectory: false, file: (done) => done(file) };
}

/** The folders by parent id (null: the root), each list in the name order of the person's language. */
function childrenOf(folders) {
  const children = new Map();
  for (const f of folders) {
    const parent = f.parent_id ?? null;
    if (!children.has(parent)) children.set(parent, []);
    children.get(parent).push(f);
  }
  for (const list of children.values()) list.sort((a, b) => nameOrder.compare(a.name, b.name));
  return children;
}

/** "Files › A › B" for a folder id (null: the root). */
function pathText(id, byId) {
  const names = [];
  for (let at = id, guard = 0; at !== null && at !== undefined && guard <= byId.size; guard++) {
    const f = byId.get(at);
    if (!f) break;
    names.unshift(f.name);
    at = f.parent_id ?? null;
  }
  return [L("explorer.files"), ...names].join(" › ");
}

// Formatting dates and parsing icons are the dearest parts of drawing a thousand items: both are kept.
let dateFormat = null;
const dates = new Map();
function dateText(seconds) {
  if (!seconds) return "";
  let text = dates.get(seconds);
  if (text === undefined) {
    dateFormat ||= new Intl.DateTimeFormat(undefined, { dateStyle: "short", timeStyle: "short" });
    text = dateFormat.format(new Date(seconds * 1000));
    if (dates.size > 20000) dates.clear();
    dates.set(seconds, text);
  }
  return text;
}

const icons = new Map();
/** A copy of the icon the markup draws, parsed once per distinct icon. */
function iconCopy(markup) {
  let icon = icons.get(markup);
  if (!icon) {
    const holder = document.createElement("template");
    holder.innerHTML = markup;
    icon = holder.content;
    icons.set(markup, icon);
  }
  return icon.cloneNode(true);
}

/**
 * Opens the explorer card. Resolves with null (done), `{ use: file }`, `{ edit: file }` or
 * `{ result, file }` (the answer of making a database from the file).
 */
export function fileExplorer() {
  return showOverlay("explorer", (root, close, signal) => {
    const c = {
      folders: [],
      byId: new Map(),
      items: [],
      files: [],
      next: null,
      total: 0,
      selection: new Set(),
      anchor: null,
      cursor: null,
      editing: null,
      menu: null,
      seq: 0,
      paging: false,
      history: [],
      closed: false,
      pressedAlone: null,
      noteTimer: 0,
      searchTimer: 0,
    };
    const finish = (value) => {
      c.closed = true;
      clearTimeout(c.noteTimer);
      clearTimeout(c.searchTimer);
      close(value);
    };

    // ---- layout ----
    root.classList.add("explorer-card");
    const sub = make("p", "card-sub", L("explorer.sub"));
    const back = iconButton("‹", L("explorer.back"));
    const up = iconButton("↑", L("explorer.up"));
    const crumbs = make("div", "ex-crumbs");
    const search = make("input", "ex-search");
    search.type = "search";
    search.placeholder = L("explorer.search");
    search.setAttribute("aria-label", L("explorer.search"));
    const bar = make("div", "ex-bar");
    bar.append(back, up, crumbs, search);
    const newFolder = button(L("explorer.new_folder"));
    const addFiles = button(L("explorer.add_files"));
    const importFolder = button(L("explorer.import_folder"));
    const commands = make("div", "ex-commands");
    const views = make("div", "ex-views");
    const viewButtons = VIEWS.map((v) => {
      const b = button(L(`explorer.view_${v}`), "ex-view");
      b.dataset.view = v;
      b.addEventListener("click", () => setView(v), { signal });
      views.append(b);
      return b;
    });
    const tools = make("div", "ex-tools");
    tools.append(newFolder, addFiles, importFolder, commands, views);
    const tree = make("nav", "ex-tree");
    tree.setAttribute("aria-label", L("explorer.folders"));
    const area = make("div", "ex-items");
    area.tabIndex = 0;
    const main = make("div", "ex-main");
    main.append(tree, area);
    const count = make("span", "ex-count");
    const noteEl = make("span", "ex-note");
    noteEl.setAttribute("role", "status");
    const done = button(L("explorer.done"), "primary");
    const status = make("div", "ex-status");
    status.append(count, noteEl, done);
    root.append(heading(L("explorer.heading")), sub, bar, tools, main, status);

    function iconButton(text, title) {
      const b = button(text, "icon-btn ex-nav");
      b.title = title;
      b.setAttribute("aria-label", title);
      return b;
    }

    // ---- notes ----
    function note(text, error = false) {
      if (c.closed) return flash(text, error);
      clearTimeout(c.noteTimer);
      noteEl.textContent = text;
      noteEl.classList.toggle("error", error);
      if (!error && text) c.noteTimer = setTimeout(() => (noteEl.textContent = ""), NOTE_MS);
    }
    const fail = (e) => note(errText(e), true);

    // ---- loading ----
    const searching = () => state.query !== "";
    async function load() {
      const seq = ++c.seq;
      c.paging = false;
      let answer;
      try {
        answer = await call("vfiles_browse", {
          folder: state.folder,
          query: state.query,
          sort: state.sort.key,
          desc: state.sort.desc,
          limit: firstPageSize(c.files.length),
          offset: 0,
        });
      } catch (e) {
        if (seq === c.seq && !c.closed) fail(e);
        return;
      }
      if (seq !== c.seq || c.closed) return;
      c.folders = answer?.folders || [];
      c.byId = new Map(c.folders.map((f) => [f.id, f]));
      if (state.folder !== null && !c.byId.has(state.folder)) {
        state.folder = null;
        c.files = [];
        return load();
      }
      c.files = answer?.files || [];
      c.next = answer?.next ?? null;
      c.total = Number(answer?.total ?? c.files.length);
      arrange();
      draw();
      moreIfNear();
    }

    async function more() {
      if (c.paging || c.editing || c.next === null || c.closed) return;
      c.paging = true;
      const seq = c.seq;
      try {
        const answer = await call("vfiles_browse", {
          folder: state.folder,
          query: state.query,
          sort: state.sort.key,
          desc: state.sort.desc,
          limit: PAGE,
          offset: c.next,
        });
        if (seq !== c.seq || c.closed) return;
        const shown = new Set(c.files.map((f) => f.id));
        for (const f of answer?.files || []) if (!shown.has(f.id)) c.files.push(f);
        c.next = answer?.next ?? null;
        c.total = Number(answer?.total ?? c.files.length);
        c.paging = false;
        arrange();
        draw();
        moreIfNear();
      } catch {
        if (seq === c.seq) c.next = null;
      } finally {
        if (seq === c.seq) c.paging = false;
      }
    }

    const nearEnd = () => area.scrollHeight - area.scrollTop - area.clientHeight <= NEAR_END_PX;
    function moreIfNear() {
      if (nearEnd()) more();
    }

    /** The items shown: folders first (sorted here), then the files in the answer's order. */
    function arrange() {
      const shown = searching() ? matchingFolders(c.folders, state.query) : c.folders.filter((f) => (f.parent_id ?? null) === state.folder);
      const key = state.sort.key;
      const by = (f) => {
        if (key === "modified") return f.updated_at || 0;
        if (key === "folder") return pathText(f.parent_id ?? null, c.byId).toLowerCase();
        if (key === "name") return f.name.toLowerCase();
        return 0;
      };
      shown.sort((a, b) => {
        const x = by(a);
        const y = by(b);
        const first = x < y ? -1 : x > y ? 1 : 0;
        return first || nameOrder.compare(a.name, b.name);
      });
      if (state.sort.desc) shown.reverse();
      c.items = [...shown.map((folder) => ({ key: `d${folder.id}`, folder })), ...c.files.map((file) => ({ key: `f${file.id}`, file }))];
      const keys = new Set(c.items.map((i) => i.key));
      for (const k of [...c.selection]) if (!keys.has(k)) c.selection.delete(k);
      if (c.anchor && !keys.has(c.anchor)) c.anchor = null;
      if (c.cursor && !keys.has(c.cursor)) c.cursor = null;
    }

    // ---- going places ----
    function go(id, fromHistory = false) {
      if (!fromHistory && id !== state.folder) c.history.push(state.folder);
      state.folder = id;
      for (let at = id; at !== null && at !== undefined; at = c.byId.get(at)?.parent_id ?? null) {
        state.expanded.add(at);
        if (!c.byId.has(at)) break;
      }
      state.query = "";
      search.value = "";
      c.selection.clear();
      c.anchor = c.cursor = null;
      c.files = [];
      area.scrollTop = 0;
      closeMenu();
      load();
    }
    const goBack = () => c.history.length && go(c.history.pop(), true);
    const goUp = () => state.folder !== null && go(c.byId.get(state.folder)?.parent_id ?? null);

    // ---- drawing ----
    function draw() {
      if (c.closed) return;
      back.disabled = !c.history.length;
      up.disabled = state.folder === null;
      drawCrumbs();
      drawTree();
      drawItems();
      drawStatus();
      drawCommands();
      for (const b of viewButtons) b.classList.toggle("active", b.dataset.view === state.view);
    }

    function drawCrumbs() {
      crumbs.replaceChildren();
      if (searching()) {
        crumbs.append(make("span", "ex-crumb-search", L("explorer.search_results", { query: state.query })));
        return;
      }
      const path = [];
      for (let at = state.folder; at !== null && at !== undefined; at = c.byId.get(at)?.parent_id ?? null) {
        const f = c.byId.get(at);
        if (!f) break;
        path.unshift(f);
      }
      const crumb = (label, id) => {
        const b = button(label, "ex-crumb");
        b.addEventListener("click", () => go(id), { signal });
        dropTarget(b, id);
        return b;
      };
      crumbs.append(crumb(L("explorer.files"), null));
      for (const f of path) crumbs.append(make("span", "ex-sep", "›"), crumb(f.name, f.id));
    }

    function drawTree() {
      tree.replaceChildren();
      const children = childrenOf(c.folders);
      const node = (id, name, depth) => {
        const row = make("div", "ex-node");
        row.style.setProperty("--depth", depth);
        row.dataset.folder = id === null ? "" : String(id);
        const kids = children.get(id) || [];
        const open = id === null || state.expanded.has(id);
        const toggle = make("span", "ex-toggle", kids.length && id !== null ? (open ? "▾" : "▸") : "");
        toggle.addEventListener("click", (e) => {
          e.stopPropagation();
          if (state.expanded.has(id)) state.expanded.delete(id);
          else state.expanded.add(id);
          drawTree();
        }, { signal });
        const label = make("span", "ex-node-name", name);
        row.append(toggle, label);
        row.classList.toggle("current", !searching() && id === state.folder);
        row.addEventListener("click", () => go(id), { signal });
        dropTarget(row, id);
        tree.append(row);
        if (open) for (const k of kids) node(k.id, k.name, depth + 1);
      };
      node(null, L("explorer.files"), 0);
    }

    function itemIcon(item) {
      const icon = make("span", "ex-icon");
      if (item.folder) {
        icon.append(iconCopy(folderIcon()));
        return icon;
      }
      const f = item.file;
      const thumb = state.view === "icons" && hasOwnPicture(f) ? state.thumbnails.get(`${f.id}:${f.sha256}`) : null;
      if (thumb) {
        const img = make("img", "ex-thumb");
        img.src = thumb;
        img.alt = "";
        icon.append(img);
      } else {
        icon.append(iconCopy(fileIcon(f.name, f.kind)));
      }
      return icon;
    }

    function nameCell(item) {
      const name = make("span", "ex-name", item.folder ? item.folder.name : item.file.name);
      if (c.editing === item.key) return renameInput(item);
      return name;
    }

    function drawItems() {
      const top = area.scrollTop;
      area.replaceChildren();
      area.className = `ex-items ex-${state.view}${searching() ? " ex-searching" : ""}`;
      if (state.view === "details") area.append(detailsHead());
      if (!c.items.length) {
        const text = searching() ? "explorer.no_match" : state.folder === null ? "explorer.none_yet" : "files.folder_empty";
        area.append(make("p", "ex-empty", L(text)));
        return;
      }
      const fragment = document.createDocumentFragment();
      for (const item of c.items) fragment.append(itemElement(item));
      area.append(fragment);
      area.scrollTop = top;
      if (state.view === "icons") fetchThumbnails();
      const input = area.querySelector(".ex-rename");
      if (input) {
        input.focus();
        const name = input.value;
        const dot = name.lastIndexOf(".");
        input.setSelectionRange(0, c.editing?.startsWith("f") && dot > 0 ? dot : name.length);
      }
    }

    function detailsHead() {
      const head = make("div", "ex-row ex-head");
      const columns = [["name", "explorer.col_name"], ["modified", "explorer.col_modified"], ["type", "explorer.col_type"], ["size", "explorer.col_size"]];
      if (searching()) columns.push(["folder", "explorer.col_folder"]);
      for (const [key, label] of columns) {
        const b = button(L(label) + (state.sort.key === key ? (state.sort.desc ? " ▾" : " ▴") : ""), `ex-col ex-col-${key}`);
        b.addEventListener("click", () => sortBy(key), { signal });
        head.append(b);
      }
      return head;
    }

    function itemElement(item) {
      const el = make("div", state.view === "details" ? "ex-row ex-item" : "ex-item");
      el.dataset.key = item.key;
      el.draggable = c.editing !== item.key;
      el.classList.toggle("selected", c.selection.has(item.key));
      el.classList.toggle("cursor", c.cursor === item.key);
      el.setAttribute("role", "option");
      el.setAttribute("aria-selected", String(c.selection.has(item.key)));
      const main = make("span", "ex-col ex-col-name");
      main.append(itemIcon(item), nameCell(item));
      if (item.file && state.view === "details") {
        for (const tag of item.file.tags || []) main.append(make("span", "ex-tag", `#${tag}`));
      }
      el.append(main);
      if (state.view === "details") {
        const modified = item.folder ? item.folder.updated_at : item.file.original_modified_at || item.file.updated_at;
        el.append(
          make("span", "ex-col ex-col-modified", dateText(modified)),
          make("span", "ex-col ex-col-type", typeText(item)),
          make("span", "ex-col ex-col-size", item.file ? sizeText(item.file.size) : ""),
        );
        if (searching()) {
          const folder = item.folder ? item.folder.parent_id ?? null : item.file.folder_id ?? null;
          el.append(make("span", "ex-col ex-col-folder", pathText(folder, c.byId)));
        }
      } else {
        const tip = [item.folder ? item.folder.name : item.file.name, typeText(item)];
        if (item.file) tip.push(sizeText(item.file.size));
        if (item.file?.description) tip.push(item.file.description);
        el.title = tip.join("\n");
      }
      if (item.folder) dropTarget(el, item.folder.id);
      return el;
    }

    function fetchThumbnails() {
      const view = area.getBoundingClientRect();
      for (const el of area.querySelectorAll(".ex-item")) {
        const item = itemOf(el.dataset.key);
        if (!item?.file || !hasOwnPicture(item.file)) continue;
        const key = `${item.file.id}:${item.file.sha256}`;
        if (state.thumbnails.has(key) || c.fetching?.has(key)) continue;
        const box = el.getBoundingClientRect();
        if (box.bottom < view.top - THUMB_MARGIN_PX || box.top > view.bottom + THUMB_MARGIN_PX) continue;
        (c.fetching ||= new Set()).add(key);
        call("vfile_picture", { id: item.file.id })
          .then((pic) => {
            if (!pic?.data) return;
            state.thumbnails.set(key, `data:${pic.mime};base64,${pic.data}`);
            const icon = area.querySelector(`.ex-item[data-key="f${item.file.id}"] .ex-icon`);
            if (icon && state.view === "icons") {
              const img = make("img", "ex-thumb");
              img.src = state.thumbnails.get(key);
              img.alt = "";
              icon.replaceChildren(img);
            }
          })
          .catch(() => {})
          .finally(() => c.fetching.delete(key));
      }
    }

    function drawStatus() {
      const folders = c.items.filter((i) => i.folder).length;
      const parts = [L("explorer.items", { n: folders + c.total })];
      if (c.selection.size) {
        parts.push(L("explorer.selected", { n: c.selection.size }));
        const bytes = selectedItems().reduce((sum, i) => sum + (i.file ? Number(i.file.size) || 0 : 0), 0);
        if (selectedItems().some((i) => i.file)) parts.push(sizeText(bytes));
      }
      count.textContent = parts.join("   ");
    }

    // ---- the selection and its commands ----
    const itemOf = (key) => c.items.find((i) => i.key === key) || null;
    const selectedItems = () => c.items.filter((i) => c.selection.has(i.key));

    function selectionCommands() {
      const items = selectedItems();
      const one = items.length === 1 ? items[0] : null;
      const file = one?.file || null;
      const out = [];
      if (one) out.push({ id: "open", label: L("explorer.open"), run: () => openItem(one) });
      if (file) out.push({ id: "use", label: L("explorer.use"), title: L("explorer.use_tip"), run: () => finish({ use: file }) });
      if (file && canMakeDatabase(file.name)) out.push({ id: "database", label: L("explorer.create_db"), run: (b) => makeDatabase(file, b) });
      if (file && canConvert(file.name)) out.push({ id: "convert", label: L("explorer.convert"), run: (b) => convert(file, b) });
      if (file) out.push({ id: "save", label: L("explorer.save_as"), run: () => saveAs(file) });
      if (one) out.push({ id: "rename", label: L("explorer.rename"), run: () => startRename(one.key) });
      if (file) out.push({ id: "edit", label: L("explorer.edit"), run: () => finish({ edit: file }) });
      if (items.length) {
        out.push({ id: "move", label: L("explorer.move"), run: () => moveMenu() });
        out.push({ id: "delete", label: L("explorer.delete"), cls: "danger", run: () => remove() });
      }
      return out;
    }

    function drawCommands() {
      commands.replaceChildren();
      for (const command of selectionCommands()) {
        const b = button(command.label, `ex-cmd ${command.cls || ""}`.trim());
        b.dataset.command = command.id;
        if (command.title) b.title = command.title;
        b.addEventListener("click", () => command.run(b), { signal });
        commands.append(b);
      }
    }

    function refreshSelection() {
      for (const el of area.querySelectorAll(".ex-item")) {
        el.classList.toggle("selected", c.selection.has(el.dataset.key));
        el.classList.toggle("cursor", c.cursor === el.dataset.key);
        el.setAttribute("aria-selected", String(c.selection.has(el.dataset.key)));
      }
      drawStatus();
      drawCommands();
    }

    function range(from, to) {
      const keys = c.items.map((i) => i.key);
      let a = keys.indexOf(from);
      let b = keys.indexOf(to);
      if (a < 0) a = b;
      if (a > b) [a, b] = [b, a];
      return keys.slice(a, b + 1);
    }

    function press(e, key) {
      const additive = e.ctrlKey || e.metaKey;
      c.pressedAlone = null;
      if (e.shiftKey) {
        if (!additive) c.selection.clear();
        for (const k of range(c.anchor ?? key, key)) c.selection.add(k);
      } else if (additive) {
        if (c.selection.has(key)) c.selection.delete(key);
        else c.selection.add(key);
        c.anchor = key;
      } else if (c.selection.has(key)) {
        // Kept for a drag or a right click; a plain click makes it the only one.
        if (e.button === 0) c.pressedAlone = key;
      } else {
        c.selection = new Set([key]);
        c.anchor = key;
      }
      c.cursor = key;
      refreshSelection();
    }

    async function openItem(item) {
      if (item.folder) return go(item.folder.id);
      try {
        await call("vfile_open_ui", { id: item.file.id });
      } catch (e) {
        fail(e);
      }
      load();
    }

    async function saveAs(file) {
      try {
        const path = await call("vfile_export_ui", { id: file.id });
        if (path) note(L("explorer.saved_to", { path }));
      } catch (e) {
        fail(e);
      }
    }

    async function convert(file, b) {
      if (b) {
        b.textContent = L("explorer.converting");
        b.disabled = true;
      }
      try {
        const made = await call("vfile_convert_heic", { id: file.id });
        note(L("explorer.converted", { name: made?.name ?? "" }));
      } catch (e) {
        fail(e);
      }
      load();
    }

    async function makeDatabase(file, b) {
      if (b) {
        b.textContent = L("explorer.creating_db");
        b.disabled = true;
      } else {
        note(L("explorer.creating_db"));
      }
      try {
        const stem = file.name.replace(/\.[^.]*$/, "");
        const result = await call("vfile_create_database", { id: file.id, name: stem, replace: false });
        finish({ result, file });
      } catch (e) {
        if (b) {
          b.textContent = L("explorer.create_db");
          b.disabled = false;
        }
        fail(e);
      }
    }

    // ---- renaming ----
    function startRename(key) {
      closeMenu();
      c.editing = key;
      drawItems();
    }

    function renameInput(item) {
      const input = make("input", "ex-rename");
      const old = item.folder ? item.folder.name : item.file.name;
      input.value = old;
      input.setAttribute("aria-label", L("explorer.rename"));
      let settled = false;
      const settle = async (save) => {
        if (settled) return;
        settled = true;
        c.editing = null;
        const name = input.value.trim();
        if (save && name && name !== old) {
          try {
            if (item.folder) await call("vfolder_rename", { id: item.folder.id, name });
            else await call("vfile_update", { id: item.file.id, name, description: item.file.description || "", tags: tagsText(item.file) });
          } catch (e) {
            fail(e);
          }
        }
        await load();
        if (!c.closed) area.focus();
      };
      input.addEventListener("blur", () => settle(true), { signal });
      input.addEventListener("mousedown", (e) => e.stopPropagation(), { signal });
      input.addEventListener("keydown", (e) => {
        if (e.key === "Delete" || e.key === "Backspace" || e.key.startsWith("Arrow") || e.key === "Home" || e.key === "End" || e.key === "F2") e.stopPropagation();
      }, { signal });
      c.settleRename = settle;
      return input;
    }

    async function makeFolder() {
      const siblings = c.folders.filter((f) => (f.parent_id ?? null) === state.folder).map((f) => f.name);
      try {
        const made = await call("vfolder_create", { parent: state.folder, name: nextFolderName(siblings) });
        state.query = "";
        search.value = "";
        c.selection = new Set([`d${made.id}`]);
        c.anchor = c.cursor = `d${made.id}`;
        await load();
        if (itemOf(`d${made.id}`)) startRename(`d${made.id}`);
      } catch (e) {
        fail(e);
      }
    }

    // ---- deleting and moving ----
    async function remove() {
      closeMenu();
      const items = selectedItems();
      if (!items.length) return;
      const folders = items.filter((i) => i.folder);
      const key = items.length === 1
        ? folders.length ? "files.delete_folder_confirm" : "files.delete_confirm"
        : folders.length ? "files.delete_many_folders_confirm" : "files.delete_many_confirm";
      const one = items[0];
      if (!(await window.confirm(L(key, { name: one.folder ? one.folder.name : one.file.name, n: items.length })))) return;
      for (const item of items) {
        try {
          if (item.folder) await call("vfolder_remove", { id: item.folder.id });
          else await call("vfile_remove", { id: item.file.id });
        } catch (e) {
          fail(e);
        }
      }
      c.selection.clear();
      load();
    }

    async function moveTo(target, keys = [...c.selection]) {
      const chosen = keys.map(itemOf).filter(Boolean);
      const what = movable(
        { files: chosen.filter((i) => i.file).map((i) => i.file), folders: chosen.filter((i) => i.folder).map((i) => i.folder) },
        target,
        c.byId,
        searching(),
      );
      const n = what.files.length + what.folders.length;
      if (!n) return;
      try {
        const answer = await call("vfiles_move", { files: what.files, folders: what.folders, folder: target });
        if (answer?.failed?.length) note(L("explorer.move_failed", { list: answer.failed.join("; ") }), true);
        else note(L("explorer.moved", { n, folder: target === null ? L("explorer.files") : c.byId.get(target)?.name ?? "" }));
      } catch (e) {
        fail(e);
      }
      c.selection.clear();
      load();
    }

    function moveMenu() {
      const leaving = selectedItems().filter((i) => i.folder).map((i) => i.folder.id);
      const entries = [{ label: L("explorer.files"), depth: 0, run: () => moveTo(null) }];
      const children = childrenOf(c.folders);
      const walk = (parent, depth) => {
        for (const f of children.get(parent) || []) {
          if (leaving.includes(f.id)) continue;
          entries.push({ label: f.name, depth, run: () => moveTo(f.id) });
          walk(f.id, depth + 1);
        }
      };
      walk(null, 1);
      const box = commands.getBoundingClientRect();
      openMenu(entries, box.left, box.bottom, L("explorer.move_heading", { n: c.selection.size }));
    }

    // ---- menus ----
    function closeMenu() {
      if (c.menu) c.menu.remove();
      c.menu = null;
    }

    function openMenu(entries, x, y, title = "") {
      closeMenu();
      const menu = make("div", "ex-menu");
      menu.setAttribute("role", "menu");
      if (title) menu.append(make("div", "ex-menu-title", title));
      for (const entry of entries) {
        const b = button(entry.label, "ex-menu-item");
        b.setAttribute("role", "menuitem");
        if (entry.depth) b.style.setProperty("--depth", entry.depth);
        if (entry.title) b.title = entry.title;
        b.addEventListener("click", () => {
          closeMenu();
          entry.run(null);
        }, { signal });
        menu.append(b);
      }
      root.append(menu);
      const card = root.getBoundingClientRect();
      const w = menu.offsetWidth;
      const h = menu.offsetHeight;
      const left = Math.max(4, Math.min(x - card.left, card.width - w - 4));
      const top = Math.max(4, Math.min(y - card.top, card.height - h - 4));
      menu.style.left = `${left}px`;
      menu.style.top = `${top}px`;
      c.menu = menu;
      menu.querySelector("button")?.focus();
    }

    function spaceMenu(x, y) {
      openMenu(
        [
          { label: L("explorer.new_folder"), run: makeFolder },
          { label: L("explorer.add_files"), run: addFromDialog },
          { label: L("explorer.import_folder"), run: importFromDialog },
          ...VIEWS.map((v) => ({ label: L(`explorer.view_${v}`), run: () => setView(v) })),
        ],
        x,
        y,
      );
    }

    // ---- adding ----
    function report(answer) {
      const parts = [addedText(answer)].filter(Boolean);
      if (answer.skipped) parts.push(L("files.skipped", { n: answer.skipped }));
      note(parts.join(", ") || L("files.nothing_added"), (answer.failed || []).length > 0);
    }

    async function addFromDialog() {
      try {
        const answer = await call("vfiles_add", { folder: state.folder });
        const text = addedText(answer || {});
        if (text) note(text, (answer.failed || []).length > 0);
      } catch (e) {
        fail(e);
      }
      load();
    }

    async function importFromDialog() {
      note(L("files.importing"));
      try {
        const answer = await call("vfiles_import_folder", { folder: state.folder });
        if (answer) report(answer);
        else note("");
      } catch (e) {
        fail(e);
      }
      load();
    }

    async function storeFromComputer(entries, target) {
      if (!entries.length) return;
      note(droppingText(entries));
      root.classList.add("ex-storing");
      const findFolder = async (parent, name) => {
        await load();
        const lower = name.toLowerCase();
        return c.folders.find((f) => (f.parent_id ?? null) === parent && f.name.toLowerCase() === lower)?.id ?? null;
      };
      try {
        report(await storeDropped(entries, target, { findFolder }));
      } finally {
        root.classList.remove("ex-storing");
      }
      if (!c.closed) load();
    }

    // ---- dragging ----
    const ours = (e) => [...(e.dataTransfer?.types || [])].includes(DRAG_TYPE);
    const fromComputer = (e) => [...(e.dataTransfer?.types || [])].includes("Files");

    function dropTarget(el, id) {
      el.addEventListener("dragover", (e) => {
        if (!ours(e) && !fromComputer(e)) return;
        e.preventDefault();
        e.stopPropagation();
        e.dataTransfer.dropEffect = ours(e) ? "move" : "copy";
        el.classList.add("drop-over");
      }, { signal });
      el.addEventListener("dragleave", () => el.classList.remove("drop-over"), { signal });
      el.addEventListener("drop", (e) => {
        el.classList.remove("drop-over");
        if (!ours(e) && !fromComputer(e)) return;
        e.preventDefault();
        e.stopPropagation();
        dropOn(e, id);
      }, { signal });
    }

    function dropOn(e, target) {
      if (ours(e)) {
        let data;
        try {
          data = JSON.parse(e.dataTransfer.getData(DRAG_TYPE));
        } catch {
          return;
        }
        const keys = [...(data.files || []).map((id) => `f${id}`), ...(data.folders || []).map((id) => `d${id}`)];
        moveTo(target, keys);
        return;
      }
      const entries = [...e.dataTransfer.items].filter((i) => i.kind === "file").map(entryOf).filter(Boolean);
      storeFromComputer(entries, target);
    }

    area.addEventListener("dragstart", (e) => {
      const el = e.target instanceof Element ? e.target.closest(".ex-item") : null;
      if (!el) return;
      if (!c.selection.has(el.dataset.key)) {
        c.selection = new Set([el.dataset.key]);
        c.anchor = el.dataset.key;
        refreshSelection();
      }
      c.pressedAlone = null;
      const items = selectedItems();
      e.dataTransfer.setData(DRAG_TYPE, JSON.stringify({ files: items.filter((i) => i.file).map((i) => i.file.id), folders: items.filter((i) => i.folder).map((i) => i.folder.id) }));
      e.dataTransfer.effectAllowed = "move";
    }, { signal });
    area.addEventListener("dragover", (e) => {
      if (!fromComputer(e) && !(ours(e) && !searching())) return;
      e.preventDefault();
      e.dataTransfer.dropEffect = ours(e) ? "move" : "copy";
      area.classList.add("drop-over");
    }, { signal });
    area.addEventListener("dragleave", (e) => {
      if (e.target === area) area.classList.remove("drop-over");
    }, { signal });
    area.addEventListener("drop", (e) => {
      area.classList.remove("drop-over");
      if (!fromComputer(e) && !(ours(e) && !searching())) return;
      e.preventDefault();
      dropOn(e, state.folder);
    }, { signal });

    // ---- pointer ----
    area.addEventListener("mousedown", (e) => {
      const el = e.target instanceof Element ? e.target.closest(".ex-item") : null;
      if (!e.target.closest?.(".ex-menu")) closeMenu();
      if (!el) {
        if (e.target.closest?.(".ex-head")) return;
        c.selection.clear();
        c.anchor = c.cursor = null;
        refreshSelection();
        return;
      }
      press(e, el.dataset.key);
    }, { signal });
    area.addEventListener("click", (e) => {
      const el = e.target instanceof Element ? e.target.closest(".ex-item") : null;
      if (el && c.pressedAlone === el.dataset.key && !e.ctrlKey && !e.metaKey && !e.shiftKey) {
        c.selection = new Set([el.dataset.key]);
        c.anchor = el.dataset.key;
        refreshSelection();
      }
      c.pressedAlone = null;
    }, { signal });
    area.addEventListener("dblclick", (e) => {
      const el = e.target instanceof Element ? e.target.closest(".ex-item") : null;
      const item = el && itemOf(el.dataset.key);
      if (item && c.editing !== item.key) openItem(item);
    }, { signal });
    area.addEventListener("contextmenu", (e) => {
      e.preventDefault();
      const el = e.target instanceof Element ? e.target.closest(".ex-item") : null;
      if (!el) return spaceMenu(e.clientX, e.clientY);
      openMenu(selectionCommands(), e.clientX, e.clientY);
    }, { signal });
    root.addEventListener("mousedown", (e) => {
      if (c.menu && !(e.target instanceof Element && e.target.closest(".ex-menu"))) closeMenu();
    }, { signal, capture: true });
    area.addEventListener("scroll", () => {
      moreIfNear();
      if (state.view === "icons") fetchThumbnails();
    }, { signal, passive: true });

    // ---- keys ----
    area.addEventListener("keydown", (e) => {
      if (c.editing) return;
      const key = e.key;
      const keys = c.items.map((i) => i.key);
      if (key === "Delete") {
        e.preventDefault();
        remove();
      } else if (key === "F2") {
        e.preventDefault();
        if (c.selection.size === 1) startRename([...c.selection][0]);
      } else if (key === "Backspace" || (e.altKey && key === "ArrowUp")) {
        e.preventDefault();
        goUp();
      } else if (e.altKey && key === "ArrowLeft") {
        e.preventDefault();
        goBack();
      } else if ((e.ctrlKey || e.metaKey) && key.toLowerCase() === "a") {
        e.preventDefault();
        c.selection = new Set(keys);
        refreshSelection();
      } else if (["ArrowDown", "ArrowRight", "ArrowUp", "ArrowLeft", "Home", "End"].includes(key)) {
        e.preventDefault();
        if (!keys.length) return;
        const at = keys.indexOf(c.cursor);
        let to;
        if (key === "Home") to = 0;
        else if (key === "End") to = keys.length - 1;
        else if (key === "ArrowDown" || key === "ArrowRight") to = at < 0 ? 0 : Math.min(keys.length - 1, at + 1);
        else to = at < 0 ? 0 : Math.max(0, at - 1);
        const target = keys[to];
        if (e.shiftKey) {
          c.selection = new Set(range(c.anchor ?? c.cursor ?? target, target));
        } else {
          c.selection = new Set([target]);
          c.anchor = target;
        }
        c.cursor = target;
        refreshSelection();
        area.querySelector(`.ex-item[data-key="${target}"]`)?.scrollIntoView({ block: "nearest" });
      } else if (key === "ContextMenu" || (e.shiftKey && key === "F10")) {
        e.preventDefault();
        const el = area.querySelector(".ex-item.selected");
        if (!el) return;
        const box = el.getBoundingClientRect();
        openMenu(selectionCommands(), box.left + 16, box.bottom);
      }
    }, { signal });

    // ---- the rest of the controls ----
    function sortBy(key) {
      if (state.sort.key === key) state.sort.desc = !state.sort.desc;
      else state.sort = { key, desc: false };
      c.files = [];
      area.scrollTop = 0;
      load();
    }

    function setView(view) {
      state.view = view;
      try {
        localStorage.setItem(VIEW_KEY, view);
      } catch {
        // A view not kept across restarts is no failure.
      }
      closeMenu();
      draw();
    }

    search.value = state.query;
    search.addEventListener("input", () => {
      state.query = search.value.trim();
      clearTimeout(c.searchTimer);
      c.searchTimer = setTimeout(() => {
        c.selection.clear();
        c.anchor = c.cursor = null;
        c.files = [];
        area.scrollTop = 0;
        load();
      }, SEARCH_WAIT_MS);
    }, { signal });
    back.addEventListener("click", goBack, { signal });
    up.addEventListener("click", goUp, { signal });
    newFolder.addEventListener("click", makeFolder, { signal });
    addFiles.addEventListener("click", addFromDialog, { signal });
    importFolder.addEventListener("click", importFromDialog, { signal });
    done.addEventListener("click", () => finish(null), { signal });
    window.addEventListener("vq-files-dropped", () => load(), { signal });

    load();
    area.focus();
    return {
      onEnter: () => {
        const focused = document.activeElement;
        if (c.editing) return c.settleRename?.(true);
        if (focused === search) return;
        if (c.menu && focused instanceof HTMLButtonElement && c.menu.contains(focused)) return focused.click();
        if (focused instanceof HTMLButtonElement && root.contains(focused) && focused !== area) return focused.click();
        const items = selectedItems();
        if (items.length === 1) openItem(items[0]);
      },
      onEscape: () => {
        if (c.editing) {
          c.settleRename?.(false);
          return;
        }
        if (c.menu) return closeMenu();
        if (document.activeElement === search) {
          if (!search.value && !state.query) return;
          search.value = "";
          state.query = "";
          c.files = [];
          load();
          return;
        }
        finish(null);
      },
    };
  });
}
