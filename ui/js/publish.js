// Publishing the app on screen as a web page of the person's site: the publish dialog (the name on the web
// before the first page, the page's name and title, the pictures that travel with it, a preview as a visitor
// sees it), asking for the app to take visitors' data, and taking its page down. Names, titles and pictures
// come from the library and the server and go into the dialog as text.
import { call } from "./core/api.js";
import { input } from "./core/dom.js";
import { errText, L, rawErr } from "./core/i18n.js";
import { setInput, sizeText } from "./core/util.js";
import { ownerPub, publishSpace } from "./data/shared.js";
import { button, heading, make, showOverlay, textBox } from "./overlays.js";
import { flash } from "./stage/layout.js";
import { provide } from "./commands/registry.js";
import { actions, appOnScreen, armButton, callSignedIn, fadeRow, field, needsSignIn } from "./commands/share-kit.js";
import { webSignIn } from "./commands/signin.js";
import { previewFrame } from "./publish-preview.js";

const HANDLE_MAX = 60;
const SLUG_MAX = 60;
const TITLE_MAX = 200;
const CODE_MAX = 60;

// The back end's answer when no server is set up at all: for publishing, the page says what it is for.
const NO_SERVER = "Accounts need a Brelin server, and none is set up.";

/** A failure in the person's language; with no server set up, why publishing cannot run. */
const why = (e) => (rawErr(e) === NO_SERVER ? L("publish.needs_server") : errText(e));

const trimSlash = (site) => String(site || "").replace(/\/+$/, "");
const sameSlug = (a, b) => String(a).trim().toLowerCase() === String(b).trim().toLowerCase();

/** The collections the app declares for shared data, or null. */
function declared(state) {
  const c = state.shared && state.shared.collections;
  if (!c || typeof c !== "object") return null;
  return (Array.isArray(c) ? c.length : Object.keys(c).length) ? c : null;
}

function tickBox(cls, checked) {
  const box = document.createElement("input");
  box.type = "checkbox";
  box.className = cls;
  box.checked = checked;
  return box;
}

function tickRow(cls, box, text) {
  const row = make("label", cls);
  row.append(box, make("span", "", text));
  return row;
}

function errorLine() {
  const error = make("p", "card-error");
  error.hidden = true;
  return {
    el: error,
    say(e) {
      error.textContent = why(e);
      error.hidden = false;
    },
    clear() {
      error.hidden = true;
    },
  };
}

// ---- the publish dialog ----

/** The status the dialog is fed by; null when the person cancels the sign-in or it cannot be had (said). */
async function readStatus(task) {
  try {
    const answer = await callSignedIn("publish_status", { task });
    return answer ? answer.value : null;
  } catch (e) {
    flash(why(e), true);
    return null;
  }
}

