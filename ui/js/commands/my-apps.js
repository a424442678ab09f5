// The library card (/my-apps, Ctrl+O, File > Open my apps): the saved apps a page at a time, newest use first,
// narrowed by words as they are typed, each with its picture; a row opens its app, its × deletes it for good
// (on a second click).
// Also /app-delete for the app on screen and /purge-deleted-apps for what was deleted.
import { call } from "../core/api.js";
import { caption } from "../core/dom.js";
import { errText, L } from "../core/i18n.js";
import { ago, esc } from "../core/util.js";
import { button, filterBox, heading, make, selectBox, showOverlay } from "../overlays.js";
import { forgetAppValues } from "../widgets/app-storage.js";
import { clearStage, flash, setCaption } from "../stage/layout.js";
import { front } from "../stage/tasks.js";
import { firstRequest } from "../composer/suggest.js";
import { openCached } from "./app-files.js";
import { categoryName, categoryOptions, forgetGalleryPicture, pageStorage } from "./discover.js";
import { LIBRARY_THUMBS_KEY, putThumb, readThumbs, saveThumbs } from "./thumb-cache.js";
import { makeTile } from "../core/tile.js";
import { provide } from "./registry.js";
import { armButton, fadeRow } from "./share-kit.js";

const PAGE = 60;
const SEARCH_WAIT = 150;

// Times are seconds since 1970; a value in milliseconds is read as such.
const when = (t) => (typeof t === "number" && t > 0 ? ago(t > 1e12 ? t / 1000 : t) : "");

const THUMB_BATCH = 12;

/**
 * The pictures of the library card's rows, from a copy kept in the page's storage: the fingerprints are asked
 * once per card, and only a picture whose fingerprint differs from the kept one is fetched, a few at a time.
 * Without fingerprints every picture is fetched once. `show(app, tile)` puts a row's picture on its tile.
 */
function libraryPictures(live) {
  const storage = pageStorage();
  const kept = readThumbs(storage, LIBRARY_THUMBS_KEY);
  const tiles = new Map(); // app number (text) → its row's tiles
  const queue = [];
  let revs = null; // app number (text) → fingerprint, once known; null while asked or without them
  let fetching = false;
  const paint = (key) => {
    const data = kept.pictures.get(key)?.data;
    for (const tile of tiles.get(key) || []) if (data) tile.setPicture(data);
  };
  const settle = (key) => {
    const rev = revs.get(key);
    if (rev === undefined) {
      if (kept.pictures.delete(key)) saveThumbs(storage, kept, LIBRARY_THUMBS_KEY);
    } else if (kept.pictures.get(key)?.rev === rev) paint(key);
    else if (!queue.includes(key)) queue.push(key);
  };
  const fetchQueued = async () => {
    if (fetching) return;
    fetching = true;
    try {
      while (queue.length && live()) {
        const batch = queue.splice(0, THUMB_BATCH);
        const answer = await call("app_thumbs", { ids: batch.map(Number) });
        for (const key of batch) {
          const data = answer && answer[key];
          if (typeof data === "string") putThumb(kept, key, revs.get(key), data);
          else kept.pictures.delete(key);
          paint(key);
        }
        saveThumbs(storage, kept, LIBRARY_THUMBS_KEY);
      }
    } catch {
      // The rows keep their coloured tiles.
    } finally {
      fetching = false;
    }
  };
  const ready = call("app_thumb_revs")
    .then((answer) => {
      revs = new Map(Object.entries(answer && typeof answer === "object" ? answer : {}).map(([k, v]) => [k, String(v)]));
      for (const key of tiles.keys()) settle(key);
      fetchQueued();
    })
    .catch(async () => {
      const every = await call("app_thumbs", { ids: null }).catch(() => null);
      if (every && typeof every === "object") {
        kept.pictures.clear();
        for (const [key, data] of Object.entries(every)) if (typeof data === "string") putThumb(kept, key, null, data);
        saveThumbs(storage, kept, LIBRARY_THUMBS_KEY);
      }
      for (const key of tiles.keys()) paint(key);
      revs = false;
    });
  return {
    show(app, tile) {
      const key = String(app.id);
      tiles.set(key, [...(tiles.get(key) || []), tile]);
      if (revs) {
        settle(key);
        // Once the rows being added together are all queued, so they share batches.
        queueMicrotask(fetchQueued);
      } else if (revs === false) paint(key);
      return ready;
    },
  };
}

