// "Discover public apps" (/discover, File > Gallery): everyone's public apps, or one person's, filtered by
// words, category and design system, in an order; pictures fetched as tiles come into view and kept on this
// computer; more apps as the list nears its end; ratings, comments, reporting and blocking; opening an app.
import { call } from "../core/api.js";
import { errText, L, rawErr } from "../core/i18n.js";
import { makeTile, tileHue } from "../core/tile.js";
import { ago } from "../core/util.js";
import { button, make, selectBox, showOverlay } from "../overlays.js";
import { flash } from "../stage/layout.js";
import { front } from "../stage/tasks.js";
import { openCached } from "./app-files.js";
import { discoverPref } from "./discover-pref.js";
import { provide } from "./registry.js";
import { ratingsPanel, reportMenu } from "./ratings.js";
import { whenNear } from "./share-kit.js";
import { termsAgreed } from "./terms.js";
import { forgetOwnThumb, putThumb, readThumbs, saveThumbs } from "./thumb-cache.js";

export { tileHue, discoverPref };

export const PAGE_SIZE = 40;
export const FILTER_WAIT_MS = 250;
export const NEAR_PX = 400;
export const THUMB_FETCHES = 3;
export const RETRY_MS = 5000;

const SORT_KEY = "sort.discover";
const ORDERS = [
  ["", "discover.sort.recent"],
  ["rating", "discover.sort.rating"],
  ["ratings", "discover.sort.ratings"],
  ["name", "discover.sort.name"],
];

// A failed listing as the person should read it: an answer the back end could not read as a gallery page
// is the server's fault, told in a sentence rather than as the reader's own words.
function listingError(e) {
  return rawErr(e).startsWith("Failed to read JSON: ") ? L("discover.unreadable") : errText(e);
}

// The page's storage, or a stand-in that keeps nothing when it is blocked.
/** The page's own storage, or a stand-in that keeps nothing where it is blocked. */
export function pageStorage() {
  try {
    return window.localStorage;
  } catch {
    return { getItem: () => null, setItem: () => {}, removeItem: () => {} };
  }
}

/** How long the last page of tiles took to build and append, in milliseconds of script (for the benchmark). */
export const galleryTiming = { appendMs: 0 };

/** Forgets the gallery's picture of one of the person's own apps, deleted from the library. */
export function forgetGalleryPicture(appId) {
  forgetOwnThumb(pageStorage(), appId);
}

// Chosen for the life of the page only.
const kept = { category: "", design: "" };

const appKey = (app) => `${app.owner}/${app.id}`;

/** The part of a request before " → ", the whole request without one. */
const requestHead = (prompt) => String(prompt || "").split(" → ")[0];

/** A category id's name in the interface language (the id itself for one the page does not know). */
export function categoryName(c) {
  const key = "apps.category." + c;
  const text = L(key);
  return text === key ? c : text;
}

/** The library's categories as [id, name] pairs: by name, "other" last. */
export function categoryOptions(categories) {
  const others = categories.filter((c) => c !== "other").map((c) => [c, categoryName(c)]);
  others.sort((a, b) => a[1].localeCompare(b[1]));
  if (categories.includes("other")) others.push(["other", categoryName("other")]);
  return others;
}

/** Opens the gallery for everyone's apps. */
export function cmdDiscover() {
  return openGallery("", "");
}

/** Opens the gallery for one person's apps. */
export function discoverBy(owner, name) {
  return openGallery(owner || "", name || "");
}

/** Opens a gallery app: the person's own from the library, someone else's as a copy (terms agreed first). */
export async function openPublicApp(app) {
  if (app.mine) return openCached(app.id);
  if (!(await termsAgreed())) return null;
  let thumb = app.thumb || null;
  if (!thumb) {
    const cached = readThumbs(pageStorage()).pictures.get(appKey(app));
    if (cached && cached.rev === (app.thumb_rev == null ? null : String(app.thumb_rev))) thumb = cached.data;
  }
  return call("open_public_app", {
    task: front.id,
    owner: app.owner,
    id: app.id,
    prompt: app.prompt || "",
    by: app.owner_name || null,
    thumb,
    window: null,
  });
}