/** /app-publish-to-web: publishes the app on screen as a web page. */
export async function cmdPublish() {
  const app = appOnScreen();
  if (!app) return;
  const first = await readStatus(app.task);
  if (!first) return;
  // A sign-in that lapses while the dialog is open: the dialog gives way to the sign-in card, then opens again.
  let signInAgain = false;
  await showOverlay("publish", (root, close, signal) => {
    root.classList.add("publish-card");
    let state = first;
    let stopPreview = null;
    const endPreview = () => {
      if (stopPreview) stopPreview();
      stopPreview = null;
    };
    signal.addEventListener("abort", endPreview);
    const handlers = { onEscape: () => close(null), onEnter: null };
    const lapsed = (e) => {
      if (!needsSignIn(e)) return false;
      signInAgain = true;
      close(null);
      return true;
    };

    // The name on the web, asked before the first page; then the status again.
    function showHandle() {
      const handle = textBox("publish-handle", HANDLE_MAX, state.handle_suggestion || "");
      handle.setAttribute("aria-label", L("publish.handle"));
      const where = make("p", "card-note publish-handle-address");
      const error = errorLine();
      const cancel = button(L("common.cancel"));
      const go = button(L("publish.handle_go"), "primary publish-handle-go");
      const update = () => {
        where.textContent = `${trimSlash(state.site)}/${handle.value.trim() || "…"}/`;
        go.disabled = !handle.value.trim();
      };
      const submit = async () => {
        if (go.disabled) return;
        go.disabled = true;
        error.clear();
        try {
          await call("publish_set_handle", { handle: handle.value.trim() });
          state = await call("publish_status", { task: app.task });
          if (state.handle) return showForm();
          update();
        } catch (e) {
          if (lapsed(e)) return;
          update();
          error.say(e);
        }
      };
      handle.addEventListener("input", update);
      cancel.addEventListener("click", () => close(null));
      go.addEventListener("click", submit);
      root.replaceChildren(
        heading(L("publish.handle_heading")),
        make("p", "card-sub", L("publish.handle_sub")),
        field(L("publish.handle"), handle),
        where,
        error.el,
        actions(cancel, go),
      );
      handlers.onEnter = submit;
      update();
      handle.focus();
    }

    // The page's name and title, its pictures and the shared data; then Preview or Publish.
    function showForm(draft = null) {
      endPreview();
      const slug = textBox("publish-slug", SLUG_MAX, draft ? draft.slug : state.suggested || "");
      const title = textBox("publish-title", TITLE_MAX, draft ? draft.title : state.title || app.title);
      const address = make("p", "card-note publish-address");
      const replaces = make("p", "card-note publish-replaces");
      const pictures = Array.isArray(state.pictures) ? state.pictures : [];
      const ticks = new Map();
      const list = make("div", "publish-pictures");
      const total = make("span", "publish-total");
      for (const picture of pictures) {
        const row = make("label", "publish-picture");
        row.dataset.key = picture.key;
        const tick = tickBox("publish-pick", draft ? draft.ticked.has(picture.key) : !!picture.checked);
        ticks.set(picture.key, tick);
        const thumb = document.createElement("img");
        thumb.className = "publish-thumb";
        thumb.alt = "";
        const size = picture.size == null ? L("publish.size_unknown") : sizeText(picture.size);
        row.append(tick, thumb, make("span", "publish-picture-name", picture.name), make("span", "publish-picture-size", size));
        list.append(row);
      }
      const limitText = sizeText(state.limit || 0);
      const tooLarge = make("p", "card-error publish-too-large");
      tooLarge.hidden = true;
      const section = make("div", "publish-section");
      if (pictures.length) {
        const head = make("div", "publish-section-head");
        head.append(make("span", "", L("publish.pictures")), total);
        section.append(head);
        if (state.choose) section.append(make("p", "card-note publish-choose", L("publish.choose")));
        section.append(list, tooLarge);
      }
      if (state.left_out > 0) section.append(make("p", "card-note publish-left-out", L("publish.left_out", { n: state.left_out })));

      const collections = declared(state);
      const sharing = !!collections && !!state.gun;
      const open = tickBox("publish-open", draft ? draft.open : true);
      const code = textBox("publish-code", CODE_MAX, draft ? draft.code : "");
      code.setAttribute("aria-label", L("publish.shared_code"));
      if (state.shared && state.shared.error) {
        section.append(make("p", "card-note publish-shared-error", L("publish.shared_error", { error: String(state.shared.error) })));
      } else if (collections && !state.gun) {
        section.append(make("p", "card-note publish-no-shared", L("publish.no_shared")));
      } else if (sharing) {
        section.append(tickRow("publish-open-row", open, L("publish.shared_open")), field(L("publish.shared_code"), code));
      }

      const error = errorLine();
      const cancel = button(L("common.cancel"));
      const preview = button(L("publish.preview"), "publish-preview");
      const go = button(L("publish.go"), "primary publish-go");
      const ticked = () => pictures.filter((p) => ticks.get(p.key).checked).map((p) => p.key);
      const chosenBytes = () => pictures.reduce((n, p) => n + (ticks.get(p.key).checked ? Number(p.size) || 0 : 0), 0);
      const current = () => ({ slug: slug.value, title: title.value, ticked: new Set(ticked()), open: open.checked, code: code.value });
      let busy = false;
      const update = () => {
        const name = slug.value.trim();
        address.textContent = `${trimSlash(state.site)}/${state.handle}/${name || "…"}`;
        const existing = name && (state.pages || []).find((p) => sameSlug(p.slug, name));
        replaces.hidden = !existing;
        replaces.textContent = existing ? L("publish.replaces", { slug: existing.slug }) : "";
        const bytes = chosenBytes();
        const over = bytes > (state.limit || 0);
        total.textContent = L("publish.pictures_total", { size: sizeText(bytes), limit: limitText });
        tooLarge.hidden = !over;
        tooLarge.textContent = over ? L("publish.too_large", { size: sizeText(bytes), limit: limitText }) : "";
        go.disabled = preview.disabled = busy || !name || over;
      };
      const work = async (fn) => {
        if (go.disabled) return;
        busy = true;
        update();
        error.clear();
        try {
          await fn();
        } catch (e) {
          if (!lapsed(e)) error.say(e);
        } finally {
          busy = false;
          if (go.isConnected) update();
        }
      };
      const publish = () =>
        work(async () => {
          const args = { task: app.task, slug: slug.value.trim(), title: title.value.trim(), pictures: ticked() };
          if (sharing) args.gunOwner = await ownerPub();
          const page = (await call("publish_current_app", args)) || {};
          let spaceError = null;
          if (sharing && page.gun) {
            try {
              await publishSpace({ uid: page.app, collections, open: open.checked, code: code.value.trim() || null });
            } catch (e) {
              spaceError = e;
            }
          }
          showDone(page, spaceError);
        });
      const showPreview = () =>
        work(async () => {
          const answer = await call("publish_preview", { task: app.task, pictures: ticked(), kept: !!state.kept });
          showPreviewPane(answer, current());
        });
      slug.addEventListener("input", update);
      for (const tick of ticks.values()) tick.addEventListener("change", update);
      cancel.addEventListener("click", () => close(null));
      preview.addEventListener("click", showPreview);
      go.addEventListener("click", publish);
      root.replaceChildren(
        heading(L("publish.heading", { title: app.title })),
        make("p", "card-sub", L("publish.sub")),
        field(L("publish.slug"), slug),
        address,
        replaces,
        field(L("publish.title"), title),
        section,
        error.el,
        actions(cancel, preview, go),
      );
      handlers.onEnter = publish;
      handlers.onEscape = () => close(null);
      update();
      slug.focus();
      loadThumbs(pictures, list, signal);
    }

    // The page as a visitor sees it, with the calls it cannot make on the web counted.
    function showPreviewPane(answer, draft) {
      const refused = make("p", "card-note publish-refused");
      refused.hidden = true;
      const shown = previewFrame(String(answer.id), answer, {
        title: L("publish.preview_title"),
        onRefused: () => {
          refused.hidden = false;
          refused.textContent = L("publish.refused_count", { n: shown.host.refused() });
        },
      });
      stopPreview = shown.stop;
      const back = button(L("publish.back"), "publish-back");
      back.addEventListener("click", () => showForm(draft));
      const pane = make("div", "publish-preview-pane");
      pane.append(shown.frame);
      root.replaceChildren(
        heading(L("publish.preview_heading", { title: app.title })),
        make("p", "card-sub", L("publish.preview_sub")),
        pane,
        refused,
        actions(back),
      );
      handlers.onEnter = null;
      handlers.onEscape = () => showForm(draft);
      back.focus();
    }

    function showDone(page, spaceError) {
      const url = typeof page.url === "string" ? page.url : "";
      const link = button(url || page.slug || "", "link publish-url");
      link.disabled = !url;
      link.addEventListener("click", () => call("open_in_system_browser", { url }).catch((e) => flash(errText(e), true)));
      const copy = button(L("common.copy"), "publish-copy");
      copy.disabled = !url;
      copy.addEventListener("click", () =>
        navigator.clipboard.writeText(url).then(
          () => flash(L("common.copied")),
          () => flash(L("common.copy_failed"), true),
        ),
      );
      const done = button(L("common.done"), "primary");
      done.addEventListener("click", () => close(true));
      const parts = [heading(L("publish.done_heading", { title: page.title || app.title })), make("p", "card-sub", L("publish.done_sub")), link];
      if (spaceError) parts.push(make("p", "card-error publish-space-error", L("publish.space_failed", { error: errText(spaceError) })));
      parts.push(actions(copy, done));
      root.replaceChildren(...parts);
      handlers.onEnter = () => close(true);
      done.focus({ preventScroll: true });
    }

    if (state.handle) showForm();
    else showHandle();
    return { onEscape: () => handlers.onEscape(), onEnter: () => handlers.onEnter && handlers.onEnter() };
  });
  if (signInAgain && (await webSignIn(false))) await cmdPublish();
}

