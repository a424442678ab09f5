// The share button beside the message box with its menu, the rating bar under the message box, making the app
// on screen public in the server's gallery and its gallery picture. What the back end says about the app
// (public or not, its ratings) comes in as data; every text from it goes into the page as text.
import { call, canCreateApps, onStatus, status } from "./core/api.js";
import { appPromptsBtn, rateBar, shareBtn, shareMenu } from "./core/dom.js";
import { errText, L } from "./core/i18n.js";
import { button, heading, make, selectBox, showOverlay } from "./overlays.js";
import { flash } from "./stage/layout.js";
import { front } from "./stage/tasks.js";
import { captureFrame, taskRecord } from "./widgets/bridge.js";
import { commandNamed, isAvailable, provide } from "./commands/registry.js";
import { actions, appOnScreen } from "./commands/share-kit.js";

const DESCRIPTION_MAX = 500;
const WATCH_MS = 500;

const onServer = () => !!status && status.storage === "api";
const savedApp = () => !!front.widget && front.appId != null;
const publishable = () => savedApp() && !front.stats;

// What the last answered refresh found: the task it was for, whether its app is public (true, false or null
// for nothing to share) and its rating record (or null).
const shown = { task: null, isPublic: null, rating: null };
let asked = 0;

// ---- the share button and the rating bar ----

function paintButton() {
  const visible = canCreateApps() && savedApp() && shown.task === front.id && shown.isPublic !== null;
  shareBtn.hidden = !visible;
  shareBtn.classList.toggle("public", shown.isPublic === true);
  const label = L(shown.isPublic ? "share.button_public" : "share.button");
  shareBtn.title = label;
  shareBtn.setAttribute("aria-label", label);
  if (!visible) closeShareMenu(false);
}

const starsOf = (n) => Math.max(0, Math.min(5, Math.round(Number(n) || 0)));

function paintRating() {
  const r = shown.task === front.id ? shown.rating : null;
  rateBar.hidden = !r;
  if (!r) return;
  rateBar.querySelector(".rate-label").textContent = L(r.own ? "share.rate_own" : "share.rate_label");
  const pick = rateBar.querySelector(".rate-pick");
  pick.setAttribute("aria-label", L("share.rate_label"));
  const mine = r.mine ? starsOf(r.mine.stars) : 0;
  pick.replaceChildren(
    ...(r.own
      ? []
      : [1, 2, 3, 4, 5].map((n) => {
          const star = button(n <= mine ? "★" : "☆", n <= mine ? "rate-star on" : "rate-star");
          star.setAttribute("role", "radio");
          star.setAttribute("aria-checked", String(n === mine));
          star.setAttribute("aria-label", L("rating.stars", { n }));
          star.addEventListener("click", () => rateFromBar(r, n));
          return star;
        })),
  );
  rateBar.querySelector(".rate-avg").textContent = r.ratings
    ? L("share.rate_avg", { avg: Number(r.rating).toFixed(1), n: r.ratings })
    : L("rating.none_yet");
  rateBar.querySelector(".rate-comment").textContent = L("rating.comments");
  const by = rateBar.querySelector(".rate-by");
  by.hidden = r.own || !r.owner_name;
  rateBar.querySelector(".rate-by-label").textContent = L("share.by");
  rateBar.querySelector(".rate-author").textContent = r.owner_name || "";
}

async function rateFromBar(r, stars) {
  try {
    await call("rate_public_app", { owner: r.owner, id: r.id, stars, comment: (r.mine && r.mine.comment) || "" });
    flash(L("rating.saved"));
  } catch (e) {
    flash(errText(e), true);
  }
  refreshShare();
}

/**
 * Asks whether the front task's app is public and repaints the share button and the rating bar; a newer call
 * wins over an older one still running.
 */
export async function refreshShare() {
  const mine = ++asked;
  const task = front.id;
  if (!savedApp()) {
    Object.assign(shown, { task, isPublic: null, rating: null });
    paintButton();
    paintRating();
    return;
  }
  let isPublic = null;
  try {
    const answer = await call("current_app_public", { task });
    isPublic = typeof answer === "boolean" ? answer : null;
  } catch {
    isPublic = null;
  }
  if (mine !== asked) return;
  Object.assign(shown, { task, isPublic });
  paintButton();
  let rating = null;
  if (onServer()) {
    try {
      rating = await call("current_app_rating", { task });
    } catch {
      rating = null;
    }
    if (mine !== asked) return;
  }
  shown.rating = rating && typeof rating === "object" ? rating : null;
  paintRating();
}

/** Whether the app on screen may be made public: it is private, the library is on a server, the person makes apps. */
export function canMakePublic() {
  return shown.task === front.id && shown.isPublic === false && onServer() && canCreateApps();
}

