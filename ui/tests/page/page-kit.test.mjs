// The page kit and the web interfaces the back end serves, in a real app frame in headless Chromium, with a
// fake holder that answers the frame's calls.
import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { unavailable } from "./browser.mjs";
import { BUNDLES, SOUNDFONT, appPage, headInsert, holderSuite, openApp } from "./app-frame-kit.mjs";
import { until } from "./stage-kit.mjs";

const noBundles = !fs.existsSync(path.join(BUNDLES, "_synth.js")) ? `no bundles in ${BUNDLES}` : "";
const noFont = !fs.existsSync(SOUNDFONT) ? `no SoundFont at ${SOUNDFONT} (Debian's timgm6mb-soundfont)` : "";

describe("the page kit in an app frame", { skip: unavailable || false }, () => {
  const held = holderSuite(before, after, ["--autoplay-policy=no-user-gesture-required"]);
  let browser, holder, page;
  before(() => ({ browser, holder, page } = held));

  const calls = (method) => page.evaluate((m) => window.calls.filter((c) => c.method === m), method);
  const setAnswers = (answers) => page.evaluate((a) => Object.assign(window.answers, a), answers);

  test("h makes elements whose text children stay text", async () => {
    const frame = await openApp(page, holder, "h", appPage(""));
    const made = await frame.evaluate(() => {
      let clicks = 0;
      const button = vq.h("button", { class: "vq-btn primary", onclick: () => clicks++, disabled: false, "data-x": true },
        "<b>", null, false, [[" and ", 2]]);
      document.body.append(button);
      button.click();
      return { text: button.textContent, bold: button.querySelectorAll("b").length, clicks, cls: button.className,
        attr: button.getAttribute("data-x"), frozen: Object.isFrozen(vq), shadowable: Object.getOwnPropertyDescriptor(window, "vq").configurable };
    });
    assert.deepEqual(made, { text: "<b> and 2", bold: 0, clicks: 1, cls: "vq-btn primary", attr: "", frozen: true, shadowable: true });
    // The building blocks follow the theme tokens.
    const accent = await frame.evaluate(() => getComputedStyle(document.querySelector(".vq-btn.primary")).backgroundColor);
    assert.equal(accent, "rgb(188, 87, 54)");
  });

  test("a page served with the theme is drawn in it; a theme message that repeats it writes nothing, one that changes it does", async () => {
    const served = '<style id="vq-theme" data-vq-mode="dark">:root{color-scheme:dark;--vq-accent:#ff8800;--vq-bg:#101010;}</style>';
    // The app sets a token of its own in its head, which the theme outranks, as a theme message's element does.
    const html = `<!doctype html><html><head>${headInsert({ theme: served })}<style>:root{--vq-bg:#ffffff}</style></head><body><p>x</p></body></html>`;
    const frame = await openApp(page, holder, "themed", html);
    await until(frame, () => document.readyState === "complete", null, { what: "the themed page loaded" });
    const look = () =>
      frame.evaluate(() => {
        const s = getComputedStyle(document.documentElement);
        return {
          scheme: s.colorScheme,
          accent: s.getPropertyValue("--vq-accent").trim(),
          bg: s.getPropertyValue("--vq-bg").trim(),
          mode: document.documentElement.getAttribute("data-vq-mode"),
          last: document.head.lastElementChild.id,
          events: window.__themeEvents || 0,
          writes: window.__themeWrites || 0,
        };
      });
    assert.deepEqual(await look(), { scheme: "dark", accent: "#ff8800", bg: "#101010", mode: "dark", last: "vq-theme", events: 0, writes: 0 });
    await frame.evaluate(() => {
      addEventListener("brelin-theme", () => (window.__themeEvents = (window.__themeEvents || 0) + 1));
      const count = (changes) => (window.__themeWrites = (window.__themeWrites || 0) + changes.length);
      new MutationObserver(count).observe(document.getElementById("vq-theme"), { childList: true, characterData: true, subtree: true });
      new MutationObserver(count).observe(document.documentElement, { attributes: true });
    });
    const send = (message) => page.evaluate((m) => document.querySelector("iframe").contentWindow.postMessage({ __moxalt: "theme", ...m }, "*"), message);

    // The same theme, its tokens in another order: the page hears it, and nothing is written.
    await send({ dark: true, tokens: { "--vq-bg": "#101010", "--vq-accent": "#ff8800" } });
    await until(frame, () => window.__themeEvents === 1, null, { what: "the repeated theme heard" });
    assert.deepEqual(await look(), { scheme: "dark", accent: "#ff8800", bg: "#101010", mode: "dark", last: "vq-theme", events: 1, writes: 0 });

    // A change of theme while the app is open is written, mode and all.
    await send({ dark: false, tokens: { "--vq-bg": "#fafafa", "--vq-accent": "#2255ff" } });
    await until(frame, () => window.__themeEvents === 2, null, { what: "the changed theme heard" });
    const changed = await look();
    assert.deepEqual({ ...changed, writes: changed.writes > 0 }, { scheme: "light", accent: "#2255ff", bg: "#fafafa", mode: "light", last: "vq-theme", events: 2, writes: true });
  });

  test("a theme message that comes while the head is still read leaves one theme element, and the next message is drawn", async () => {
    // The holder answers the runtime's "ready" at once, so on a slow machine its theme can be handled before the
    // parser reaches the served element: the message's element is made first, the served one follows.
    const early = `<script>dispatchEvent(new MessageEvent("message", { source: parent, data: { __moxalt: "theme", dark: false, tokens: { "--vq-accent": "#2255ff", "--vq-bg": "#fafafa" } } }));</script>`;
    const served = '<style id="vq-theme" data-vq-mode="light">:root{color-scheme:light;--vq-accent:#2255ff;--vq-bg:#fafafa;}</style>';
    const html = `<!doctype html><html><head>${headInsert({ theme: early + served })}</head><body><p>x</p></body></html>`;
    const frame = await openApp(page, holder, "early-theme", html);
    await until(frame, () => document.readyState === "complete", null, { what: "the page loaded" });
    const look = () =>
      frame.evaluate(() => {
        const s = getComputedStyle(document.documentElement);
        return {
          elements: document.querySelectorAll("#vq-theme").length,
          accent: s.getPropertyValue("--vq-accent").trim(),
          bg: s.getPropertyValue("--vq-bg").trim(),
          mode: document.documentElement.getAttribute("data-vq-mode"),
          last: document.head.lastElementChild.id,
        };
      });
    assert.deepEqual(await look(), { elements: 1, accent: "#2255ff", bg: "#fafafa", mode: "light", last: "vq-theme" });
    await page.evaluate(() =>
      document.querySelector("iframe").contentWindow.postMessage({ __moxalt: "theme", dark: true, tokens: { "--vq-accent": "#6ea8ff", "--vq-bg": "#151619" } }, "*"),
    );
    await until(frame, () => document.documentElement.getAttribute("data-vq-mode") === "dark", null, { what: "the dark theme heard" });
    assert.deepEqual(await look(), { elements: 1, accent: "#6ea8ff", bg: "#151619", mode: "dark", last: "vq-theme" });
  });

  test("store: a copy of the default, and three saves in 200 ms write once and settle all", async () => {
    const frame = await openApp(page, holder, "store", appPage(""));
    const result = await frame.evaluate(async () => {
      const fallback = { items: [1] };
      const s = vq.store("todo", fallback);
      await s.ready;
      s.data.items.push(2);
      const settled = [];
      const saves = [s.save().then(() => settled.push(1)), s.save().then(() => settled.push(2))];
      await new Promise((r) => setTimeout(r, 50));
      saves.push(s.save().then(() => settled.push(3)));
      await Promise.all(saves);
      return { fallback, settled };
    });
    assert.deepEqual(result, { fallback: { items: [1] }, settled: [1, 2, 3] });
    const writes = await calls("storage_set");
    assert.deepEqual(writes.map((c) => c.args), [{ key: "todo", value: { items: [1, 2] } }]);
    // A page loaded again reads what was saved.
    const again = await openApp(page, holder, "store", appPage(""));
    assert.deepEqual(await again.evaluate(async () => {
      const s = vq.store("todo", {});
      await s.ready;
      return s.data;
    }), { items: [1, 2] });
  });

  test("getUserMedia asks the person first, and only when something is asked for", async () => {
    await setAnswers({ media_access: { error: "The person said no." } });
    const frame = await openApp(page, holder, "camera", appPage(""));
    const nothing = await frame.evaluate(() => navigator.mediaDevices.getUserMedia({}).then(() => "ok", (e) => e.name));
    assert.equal(nothing, "TypeError"); // the browser's own answer to a request for nothing
    assert.deepEqual(await calls("media_access"), []);
    const refused = await frame.evaluate(() =>
      navigator.mediaDevices.getUserMedia({ audio: true, video: { width: 640 } }).then(() => null, (e) => [e.name, e.message]));
    assert.deepEqual(refused, ["NotAllowedError", "The user denied access."]);
    assert.deepEqual((await calls("media_access")).map((c) => c.args), [{ audio: true, video: true }]);
  });

  test("Web MIDI tells a computer without a MIDI system apart from a refusal", async () => {
    await setAnswers({ midi_access: { error: "MIDI is not available on this computer." } });
    const frame = await openApp(page, holder, "nomidi", appPage(""));
    const missing = await frame.evaluate(() => navigator.requestMIDIAccess().then(() => null, (e) => [e.name, e.message]));
    assert.deepEqual(missing, ["NotSupportedError", "MIDI is not available on this computer."]);
    await setAnswers({ midi_access: { error: "The user denied access." } });
    const refused = await frame.evaluate(() => navigator.requestMIDIAccess().then(() => null, (e) => [e.name, e.message]));
    assert.deepEqual(refused, ["NotAllowedError", "The user denied access."]);
  });

  test("Web MIDI over the back end's ports", async () => {
    await setAnswers({
      midi_access: {
        inputs: [{ id: "in-1", name: "Keys", manufacturer: "Acme", state: "connected", connection: "closed" }],
        outputs: [{ id: "out-1", name: "Synth", state: "connected" }, { id: "out-2", name: "Gone", state: "disconnected" }],
      },
      midi_open: null,
      midi_send: null,
    });
    const frame = await openApp(page, holder, "midi", appPage(""));
    const result = await frame.evaluate(async () => {
      const a = await navigator.requestMIDIAccess();
      const b = await navigator.requestMIDIAccess();
      const errors = [];
      const tryIt = (fn) => {
        try {
          fn();
          errors.push(null);
        } catch (e) {
          errors.push([e.name, e.message]);
        }
      };
      const out = a.outputs.get("out-1");
      tryIt(() => a.outputs.get("out-2").send([0x90, 60, 100]));
      tryIt(() => out.send([60, 100]));
      tryIt(() => out.send([0xf0, 1, 0xf7]));
      tryIt(() => out.send([]));
      tryIt(() => out.send([0x90, 300, 1]));
      tryIt(() => out.send([0x90, 60, 100]));
      const input = a.inputs.get("in-1");
      window.heard = [];
      window.changes = [];
      input.onmidimessage = (e) => window.heard.push([Array.from(e.data), e.timeStamp]);
      a.onstatechange = (e) => window.changes.push([e.port.id, e.port.state]);
      window.access = a;
      await new Promise((r) => setTimeout(r, 50));
      return {
        same: a.inputs.get("in-1") === b.inputs.get("in-1") && a.outputs.get("out-1") === b.outputs.get("out-1"),
        sysex: a.sysexEnabled, errors, port: [input.name, input.manufacturer, input.type, input.connection],
        access: a instanceof MIDIAccess && input instanceof MIDIInput && out instanceof MIDIOutput,
      };
    });
    assert.equal(result.same, true);
    assert.equal(result.access, true);
    assert.equal(result.sysex, false);
    assert.deepEqual(result.port, ["Keys", "Acme", "input", "open"]);
    assert.deepEqual(result.errors, [
      ["InvalidStateError", "The device is not connected."],
      ["TypeError", "A MIDI message starts with a status byte (128 or more); running status is not accepted."],
      ["InvalidAccessError", "System exclusive was not allowed. Ask with requestMIDIAccess({sysex: true})."],
      ["TypeError", "A MIDI message needs at least one byte."],
      ["TypeError", "MIDI bytes are whole numbers from 0 to 255."],
      null,
    ]);
    assert.deepEqual((await calls("midi_open")).map((c) => c.args), [{ id: "in-1" }]);
    assert.deepEqual((await calls("midi_send")).map((c) => c.args), [{ id: "out-1", data: [0x90, 60, 100], delay: 0 }]);

    // Events from the holder: a message on the open input, then the keyboard unplugged.
    await frame.evaluate(() => (window.changes = []));
    await page.evaluate(() => {
      const frame = document.querySelector("iframe").contentWindow;
      frame.postMessage({ __moxalt: "midi", ev: "message", id: "in-1", data: [0x90, 64, 90], t: 12 }, "*");
      frame.postMessage({ __moxalt: "midi", ev: "message", id: "out-1", data: [0x90, 1, 1] }, "*");
      frame.postMessage({ __moxalt: "midi", ev: "ports", inputs: [], outputs: [{ id: "out-1", name: "Synth" }] }, "*");
    });
    await until(frame, () => window.changes.length >= 2);
    const state = await frame.evaluate(() => {
      const a = window.access;
      return { inputs: a.inputs.size, outputs: [...a.outputs.keys()], heard: window.heard, changes: window.changes };
    });
    assert.deepEqual(state, {
      inputs: 0, outputs: ["out-1"], heard: [[[0x90, 64, 90], 12]],
      changes: [["in-1", "disconnected"], ["out-2", "disconnected"]],
    });
  });

  // The SoundFont in force: Debian's TimGM6mb, served by the holder with the synthesizer's code.
  const TIMGM = {
    url: "/_soundfont/timgm6mb?v=1", synth: "/_synth.js?v=1", worklet: "/_synth_worklet.js?v=1", name: "TimGM6mb",
    author: "Tim Brechbill", license: "GPL-2.0", license_url: "", homepage: "",
  };

  test("the synthesizer plays a note asked for before it loaded, once it has", { skip: noBundles || noFont || false }, async () => {
    await setAnswers({ soundfont_current: TIMGM });
    const spy = `<script src="/_synth.js"></script><script>window.played=[];
      const proto=SpessaSynth.WorkletSynthesizer.prototype, noteOn=proto.noteOn;
      proto.noteOn=function(...a){window.played.push(a.slice(0,3));return noteOn.apply(this,a)};</script>`;
    const frame = await openApp(page, holder, "synth", appPage(spy));
    const before = await frame.evaluate(() => {
      vq.synth.play(0, "C4");
      return { played: window.played.length, presets: vq.synth.presets.length, font: vq.synth.font };
    });
    assert.deepEqual(before, { played: 0, presets: 0, font: null });
    const after = await frame.evaluate(async () => {
      await vq.synth.ready();
      return { played: window.played, presets: vq.synth.presets.length, piano: vq.synth.presets.find((p) => p.program === 0),
        font: vq.synth.font.name, drums: vq.synth.presets.some((p) => p.drums) };
    });
    assert.deepEqual(after.played, [[0, 60, 100]]);
    assert.ok(after.presets > 100, String(after.presets));
    assert.equal(after.font, "TimGM6mb");
    assert.equal(after.drums, true);
    assert.equal(after.piano.bank, 0);
    assert.equal((await calls("soundfont_current")).length, 1);
  });

  test("ready and a note asked for once the engine exists wait behind the notes queued while it loaded", { skip: noBundles || noFont || false }, async () => {
    await setAnswers({ soundfont_current: TIMGM });
    // The load ends after its SoundFont is in: the kit makes its engine known, then reads the presets and plays
    // the queued notes a task later. A timer set as the SoundFont goes in runs in that gap, where the page is
    // held: it asks for a note and for ready there.
    const spy = `<script src="/_synth.js"></script><script>window.played=[];
      const proto=SpessaSynth.WorkletSynthesizer.prototype, noteOn=proto.noteOn, connect=proto.connect;
      proto.noteOn=function(...a){window.played.push(a[1]);return noteOn.apply(this,a)};
      proto.connect=function(...a){
        const banks=this.soundBankManager, add=banks.addSoundBank.bind(banks);
        banks.addSoundBank=async(...b)=>{const r=await add(...b);setTimeout(window.inGap,0);return r};
        return connect.apply(this,a)};
      window.inGap=()=>{
        window.gap={font:vq.synth.font&&vq.synth.font.name,played:[...window.played],presets:vq.synth.presets.length};
        vq.synth.play(0,"E4");
        window.answered=vq.synth.ready().then(()=>({played:[...window.played],presets:vq.synth.presets.length}));
      };</script>`;
    const frame = await openApp(page, holder, "synth-gap", appPage(spy));
    await frame.evaluate(() => vq.synth.play(0, "C4"));
    await until(frame, () => !!window.answered, undefined, { timeout: 60000 });
    const seen = await frame.evaluate(async () => ({ gap: window.gap, answered: await window.answered }));
    assert.deepEqual(seen.gap, { font: "TimGM6mb", played: [], presets: 0 });
    assert.deepEqual(seen.answered.played, [60, 64]);
    assert.ok(seen.answered.presets > 100, String(seen.answered.presets));
  });

  test("an app's errors name lines of its own text, none for a line of the runtime's", async () => {
    await page.evaluate(() => { window.errors.length = 0; });
    // The app as written starts with the served page's first line; `body` starts on its line 1.
    const body = [
      "<p>x</p>",
      "<script>",
      "const one = 1;",
      "setTimeout(() => { throw new Error('late'); });",
      "brelin.reportError(new Error('reported'), 'check');",
      "try { brelin.writeFile('a.txt', Object.create(null)); } catch (e) { brelin.reportError(e, 'write'); }",
      "setTimeout(() => brelin.writeFile('a.txt', Object.create(null)));",
      "</script>",
    ].join("\n");
    await openApp(page, holder, "lines", appPage(body));
    const errors = await until(page, () => window.errors.length >= 4 && window.errors.slice());
    const line = (message) => {
      const found = / \(line (\d+)\)$/.exec(message) || /:(\d+):\d+\)?$/.exec(message);
      return found ? Number(found[1]) : 0;
    };
    const named = Object.fromEntries(errors.map((m) => [/late|check|write|Cannot convert/.exec(m)[0], line(m)]));
    assert.deepEqual(named, { check: 5, write: 6, late: 4, "Cannot convert": 0 }, errors.join("\n"));
  });

  test("a page on its own, as exported, without a SoundFont says so", async () => {
    holder.pages.set("export", appPage(""));
    const alone = await browser.newPage();
    try {
      await alone.goto(holder.appUrl("export"));
      const failure = await alone.evaluate(() => vq.synth.ready().then(() => "loaded", (e) => e.message));
      assert.equal(failure, "This page has no SoundFont to play.");
      const kept = await alone.evaluate(async () => {
        const s = vq.store("n", { a: 1 });
        s.data.a = 2;
        await s.saveNow();
        return localStorage.getItem("vq:n");
      });
      assert.equal(kept, '{"a":2}');
    } finally {
      await alone.close();
    }
  });
});

