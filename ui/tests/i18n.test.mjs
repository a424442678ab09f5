import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import vm from "node:vm";
import { runClassic, UI_ROOT } from "./page-globals.mjs";

const { ERROR_TEXTS, ERROR_PATTERNS, L, actLabel, errText, noteText, rawErr } = await import("../js/core/i18n.js");
const i18n = window.i18n;

async function inForce(code) {
  i18n.set(code);
  await i18n.ready();
}

test("plural keys: English one and other, a count given as text picks no plural", async () => {
  await inForce("en");
  assert.equal(L("count.apps", { n: 1 }), "1 saved app");
  assert.equal(L("count.apps", { n: 0 }), "0 saved apps");
  assert.equal(L("count.apps", { n: 2 }), "2 saved apps");
  assert.equal(L("note.version_current", { n: "3" }), "Version 3 is now the current app.");
});

test("plural keys: French counts 0 and 1 as singular", async () => {
  i18n.add("fr", { name: "Français (France)", plural: (n) => (n < 2 ? "one" : "other") }, {
    "count.apps.one": "{n} app enregistrée",
    "count.apps.other": "{n} apps enregistrées",
  });
  await inForce("fr");
  assert.equal(L("count.apps", { n: 0 }), "0 app enregistrée");
  assert.equal(L("count.apps", { n: 1.5 }), "1.5 app enregistrée");
  assert.equal(L("count.apps", { n: 2 }), "2 apps enregistrées");
  await inForce("en");
});

test("plural keys: Brazilian Portuguese counts 0 as singular, Portugal's Portuguese as plural", async () => {
  runClassic("locales/pt-br/core.js");
  runClassic("locales/pt/core.js");
  await inForce("pt-br");
  assert.equal(L("count.apps", { n: 0 }), "0 app salvo");
  assert.equal(L("count.apps", { n: 1 }), "1 app salvo");
  assert.equal(L("count.apps", { n: 2 }), "2 apps salvos");
  await inForce("pt");
  assert.equal(L("count.apps", { n: 0 }), "0 aplicações guardadas");
  assert.equal(L("count.apps", { n: 1 }), "1 aplicação guardada");
  await inForce("en");
});

test("lookup falls back to English, then to the key; placeholders without a value stay", async () => {
  i18n.add("de", { name: "Deutsch (du)" }, { "common.cancel": "Abbrechen", "common.save": "" });
  await inForce("de");
  assert.equal(L("common.cancel"), "Abbrechen");
  assert.equal(L("common.save"), "", "an empty text is a text");
  assert.equal(L("common.close"), "Close");
  assert.equal(L("no.such.key"), "no.such.key");
  assert.equal(L("time.min", { m: 1 }), "{n} min ago");
  assert.equal(L("time.min"), "{n} min ago");
  assert.equal(L("toString"), "toString", "only own keys are found");
  await inForce("en");
});

test("supported codes", () => {
  const cases = [
    ["PT_BR", "pt-br"],
    ["de-CH", "de"],
    ["fr_CA", "fr-ca"],
    ["es-MX", "es"],
    ["en-GB", "en"],
    ["it", ""],
    ["", ""],
    [undefined, ""],
    ["de-formal", "de-formal"],
    ["nl-formal", "nl-formal"],
  ];
  for (const [code, want] of cases) assert.equal(i18n.supported(code), want, String(code));
});

test("detect takes the first supported preference", () => {
  const saved = Object.getOwnPropertyDescriptor(globalThis, "navigator");
  Object.defineProperty(globalThis, "navigator", { value: { languages: ["it-IT", "fr-CA"], language: "it" }, configurable: true });
  try {
    assert.equal(i18n.detect(), "fr-ca");
    Object.defineProperty(globalThis, "navigator", { value: { languages: [], language: "nl-BE" }, configurable: true });
    assert.equal(i18n.detect(), "nl");
    Object.defineProperty(globalThis, "navigator", { value: { languages: ["it"], language: "it" }, configurable: true });
    assert.equal(i18n.detect(), "en");
  } finally {
    if (saved) Object.defineProperty(globalThis, "navigator", saved);
    else delete globalThis.navigator;
  }
});

