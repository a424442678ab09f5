// The status refresh and the rule for the interface language: the saved one, else the system's.
import { call, setStatus, status } from "./core/api.js";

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
