// Small page utilities: escaping and Markdown (from md.js), host names, relative times, durations, token counts,
// sizes and the sizing of the message box.
import { input, send } from "./dom.js";
import { L } from "./i18n.js";

export { esc, escCode, md, mdStableEnd } from "./md.js";

/** The URL's host (with its port) without a leading "www."; anything that is not a URL comes back as text. */
export function hostOf(url) {
  try {
    return new URL(url).host.replace(/^www\./, "");
  } catch {
    return String(url);
  }
}

const MAX_INPUT_HEIGHT = 200;

let frontIsBusy = () => false;

/** The stage tells the message box whether the front task is busy (set once by the task module). */
export function setFrontBusyProbe(probe) {
  frontIsBusy = probe;
}

/** Sizes the message box to its text (up to 200 px, then it scrolls) and sets the send button's state. */
export function autosize() {
  if (!input) return;
  input.style.height = "auto";
  input.style.height = Math.min(input.scrollHeight, MAX_INPUT_HEIGHT) + "px";
  // While the front task is busy the button stops the turn, so it stays enabled.
  if (send) send.disabled = !frontIsBusy() && !input.value.trim();
}

// The message box module follows every text put into the box (it loads after this one).
const boxHooks = { closeCoach: () => false, updateSlash: () => {} };

/** The message box's own reactions to a text put into it (`closeCoach`, `updateSlash`). */
export function setBoxHooks(hooks) {
  Object.assign(boxHooks, hooks);
}

/** Puts a text into the message box as if typed there. */
export function setInput(text) {
  boxHooks.closeCoach();
  input.value = text;
  autosize();
  boxHooks.updateSlash();
}

const DAY = 86400;

/** How long ago a time (seconds since 1970) was, in the person's language. */
export function ago(secs) {
  const s = Math.max(0, Date.now() / 1000 - secs);
  if (s < 90) return L("time.now");
  if (s < 3600) return L("time.min", { n: Math.round(s / 60) });
  if (s < DAY) return L("time.hour", { n: Math.round(s / 3600) });
  if (s < 30 * DAY) return L("time.day", { n: Math.round(s / DAY) });
  const date = new Date(secs * 1000);
  const lang = window.i18n.lang();
  try {
    return date.toLocaleDateString(lang);
  } catch {
    return date.toLocaleDateString(lang.split("-")[0]);
  }
}

/** A short duration of milliseconds: "2.4 s", "24 s", "3 min 05 s". */
export function seconds(ms) {
  const s = Math.max(0, ms / 1000);
  if (s < 10) return s.toFixed(1) + " s";
  if (s < 60) return Math.round(s) + " s";
  const whole = Math.round(s);
  return Math.floor(whole / 60) + " min " + String(whole % 60).padStart(2, "0") + " s";
}

/** A short token count: "0 tk" under 50, else thousands with one decimal ("25.5 ttk"). */
export function tokens(count) {
  return count < 50 ? "0 tk" : (count / 1000).toFixed(1) + " ttk";
}

const SIZE_UNITS = ["size.b", "size.kb", "size.mb", "size.gb"];

/**
 * A size in the person's language's units and decimal sign, in units of 1,024: whole bytes, else one decimal
 * ("512 B", "15.0 KB", "181.3 MB", "2.5 GB"; in French "2,5 Go"); `whole` keeps kilobytes and megabytes whole
 * ("15 KB", "181 MB") for the sizes of downloads. A value that would show as 1024 takes the next unit.
 */
export function sizeText(bytes, { whole = false } = {}) {
  let n = Math.max(0, Math.round(Number(bytes) || 0));
  let unit = 0;
  const digitsOf = (u) => (u === 0 || (whole && u < 3) ? 0 : 1);
  while (unit < SIZE_UNITS.length - 1 && Number(n.toFixed(digitsOf(unit))) >= 1024) {
    n /= 1024;
    unit++;
  }
  const digits = digitsOf(unit);
  const number = new Intl.NumberFormat(window.i18n.lang(), {
    minimumFractionDigits: digits,
    maximumFractionDigits: digits,
    useGrouping: false,
  }).format(n);
  return L(SIZE_UNITS[unit], { n: number });
}

/** A function of a module loaded the first time it is called, so its code costs nothing at start. */
export const lazily = (load, name) => (...args) => load().then((m) => m[name](...args));

/**
 * Resolves once the page has drawn its next frame and the task queued after that frame has run: what came
 * before is on screen and the frame's own work is done. With `capMs`, resolves then at the latest (a hidden
 * window draws no frame).
 */
export function afterNextFrame(capMs) {
  return new Promise((resolve) => {
    const cap = capMs === undefined ? 0 : setTimeout(resolve, capMs);
    requestAnimationFrame(() => setTimeout(() => (clearTimeout(cap), resolve()), 0));
  });
}
