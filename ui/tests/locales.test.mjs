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
  assert.equal(count("err."), 144 + 19);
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

// The languages besides English, with their names in themselves and the commands each does not name (their
// own word is the English one).
const LANGUAGES = {
  "de": ["Deutsch (du)", ["/status"]],
  "de-formal": ["Deutsch (Sie)", ["/status"]],
  "fr": ["Français (France)", ["/effort", "/theme", "/mode"]],
  "fr-ca": ["Français (Canada)", ["/effort", "/theme", "/mode"]],
  "pt": ["Português (Portugal)", []],
  "pt-informal": ["Português (Portugal, tu)", []],
  "pt-br": ["Português (Brasil)", []],
  "nl": ["Nederlands (je)", ["/model", "/connectors", "/help", "/status"]],
  "nl-formal": ["Nederlands (u)", ["/model", "/connectors", "/help", "/status"]],
  "es": ["Español (tú)", []],
  "es-formal": ["Español (usted)", []],
};
// The commands that have a name of their own in the other languages; the flags and the rarer commands keep theirs.
const NAMED = [
  "/new", "/close", "/clear", "/clear-all", "/help", "/settings", "/model", "/model-login", "/model-logout", "/theme",
  "/art", "/effort", "/mode", "/auto-fix", "/coach", "/status", "/connectors", "/present", "/rebuild", "/rename",
  "/my-apps", "/discover", "/files", "/folders", "/databases", "/security", "/privacy-log", "/allowed-domains",
  "/stats", "/debug", "/quit", "/layout", "/close-window", "/app-duplicate", "/app-delete", "/app-versions",
  "/app-undo", "/app-redo", "/app-lock", "/app-edit", "/save-app", "/open-app", "/send-app", "/send-email", "/inbox",
  "/groups", "/new-group", "/join-group", "/published", "/export-to-pdf", "/export-to-powerpoint", "/export-all",
  "/import-all", "/import-app", "/my-account", "/synonyms", "/welcome", "/ask-question",
];

// The registry's own names, read from its source (the module itself needs a document).
const REGISTRY = [
  ...fs
    .readFileSync(path.join(UI_ROOT, "js/commands/registry.js"), "utf8")
    .match(/const NAMES = \[([\s\S]*?)\];/)[1]
    .matchAll(/"(\/[a-z-]+)"/g),
].map((m) => m[1]);

function loadPack(code) {
  const pack = { meta: null, strings: {}, files: [] };
  for (const area of AREAS) {
    const file = path.join(UI_ROOT, "locales", code, area + ".js");
    if (!fs.existsSync(file)) continue;
    pack.files.push(area);
    const context = vm.createContext({
      i18n: {
        add: (c, meta, s) => {
          assert.equal(c, code, `${code}/${area}.js adds to ${c}`);
          if (area === "core") pack.meta = meta;
          else assert.equal(meta, null, `${code}/${area}.js: only core names the language`);
          Object.assign(pack.strings, s);
        },
      },
    });
    vm.runInContext(fs.readFileSync(file, "utf8"), context, { filename: file });
  }
  return pack;
}

test("the command names that the languages use are commands of the registry", () => {
  const names = new Set(REGISTRY);
  assert.equal(REGISTRY.length, 96);
  assert.equal(NAMED.length, 58);
  for (const name of NAMED) assert.ok(names.has(name), name);
});

for (const [code, [name, unnamed]] of Object.entries(LANGUAGES)) {
  test(`${code}: every English key, with its placeholders, and nothing else`, () => {
    const { meta, strings, files } = loadPack(code);
    assert.deepEqual(files, AREAS);
    assert.equal(meta && meta.name, name);
    const missing = Object.keys(english).filter((key) => !(key in strings));
    assert.deepEqual(missing, [], `${code} lacks keys`);
    for (const [key, text] of Object.entries(strings)) {
      if (key.startsWith("cmdname.")) continue;
      assert.ok(key in english, `${code}: ${key} is not an English key`);
      assert.equal(typeof text, "string", `${code}: ${key}`);
      assert.deepEqual(placeholders(text), placeholders(english[key]), `${code}: ${key}`);
      const markup = /<\/?[a-z][^>]*>/i.test(text);
      assert.equal(markup, key === "msg.boot_model" || key === "msg.boot_login", `${code}: ${key} markup`);
    }
  });

  test(`${code}: its plural rule`, () => {
    const { meta } = loadPack(code);
    // French and Brazilian Portuguese say 0 in the singular, as 1; the other languages have English's rule.
    if (code.startsWith("fr") || code === "pt-br") {
      assert.deepEqual([0, 1, 1.5, 2, 10].map(meta.plural), ["one", "one", "one", "other", "other"]);
    } else {
      assert.equal(meta.plural, undefined);
    }
  });

  test(`${code}: its command names, none clashing with another command`, async () => {
    const { plain } = await import("../js/commands/aliases.js");
    const { strings } = loadPack(code);
    const local = Object.fromEntries(
      Object.entries(strings)
        .filter(([key]) => key.startsWith("cmdname."))
        .map(([key, text]) => [key.slice("cmdname.".length), text]),
    );
    assert.deepEqual(Object.keys(local).sort(), NAMED.filter((n) => !unnamed.includes(n)).sort());
    const seen = new Map();
    for (const own of REGISTRY) {
      for (const shown of new Set([own, local[own]].filter(Boolean))) {
        assert.match(shown, /^\/[\p{Ll}\d]+(-[\p{Ll}\d]+)*$/u, `${code}: ${own} as ${shown}`);
        const folded = plain(shown);
        assert.ok(!seen.has(folded) || seen.get(folded) === own, `${code}: ${shown} clashes with ${seen.get(folded)}`);
        seen.set(folded, own);
      }
      if (local[own]) assert.notEqual(local[own], own, `${code}: ${own} is named as in English`);
    }
  });
}
