// Pieces the sharing cards have in common: buttons that act on a second click, rows that fade out, work
// started once an element comes near the visible part of its list, and the tile of a person's picture.
import { errText, L } from "../core/i18n.js";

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

/** A failure as a line of the card (text only). */
export function showError(line, e) {
  line.textContent = e == null ? "" : errText(e);
  line.hidden = e == null;
}