/** Forgets the library card's kept picture of an app that is gone for good. */
function forgetLibraryPicture(id) {
  const storage = pageStorage();
  const kept = readThumbs(storage, LIBRARY_THUMBS_KEY);
  if (kept.pictures.delete(String(id))) saveThumbs(storage, kept, LIBRARY_THUMBS_KEY);
}

/** Opens the library card; a chosen app opens in the front task. */
export async function cmdListApps() {
  const id = await showOverlay("library", (root, close, signal) => {
    root.classList.add("library");
    root.append(heading(L("library.heading")));
    const box = filterBox(L("library.search"));
    const count = make("p", "card-sub");
    const list = make("ul", "library-list");
    list.setAttribute("role", "listbox");
    const more = button(L("library.more"), "library-more");
    more.hidden = true;
    const actions = make("div", "card-actions");
    const closeBtn = button(L("common.close"));
    actions.append(closeBtn);
    root.append(box, count, list, more, actions);

    // The category picker of each row ("set_app_category"); without the library's categories there is none.
    let categories = [];
    const categoryPicker = (app) => {
      const known = app.category && categories.includes(app.category) ? app.category : "";
      const options = categoryOptions(categories);
      const pick = selectBox("library-category", known ? options : [["", L("library.category_none")], ...options], known);
      pick.title = L("library.category");
      pick.setAttribute("aria-label", L("library.category_of", { title: app.title || "" }));
      pick.addEventListener("click", (e) => e.stopPropagation(), { signal });
      pick.addEventListener(
        "change",
        async () => {
          const chosen = pick.value;
          try {
            if (!(await call("set_app_category", { id: app.id, category: chosen }))) throw new Error(L("err.app_gone"));
            app.category = chosen;
            pick.querySelector('option[value=""]')?.remove();
            flash(L("library.category_set", { title: app.title || "", category: categoryName(chosen) }));
          } catch (err) {
            pick.value = app.category && categories.includes(app.category) ? app.category : "";
            flash(errText(err), true);
          }
        },
        { signal },
      );
      return pick;
    };

    const pictures = libraryPictures(() => !signal.aborted);
    let asked = 0;
    let next = null;
    // What the last page said: apps found, and apps in the library.
    const shown = { total: 0, all: 0, searched: false };
    const showCount = () => {
      const total = shown.total;
      count.textContent = !shown.all
        ? L("library.empty")
        : shown.searched
          ? L("library.found", { n: total })
          : L(new Intl.PluralRules(window.i18n.lang()).select(total) === "one" ? "count.apps.one" : "count.apps.other", { n: total });
    };
    let at = -1;
    const rows = () => [...list.querySelectorAll("li")];
    const mark = (i) => {
      const all = rows();
      at = Math.max(-1, Math.min(i, all.length - 1));
      all.forEach((li, n) => li.setAttribute("aria-selected", String(n === at)));
      all[at]?.scrollIntoView({ block: "nearest" });
    };
    const row = (app) => {
      const li = make("li", "library-row");
      li.setAttribute("role", "option");
      const text = make("div", "library-text");
      text.append(make("span", "library-title", app.title || L("files.untitled")));
      const request = firstRequest(app.prompt);
      if (request) text.append(make("span", "library-request", request));
      const used = when(app.last_used_at);
      const tile = makeTile(app.title || "", "tile library-thumb");
      pictures.show(app, tile);
      li.append(tile, text);
      if (used) li.append(make("span", "library-when", used));
      if (categories.length) li.append(categoryPicker(app));
      // delete_app removes the app for good at once: a second click confirms, and what it stored goes too.
      const del = button("×", "library-delete icon-btn");
      del.title = L("library.delete_for_good", { title: app.title || "" });
      del.setAttribute("aria-label", del.title);
      del.addEventListener("click", (e) => e.stopPropagation(), { signal });
      armButton(
        del,
        async () => {
          await call("delete_app", { id: app.id });
          forgetApp(app.id);
          li.remove();
          // The app left the pages already listed: the next page starts one earlier, and one fewer is counted.
          if (next !== null) next = Math.max(0, next - 1);
          shown.total = Math.max(0, shown.total - 1);
          shown.all = Math.max(0, shown.all - 1);
          showCount();
          flash(L("library.gone_for_good", { title: app.title || "" }));
        },
        (err) => flash(errText(err), true),
      );
      li.append(del);
      li.addEventListener("click", () => close(app.id), { signal });
      return li;
    };
    const load = async (fresh) => {
      const mine = ++asked;
      const query = { q: box.value.trim(), limit: PAGE, offset: fresh ? 0 : next };
      let page;
      try {
        page = await call("list_apps_page", { query });
      } catch (err) {
        if (mine === asked) count.textContent = errText(err);
        return;
      }
      if (mine !== asked) return;
      if (fresh) {
        list.replaceChildren();
        at = -1;
      }
      for (const app of page.apps || []) list.append(row(app));
      next = page.next ?? null;
      more.hidden = next === null;
      shown.total = Number(page.total) || 0;
      shown.all = Number(page.all) || 0;
      shown.searched = query.q !== "";
      showCount();
    };
    let timer = 0;
    box.addEventListener(
      "input",
      () => {
        clearTimeout(timer);
        timer = setTimeout(() => load(true), SEARCH_WAIT);
      },
      { signal },
    );
    box.addEventListener(
      "keydown",
      (e) => {
        if (e.key === "ArrowDown") mark(at + 1);
        else if (e.key === "ArrowUp") mark(at - 1);
        else return;
        e.preventDefault();
      },
      { signal },
    );
    more.addEventListener("click", () => load(false), { signal });
    closeBtn.addEventListener("click", () => close(null), { signal });
    call("list_categories")
      .then((ids) => (categories = Array.isArray(ids) ? ids : []))
      .catch(() => {})
      .then(() => load(true));
    box.focus();
    return {
      onEnter: () => {
        const pick = rows()[at >= 0 ? at : 0];
        if (pick) pick.click();
      },
    };
  });
  if (id != null) await openCached(id);
}

