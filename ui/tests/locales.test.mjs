// Every key the page looks up exists in English, and every other language keeps the English placeholders.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import vm from "node:vm";
import { UI_ROOT, AREAS } from "./page-globals.mjs";

function loadLanguage(code) {
  const strings = {};
  const context = vm.createContext({ i18n: { add: (_c, _meta, s) => Object.assign(strings, s) } });
  for (const area of AREAS) {
    const file = path.join(UI_ROOT, "locales", code, area + ".js");
    if (fs.existsSync(file)) vm.runInContext(fs.readFileSync(file, "utf8"), context, { filename: file });
  }
  return strings;
}

function pageSources(dir = UI_ROOT) {
  const out = [];
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory() && !["tests", "locales", "node_modules", "vendor"].includes(entry.name)) out.push(...pageSources(full));
    else if (/\.(js|html)$/.test(entry.name)) out.push(full);
  }
  return out;
}

const english = loadLanguage("en");
const placeholders = (text) => [...String(text).matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();

test("English has the core and messages keys with their counts", () => {
  const count = (prefix) => Object.keys(english).filter((k) => k.startsWith(prefix)).length;
  assert.equal(count("act."), 51);
  assert.equal(count("err."), 144 + 17);
  assert.equal(count("time."), 6);
  assert.equal(count("count.") >= 20, true);
});

test("every key the page looks up exists in English", () => {
  const missing = [];
  for (const file of pageSources()) {
    const text = fs.readFileSync(file, "utf8");
    const found = [
      ...text.matchAll(/\bL\(\s*"([^"]+)"\s*[,)]/g),
      ...text.matchAll(/\bL\(\s*[^,)]*\?\s*"([^"]+)"\s*:\s*"([^"]+)"/g),
      ...text.matchAll(/data-i18n(?:-[a-z-]+)?="([^"]+)"/g),
    ];
    // A key looked up with a count may exist only in its plural forms ("key.one", "key.other").
    const known = (key) => key in english || `${key}.other` in english;
    for (const m of found) for (const key of m.slice(1)) if (key && !known(key)) missing.push(`${path.relative(UI_ROOT, file)}: ${key}`);
  }
  assert.deepEqual(missing, []);
});

test("every language present has English's placeholders for each of its keys", () => {
  for (const code of fs.readdirSync(path.join(UI_ROOT, "locales"))) {
    if (code === "en") continue;
    const strings = loadLanguage(code);
    for (const [key, text] of Object.entries(strings)) {
      if (key.startsWith("cmdname.")) continue;
      assert.ok(key in english, `${code}: ${key} is not an English key`);
      assert.deepEqual(placeholders(text), placeholders(english[key]), `${code}: ${key}`);
    }
  }
});
