// The /speech card in headless Chromium against the test host: the large-download question, the resume
// label, progress without a total, a cancelled download, where added models came from, the system voices'
// row, a finished event of a download the card did not start, names shown as text, an error beside the form
// that caused it in a window of 1280×800, one scroll area, the card's words in Portuguese, and the caption
// line of the model offered to a listening app.
import { test } from "node:test";
import assert from "node:assert/strict";
import { bootStage, describeStage, until, waitFor } from "./stage-kit.mjs";

const callsOf = (host, cmd) => host.calls.filter((c) => c.cmd === cmd);

const model = (id, name, extra = {}) => ({
  id, name, about: "", size: 0, url: "https://huggingface.co/x/" + id, sha256: "", license: "MIT",
  languages: "multilingual", installed: false, current: false, partial: 0, added: false, ...extra,
});
const TINY = model("whisper-tiny", "Whisper Tiny", { size: 32152673 });
const BASE = model("whisper-base", "Whisper Base", { size: 59707625 });
const SMALL = model("whisper-small", "Whisper Small", { size: 190085487 });
const listing = (models, voices = [], extra = {}) => ({ models, downloading: [], voices, disk_used: 0, ...extra });

async function openCard(s) {
  await s.page.evaluate(async () => {
    const { cmdSpeech } = await import("/js/commands/speech.js");
    cmdSpeech();
  });
  await until(s.page, () => document.querySelector("#card.speech-card .sf-row"));
}

const row = (id) => `#card .sf-row[data-id="${id}"]`;

