// The /speech card in headless Chromium against the test host: the large-download question, the resume
// label, progress without a total, a cancelled download, where added models came from, the system voices'
// row, a finished event of a download the card did not start, names shown as text, and the caption line of
// the model offered to a listening app.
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
    assert.equal(await s.page.isHidden("#card .sp-error"), true);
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
