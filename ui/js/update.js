// The update card: a newer version that the server announces. Where this copy can put it in place itself
// ("Install and restart") the card shows the download's progress and the program restarts; otherwise, or when
// the install answers that there is nothing it can install, the announced download page opens. "Later" puts
// the version off for 7 days and "Skip this version" until a newer one; a required update is shown anyway.
import { callQuietly, listen } from "./core/api.js";
import { hideCard, showCard } from "./core/card.js";
import { errText, L } from "./core/i18n.js";
import { esc, sizeText } from "./core/util.js";
import { flash } from "./stage/layout.js";

const LATER_KEY = "update.later";
const LATER_MS = 7 * 24 * 60 * 60 * 1000;
// "Skip this version": put off until a newer version is announced.
const SKIPPED = Number.MAX_SAFE_INTEGER;

function readLater() {
  try {
    const value = JSON.parse(localStorage.getItem(LATER_KEY) || "null");
    return value && typeof value.version === "string" && typeof value.until === "number" ? value : null;
  } catch {
    return null;
  }
}

function putOff(version, until) {
  try {
    localStorage.setItem(LATER_KEY, JSON.stringify({ version, until }));
  } catch {
    // Storage that cannot be written only means the card comes again.
  }
}

/** Whether the person put this announcement off (a required one never is). */
export function isPutOff(notice, now = Date.now()) {
  if (notice.required) return false;
  const later = readLater();
  return !!later && later.version === notice.latest && now < later.until;
}


/** The progress line of a download: the share received when the size is known, else the bytes so far. */
export function progressText({ done, total }) {
  if (typeof total === "number" && total > 0) return `${Math.min(100, Math.floor((done * 100) / total))} %`;
  return sizeText(done || 0);
}

/** Shows the card for `notice`; resolves when it closes (or never, once the program restarts). */
function showUpdateCard(notice, canInstall) {
  return new Promise((resolve) => {
    let installing = false;
    const vars = { version: notice.latest, current: notice.current };
    const close = () => {
      if (installing) return;
      hideCard();
      resolve();
    };
    const heading = notice.required ? "update.heading_required" : "update.heading";
    const body = canInstall
      ? notice.required ? "update.body_required_install" : "update.body_install"
      : notice.required ? "update.body_required" : "update.body";
    const el = showCard(
      `<div class="update"><h2>${esc(L(heading))}</h2><p>${esc(L(body, vars))}</p>` +
        (notice.notes ? `<p class="update-notes">${esc(notice.notes)}</p>` : "") +
        `<p class="update-progress" hidden><progress></progress> <span class="update-done"></span></p>` +
        `<p class="card-error" role="alert" hidden></p><div class="card-actions">` +
        (notice.required
          ? `<button type="button" class="later">${esc(L("update.not_now"))}</button>`
          : `<button type="button" class="skip">${esc(L("update.skip"))}</button>` +
            `<button type="button" class="later">${esc(L("update.later"))}</button>`) +
        `<span class="spacer"></span>` +
        (canInstall ? `<button type="button" class="install">${esc(L("update.install"))}</button>` : "") +
        `<button type="button" class="${canInstall ? "" : "primary "}download">${esc(L("update.download"))}</button>` +
        `</div></div>`,
      { onEscape: close, className: "update-card" },
    );
    const buttons = () => [...el.querySelectorAll(".card-actions button")];
    const error = el.querySelector(".card-error");
    const openPage = async () => {
      try {
        await callQuietly("open_link", { url: notice.url });
        hideCard();
        resolve();
      } catch (e) {
        error.textContent = errText(e);
        error.hidden = false;
      }
    };
    el.querySelector(".later").addEventListener("click", () => {
      if (!notice.required) putOff(notice.latest, Date.now() + LATER_MS);
      close();
    });
    el.querySelector(".skip")?.addEventListener("click", () => {
      putOff(notice.latest, SKIPPED);
      close();
    });
    el.querySelector(".download").addEventListener("click", openPage);
    const install = el.querySelector(".install");
    install?.addEventListener("click", async () => {
      installing = true;
      for (const b of buttons()) b.disabled = true;
      install.textContent = L("update.installing");
      error.hidden = true;
      const progress = el.querySelector(".update-progress");
      const bar = progress.querySelector("progress");
      const done = progress.querySelector(".update-done");
      progress.hidden = false;
      const stop = await listen("update://progress", ({ payload }) => {
        if (typeof payload.total === "number" && payload.total > 0) {
          bar.max = payload.total;
          bar.value = payload.done;
        }
        done.textContent = progressText(payload);
      });
      try {
        const answer = await callQuietly("install_update");
        // Nothing this copy can install: the download page instead.
        if (answer === false) {
          installing = false;
          await openPage();
        }
      } catch (e) {
        installing = false;
        progress.hidden = true;
        for (const b of buttons()) b.disabled = false;
        install.textContent = L("update.install");
        error.textContent = errText(e);
        error.hidden = false;
      } finally {
        stop();
      }
    });
  });
}

async function announced() {
  const notice = await callQuietly("check_update").catch(() => null);
  if (!notice || typeof notice !== "object" || !notice.latest) return null;
  return notice;
}

async function offer(notice) {
  const canInstall = await callQuietly("can_install_update").catch(() => false);
  await showUpdateCard(notice, canInstall === true);
}

/** At start: the update card when a newer version is announced and not put off. Never fails. */
export async function nudgeUpdate() {
  try {
    const notice = await announced();
    if (!notice || isPutOff(notice)) return;
    await offer(notice);
  } catch (e) {
    console.error("brelin: the update check failed", e);
  }
}

/** /check-update: asks now, and shows even a version that was put off. */
export async function cmdCheckUpdate() {
  const notice = await announced();
  if (!notice) return flash(L("update.up_to_date"));
  await offer(notice);
}