/**
 * The delete confirmation, a card of kind "confirm" with Cancel (Escape) and Delete (Enter): `head` and `note`
 * are texts. Answers whether the person confirmed.
 */
export function confirmDelete(head, note) {
  return showOverlay("confirm", (root, close, signal) => {
    const keyed = (text, key, cls) => {
      const b = button("", cls);
      b.append(make("span", "", text), " ", make("kbd", "", key));
      return b;
    };
    const cancel = keyed(L("common.cancel"), "Esc", "");
    const del = keyed(L("common.delete"), "Enter", "primary");
    cancel.addEventListener("click", () => close(false), { signal });
    del.addEventListener("click", () => close(true), { signal });
    const actions = make("div", "card-actions");
    actions.append(cancel, del);
    root.append(heading(head), make("p", "card-sub", note), actions);
    del.focus();
    return { onEnter: () => close(true), onEscape: () => close(false) };
  });
}

/**
 * What deleting the app on screen does, as the confirmation says it: the newest live version goes; when an
 * older one remains, that one becomes current again (with the name it had then), otherwise the whole app
 * leaves the library. Both can be restored with /purge-deleted-apps.
 */
function deleteWording(list, title) {
  const versions = (list && list.versions) || [];
  const [newest, next] = versions;
  if (!newest || !next) return { head: L("apps.confirm_delete", { title }), note: L("apps.confirm_delete_note") };
  const named = (next.title || "") !== (list.title || "");
  return {
    head: L("apps.confirm_delete_version", { n: newest.version, title }),
    note: named
      ? L("apps.confirm_delete_version_named", { n: newest.version, m: next.version, name: next.title || "" })
      : L("apps.confirm_delete_version_note", { n: newest.version, m: next.version }),
  };
}

/**
 * /app-delete (also App > Delete): deletes the newest version of the app on screen, or the app when it has one
 * version, after the confirmation; the caption says which, with an Undo.
 */
export async function cmdDeleteApp() {
  if (front.appId == null) {
    flash(L("library.no_app"));
    return;
  }
  const t = front;
  const title = t.widgetTitle || "";
  const list = await call("app_versions", { task: t.id });
  const { head, note } = deleteWording(list, (list && list.title) || title);
  if (!(await confirmDelete(head, note))) return;
  const newest = list && list.versions && list.versions[0];
  const out = await call("delete_current_app", { task: t.id });
  if (!out) return;
  // With an older version left the back end shows it; with none the stage empties here.
  if (out.promoted == null) {
    clearStage(t);
    t.appId = null;
    forgetGalleryPicture(out.app_id);
  }
  // The back end's note on the older version may still be on its way; the caption with the Undo comes after it.
  await t.queue;
  const said = () =>
    out.promoted == null || !newest
      ? L("library.deleted", { title: out.title || title })
      : L("library.deleted_version_now", { n: newest.version, title: out.title || title, m: out.promoted });
  const undo = () =>
    `<button type="button" class="undo-delete" data-app="${Number(out.app_id)}" data-version="${out.version_id == null ? "" : Number(out.version_id)}">${esc(L("library.undo"))}</button>`;
  setCaption(t, { make: () => `${esc(said())} ${undo()}` });
}

