// "My published apps" (/published, Share > My published apps…): the person's pages on the web with their
// addresses, opening a page in the browser or its app on screen, and taking a page down with a second click.
import { call } from "../core/api.js";
import { errText, L } from "../core/i18n.js";
import { button, heading, make, showOverlay } from "../overlays.js";
import { flash } from "../stage/layout.js";
import { openCached } from "./app-files.js";
import { provide } from "./registry.js";
import { armButton, callSignedIn, FADE_MS } from "./share-kit.js";

/** The pages, asking the person to sign in to the web account once when that is what is missing; null when
 * they cancel or the list cannot be had (then said). */
async function readPages() {
  try {
    const answer = await callSignedIn("published_pages");
    return answer && ((answer.value && answer.value.pages) || []);
  } catch (e) {
    flash(errText(e), true);
    return null;
  }
}

/** Opens "My published apps". */
export async function cmdPublished() {
  const pages = await readPages();
  if (!pages) return;
  let openApp = null;
  await showOverlay("published", (root, close) => {
    root.classList.add("published-card");
    const sub = make("p", "card-sub");
    const list = make("div", "published-list");
    const empty = make("p", "card-note", L("published.empty"));
    const draw = () => {
      sub.textContent = pages.length ? L("count.published", { n: pages.length }) : L("published.none");
      empty.hidden = pages.length > 0;
      list.replaceChildren(...pages.map(row));
    };
    function row(page) {
      const r = make("div", "published-row");
      r.dataset.slug = page.slug;
      const text = make("div", "published-text");
      text.append(make("div", "published-title", page.title || page.slug));
      const where = make("div", "published-url", page.url || page.slug);
      if (page.url) where.title = page.url;
      text.append(where);
      const browser = button(L("published.browser"), "published-browser");
      browser.disabled = !page.url;
      browser.addEventListener("click", () =>
        call("open_in_system_browser", { url: page.url }).catch((e) => flash(errText(e), true)),
      );
      const inApp = button(L("published.in_app"), "published-in-app");
      if (page.app_id == null) {
        inApp.disabled = true;
        inApp.title = L("published.app_gone");
      }
      inApp.addEventListener("click", () => {
        openApp = page.app_id;
        close(null);
      });
      const unpublish = button(L("published.unpublish"), "published-unpublish");
      armButton(
        unpublish,
        async () => {
          await call("unpublish_page", { slug: page.slug });
          flash(L("published.unpublished"));
          r.classList.add("leaving");
          const at = pages.indexOf(page);
          if (at >= 0) pages.splice(at, 1);
          sub.textContent = pages.length ? L("count.published", { n: pages.length }) : L("published.none");
          setTimeout(draw, FADE_MS);
        },
        (e) => flash(errText(e), true),
      );
      r.append(text, browser, inApp, unpublish);
      return r;
    }
    const done = button(L("common.done"), "primary");
    done.addEventListener("click", () => close(null));
    const actions = make("div", "card-actions");
    actions.append(done);
    root.append(heading(L("published.heading")), sub, list, empty, actions);
    draw();
    (root.querySelector("button:not(:disabled)") || done).focus();
    return { onEscape: () => close(null) };
  });
  if (openApp != null) await openCached(openApp).catch((e) => flash(errText(e), true));
}

provide("/published", cmdPublished);