/** The pictures' thumbnails, one after another while the dialog is open; a picture that fails keeps none. */
async function loadThumbs(pictures, list, signal) {
  for (const picture of pictures) {
    if (signal.aborted || !list.isConnected) return;
    const img = [...list.children].find((row) => row.dataset.key === picture.key)?.querySelector("img");
    if (!img) continue;
    try {
      const address = await call("publish_picture_preview", { key: picture.key });
      if (typeof address === "string" && address.startsWith("data:image/")) img.src = address;
    } catch {
      img.hidden = true;
    }
  }
}

// ---- interactive and unpublishing ----

/** /app-make-interactive: puts a request into the message box that lets the page's visitors see and send data. */
export function cmdMakeInteractive() {
  if (!appOnScreen()) return;
  setInput(L("publish.interactive_request"));
  input.focus();
  flash(L("publish.interactive_hint"));
}

/** /app-unpublish: takes the app's web page down, with the data its visitors sent when the person says so. */
export async function cmdUnpublish() {
  const app = appOnScreen();
  if (!app) return;
  let pages;
  try {
    const answer = await callSignedIn("current_app_pages", { task: app.task });
    if (!answer) return;
    pages = Array.isArray(answer.value) ? answer.value : [];
  } catch (e) {
    return flash(why(e), true);
  }
  if (!pages.length) return flash(L("publish.not_published", { title: app.title }));
  await showOverlay("publish", (root, close) => {
    root.classList.add("unpublish-card");
    let left = pages.length;
    const rows = pages.map((page) => {
      const row = make("div", "unpublish-row");
      row.dataset.slug = page.slug;
      const text = make("div", "unpublish-text");
      text.append(make("div", "unpublish-title", page.title || page.slug), make("div", "unpublish-url", page.url || page.slug));
      row.append(text);
      const wipe = page.gun ? tickBox("unpublish-data", false) : null;
      if (wipe) row.append(tickRow("unpublish-data-row", wipe, L("publish.delete_data")));
      const go = button(L("published.unpublish"), "unpublish-go");
      armButton(
        go,
        async () => {
          await call("unpublish_page", { slug: page.slug, deleteData: !!(wipe && wipe.checked) });
          flash(L("published.unpublished"));
          fadeRow(row, () => {
            if (--left <= 0) close(true);
          });
        },
        (e) => flash(why(e), true),
      );
      row.append(go);
      return row;
    });
    const done = button(L("common.done"));
    done.addEventListener("click", () => close(null));
    root.append(
      heading(L("publish.unpublish_heading", { title: app.title })),
      make("p", "card-sub", L("publish.unpublish_sub")),
      ...rows,
      actions(done),
    );
    root.querySelector(".unpublish-go").focus();
    return { onEscape: () => close(null) };
  });
}

provide("/app-publish-to-web", cmdPublish);
provide("/app-make-interactive", cmdMakeInteractive);
provide("/app-unpublish", cmdUnpublish);