/** Removes a library app's own things kept in this page once it is gone for good: its stored values, its picture. */
function forgetApp(id) {
  forgetAppValues(id);
  forgetGalleryPicture(id);
  forgetLibraryPicture(id);
}

/**
 * /purge-deleted-apps (Tools > Purge deleted apps): the deleted apps and versions, newest first, each to
 * restore or to delete for good (with a second click), and all of them for good at once.
 */
export async function cmdPurgeDeleted() {
  const items = (await call("deleted_apps")) || [];
  if (!items.length) {
    flash(L("library.nothing_deleted"));
    return;
  }
  await showOverlay("purge", (root, close, signal) => {
    root.classList.add("purge");
    const sub = make("p", "card-sub", L("purge.sub"));
    const list = make("ul", "purge-list");
    const actions = make("div", "card-actions");
    const all = button(L("purge.delete_all"), "purge-all");
    const closeBtn = button(L("common.close"), "primary");
    actions.append(all, closeBtn);
    root.append(heading(L("library.deleted_heading")), sub, list, actions);
    const failed = (e) => flash(errText(e), true);
    const emptied = () => {
      if (list.children.length) return;
      // Said right after a restore or a delete for good, so it must not claim that nothing was ever deleted.
      sub.textContent = L("purge.none_left");
      all.hidden = true;
      closeBtn.focus({ preventScroll: true });
    };
    for (const item of items) {
      const li = make("li", "purge-row");
      const text = make("div", "purge-text");
      const name = item.version != null ? L("library.deleted_version", { title: item.title, n: item.version }) : item.title || L("files.untitled");
      text.append(make("span", "purge-title", name));
      const detail = [when(item.deleted_at), item.version == null && item.versions > 1 ? L("purge.versions", { n: item.versions }) : ""].filter(Boolean).join(" · ");
      if (detail) text.append(make("span", "purge-when", detail));
      const restore = button(L("library.restore"), "purge-restore");
      restore.addEventListener(
        "click",
        async () => {
          restore.disabled = true;
          try {
            await call("restore_deleted_app", { appId: item.app_id, versionId: item.version_id ?? null });
            flash(L("purge.restored", { title: name }));
            fadeRow(li, emptied);
          } catch (e) {
            restore.disabled = false;
            failed(e);
          }
        },
        { signal },
      );
      const purge = armButton(
        button(L("purge.delete"), "purge-delete"),
        async () => {
          const gone = await call("purge_deleted_app", { appId: item.app_id, versionId: item.version_id ?? null });
          if (item.version_id == null && gone) forgetApp(item.app_id);
          flash(L("purge.purged", { title: name }));
          fadeRow(li, emptied);
        },
        failed,
      );
      li.append(text, restore, purge);
      list.append(li);
    }
    armButton(
      all,
      async () => {
        const n = await call("purge_all_deleted_apps");
        for (const item of items) if (item.version_id == null) forgetApp(item.app_id);
        list.replaceChildren();
        emptied();
        flash(L("purge.purged_all", { n: Number(n) || 0 }));
      },
      failed,
    );
    closeBtn.addEventListener("click", () => close(null), { signal });
    closeBtn.focus({ preventScroll: true });
    return {};
  });
}

// An undo button in the caption (after a delete) brings the app back and shows it again.
caption.addEventListener("click", async (e) => {
  const undo = e.target instanceof Element ? e.target.closest(".undo-delete") : null;
  if (!undo) return;
  const appId = Number(undo.dataset.app);
  const versionId = undo.dataset.version ? Number(undo.dataset.version) : null;
  try {
    await call("undo_delete_app", { task: front.id, appId, versionId });
  } catch (err) {
    flash(errText(err), true);
  }
});

provide("/my-apps", cmdListApps);
provide("/app-delete", cmdDeleteApp);
provide("/purge-deleted-apps", cmdPurgeDeleted);
