// Pieces the sharing cards have in common: a call that asks for the web sign-in when it is missing, buttons
// that act on a second click, rows that fade out, work started once an element comes near the visible part of
// its list, and the tile of a person's picture.
import { call } from "../core/api.js";
import { L, rawErr } from "../core/i18n.js";
import { make } from "../overlays.js";
import { flash } from "../stage/layout.js";
import { front } from "../stage/tasks.js";
import { webSignIn } from "./signin.js";

// The start of the back end's answer when the web account's sign-in is what is missing.
const SIGN_IN = "Sign in to your Brelin account";

/** Whether a failure says that the web account's sign-in is missing. */
export const needsSignIn = (e) => rawErr(e).includes(SIGN_IN);

/**
 * Calls `cmd`, asking the person to sign in to the web account once when that is what is missing: answers
 * { value }, or null when they cancel the sign-in. Other failures are thrown.
 */
export async function callSignedIn(cmd, args = {}) {
  for (let signedIn = false; ; signedIn = true) {
    try {
      return { value: await call(cmd, args) };
    } catch (e) {
      if (signedIn || !needsSignIn(e)) throw e;
      if (!(await webSignIn(false))) return null;
    }
  }
}

/** How long an armed button waits for its second click. */
export const ARM_MS = 3000;
/** How long a leaving row fades before it goes. */
export const FADE_MS = 180;

/**
 * Makes `btn` act on a second click within ARM_MS: the first click arms it (it reads "Confirm"), after which
 * it falls back. The action runs with the button disabled; when it throws, the button comes back and
 * `onError` gets the failure.
 */
export function armButton(btn, action, onError) {
  const label = btn.textContent;
  let timer = 0;
  const disarm = () => {
    clearTimeout(timer);
    timer = 0;
    btn.textContent = label;
    btn.classList.remove("armed");
  };
  btn.addEventListener("click", async () => {
    if (btn.disabled) return;
    if (!timer) {
      btn.textContent = L("common.confirm");
      btn.classList.add("armed");
      timer = setTimeout(disarm, ARM_MS);
      return;
    }
    disarm();
    btn.disabled = true;
    try {
      await action();
    } catch (e) {
      btn.disabled = false;
      onError(e);
    }
  });
  return btn;
}

/** Fades `row` for FADE_MS, then removes it and runs `then`. */
export function fadeRow(row, then = () => {}) {
  row.classList.add("leaving");
  setTimeout(() => {
    row.remove();
    then();
  }, FADE_MS);
}

/** Runs `fn` once, when `el` comes within `margin` pixels of the visible part of `list`, its scrolling list. */
export function whenNear(el, list, margin, fn, signal) {
  const watcher = new IntersectionObserver(
    (entries) => {
      if (!entries.some((e) => e.isIntersecting)) return;
      watcher.disconnect();
      fn();
    },
    { root: list, rootMargin: `${margin}px` },
  );
  watcher.observe(el);
  signal?.addEventListener("abort", () => watcher.disconnect());
  return () => watcher.disconnect();
}

/** The app on screen in the front task ({ task, title }), or null after saying that one is needed. */
export function appOnScreen() {
  if (!front.widget || front.appId == null) {
    flash(L("msg.open_app_first"));
    return null;
  }
  return { task: front.id, title: front.widgetTitle || "" };
}

/** A card's row of buttons (missing ones left out). */
export function actions(...buttons) {
  const row = make("div", "card-actions");
  row.append(...buttons.filter(Boolean));
  return row;
}

/** A labelled field of a card. */
export function field(label, control) {
  const wrap = make("label", "field");
  wrap.append(make("span", "field-label", label), control);
  return wrap;
}