// A WAV of 16-bit mono samples: one second of quiet, what espeak-ng says, two seconds of quiet.
function spokenWav(file, words) {
  const raw = path.join(path.dirname(file), "said.wav");
  execFileSync("espeak-ng", ["-w", raw, words]);
  const wav = fs.readFileSync(raw);
  const rate = wav.readUInt32LE(24);
  const dataAt = wav.indexOf("data") + 8;
  const speech = wav.subarray(dataAt, dataAt + wav.readUInt32LE(dataAt - 4));
  const quiet = (seconds) => Buffer.alloc(Math.round(seconds * rate) * 2);
  const samples = Buffer.concat([quiet(1), speech, quiet(2)]);
  const header = Buffer.alloc(44);
  header.write("RIFF", 0);
  header.writeUInt32LE(36 + samples.length, 4);
  header.write("WAVEfmt ", 8);
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20);
  header.writeUInt16LE(1, 22);
  header.writeUInt32LE(rate, 24);
  header.writeUInt32LE(rate * 2, 28);
  header.writeUInt16LE(2, 32);
  header.writeUInt16LE(16, 34);
  header.write("data", 36);
  header.writeUInt32LE(samples.length, 40);
  fs.writeFileSync(file, Buffer.concat([header, samples]));
}

const noEspeak = (() => {
  try {
    execFileSync("espeak-ng", ["--version"]);
    return "";
  } catch {
    return "no espeak-ng";
  }
})();

