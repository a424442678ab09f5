import { test } from "node:test";
import assert from "node:assert/strict";
import { runClassic } from "./page-globals.mjs";

const { aboutText, detailText, downloadLabel, languagesText, licenseText, nameText, progressText, sizeText, spErr } =
  await import(
  "../js/commands/speech-parts.js"
);

test("sizes in bytes, KB, MB and GB, with the language's units and decimal sign", async () => {
  const cases = [
    [0, "0 B", "0 o"], [1023, "1023 B", "1023 o"], [1024, "1 KB", "1 Ko"], [1048575, "1 MB", "1 Mo"],
    [1048576, "1 MB", "1 Mo"], [190085487, "181 MB", "181 Mo"], [1073741824, "1.0 GB", "1,0 Go"],
    [2684354560, "2.5 GB", "2,5 Go"],
  ];
  for (const [bytes, text] of cases) assert.equal(sizeText(bytes), text, String(bytes));
  runClassic("locales/fr/core.js");
  window.i18n.set("fr");
  await window.i18n.ready();
  try {
    for (const [bytes, , french] of cases) assert.equal(sizeText(bytes), french, String(bytes));
  } finally {
    window.i18n.set("en");
    await window.i18n.ready();
  }
});

test("back-end errors in the card's words", () => {
  const cases = [
    ["This speech model is already downloading.", "This speech model is already downloading."],
    ["The downloaded file is not the one expected; it may have changed at its source.",
      "The downloaded file is not the expected one; it may have changed at its source. Nothing was kept."],
    ["This file is not a Whisper model (a whisper.cpp .bin file).", "This file is not a Whisper model: use a whisper.cpp .bin file."],
    ["Not a valid address: ftp://x", "That is not a web link (http or https)."],
    ["Could not download the speech model: HTTP 500", "Could not download the speech model: HTTP 500"],
    [new Error("Something else."), "Something else."],
  ];
  for (const [raw, text] of cases) assert.equal(spErr(raw), text, String(raw));
});

test("the download button resumes below 100% and names the size", () => {
  const cases = [
    [{ size: 1000, partial: 997 }, "Resume (99%)"],
    [{ size: 1000, partial: 999 }, "Resume (99%)"],
    [{ size: 1000, partial: 4 }, "Resume (0%)"],
    [{ size: 59707625, partial: 0 }, "Download (57 MB)"],
    [{ size: 0, partial: 5000 }, "Download"],
  ];
  for (const [m, text] of cases) assert.equal(downloadLabel(m), text, JSON.stringify(m));
  assert.equal(progressText({ done: 307200, total: null }), "300 KB");
  assert.equal(progressText({ done: 1, total: 3 }), "33%");
  assert.equal(progressText({ done: 5, total: 3 }), "100%");
});

test("the language line, the about line and the detail line", () => {
  const cases = [["", ""], ["en", "English only"], ["en,zh", "English and Chinese"], ["multilingual", "Multilingual"],
    ["pt-BR", "Brazilian Portuguese"], ["xx-ZZ", "xx-ZZ"], ["not a tag-", "not a tag-"]];
  for (const [languages, text] of cases) assert.equal(languagesText(languages, "en"), text, languages);
  assert.equal(aboutText({ id: "added-1", added: true, url: "" }), "Added from a file.");
  assert.equal(aboutText({ id: "added-1", added: true, url: "https://example.com:8080/a" }), "Added from example.com:8080.");
  assert.equal(aboutText({ id: "added-1", added: true, url: "not a link" }), "");
  assert.equal(aboutText({ id: "whisper-base", about: "x" }), "A good balance of speed and accuracy, many languages.");
  assert.equal(aboutText({ id: "piper-xx", about: "x" }), "One small voice, with no dictionary limits: it says any word of its language.");
  assert.equal(aboutText({ id: "other", about: "Its own." }), "Its own.");
  assert.equal(detailText({ size: 2048, languages: "en", license: "MIT" }), "2 KB · English only · MIT");
  assert.equal(detailText({ size: 0, languages: "", license: "" }), "");
  assert.equal(detailText({ size: 0, languages: "", license: "Public domain" }), "Public domain");
});

test("catalogue words go through the locale; identifiers and added names stay as they are", () => {
  window.i18n.add("en", null, { "sp.license.public_domain": "Public domain (test)", "sp.name.kokoro": "Kokoro (test)" });
  assert.equal(licenseText("Public domain"), "Public domain (test)");
  assert.equal(licenseText("CC0"), "CC0");
  assert.equal(licenseText(undefined), "");
  assert.equal(nameText({ id: "kokoro", name: "Kokoro (full)" }), "Kokoro (test)");
  assert.equal(nameText({ id: "kokoro-int8", name: "Kokoro" }), "Kokoro");
  assert.equal(nameText({ id: "added-00000000000a", name: "Mine", added: true }), "Mine");
  window.i18n.add("en", null, { "sp.license.public_domain": "Public domain", "sp.name.kokoro": "Kokoro (full)" });
});
