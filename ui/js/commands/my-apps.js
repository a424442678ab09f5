// The library card (/my-apps, Ctrl+O, File > Open my apps): the saved apps a page at a time, newest use first,
// narrowed by words as they are typed; a row opens its app, its × deletes it (restorable). Also /app-delete
// for the app on screen and /purge-deleted-apps for what was deleted.
import { call } from "../core/api.js";
import { caption } from "../core/dom.js";
import { errText, L } from "../core/i18n.js";
import { ago, esc } from "../core/util.js";
import { button, filterBox, heading, make, picker, showOverlay } from "../overlays.js";
import { clearStage, flash, setCaption } from "../stage/layout.js";
import { front } from "../stage/tasks.js";
import { firstRequest } from "../composer/suggest.js";
import { openCached } from "./app-files.js";
import { forgetGalleryPicture } from "./discover.js";
import { provide } from "./registry.js";

const PAGE = 60;
const SEARCH_WAIT = 150;

// Times are seconds since 1970; a value in milliseconds is read as such.
const when = (t) => (typeof t === "number" && t > 0 ? ago(t > 1e12 ? t / 1000 : t) : "");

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

    let asked = 0;
    let next = null;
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
      li.append(text);
      if (used) li.append(make("span", "library-when", used));
      const del = button("×", "library-delete icon-btn");
      del.title = L("library.delete", { title: app.title || "" });
      del.setAttribute("aria-label", del.title);
      del.addEventListener(
        "click",
        async (e) => {
          e.stopPropagation();
          try {
            await call("delete_app", { id: app.id });
            forgetGalleryPicture(app.id);
            li.remove();
            flash(L("library.deleted", { title: app.title || "" }));
          } catch (err) {
            flash(errText(err), true);
          }
        },
        { signal },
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
      const total = Number(page.total) || 0;
      count.textContent = !page.all
        ? L("library.empty")
        : box.value.trim()
          ? L("library.found", { n: total })
          : L(new Intl.PluralRules(window.i18n.lang()).select(total) === "one" ? "count.apps.one" : "count.apps.other", { n: total });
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
    load(true);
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

/** /app-delete: deletes the app on screen after asking; it can be restored with /purge-deleted-apps. */
export async function cmdDeleteApp() {
  if (front.appId == null) {
    flash(L("library.no_app"));
    return;
  }
  const title = front.widgetTitle || "";
  if (!(await window.confirm(`${L("apps.confirm_delete", { title })}\n\n${L("apps.confirm_delete_note")}`))) return;
  const t = front;
  const out = await call("delete_current_app", { task: t.id });
  if (!out) return;
  // With an older version left the back end shows it; with none the stage empties here.
  if (out.promoted == null) {
    clearStage(t);
    t.appId = null;
    forgetGalleryPicture(out.app_id);
  }
  const undo = `<button type="button" class="undo-delete" data-app="${Number(out.app_id)}" data-version="${out.version_id == null ? "" : Number(out.version_id)}">${esc(L("library.undo"))}</button>`;
  setCaption(t, { html: `${esc(L("library.deleted", { title: out.title || title }))} ${undo}` });
}

/** /purge-deleted-apps: the deleted apps and versions, to restore or delete for good. */
export async function cmdPurgeDeleted() {
  const items = (await call("deleted_apps")) || [];
  if (!items.length) {
    flash(L("library.nothing_deleted"));
    return;
  }
  const key = (item) => `${item.app_id}:${item.version_id ?? ""}`;
  const byKey = new Map(items.map((item) => [key(item), item]));
  const label = (item) => (item.version != null ? L("library.deleted_version", { title: item.title, n: item.version }) : item.title);
  const chosen = await picker({
    heading: L("library.deleted_heading"),
    sub: L("library.deleted_sub"),
    items: items.map((item) => ({ value: key(item), label: label(item), detail: when(item.deleted_at) })),
    multi: true,
    submitLabel: L("library.restore"),
  });
  if (!chosen || !chosen.length) return;
  for (const k of chosen) {
    const item = byKey.get(k);
    await call("restore_deleted_app", { appId: item.app_id, versionId: item.version_id ?? null });
  }
  flash(L("library.restored", { n: chosen.length }));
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
