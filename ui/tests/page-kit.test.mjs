// The pure parts of the page kit and the media runtime (ui/frame/pure.js), run as the page runs them.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import vm from "node:vm";
import { UI_ROOT } from "./page-globals.mjs";

const context = { btoa: globalThis.btoa, Float32Array, Uint8Array, Math, String, Number, Object, Set, Array };
vm.runInNewContext(fs.readFileSync(path.join(UI_ROOT, "frame/pure.js"), "utf8"), context, { filename: "pure.js" });
const kit = context.__brelinPure;

test("sizes in the units of 1024", () => {
  const cases = [[0, "0 B"], [1023, "1023 B"], [1536, "1.5 KB"], [10 * 1024, "10 KB"], [10485760, "10 MB"],
    [1024 ** 3 * 2.25, "2.3 GB"], [1024 ** 5 * 3, "3072 TB"], ["x", "0 B"]];
  for (const [n, text] of cases) assert.equal(kit.fmtSize(n), text, String(n));
});

test("note names and numbers", () => {
  const cases = [["C4", 60], ["Bb5", 82], ["F#3", 54], ["a4", 69], ["C-1", 0], ["B9", 131], [60.4, 60], [61.5, 62]];
  for (const [note, number] of cases) assert.equal(kit.midiNote(note), number, String(note));
  for (const bad of ["H2", "C10", "", "C#", null, NaN]) {
    assert.throws(() => kit.midiNote(bad), {
      message: `Not a note: ${String(bad)}. Use a MIDI number or a name like "C4" or "F#3".`,
    });
  }
});

test("escaping text for HTML", () => {
  assert.equal(kit.esc(`<a href="x">Tom & Jerry's</a>`), "&lt;a href=&quot;x&quot;&gt;Tom &amp; Jerry&#39;s&lt;/a&gt;");
});

// Blocks of 2048 samples at 16 kHz: `loud` seconds of a 0.3 sine after `quiet` seconds of faint hiss.
function sound(parts) {
  const blocks = [];
  for (const [seconds, amplitude] of parts) {
    const count = Math.round((seconds * 16000) / 2048);
    for (let b = 0; b < count; b++) {
      const block = new Float32Array(2048);
      for (let i = 0; i < 2048; i++) block[i] = amplitude * Math.sin((2 * Math.PI * 220 * (b * 2048 + i)) / 16000);
      blocks.push(block);
    }
  }
  return blocks;
}

function listen(parts, options = {}) {
  const heard = [];
  const state = { continuous: false, hasResult: false, interimResults: false, interimBusy: false, ...options };
  const detector = kit.makeDetector((what, blocks) => {
    heard.push(blocks ? [what, blocks.reduce((n, b) => n + b.length, 0) / 16000] : [what]);
    if (what === "no-speech") state.ended = true;
  }, () => state);
  for (const block of sound(parts)) if (!state.ended) detector.feed(block);
  return { heard, detector };
}

test("forty seconds of speech become an utterance of 25 s and one of the rest", () => {
  const { heard } = listen([[1, 0.001], [40, 0.3], [2, 0.001]], { continuous: true });
  const utterances = heard.filter(([what]) => what === "utterance").map(([, s]) => s);
  assert.equal(heard.filter(([what]) => what === "speechstart").length, 2);
  assert.equal(utterances.length, 2);
  assert.ok(utterances[0] >= 25 && utterances[0] < 25.2, String(utterances[0]));
  // The rest of the speech, with the pre-roll and the 0.8 s of silence that ended it.
  assert.ok(utterances[1] > 15 && utterances[1] < 16.2, String(utterances[1]));
});

test("eight quiet seconds end a recognizer that is not continuous", () => {
  const quiet = listen([[9, 0.001]]);
  assert.deepEqual(quiet.heard.map(([what]) => what), ["no-speech"]);
  const continuous = listen([[9, 0.001]], { continuous: true });
  assert.deepEqual(continuous.heard, []);
  const answered = listen([[9, 0.001]], { hasResult: true });
  assert.deepEqual(answered.heard, []);
});

test("a short burst alone sends nothing; interim text comes once a second", () => {
  const burst = listen([[0.25, 0.3]], { continuous: true });
  assert.equal(burst.detector.flush(), false);
  assert.equal(kit.joinSamples(sound([[0.25, 0.3]])), null);
  assert.equal(kit.joinSamples(sound([[0.4, 0.3]])).length, 3 * 2048);
  const long = kit.joinSamples(sound([[31, 0.3]]));
  assert.equal(long.length, 30 * 16000);

  const interim = listen([[1, 0.001], [3.5, 0.3], [1, 0.001]], { continuous: true, interimResults: true });
  const times = interim.heard.filter(([what]) => what === "interim").map(([, s]) => Math.round(s));
  assert.deepEqual(times, [1, 2, 3, 4]);
});

