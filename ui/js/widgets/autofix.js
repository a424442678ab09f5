// Automatic repair of an app that reports errors: a burst of errors leads to one request to the model, 1.5 s
// after the latest, at most 3 in a row since the person last typed a request or the app answered.
import { status } from "../core/api.js";
import { L } from "../core/i18n.js";
import { relayHooks } from "./bridge.js";

export const MAX_AUTO_FIXES = 3;
export const FIX_REQUEST = "Fix the errors this app reported.";
const DELAY_MS = 1500;
const MAX_WAITS = 30;

// Errors that changing the code cannot repair.
const UNREPAIRABLE = [
  /ResizeObserver loop/i,
  /^Script error\.?$/i,
  /user denied/i,
  /NotAllowedError/i,
  /NotFoundError/i,
  /Permission denied/i,
  /not set up/i,
  /turned off/i,
  /\/connectors/,
  /locked/i,
  /signed_out/i,
];

/** Whether changing the app's code could repair the error (its "[window N] " prefix aside). */
export function repairable(message) {
  const text = String(message).replace(/^\[window \d+\] /, "");
  return !UNREPAIRABLE.some((pattern) => pattern.test(text));
}

function allowed(rec) {
  return !!(status && status.auto_fix !== false && status.ready) && !rec.completed && rec.fixes < MAX_AUTO_FIXES;
}

function dialogOpen() {
  const overlay = document.getElementById("overlay");
  return !!(overlay && !overlay.hidden);
}

/** Schedules a repair of the task's app after its latest error, when one is due. */
export function scheduleAutoFix(rec) {
  if (!allowed(rec)) return;
  if (!rec.errors.some(repairable)) return;
  clearTimeout(rec.fixTimer);
  const app = rec.windows[0];
  const attempt = (waits) => {
    rec.fixTimer = null;
    // The task closed, its app was replaced, the setting went off or the app was marked completed.
    if (rec.windows[0] !== app || !app || !app.isConnected || !allowed(rec)) return;
    const hooks = relayHooks();
    if (hooks.isBusy(rec.task) || dialogOpen()) {
      if (waits < MAX_WAITS) rec.fixTimer = setTimeout(() => attempt(waits + 1), DELAY_MS);
      return;
    }
    rec.fixes += 1;
    const errors = rec.errors.filter(repairable);
    rec.errors = [];
    // The caption shows the repair's number and the maximum.
    const caption = L("autofix.caption", { n: rec.fixes, max: MAX_AUTO_FIXES });
    Promise.resolve()
      .then(() => hooks.sendTurn(rec.task, FIX_REQUEST, { widgetErrors: errors, caption }))
      .catch((e) => console.error("brelin: the repair request was not sent", e));
  };
  rec.fixTimer = setTimeout(() => attempt(0), DELAY_MS);
}

/** The person typed a request: the task's count of automatic repairs starts again. */
export function resetAutoFix(rec) {
  if (rec) rec.fixes = 0;
}