async function openGallery(owner, ownerName) {
  if (front.busy) return flash(L("msg.still_working_short"));
  if (!(await termsAgreed())) return;
  let categories = [];
  try {
    categories = (await call("list_categories")) || [];
  } catch {
    // Without the library's categories the menu offers all of them only.
  }
  const state = {
    q: "",
    category: "",
    design: "",
    owner,
    ownerName,
    sort: discoverPref.get(SORT_KEY, ""),
    hideMine: discoverPref.get("hide_mine", "0") === "1",
  };
  const query = (cursor) => {
    const q = { limit: PAGE_SIZE, sort: state.sort, owner: state.owner, hide_mine: state.hideMine };
    if (state.q || state.category || state.design) Object.assign(q, { q: state.q, category: state.category, design: state.design });
    if (cursor) q.cursor = cursor;
    return q;
  };
  let first;
  try {
    first = await call("list_public_apps", { query: query() });
  } catch (e) {
    return flash(listingError(e), true);
  }
  if (!first.all) return flash(L("discover.nobody"));
  // A category or design system chosen earlier in this run applies again when the server knows it.
  const designs = [...(first.designs || [])].sort((a, b) => a.localeCompare(b));
  if (kept.category && categories.includes(kept.category)) state.category = kept.category;
  if (kept.design && (kept.design === "none" || designs.includes(kept.design.slice(3)))) state.design = kept.design;
  if (state.category || state.design) {
    try {
      first = await call("list_public_apps", { query: query() });
    } catch (e) {
      return flash(listingError(e), true);
    }
  }
  let chosen = null;
  await showOverlay("discover", (root, close, signal) => {
    root.classList.add("discover-card");
    const on = (target, type, fn) => target.addEventListener(type, fn, { signal });
    const storage = pageStorage();
    const cache = readThumbs(storage);
    const ratingsOn = first.ratings !== false;
    let canReport = !!first.can_report;
    let asked = 0;
    let next = null;
    let loadingMore = false;
    const shown = new Set();
    let stopLast = () => {};
    let popup = null;

    // ---- the head: filters ----
    const head = make("div", "discover-head");
    const filter = document.createElement("input");
    filter.type = "search";
    filter.className = "discover-filter";
    filter.placeholder = L("discover.filter");
    filter.maxLength = 200;
    const category = selectBox("discover-category", [["", L("discover.all_categories")], ...categoryOptions(categories)], state.category);
    const design = selectBox(
      "discover-design",
      [["", L("discover.all_designs")], ...designs.map((d) => ["ds:" + d, d]), ["none", L("discover.no_design")]],
      state.design,
    );
    design.hidden = designs.length === 0;
    const order = selectBox(
      "discover-sort",
      ORDERS.filter(([v]) => ratingsOn || (v !== "rating" && v !== "ratings")).map(([v, key]) => [v, L(key)]),
      state.sort,
    );
    if (order.value !== state.sort) order.value = "";
    const chip = make("span", "discover-by");
    const chipX = button("✕", "icon-btn discover-by-clear");
    chipX.setAttribute("aria-label", L("discover.everyone"));
    const drawChip = () => {
      chip.hidden = !state.owner;
      chip.replaceChildren(make("span", "", L("discover.by", { name: state.ownerName || "" })), chipX);
    };
    drawChip();
    const hideLabel = make("label", "discover-hide-mine");
    const hide = document.createElement("input");
    hide.type = "checkbox";
    hide.checked = state.hideMine;
    hideLabel.append(hide, make("span", "", L("discover.hide_mine")));
    const view = button("", "discover-view");
    const viewNow = () => discoverPref.get("view", "gallery");
    const drawView = () => {
      const gallery = viewNow() !== "list";
      view.textContent = L(gallery ? "discover.as_list" : "discover.as_gallery");
      list.classList.toggle("as-list", !gallery);
    };
    head.append(filter, category, design, order, chip, hideLabel, view);

    const line = make("p", "card-sub discover-count");
    const list = make("div", "discover-list");
    list.tabIndex = -1;
    drawView();

    // ---- pictures ----
    const queue = [];
    let fetching = 0;
    const pump = () => {
      while (fetching < THUMB_FETCHES && queue.length) {
        const { app, tile } = queue.shift();
        if (!tile.isConnected) continue;
        fetching++;
        call("public_app_thumb", { owner: app.owner, id: app.id })
          .then((data) => {
            if (typeof data === "string" && tile.setPicture(data)) putThumb(cache, appKey(app), app.thumb_rev, data);
          })
          .catch(() => {})
          .finally(() => {
            fetching--;
            if (!fetching && !queue.length) saveThumbs(storage, cache);
            pump();
          });
      }
    };
    function picture(app, tile) {
      if (app.thumb && tile.setPicture(app.thumb)) return;
      if (app.thumb_rev == null || app.thumb_rev === "") return;
      const cached = cache.pictures.get(appKey(app));
      if (cached && cached.rev === String(app.thumb_rev) && tile.setPicture(cached.data)) return;
      whenNear(tile, list, NEAR_PX, () => {
        queue.push({ app, tile });
        pump();
      }, signal);
    }

    // ---- tiles ----
    function tileOf(app) {
      const t = make("div", "gallery-tile");
      t.tabIndex = 0;
      t.setAttribute("role", "button");
      t.dataset.key = appKey(app);
      const tile = makeTile(app.title, "tile gallery-picture");
      picture(app, tile);
      const body = make("div", "gallery-body");
      const title = make("div", "gallery-title", app.title || "");
      if (app.category) title.append(make("span", "gallery-category", categoryName(app.category)));
      const by = make("div", "gallery-by", `${app.mine ? L("discover.you") : app.owner_name || ""} · ${ago(app.updated)}`);
      const about = app.description || requestHead(app.prompt);
      const desc = make("div", "gallery-desc", about);
      desc.hidden = !about;
      t.title = app.description || app.prompt || "";
      body.append(title, by, desc);
      if (ratingsOn) {
        const rate = make("div", "gallery-rating");
        const stars = button("", "gallery-stars");
        stars.setAttribute("aria-label", L("rating.open"));
        const fill = make("span", "gallery-stars-fill", "★★★★★");
        fill.style.width = `${Math.max(0, Math.min(5, Number(app.rating) || 0)) * 20}%`;
        stars.append(make("span", "gallery-stars-empty", "☆☆☆☆☆"), fill);
        const count = make(
          "span",
          "gallery-rating-text",
          app.ratings ? `${(Number(app.rating) || 0).toFixed(1)} (${app.ratings})` : L("rating.none_yet"),
        );
        const comments = button("💬", "gallery-comments");
        comments.setAttribute("aria-label", L("rating.comments"));
        for (const b of [stars, comments]) on(b, "click", (e) => {
          e.stopPropagation();
          openPanel(app);
        });
        rate.append(stars, count, comments);
        body.append(rate);
      }
      t.append(tile, body);
      if (canReport && !app.mine) {
        const more = button("⋯", "icon-btn gallery-more");
        more.setAttribute("aria-label", L("report.menu"));
        on(more, "click", (e) => {
          e.stopPropagation();
          openMenu(app, t);
        });
        t.append(more);
      }
      on(t, "click", () => pick(app));
      on(t, "keydown", (e) => {
        if (e.key === "Enter" && e.target === t) {
          e.preventDefault();
          e.stopPropagation();
          pick(app);
        }
      });
      return t;
    }
    function pick(app) {
      chosen = app;
      close(null);
    }
    function openPanel(app) {
      popup?.close();
      popup = ratingsPanel(app, { canReport, onRated: () => ask(), onClose: () => (popup = null) });
      root.append(popup.el);
    }
    function openMenu(app, t) {
      popup?.close();
      popup = reportMenu(app, { onBlocked: () => ask(), onClose: () => (popup = null) });
      t.append(popup.el);
    }

    /** Shows a page of apps: from the top, or appended below what is shown. */
    function show(answer, fromTop) {
      const started = performance.now();
      if (fromTop) {
        shown.clear();
        list.replaceChildren();
        canReport = !!answer.can_report;
      }
      const fresh = (answer.apps || []).filter((a) => !shown.has(appKey(a)));
      for (const a of fresh) {
        shown.add(appKey(a));
        if (a.mine && a.owner && cache.me !== a.owner) cache.me = a.owner;
      }
      list.append(...fresh.map(tileOf));
      galleryTiming.appendMs = performance.now() - started;
      next = answer.next || null;
      if (fromTop) {
        line.textContent = answer.total
          ? L("discover.shown", { n: answer.total })
          : answer.all === answer.mine && state.hideMine
            ? L("discover.all_yours")
            : L("discover.no_match");
      }
      watchLast();
    }
    function watchLast() {
      stopLast();
      stopLast = () => {};
      const last = list.lastElementChild;
      if (next && last) stopLast = whenNear(last, list, NEAR_PX, more, signal);
    }
    async function more() {
      if (!next || loadingMore) return;
      loadingMore = true;
      const mine = asked;
      try {
        const answer = await call("list_public_apps", { query: query(next) });
        if (mine === asked && !signal.aborted) show(answer, false);
      } catch {
        // The last tile is watched again a little later, so the request repeats once it is in view.
        list.classList.add("more-failed");
        setTimeout(() => {
          list.classList.remove("more-failed");
          if (mine === asked && !signal.aborted) watchLast();
        }, RETRY_MS);
      } finally {
        loadingMore = false;
      }
    }
    async function ask() {
      const mine = ++asked;
      stopLast();
      try {
        const answer = await call("list_public_apps", { query: query() });
        if (mine === asked && !signal.aborted) show(answer, true);
      } catch (e) {
        if (mine === asked) flash(listingError(e), true);
      }
    }

    let typing = 0;
    on(filter, "input", () => {
      clearTimeout(typing);
      typing = setTimeout(() => {
        state.q = filter.value.trim();
        ask();
      }, FILTER_WAIT_MS);
    });
    on(category, "change", () => {
      state.category = kept.category = category.value;
      ask();
    });
    on(design, "change", () => {
      state.design = kept.design = design.value;
      ask();
    });
    on(order, "change", () => {
      state.sort = order.value;
      discoverPref.set(SORT_KEY, state.sort);
      ask();
    });
    on(chipX, "click", () => {
      state.owner = state.ownerName = "";
      drawChip();
      ask();
    });
    on(hide, "change", () => {
      state.hideMine = hide.checked;
      discoverPref.set("hide_mine", hide.checked ? "1" : "0");
      ask();
    });
    on(view, "click", () => {
      discoverPref.set("view", viewNow() === "list" ? "gallery" : "list");
      drawView();
    });
    signal.addEventListener("abort", () => clearTimeout(typing));

    const x = button("✕", "icon-btn card-x");
    x.setAttribute("aria-label", L("common.close"));
    on(x, "click", () => close(null));
    root.append(x, make("h2", "card-head", L("discover.heading")), head, line, list);
    show(first, true);
    filter.focus();
    return {
      onEscape: () => (popup ? popup.close() : close(null)),
    };
  });
  if (chosen) {
    try {
      await openPublicApp(chosen);
    } catch (e) {
      flash(errText(e), true);
    }
  }
}

provide("/discover", cmdDiscover);