test("samples as 16-bit little-endian Base64", () => {
  const bytes = Buffer.from(kit.pcmBase64(new Float32Array([0, 1, -1, 2, -0.5])), "base64");
  assert.deepEqual([...new Int16Array(bytes.buffer, bytes.byteOffset, 5)], [0, 32767, -32768, 32767, -16384]);
  assert.equal(kit.resample(new Float32Array(4800), 48000).length, 1600);
  assert.equal(kit.cleanTranscript(" [BLANK_AUDIO] hello (music)  there "), "hello there");
  assert.equal(kit.transcribeLanguage("en-US"), "en");
  assert.equal(kit.transcribeLanguage(""), "auto");
});

test("model speech comes in sentences of at most 600 characters", () => {
  assert.deepEqual([...kit.speechPieces("Hello there. How are you?\nFine!")], ["Hello there. ", "How are you?", "Fine!"]);
  assert.deepEqual([...kit.speechPieces("... !!! ?")], []);
  const long = "a".repeat(1300) + ".";
  assert.deepEqual([...kit.speechPieces(long)].map((p) => p.length), [600, 600, 101]);
  assert.deepEqual([...kit.speechPieces("你好。再见！")], ["你好。", "再见！"]);
});

test("the default model voice of a language", () => {
  const voices = [
    { id: "gb", lang: "en-GB", default: true },
    { id: "us", lang: "en_US", default: true },
    { id: "us2", lang: "en-US", default: false },
    { id: "de", lang: "de-DE", default: true },
  ];
  const cases = [["en-AU", "gb"], ["en_nz", "gb"], ["en-US", "us"], ["de-AT", "de"], ["de", "de"], ["fr-FR", null]];
  for (const [lang, id] of cases) assert.equal(kit.defaultVoice(voices, lang)?.id ?? null, id, lang);
});

test("every form of vq the prompt blocks teach is the kit's", () => {
  const page = { addEventListener() {}, Node: class {}, console };
  page.window = page;
  vm.createContext(page);
  for (const file of ["pure.js", "kit.js"]) {
    vm.runInContext(fs.readFileSync(path.join(UI_ROOT, "frame", file), "utf8"), page, { filename: file });
  }
  const vq = page.vq;
  assert.ok(Object.isFrozen(vq));
  const blocks = path.join(UI_ROOT, "..", "core", "prompts", "blocks");
  const forms = new Map();
  for (const name of ["the-ui-kit.md", "music-and-audio.md", "speech.md", "microphone-and-camera.md"]) {
    const text = fs.readFileSync(path.join(blocks, name), "utf8");
    for (const [, chain, call] of text.matchAll(/\bvq((?:\.[A-Za-z$]+)+)(\()?/g)) {
      forms.set(chain, forms.get(chain) || !!call);
    }
  }
  assert.ok(forms.size > 20, [...forms.keys()].join(" "));
  const functions = new Set(["synth.ready", "synth.playMidi", "synth.connectMidi", "speech.voices", "speech.say",
    "speech.listen", "speech.stop"]);
  const values = new Set(["synth.font", "synth.presets", "synth.now", "speech.canSpeak", "speech.canListen"]);
  for (const [chain, called] of forms) {
    const names = chain.slice(1).split(".");
    // The audio context and its gain are made on first use: their own members are the web's.
    const depth = names.findIndex((name) => name === "ctx" || name === "output");
    let value = vq;
    for (const name of depth >= 0 ? names.slice(0, depth) : names) {
      assert.ok(value !== null && name in Object(value), `vq${chain} is not in the kit`);
      value = value[name];
    }
    if (depth >= 0) {
      assert.ok(names[depth] in vq.synth, `vq${chain} is not in the kit`);
      continue;
    }
    const key = names.join(".");
    if (called || functions.has(key)) assert.equal(typeof value, "function", `vq${chain} is not a function`);
    if (values.has(key)) assert.notEqual(typeof value, "function", `vq${chain} is a function`);
  }
  assert.equal(vq.synth.font, null);
  assert.deepEqual([...vq.synth.presets], []);
  assert.equal(vq.synth.now, 0);
  assert.equal(typeof vq.speech.canSpeak, "boolean");
  assert.equal(typeof vq.speech.canListen, "boolean");
});
