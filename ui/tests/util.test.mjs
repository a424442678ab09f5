import { test } from "node:test";
import assert from "node:assert/strict";
import { runClassic } from "./page-globals.mjs";

const { ago, seconds, tokens, hostOf, sizeText } = await import("../js/core/util.js");

test("ago", () => {
  const now = Date.now() / 1000;
  const day = 86400;
  const cases = [
    [now - 89, "just now"],
    [now - 90, "2 min ago"],
    [now - 3599, "60 min ago"],
    [now - 3600, "1 h ago"],
    [now - 29 * day, "29 d ago"],
    [now + 500, "just now"],
  ];
  for (const [time, text] of cases) assert.equal(ago(time), text);
  const old = now - 30 * day;
  assert.equal(ago(old), new Date(old * 1000).toLocaleDateString("en"));
});

test("seconds", () => {
  const cases = [
    [2400, "2.4 s"],
    [9960, "10.0 s"],
    [24000, "24 s"],
    [185000, "3 min 05 s"],
    [-5, "0.0 s"],
    [60000, "1 min 00 s"],
  ];
  for (const [ms, text] of cases) assert.equal(seconds(ms), text, String(ms));
});

test("tokens", () => {
  const cases = [
    [49, "0 tk"],
    [50, "0.1 ttk"],
    [300, "0.3 ttk"],
    [25500, "25.5 ttk"],
  ];
  for (const [n, text] of cases) assert.equal(tokens(n), text, String(n));
});

test("hostOf", () => {
  assert.equal(hostOf("https://www.example.com:8080/a"), "example.com:8080");
  assert.equal(hostOf("http://wwwx.example.com/"), "wwwx.example.com");
  assert.equal(hostOf("not a url"), "not a url");
});

test("sizes in the person's language: its unit names and decimal sign", async () => {
  const cases = [
    [512, "512 B", "512 o", "512 B"],
    [2048, "2.0 KB", "2,0 Ko", "2,0 kB"],
    [1048575, "1.0 MB", "1,0 Mo", "1,0 MB"],
    [2202009, "2.1 MB", "2,1 Mo", "2,1 MB"],
    [2684354560, "2.5 GB", "2,5 Go", "2,5 GB"],
    [5 * 1099511627776, "5120.0 GB", "5120,0 Go", "5120,0 GB"],
  ];
  runClassic("locales/fr/core.js");
  runClassic("locales/nl/core.js");
  try {
    for (const [column, code] of [[1, "en"], [2, "fr"], [3, "nl"]]) {
      window.i18n.set(code);
      await window.i18n.ready();
      for (const row of cases) assert.equal(sizeText(row[0]), row[column], `${code} ${row[0]}`);
    }
  } finally {
    window.i18n.set("en");
    await window.i18n.ready();
  }
});
