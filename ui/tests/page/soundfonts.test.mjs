// The /soundfonts card in headless Chromium against the test host: the large-download question, progress
// without a total, a cancelled download, the message app frames get when the font in use changes, and names
// shown as text.
import { test } from "node:test";
import assert from "node:assert/strict";
import { bootStage, describeStage, until, waitFor } from "./stage-kit.mjs";

const callsOf = (host, cmd) => host.calls.filter((c) => c.cmd === cmd);

const font = (id, name, extra = {}) => ({
  id, name, author: "", about: "", size: 0, license: "", kind: "curated", downloaded: false, current: false, ...extra,
});
const BUILTIN = font("super-small", "Super Small 'Font", { kind: "builtin", size: 15432, downloaded: true, current: true,
  author: "Brelin", license: "CC BY 4.0", license_url: "https://creativecommons.org/licenses/by/4.0/" });
const SF3 = font("musescore-general-sf3", "MuseScore General (compressed)", { size: 39900972, url: "https://x/sf3" });
const BIG = font("musescore-general", "MuseScore General", { size: 215614036, url: "https://x/sf2" });
const MINE = font("added-0000000000aa", "<img src=x>", { kind: "added", size: 2048, downloaded: true });

async function openCard(s) {
  await s.page.evaluate(async () => {
    // Two app frames that record what they are told.
    window.__told = [];
    for (const name of ["a", "b"]) {
      const frame = document.createElement("iframe");
      frame.className = "widget";
      frame.srcdoc = `<script>addEventListener("message", (e) => parent.__told.push(["${name}", e.data]));<\/script>`;
      document.body.append(frame);
      await new Promise((resolve) => frame.addEventListener("load", resolve, { once: true }));
    }
    const { cmdSoundfonts } = await import("/js/commands/soundfonts.js");
    cmdSoundfonts();
  });
  await until(s.page, () => document.querySelector("#card.soundfonts-card .sf-row"));
}

const row = (id) => `#card .sf-row[data-id="${id}"]`;

describeStage("soundfonts card", (browser) => {
  test("a large font asks first, a small one does not, and a cancel brings Download back", async () => {
    let finish = null;
    const list = { fonts: [BUILTIN, SF3, BIG], downloading: [] };
    const s = await bootStage(browser(), {
      commands: {
        soundfonts_list: () => list,
        soundfont_download: () => new Promise((_, reject) => (finish = reject)),
        soundfont_cancel: () => {
          finish("Download cancelled.");
          return null;
        },
      },
    });
    const asked = [];
    s.page.on("dialog", (d) => {
      asked.push(d.message());
      d.dismiss();
    });
    await openCard(s);
    assert.equal(await s.page.textContent(`${row("musescore-general")} .sf-download`), "Download (206 MB)");
    await s.page.click(`${row("musescore-general")} .sf-download`);
    await waitFor(() => asked.length === 1);
    assert.deepEqual(asked, ["MuseScore General is 206 MB. Download it?"]);
    assert.equal(callsOf(s.host, "soundfont_download").length, 0);

    await s.page.click(`${row("musescore-general-sf3")} .sf-download`);
    await waitFor(() => callsOf(s.host, "soundfont_download").length === 1);
    assert.equal(asked.length, 1);
    assert.deepEqual(callsOf(s.host, "soundfont_download")[0].args.id, "musescore-general-sf3");
    await until(s.page, () => document.querySelector('#card .sf-row[data-id="musescore-general-sf3"] progress'));

    await s.push("soundfont://progress", { id: "musescore-general-sf3", done: 307200, total: null }, () =>
      document.querySelector('#card .sf-row[data-id="musescore-general-sf3"] .sf-percent')?.textContent === "300 KB");
    assert.equal(await s.page.getAttribute(`${row("musescore-general-sf3")} progress`, "value"), null);
    await s.push("soundfont://progress", { id: "musescore-general-sf3", done: 19950486, total: 39900972 }, () =>
      document.querySelector('#card .sf-row[data-id="musescore-general-sf3"] .sf-percent')?.textContent === "50%");

    await s.page.click(`${row("musescore-general-sf3")} .sf-cancel`);
    await until(s.page, () => document.querySelector('#card .sf-row[data-id="musescore-general-sf3"] .sf-download'));
    assert.equal(await s.page.isHidden("#card .sf-error"), true);
    assert.deepEqual(s.page.errors, []);
    await s.close();
  });

  test("Use tells both app frames; deleting a font not in use tells none; names are text", async () => {
    let list = { fonts: [BUILTIN, { ...SF3, downloaded: true }, MINE], downloading: [] };
    const s = await bootStage(browser(), {
      commands: {
        soundfonts_list: () => list,
        soundfont_use: (args) => {
          list = { ...list, fonts: list.fonts.map((f) => ({ ...f, current: f.id === args.id })) };
          return list;
        },
        soundfont_delete: (args) => {
          list = { ...list, fonts: list.fonts.filter((f) => f.id !== args.id) };
          return list;
        },
      },
    });
    s.page.on("dialog", (d) => d.accept());
    await openCard(s);
    assert.equal(await s.page.textContent(`${row(MINE.id)} .sf-name`), "<img src=x>");
    assert.equal(await s.page.$$eval("#card img", (e) => e.length), 0);
    assert.equal(await s.page.textContent(`${row("super-small")} .sf-badge`), "In use");

    await s.page.click(`${row("musescore-general-sf3")} .sf-use`);
    await until(s.page, () => document.querySelector('#card .sf-row[data-id="musescore-general-sf3"] .sf-badge'));
    await until(s.page, () => window.__told.length === 2);
    assert.deepEqual((await s.page.evaluate(() => window.__told)).sort(),
      [["a", { __moxalt: "soundfont" }], ["b", { __moxalt: "soundfont" }]]);

    await s.page.click(`${row(MINE.id)} .sf-delete`);
    await until(s.page, () => !document.querySelector('#card .sf-row[data-id="added-0000000000aa"]'));
    assert.equal(await s.page.evaluate(() => window.__told.length), 2);
    assert.deepEqual(s.page.errors, []);
    await s.close();
  });
});