test("the last language asked for wins; a language already in force calls no listener", async () => {
  await inForce("en");
  const changes = [];
  i18n.onChange((code) => changes.push(code));
  i18n.onChange(() => {
    throw new Error("a broken listener");
  });
  i18n.set("de");
  i18n.set("fr");
  await i18n.ready();
  assert.equal(i18n.lang(), "fr");
  i18n.set("fr");
  await i18n.ready();
  await inForce("xx");
  assert.equal(i18n.lang(), "en");
  assert.deepEqual(changes, ["fr", "en"]);
});

test("languages lists the twelve in order", () => {
  const list = i18n.languages();
  assert.equal(list.length, 12);
  assert.deepEqual(list.slice(0, 3), [
    { code: "en", name: "English" },
    { code: "de", name: "Deutsch (du)" },
    { code: "de-formal", name: "Deutsch (Sie)" },
  ]);
});

test("shortcut names on a Mac, unchanged elsewhere", () => {
  const context = vm.createContext({ navigator: { userAgent: "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)", languages: ["en"] } });
  vm.runInContext(fs.readFileSync(path.join(UI_ROOT, "i18n.js"), "utf8"), context);
  const mac = context.i18n.keys;
  assert.equal(mac("New task (Ctrl+N)"), "New task (⌘N)");
  assert.equal(mac("Ctrl+Tab swaps"), "⌃Tab swaps");
  assert.equal(mac("Strg+Tab"), "⌃Tab");
  assert.equal(mac("Zoom Ctrl++ / Ctrl+-"), "Zoom ⌘+ / ⌘-");
  assert.equal(mac("Shift+Enter, Maj+Entrée, Mayús+Intro"), "⇧↩, ⇧↩, ⇧↩");
  assert.equal(mac("Ctrl+Nope"), "Ctrl+Nope");
  assert.equal(i18n.keys("New task (Ctrl+N)"), "New task (Ctrl+N)");
});

test("rawErr reads messages and values", () => {
  assert.equal(rawErr(new Error("boom")), "boom");
  assert.equal(rawErr("signed_out"), "signed_out");
  assert.equal(rawErr(null), "null");
});

test("every exact error text maps to an English key, which repeats the text but for the reworded ones", () => {
  assert.equal(ERROR_TEXTS.size, 127);
  const reworded = new Set([
    "err.app_completed", "err.out_of_credit", "err.signed_out", "err.group_gone", "err.group_name_long",
    "err.group_name_chars", "err.group_owner_only", "err.group_gallery_full", "err.group_unshare_owner",
  ]);
  for (const [text, key] of ERROR_TEXTS) {
    assert.notEqual(L(key), key, `${key} has an English text`);
    if (!reworded.has(key)) assert.equal(errText(text), text, key);
  }
  assert.equal(errText("signed_out"), "That needs an account. Press Get started to make one.");
  assert.equal(errText("Only the group's owner can do that."), "Only the group’s owner can do that.");
  assert.equal(errText(new Error("Still working on the previous request.")), "Still working on the previous request.");
});

