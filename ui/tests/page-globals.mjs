// Node stand-ins for the page's globals, so that the page's pure modules load under `node --test`: the
// classic translation script with every English locale file, and a document without elements.
import fs from "node:fs";
import path from "node:path";
import vm from "node:vm";
import { fileURLToPath } from "node:url";

export const UI_ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
export const AREAS = ["core", "messages", "account", "settings", "library", "publish", "data", "help", "groups"];

globalThis.window = globalThis;
// No elements, and every script element fails to load (as a missing locale file does in the page).
globalThis.document ??= {
  getElementById: () => null,
  querySelectorAll: () => [],
  createElement: () => ({}),
  head: { appendChild: (script) => setTimeout(() => script.onerror && script.onerror(), 0) },
  documentElement: { setAttribute() {} },
};
globalThis.localStorage ??= { getItem: () => null };
// Node's global object is no event target; the page listens on the window for a script's errors.
globalThis.addEventListener ??= () => {};
globalThis.removeEventListener ??= () => {};

/** Runs a classic script of the page folder in this process, as a script element would. */
export function runClassic(relative, source) {
  vm.runInThisContext(source ?? fs.readFileSync(path.join(UI_ROOT, relative), "utf8"), { filename: relative });
}

if (!globalThis.i18n) {
  runClassic("i18n.js");
  for (const area of AREAS) runClassic(`locales/en/${area}.js`);
}