describe("speech in an app frame", { skip: unavailable || noEspeak || false }, () => {
  const folder = noEspeak || unavailable ? "" : fs.mkdtempSync(path.join(os.tmpdir(), "brelin-speech-"));
  const wav = path.join(folder, "hello.wav");
  if (folder) spokenWav(wav, "Hello world, this is a test of listening.");
  const held = holderSuite(before, after, ["--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream",
    `--use-file-for-fake-audio-capture=${wav}`, "--autoplay-policy=no-user-gesture-required"]);
  let holder, page;
  const calls = (method) => page.evaluate((m) => window.calls.filter((c) => c.method === m), method);
  before(async () => {
    ({ holder, page } = held);
    await page.evaluate(() => Object.assign(window.answers, {
      media_access: null,
      speech_status: { ready: true },
      speech_transcribe: (args) => ({ text: "[BLANK_AUDIO] hello world (music) " + args.lang }),
      voices_status: { ready: true, voices: [
        { id: "alba", name: "Alba", lang: "en-GB", engine: "piper", default: true },
        { id: "amy", name: "Amy", lang: "en-US", engine: "piper", default: true },
      ] },
      voices_say: () => ({ pcm: btoa("\0\0".repeat(800)), rate: 16000 }),
    }));
  });
  after(() => folder && fs.rmSync(folder, { recursive: true, force: true }));

  test("a recognizer writes down what it hears, once per utterance", async () => {
    const frame = await openApp(page, holder, "listen", appPage(""));
    await frame.evaluate(() => {
      window.events = [];
      const r = new webkitSpeechRecognition();
      r.lang = "en-GB";
      for (const type of ["start", "audiostart", "speechstart", "speechend", "result", "error", "audioend", "end"]) {
        r.addEventListener(type, (e) => window.events.push(type === "result"
          ? [type, e.results[e.resultIndex][0].transcript, e.results[e.resultIndex].isFinal]
          : type === "error" ? [type, e.error] : [type]));
      }
      r.start();
      window.recognizer = r;
    });
    await until(frame, () => window.events.some(([type]) => type === "end"), null, { timeout: 30000 });
    const events = await frame.evaluate(() => window.events);
    assert.deepEqual(events, [["start"], ["audiostart"], ["speechstart"], ["speechend"], ["result", "hello world en", true],
      ["audioend"], ["end"]]);
    const transcribed = await calls("speech_transcribe");
    assert.equal(transcribed.length, 1);
    const seconds = Buffer.from(transcribed[0].args.pcm, "base64").length / 2 / 16000;
    assert.ok(seconds > 2 && seconds < 6, String(seconds));
    assert.deepEqual((await calls("media_access")).at(-1).args, { audio: true, video: false });
  });

  test("model voices speak sentence by sentence, with the British default for Australia", async () => {
    const frame = await openApp(page, holder, "speak", appPage(""));
    await page.evaluate(() => (window.calls.length = 0));
    const result = await frame.evaluate(async () => {
      await window.__brelinVoicesAsked;
      const names = speechSynthesis.getVoices().slice(0, 2).map((v) => [v.name, v.voiceURI, v.localService]);
      const said = (text, lang) => new Promise((resolve) => {
        const u = new SpeechSynthesisUtterance(text);
        u.lang = lang;
        const seen = [];
        u.onstart = () => seen.push("start");
        u.onend = () => resolve(seen.concat("end"));
        u.onerror = (e) => resolve(seen.concat("error " + e.error));
        speechSynthesis.speak(u);
      });
      return { names, aussie: await said("G'day. How are you?", "en-AU"), marks: await said("?! ...", "en-US"),
        kit: (await vq.speech.voices()).slice(0, 2).map((v) => v.name) };
    });
    assert.deepEqual(result.names, [["Alba", "piper:alba", true], ["Amy", "piper:amy", true]]);
    assert.deepEqual(result.aussie, ["start", "end"]);
    assert.deepEqual(result.marks, ["start", "end"]);
    assert.deepEqual(result.kit, ["Alba", "Amy"]);
    assert.deepEqual((await calls("voices_say")).map((c) => [c.args.voice, c.args.text, c.args.speed]),
      [["alba", "G'day. ", 1], ["alba", "How are you?", 1]]);
  });
});
