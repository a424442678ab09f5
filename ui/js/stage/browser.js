// The in-app browser on the stage: the native "browser" view of the back end lies over the area this module
// keeps free for it (#browser-view), inside the bar drawn here. One view serves one task at a time, the
// owner; a task that comes back with a page gets the view back, without a reload when nobody else used it.
// The view is a native window over the page, so it hides whenever the page must draw over it.
import { call, callQuietly, listen } from "../core/api.js";
import { browserEl, browserUrl, browserView, input } from "../core/dom.js";
import { errText } from "../core/i18n.js";
import * as cards from "../overlays.js";
import { setRelayHooks } from "../widgets/bridge.js";
import { flash, setActive } from "./layout.js";
import { front, isEmpty, layoutTasks, renderTask, tasks } from "./tasks.js";

/** The task whose page the view shows, or null. */
export const browserState = { owner: null };

const twoFrames = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));

// The area's box inset by 1 pixel on each side, so that the rounded frame stays visible.
function areaRect() {
  const box = browserView.getBoundingClientRect();
  return {
    x: Math.round(box.left + 1),
    y: Math.round(box.top + 1),
    width: Math.max(1, Math.round(box.width - 2)),
    height: Math.max(1, Math.round(box.height - 2)),
  };
}

// Whatever the page draws over the stage: a card, or a list or menu of the message box.
function covered() {
  if (cards.current) return true;
  return !!document.querySelector("#slash:not([hidden]), #suggest:not([hidden]), #cmdmenu:not([hidden])");
}

const setVisible = (visible) => callQuietly("browser_visible", { visible }).catch(() => {});

/** Opens `url` for task `t`; a task that is not in front only remembers it. */
export async function openBrowser(t, url) {
  t.answerText = null;
  if (t !== front) {
    t.browserUrl = url;
    renderTask(t);
    return;
  }
  browserEl.hidden = false;
  setActive(true);
  layoutTasks();
  await twoFrames();
  try {
    const address = await call("browser_open", { url, rect: areaRect() });
    browserState.owner = t.id;
    t.browserUrl = address;
    browserUrl.value = address;
    renderTask(t);
    if (covered() || front !== t) setVisible(false);
  } catch (e) {
    if (!t.browserUrl && front === t) browserEl.hidden = true;
    flash(errText(e), true);
  }
}

/** Gives the view back to `t`, which came to the front with a page. */
export async function restoreBrowser(t) {
  await twoFrames();
  if (front !== t || !t.browserUrl) return;
  browserUrl.value = t.browserUrl;
  if (browserState.owner !== t.id) return openBrowser(t, t.browserUrl);
  await callQuietly("browser_bounds", { rect: areaRect() }).catch(() => {});
  if (!covered() && front === t) setVisible(true);
}

/** Closes `t`'s page; the view goes when `t` owns it. */
export function closeBrowser(t) {
  if (t === front) browserEl.hidden = true;
  if (!t.browserUrl) return;
  t.browserUrl = null;
  renderTask(t);
  if (t === front && isEmpty(t)) setActive(false);
  if (browserState.owner === t.id) {
    browserState.owner = null;
    callQuietly("browser_close").catch(() => {});
  }
}

// The front task changed: the owner's view hides while it is parked and comes back with it.
document.addEventListener("brelin:front", (e) => {
  const { from, to } = e.detail;
  if (from && browserState.owner === from.id) setVisible(false);
  if (to.browserUrl) restoreBrowser(to);
});

// The bar.
for (const button of browserEl.querySelectorAll("[data-nav]"))
  button.addEventListener("click", () => {
    call("browser_nav", { action: button.dataset.nav }).catch((e) => flash(errText(e), true));
  });
document.getElementById("browser-form").addEventListener("submit", (e) => {
  e.preventDefault();
  const text = browserUrl.value.trim();
  if (text) openBrowser(front, text);
});
document.getElementById("browser-close").addEventListener("click", () => {
  closeBrowser(front);
  input.focus();
});
document.addEventListener("keydown", (e) => {
  if (e.key !== "Escape" || e.defaultPrevented || !front.browserUrl || browserEl.hidden || covered()) return;
  e.preventDefault();
  closeBrowser(front);
  input.focus();
});

// The view follows the area's size while the task in front is browsing.
new ResizeObserver(() => {
  if (browserEl.hidden || !front.browserUrl || browserState.owner !== front.id) return;
  callQuietly("browser_bounds", { rect: areaRect() }).catch(() => {});
}).observe(browserView);

setRelayHooks({
  openBrowser: (task, url) => {
    const t = tasks.get(task);
    if (t) openBrowser(t, url);
  },
});

/** Listens to the back end's browser events; called once at boot. */
export function wireBrowserEvents() {
  listen("browser://open", ({ payload }) => {
    const t = payload && tasks.get(payload.task);
    if (t && typeof payload.url === "string") openBrowser(t, payload.url);
  }).catch(() => {});
  listen("browser://state", ({ payload }) => {
    const t = tasks.get(browserState.owner);
    if (!t || !payload || typeof payload.url !== "string") return;
    if (payload.url) t.browserUrl = payload.url;
    renderTask(t);
    if (t !== front) return;
    if (document.activeElement !== browserUrl) browserUrl.value = t.browserUrl;
    browserEl.classList.toggle("loading", !!payload.loading);
  }).catch(() => {});
  listen("browser://title", ({ payload }) => {
    if (browserState.owner !== front.id || !payload) return;
    browserUrl.title = typeof payload.title === "string" ? payload.title : "";
  }).catch(() => {});
}