describeStage("speech card", (browser) => {
  test("a large model asks first, a partial one resumes below 100%, and a cancel offers Resume", async () => {
    let finish = null;
    let view = listing([TINY, BASE, SMALL, model("whisper-tiny-en", "Whisper Tiny (English)", { size: 1000, partial: 997 })]);
    const s = await bootStage(browser(), {
      commands: {
        speech_list: () => view,
        speech_download: () => new Promise((_, reject) => (finish = reject)),
        speech_cancel: () => {
          view = listing([TINY, { ...BASE, partial: 1048576 }, SMALL, view.models[3]]);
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
    assert.equal(await s.page.textContent(`${row("whisper-tiny-en")} .sf-download`), "Resume (99%)");
    assert.equal(await s.page.textContent(`${row("whisper-small")} .sf-download`), "Download (181 MB)");
    await s.page.click(`${row("whisper-small")} .sf-download`);
    await waitFor(() => asked.length === 1);
    assert.deepEqual(asked, ["Whisper Small is 181 MB. Download it?"]);
    assert.equal(callsOf(s.host, "speech_download").length, 0);

    await s.page.click(`${row("whisper-base")} .sf-download`);
    await waitFor(() => callsOf(s.host, "speech_download").length === 1);
    assert.equal(asked.length, 1);
    assert.equal(callsOf(s.host, "speech_download")[0].args.id, "whisper-base");
    await s.push("speech://progress", { id: "whisper-base", done: 307200, total: 0 }, () =>
      document.querySelector('#card .sf-row[data-id="whisper-base"] .sf-percent')?.textContent === "300 KB");
    assert.equal(await s.page.getAttribute(`${row("whisper-base")} progress`, "value"), null);
    await s.push("speech://progress", { id: "whisper-base", done: 29853813, total: 59707625 }, () =>
      document.querySelector('#card .sf-row[data-id="whisper-base"] .sf-percent')?.textContent === "50%");

    await s.page.click(`${row("whisper-base")} .sf-cancel`);
    await until(s.page, () => document.querySelector('#card .sf-row[data-id="whisper-base"] .sf-download')?.textContent === "Resume (2%)");
    assert.deepEqual(await s.page.$$eval("#card .sp-error", (lines) => lines.map((l) => l.hidden)), [true, true]);
    assert.deepEqual(s.page.errors, []);
    await s.close();
  });

  test("added models say where they came from, the system voices are in use, finished events refresh", async () => {
    const FILE = model("added-00000000000a", "<img src=x onerror=alert(1)>", { url: "", added: true, installed: true, size: 2048 });
    const LINK = model("added-00000000000b", "Linked", { url: "https://example.com/m.bin?x=1", added: true });
    const VOICE = model("piper-en-us-ljspeech", "Piper LJSpeech", { languages: "pt-BR", size: 5000000, license: "CC0" });
    let view = listing([TINY, FILE, LINK], [VOICE], { disk_used: 3 * 1048576 });
    const s = await bootStage(browser(), { commands: { speech_list: () => view } });
    await openCard(s);
    assert.equal(await s.page.textContent(`${row(FILE.id)} .sf-about`), "Added from a file.");
    assert.equal(await s.page.textContent(`${row(LINK.id)} .sf-about`), "Added from example.com.");
    assert.equal(await s.page.textContent(`${row(FILE.id)} .sf-name`), "<img src=x onerror=alert(1)>");
    assert.equal(await s.page.$$eval("#card img", (e) => e.length), 0);
    assert.equal(await s.page.textContent(`${row(FILE.id)} .sf-delete`), "Remove");
    assert.equal(await s.page.textContent(`${row(VOICE.id)} .sf-about`), "One small voice, with no dictionary limits: it says any word of its language.");
    assert.equal(await s.page.textContent(`${row(VOICE.id)} .sf-meta`), "5 MB · Brazilian Portuguese · CC0");
    assert.equal(await s.page.textContent("#card .sp-system .sf-badge"), "In use");
    assert.equal(await s.page.$$eval("#card .sp-system .sf-use", (e) => e.length), 0);
    assert.equal(await s.page.textContent("#card .sp-disk"), "3 MB used on this computer");

    // A download the card did not start ends: the card asks for the list again.
    view = listing([{ ...TINY, installed: true, current: true }, FILE, LINK], [VOICE], { disk_used: 3 * 1048576 });
    await s.push("speech://finished", { id: "whisper-tiny" }, () =>
      document.querySelector('#card .sf-row[data-id="whisper-tiny"] .sf-badge')?.textContent === "In use");
    assert.equal(callsOf(s.host, "speech_list").length, 2);
    assert.deepEqual(s.page.errors, []);
    await s.close();
  });

  // The whole catalogue, as a new user sees it: long enough that the card has to scroll at 1280×800.
  const VOICES = [
    model("kokoro-int8", "Kokoro", { size: 132353410, languages: "en,zh", license: "Apache-2.0" }),
    model("kokoro", "Kokoro (full)", { size: 349886476, languages: "en,zh", license: "Apache-2.0" }),
    ...["en-US", "en-GB", "de-DE", "es-ES", "fr-FR", "nl-BE", "pt-BR", "pt-PT"].map((tag, i) =>
      model(`piper-${tag.toLowerCase()}-v${i}`, `Piper V${i}`, { size: 67169893, languages: tag, license: "Public domain" })),
  ];
  const CATALOGUE = listing([TINY, BASE, SMALL, model("whisper-tiny-en", "Whisper Tiny (English)", { size: 32166155, languages: "en" }),
    model("whisper-base-en", "Whisper Base (English)", { size: 59721011, languages: "en" })], VOICES);

  // Where an element is drawn, and whether the card shows it (inside both the window and the card's box).
  const shown = (page, selector) =>
    page.evaluate((selector) => {
      const el = document.querySelector(selector);
      const r = el.getBoundingClientRect();
      const card = document.querySelector("#card").getBoundingClientRect();
      const inside = (box) => r.top >= box.top && r.bottom <= box.bottom && r.left >= box.left && r.right <= box.right;
      return { top: r.top, bottom: r.bottom, visible: !el.hidden && r.height > 0 && inside(card) &&
        inside({ top: 0, left: 0, bottom: innerHeight, right: innerWidth }) };
    }, selector);

  test("an add-link error shows beside its form at 1280×800, and the card is the one scroll area", async () => {
    const s = await bootStage(browser(), {
      commands: {
        speech_list: () => CATALOGUE,
        speech_add_link: () => {
          throw "Not a valid address: ftp://example.com/voice.onnx";
        },
      },
    });
    await s.page.setViewportSize({ width: 1280, height: 800 });
    await openCard(s);
    // Only the card scrolls: no list inside it has a scroll bar of its own.
    const scrollers = await s.page.evaluate(() =>
      [document.querySelector("#card"), ...document.querySelectorAll("#card *")]
        .filter((el) => /auto|scroll/.test(getComputedStyle(el).overflowY) && el.scrollHeight > el.clientHeight)
        .map((el) => (el.id ? "#" + el.id : el.className)));
    assert.deepEqual(scrollers, ["#card"]);

    const form = '#card .sp-add[data-kind="speak"]';
    await s.page.fill(`${form} .sf-url`, "ftp://example.com/voice.onnx");
    await s.page.click(`${form} .sf-add-url`);
    const line = '#card .sp-error[data-kind="speak"]';
    await until(s.page, (line) => document.querySelector(line)?.hidden === false, line);
    assert.equal(await s.page.textContent(line), "That is not a web link (http or https).");
    const error = await shown(s.page, line);
    const field = await shown(s.page, `${form}`);
    assert.ok(error.visible, `the error is drawn at ${error.top}–${error.bottom}, off the card or the window`);
    assert.ok(field.visible, "the form stays in sight with its error");
    assert.ok(error.top >= field.bottom && error.top - field.bottom < 24, "the error sits right under its form");
    assert.equal(await s.page.isHidden('#card .sp-error[data-kind="listen"]'), true);
    assert.deepEqual(s.page.errors, []);
    await s.close();
  });

  test("in Portuguese the link hints fit their fields and the catalogue's words are translated", async () => {
    for (const code of ["pt", "pt-informal", "pt-br"]) {
      const s = await bootStage(browser(), { commands: { speech_list: () => CATALOGUE } });
      await s.page.setViewportSize({ width: 1280, height: 800 });
      await s.page.evaluate(async (code) => {
        window.i18n.set(code);
        await window.i18n.ready();
      }, code);
      await openCard(s);
      const fits = await s.page.$$eval("#card .sp-add .sf-url", (fields) =>
        fields.map((field) => {
          const style = getComputedStyle(field);
          const ctx = document.createElement("canvas").getContext("2d");
          ctx.font = `${style.fontSize} ${style.fontFamily}`;
          const room = field.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
          return { text: field.placeholder, width: ctx.measureText(field.placeholder).width, room };
        }));
      assert.equal(fits.length, 2);
      for (const fit of fits) assert.ok(fit.width <= fit.room, `${code}: "${fit.text}" needs ${fit.width}px of ${fit.room}px`);
      assert.equal(await s.page.textContent(`${row("piper-pt-br-v6")} .sf-meta`), "64 MB · português (Brasil) · Domínio público");
      assert.equal(await s.page.textContent(`${row("kokoro")} .sf-name`), "Kokoro (completo)");
      assert.deepEqual(s.page.errors, []);
      await s.close();
    }
  });

  test("the offered model's download shows in the caption line", async () => {
    const s = await bootStage(browser(), { commands: { speech_list: () => listing([TINY]) } });
    const caption = () => s.page.evaluate(() => document.querySelector("#caption .text").textContent);
    await s.push("speech://offer", { name: "Whisper Tiny", done: 16076336, total: 32152673 }, () =>
      document.querySelector("#caption .text").textContent !== "");
    assert.equal(await caption(), "Downloading Whisper Tiny: 50%");
    await s.push("speech://offer", { name: "Whisper Tiny", done: 32152673, total: 32152673 }, () =>
      document.querySelector("#caption .text").textContent === "Whisper Tiny downloaded.");
    await s.push("speech://offer", { name: "Whisper Tiny", error: "Could not download the speech model: HTTP 500" }, () =>
      document.querySelector("#caption .text").textContent === "Could not download the speech model: HTTP 500");
    assert.deepEqual(s.page.errors, []);
    await s.close();
  });
});
