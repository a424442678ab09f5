// The status refresh and the rule for the interface language: the saved one, else the system's.
import { call, setStatus, status } from "./core/api.js";
import { send } from "./core/dom.js";
import { L } from "./core/i18n.js";
import { front } from "./stage/tasks.js";
import { updateSlash } from "./composer/input.js";

/** Puts in force the saved language of the status, else the system's. */
export function applyLanguage() {
  const saved = status && status.language;
  return window.i18n.set(saved || window.i18n.detect());
}

/** Reads the status, stores it, puts its language in force and waits until that language is ready. */
export async function refreshStatus() {
  const fresh = await call("get_status");
  setStatus(fresh);
  applyLanguage();
  await window.i18n.ready();
  return fresh;
}

// Texts drawn at run time follow a change of language (the markup itself is translated by window.i18n).
window.i18n.onChange(() => {
  if (send) send.setAttribute("aria-label", L(front && front.busy ? "composer.stop" : "composer.send"));
  updateSlash();
});
