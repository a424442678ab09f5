// The two cards of downloadable models, the soundfonts card and the speech card, driven through the same steps
// in headless Chromium against the test host: a model added from a link downloads at once with its progress,
// its end offers Use, Use says what now plays or listens, a file being added holds the form until its dialog
// closes, and removing an added model asks first. Each card calls its own commands and shows its own words.
import { test } from "node:test";
import assert from "node:assert/strict";
import { bootStage, describeStage, until, waitFor } from "./stage-kit.mjs";

const callsOf = (host, cmd) => host.calls.filter((c) => c.cmd === cmd);

const font = (id, name, extra = {}) => ({
  id, name, author: "", about: "", size: 0, license: "", kind: "curated", downloaded: false, current: false, ...extra,
});
const model = (id, name, extra = {}) => ({
  id, name, about: "", size: 0, url: "", sha256: "", license: "", languages: "", installed: false, current: false,
  partial: 0, added: false, ...extra,
});

// Each card: how it opens, its list with the given models, its commands, a model that stands for "added from
// a link", one "added from a file", what marks a model installed and in use, and the words it shows.
const CARDS = [
  {
    name: "soundfonts",
    module: "/js/commands/soundfonts.js",
    open: "cmdSoundfonts",
    form: "#card .sf-add",
    list: (items) => ({
      fonts: [font("super-small", "Super Small", { kind: "builtin", downloaded: true, current: true }), ...items],
      downloading: [],
    }),
    linked: font("added-00000000000b", "Linked Font", { kind: "added", url: "https://example.com/f.sf2" }),
    filed: font("added-00000000000c", "Filed Font", { kind: "added", downloaded: true, size: 2048 }),
    installed: (item) => ({ ...item, downloaded: true }),
    current: (item) => ({ ...item, current: true }),
    commands: { list: "soundfonts_list", addLink: "soundfont_add_url", download: "soundfont_download", use: "soundfont_use",
      addFile: "soundfont_add_file", remove: "soundfont_delete" },
    linkArgs: { url: "https://example.com/f.sf2" },
    fileAnswer: (list) => list,
    progress: "soundfont://progress",
    nowUsing: "Music apps now play Linked Font.",
    removeQuestion: "Remove Linked Font from the list and delete its file?",
  },
  {
    name: "speech",
    module: "/js/commands/speech.js",
    open: "cmdSpeech",
    form: '#card .sp-add[data-kind="listen"]',
    list: (items) => ({
      models: [model("whisper-tiny", "Whisper Tiny", { url: "https://x/t", size: 1000 }), ...items],
      downloading: [],
      voices: [],
      disk_used: 0,
    }),
    linked: model("added-00000000000b", "Linked Model", { added: true, url: "https://example.com/m.bin" }),
    filed: model("added-00000000000c", "Filed Model", { added: true, installed: true, size: 2048 }),
    installed: (item) => ({ ...item, installed: true }),
    current: (item) => ({ ...item, current: true }),
    commands: { list: "speech_list", addLink: "speech_add_link", download: "speech_download", use: "speech_use",
      addFile: "speech_add_file", remove: "speech_delete" },
    linkArgs: { kind: "listen", url: "https://example.com/m.bin" },
    fileAnswer: (list, id) => [list, id],
    progress: "speech://progress",
    nowUsing: "Apps now listen with Linked Model.",
    removeQuestion: "Remove Linked Model from the list and delete its files?",
  },
];

const row = (id) => `#card .sf-row[data-id="${id}"]`;
const caption = (page) => page.evaluate(() => document.querySelector("#caption .text").textContent);

describeStage("cards of downloadable models", (browser) => {
  for (const card of CARDS) {
    test(`${card.name}: add by link, download, use, add a file and remove, with the card's own commands and words`, async () => {
      const { linked, filed, commands } = card;
      let view = card.list([]);
      let finishDownload = null;
      let finishFile = null;
      const s = await bootStage(browser(), {
        commands: {
          [commands.list]: () => view,
          [commands.addLink]: () => {
            view = card.list([linked]);
            return [view, linked.id];
          },
          [commands.download]: () => new Promise((resolve) => (finishDownload = resolve)),
          [commands.use]: () => (view = card.list([card.current(card.installed(linked))])),
          [commands.addFile]: () => new Promise((resolve) => (finishFile = resolve)),
          [commands.remove]: () => (view = card.list([filed])),
        },
      });
      const asked = [];
      s.page.on("dialog", (d) => {
        asked.push(d.message());
        d.accept();
      });
      await s.page.evaluate(async ({ module, open }) => {
        (await import(module))[open]();
      }, { module: card.module, open: card.open });
      await until(s.page, () => document.querySelector("#card .sf-row"));

      // Added from a link: it downloads at once, with its progress and a Cancel button.
      await s.page.fill(`${card.form} .sf-url`, card.linkArgs.url);
      await s.page.click(`${card.form} .sf-add-url`);
      await waitFor(() => callsOf(s.host, commands.download).length === 1);
      const { token: _, ...linkArgs } = callsOf(s.host, commands.addLink)[0].args;
      assert.deepEqual(linkArgs, card.linkArgs);
      assert.equal(callsOf(s.host, commands.download)[0].args.id, linked.id);
      assert.equal(await s.page.inputValue(`${card.form} .sf-url`), "");
      await until(s.page, (sel) => document.querySelector(sel), `${row(linked.id)} .sf-cancel`);
      await s.push(card.progress, { id: linked.id, done: 50, total: 200 }, () =>
        document.querySelector('#card .sf-row[data-id="added-00000000000b"] .sf-percent')?.textContent === "25%");

      // The download ends: the row offers Use, and Use says what the apps now use.
      view = card.list([card.installed(linked)]);
      finishDownload(view);
      await until(s.page, (sel) => document.querySelector(sel), `${row(linked.id)} .sf-use`);
      assert.equal(await caption(s.page), `${linked.name} downloaded.`);
      await s.page.click(`${row(linked.id)} .sf-use`);
      await until(s.page, (sel) => document.querySelector(sel), `${row(linked.id)} .sf-badge`);
      assert.equal(callsOf(s.host, commands.use)[0].args.id, linked.id);
      assert.equal(await caption(s.page), card.nowUsing);

      // A file being added holds the form until its dialog closes.
      await s.page.click(`${card.form} .sf-add-file`);
      await waitFor(() => finishFile !== null);
      assert.deepEqual(await s.page.$$eval(`${card.form} button, ${card.form} input`, (els) => els.map((e) => e.disabled)),
        [true, true, true]);
      view = card.list([card.current(card.installed(linked)), filed]);
      finishFile(card.fileAnswer(view, filed.id));
      await until(s.page, (sel) => document.querySelector(sel), row(filed.id));
      await until(s.page, (sel) => document.querySelector(sel)?.disabled === false, `${card.form} .sf-add-file`);
      assert.equal(await caption(s.page), `${filed.name} added.`);

      // Removing an added model asks first, with the card's words.
      await s.page.click(`${row(linked.id)} .sf-delete`);
      await until(s.page, (sel) => !document.querySelector(sel), row(linked.id));
      assert.deepEqual(asked, [card.removeQuestion]);
      assert.equal(callsOf(s.host, commands.remove)[0].args.id, linked.id);
      assert.deepEqual(s.page.errors, []);
      await s.close();
    });
  }
});