// ---- the share menu ----

// The menu's entries: a slash command (offered when it is available here) and the test of what is on screen.
const ENTRIES = [
  ["/app-make-public", "share.make_public", () => canMakePublic()],
  ["make-private", "share.make_private", () => shown.isPublic === true && onServer()],
  ["/app-publish-to-web", "share.publish", publishable],
  ["/app-make-interactive", "share.interactive", publishable],
  ["/app-unpublish", "share.unpublish", publishable],
  null,
  ["/published", "share.published", () => true],
  ["/send-app", "share.send", savedApp],
  ["/app-people", "share.people", savedApp],
  ["/send-email", "share.email", savedApp],
];

const runEntry = (name) => (name === "make-private" ? makePrivate() : commandNamed(name).run(""));

function menuItem(text, cls, action) {
  const item = button(text, "share-item " + cls);
  item.setAttribute("role", "menuitem");
  item.addEventListener("click", async () => {
    closeShareMenu(true);
    try {
      await action();
    } catch (e) {
      flash(errText(e), true);
    }
  });
  return item;
}

function fillMenu() {
  const items = [];
  for (const entry of ENTRIES) {
    if (!entry) {
      if (items.length && !items[items.length - 1].classList.contains("share-sep")) items.push(make("hr", "share-sep"));
      continue;
    }
    const [name, key, test] = entry;
    if (name.startsWith("/") && !isAvailable(name)) continue;
    if (!test()) continue;
    items.push(menuItem(L(key), "share-" + name.replace(/^\//, ""), () => runEntry(name)));
  }
  while (items.length && items[items.length - 1].classList.contains("share-sep")) items.pop();
  shareMenu.replaceChildren(...items);
}

// The address of the app's web page, at the top of the menu when it has one; the menu goes on without it.
function addPageAddress(task) {
  call("current_app_pages", { task })
    .then((pages) => {
      const page = Array.isArray(pages) ? pages.find((p) => p && typeof p.url === "string" && p.url) : null;
      if (!page || shareMenu.hidden || front.id !== task) return;
      const open = menuItem(page.url, "share-page", () => call("open_in_system_browser", { url: page.url }));
      open.title = L("share.page_open");
      shareMenu.prepend(make("div", "share-head", L("share.page")), open, make("hr", "share-sep"));
    })
    .catch(() => {});
}

function openShareMenu() {
  fillMenu();
  shareMenu.hidden = false;
  shareBtn.setAttribute("aria-expanded", "true");
  if (savedApp()) addPageAddress(front.id);
  const first = shareMenu.querySelector("[role=menuitem]");
  if (first) first.focus();
}

/** Closes the share menu; `refocus` gives the focus back to the share button. */
export function closeShareMenu(refocus = false) {
  if (shareMenu.hidden) return;
  shareMenu.hidden = true;
  shareBtn.setAttribute("aria-expanded", "false");
  if (refocus) shareBtn.focus();
}

shareBtn.addEventListener("click", () => {
  if (!shareMenu.hidden) return closeShareMenu(false);
  if (front.busy || !savedApp()) return;
  openShareMenu();
});

document.addEventListener(
  "pointerdown",
  (e) => {
    if (shareMenu.hidden || !(e.target instanceof Node)) return;
    if (shareMenu.contains(e.target) || shareBtn.contains(e.target)) return;
    closeShareMenu(false);
  },
  true,
);

shareMenu.addEventListener("keydown", (e) => {
  if (e.key === "Escape") {
    e.preventDefault();
    e.stopPropagation();
    closeShareMenu(true);
    return;
  }
  if (e.key !== "ArrowDown" && e.key !== "ArrowUp") return;
  e.preventDefault();
  const items = [...shareMenu.querySelectorAll("[role=menuitem]")];
  const at = items.indexOf(document.activeElement);
  const next = e.key === "ArrowDown" ? at + 1 : at - 1;
  items[(next + items.length) % items.length]?.focus();
});

// ---- the rating bar's buttons ----

// The ratings panel and the gallery are loaded when first asked for.
rateBar.querySelector(".rate-comment").addEventListener("click", async () => {
  const r = shown.rating;
  if (!r) return;
  const { ratingsPanel } = await import("./commands/ratings.js");
  const app = { owner: r.owner, id: r.id, title: front.widgetTitle || "", mine: !!r.own };
  showOverlay("rate-comment", (root, close) => {
    const panel = ratingsPanel(app, { canReport: false, onRated: () => refreshShare(), onClose: () => close(null) });
    root.append(panel.el);
    return { onEscape: () => close(null) };
  });
});

rateBar.querySelector(".rate-author").addEventListener("click", () => {
  const r = shown.rating;
  if (r && r.owner_name) import("./commands/discover.js").then((m) => m.discoverBy(r.owner, r.owner_name));
});

// ---- making the app public ----

async function makePrivate() {
  const app = appOnScreen();
  if (!app) return;
  await call("set_current_app_public", { task: app.task, public: false });
  flash(L("share.made_private", { title: app.title }));
  await refreshShare();
}

/** The frame of the front task's app, or null. */
const appFrame = () => taskRecord(front.id).windows[0] || null;

/** /app-make-public: shares the app on screen in the server's gallery, saying why not when it cannot be. */
export async function cmdMakePublic() {
  if (!onServer()) return flash(L("err.share_server"), true);
  if (!canCreateApps()) return flash(L("share.cannot_share"), true);
  const app = appOnScreen();
  if (!app) return;
  if (shown.task === app.task && shown.isPublic === true) return flash(L("share.already_public", { title: app.title }));
  let description = "";
  try {
    const answer = await call("current_app_description", { task: app.task });
    description = typeof answer === "string" ? answer : "";
  } catch (e) {
    return flash(errText(e), true);
  }
  let categories = [];
  try {
    categories = (await call("list_categories")) || [];
  } catch {
    // Without the library's categories the card offers none; the app keeps the one it has.
  }
  const { categoryOptions } = await import("./commands/discover.js");
  const frame = appFrame();
  await showOverlay("confirm", (root, close) => {
    root.classList.add("make-public-card");
    // The gallery's category, set before the app goes public; "" keeps the one it has.
    const category = selectBox("make-public-category", [["", L("share.category_keep")], ...categoryOptions(categories)], "");
    category.setAttribute("aria-label", L("library.category"));
    category.hidden = !categories.length;
    const text = document.createElement("textarea");
    text.className = "make-public-description";
    text.maxLength = DESCRIPTION_MAX;
    text.value = description.slice(0, DESCRIPTION_MAX);
    text.placeholder = L("share.description");
    text.setAttribute("aria-label", L("share.description"));
    const prompts = document.createElement("input");
    prompts.type = "checkbox";
    prompts.className = "make-public-prompts";
    const promptsRow = make("label", "make-public-prompts-row");
    promptsRow.append(prompts, make("span", "", L("share.show_prompts")));
    const error = make("p", "card-error");
    error.hidden = true;
    const cancel = button(L("common.cancel"));
    const go = button(L("share.make_public_go"), "primary make-public-go");
    const submit = async () => {
      if (go.disabled) return;
      go.disabled = true;
      error.hidden = true;
      try {
        const thumb = frame ? await captureFrame(frame) : null;
        if (category.value) await call("set_current_app_category", { task: app.task, category: category.value });
        await call("set_current_app_public", {
          task: app.task,
          public: true,
          thumb: typeof thumb === "string" ? thumb : null,
          prompts: prompts.checked,
          description: text.value.trim(),
        });
        close(true);
        flash(L("share.made_public", { title: app.title }));
        refreshShare();
      } catch (e) {
        go.disabled = false;
        error.textContent = errText(e);
        error.hidden = false;
      }
    };
    cancel.addEventListener("click", () => close(null));
    go.addEventListener("click", submit);
    root.append(
      heading(L("share.make_public_heading", { title: app.title })),
      make("p", "card-sub", L("share.make_public_note")),
      text,
      category,
      promptsRow,
      error,
      actions(cancel, go),
    );
    go.focus();
    return { onEscape: () => close(null) };
  });
}

/** App > New gallery screenshot: takes a new picture of the app on screen for the gallery. */
export async function takeGalleryShot() {
  const app = appOnScreen();
  if (!app) return;
  const frame = appFrame();
  const thumb = frame ? await captureFrame(frame) : null;
  if (typeof thumb !== "string" || !thumb.startsWith("data:image/")) return flash(L("share.shot_failed"), true);
  await call("set_current_app_thumb", { task: app.task, thumb });
  flash(L("share.shot_saved"));
}

provide("/app-make-public", cmdMakePublic);

// ---- keeping up with the screen ----

// The key holds only what the front task shows: a change of role comes with a new status record, which clears
// the key (below). The timer asks twice a second for the life of the page, so it asks nothing more.
let watched = "";
function watchFront() {
  const key = [front.id, front.appId ?? "", front.widgetId || ""].join("|");
  if (key === watched) return;
  watched = key;
  refreshShare();
}
appPromptsBtn.addEventListener("front-app", watchFront);
onStatus(() => {
  watched = "";
  watchFront();
});
setInterval(watchFront, WATCH_MS);