test("error patterns, in order", () => {
  assert.equal(ERROR_PATTERNS.length, 39);
  const cases = [
    ["Could not save settings: disk full", "Could not save settings: disk full"],
    ["Could not save the system prompt: locked\nfile", "Could not save the system prompt: locked\nfile"],
    ["Could not save: x", "Could not save: x"],
    ["OpenAI needs an API key.", "OpenAI needs an API key."],
    ["Unsupported language: xx", "Unsupported language: xx"],
    ["That file is too large (123 bytes).", "That file is too large (123 bytes)."],
    ["File is too large (45 bytes).", "That file is too large (45 bytes)."],
    ["File is too large (4.5 MB).", "File is too large (4.5 MB)."],
    ["No stored file with id 7.", "No stored file with id 7."],
    ["The folder `a` b` is not available: gone", "The folder `a` b` is not available: gone"],
    ["The OS keychain is not available (no bus).", "The OS keychain is not available (no bus)."],
    [
      "The OS keychain is not available (no bus (really)). Set a password in /security to store secrets.",
      "The OS keychain is not available (no bus (really)). Set a password in /security to store secrets.",
    ],
    ["The model declined this request.", "The model declined this request."],
    ["The model declined this request (policy).", "The model declined this request (policy)."],
    ["Unknown browser action `fly`.", "Unknown browser action `fly`."],
    ["the API server at https://h.example answered 429 Too Many", "Too many tries in a short time. Wait a minute and try again."],
    ["the API server at https://h.example answered 503: down", "https://h.example is not answering right now. Try again in a minute."],
    ["the API server at https://h.example answered 5030", "the API server at https://h.example answered 5030"],
    ["the API server at h answered 403: Your account cannot share apps. (x)", "Your account cannot share apps."],
    ["Server said: Your account cannot create new apps.", "Your account cannot create new apps. Open one from /discover to use or change it."],
    ["You already have a group called Chess.", "You already have a group called Chess."],
    ["Oops: That invite code does not exist.", "That invite code does not exist. Check it for typos."],
    ["401 Incorrect API key provided", "The model's server refused the request (401 Incorrect API key provided): the key is missing, wrong or not allowed there. Type /model-login to connect with a key that works."],
    ["4010 x", "4010 x"],
    ["Something nobody knows", "Something nobody knows"],
  ];
  for (const [raw, shown] of cases) assert.equal(errText(raw), shown, raw);
});

test("a translated pattern text gets both captured parts", async () => {
  i18n.add("de", null, { "err.folder_unavailable": "Der Ordner `{a}` fehlt: {b}" });
  await inForce("de");
  assert.equal(errText("The folder `Docs` is not available: moved"), "Der Ordner `Docs` fehlt: moved");
  await inForce("en");
});

test("the start-up note on the keychain is in the person's language", async () => {
  runClassic("locales/fr/messages.js");
  await inForce("fr");
  assert.equal(
    errText("The OS keychain is not available (no bus). Set a password in /security to store secrets."),
    "Le trousseau du système n’est pas disponible (no bus). Définissez un mot de passe dans /security pour enregistrer des secrets.",
  );
  await inForce("en");
});

test("activity labels and notes", () => {
  assert.equal(actLabel("Thinking…"), "Thinking…");
  assert.equal(actLabel("Juggling…"), "Juggling…");
  const notes = [
    ["Opened from your library. Type `/rebuild` to generate a fresh one.", "Opened from your library. Type `/rebuild` to generate a fresh one."],
    ["Version 4 is now the current app.", "Version 4 is now the current app."],
    ["Opened “Chess” in window 2.", "Opened “Chess” in window 2."],
    ["Opened `a.html`. It is in your library now.", "Opened `a.html`. It is in your library now."],
    ["Something else.", "Something else."],
  ];
  for (const [note, shown] of notes) assert.equal(noteText(note), shown);
});

test("notes are translated whole, the long library note before its first sentence", async () => {
  i18n.add("de", null, {
    "note.opened_library": "Aus deiner Bibliothek. Tippe `/rebuild` für eine neue.",
    "note.opened_library_short": "Aus deiner Bibliothek.",
    "note.cut_short": "(Gekürzt.)",
    "note.opened_window": "„{title}“ in Fenster {index} geöffnet.",
  });
  await inForce("de");
  assert.equal(noteText("Opened from your library. Type `/rebuild` to generate a fresh one."), "Aus deiner Bibliothek. Tippe `/rebuild` für eine neue.");
  assert.equal(noteText("Opened from your library. (The response hit the output limit and was cut short.)"), "Aus deiner Bibliothek. (Gekürzt.)");
  assert.equal(noteText("Opened “A\nB” in window 3."), "„A\nB“ in Fenster 3 geöffnet.");
  await inForce("en");
});
