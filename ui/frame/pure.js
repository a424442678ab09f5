// The pure parts of the page kit and the media runtime: sizes, note names, the speech detector that cuts the
// microphone's sound into utterances, the pieces model speech is fetched in, and the choice of a model voice.
// The widget scheme puts this script into every app page first; it keeps everything on one hidden window
// property, so apps see none of it. `node --test` runs it in a context of its own.
//
// This text is put inside a script element: it must never hold the characters that close one.
(function (root) {
  "use strict";
  if (root.__brelinPure) return;

  const UNITS = ["B", "KB", "MB", "GB", "TB"];

  function fmtSize(n) {
    let value = Number(n) || 0;
    let unit = 0;
    while (Math.abs(value) >= 1024 && unit < UNITS.length - 1) {
      value /= 1024;
      unit++;
    }
    if (unit === 0) return Math.round(value) + " B";
    const shown = Math.abs(value) < 10 ? value.toFixed(1).replace(/\.0$/, "") : String(Math.round(value));
    return shown + " " + UNITS[unit];
  }

  const SEMITONES = { c: 0, d: 2, e: 4, f: 5, g: 7, a: 9, b: 11 };
  const NOTE_NAME = /^([a-gA-G])([#b]?)(-?[0-9])$/;

  function midiNote(note) {
    if (typeof note === "number" && Number.isFinite(note)) return Math.round(note);
    const match = typeof note === "string" ? NOTE_NAME.exec(note.trim()) : null;
    if (!match) {
      throw new Error("Not a note: " + String(note) + '. Use a MIDI number or a name like "C4" or "F#3".');
    }
    const accidental = match[2] === "#" ? 1 : match[2] === "b" ? -1 : 0;
    return (Number(match[3]) + 1) * 12 + SEMITONES[match[1].toLowerCase()] + accidental;
  }

  const ESCAPES = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };
  const esc = (text) => String(text === null || text === undefined ? "" : text).replace(/[&<>"']/g, (c) => ESCAPES[c]);

  // ---- speech detector ----
  const RATE = 16000;
  const QUIET_FLOOR = 0.012;
  const PREROLL_SECONDS = 0.4;
  const SILENCE_SECONDS = 0.8;
  const LONGEST_UTTERANCE = 25;
  const NO_SPEECH_SECONDS = 8;
  const INTERIM_EVERY = 1;

  // Cuts blocks of 16 kHz samples into utterances. `on` gets ("speechstart"), ("interim", blocks),
  // ("utterance", blocks) and ("no-speech"); `state()` tells the recognizer side whether it may still hear
  // nothing (`continuous`, `hasResult`) and whether an interim transcription is under way (`interimBusy`).
  function makeDetector(on, state) {
    let noise = 0;
    let heardAny = false;
    let speaking = false;
    let preroll = [];
    let prerollSeconds = 0;
    let loudRun = 0;
    let idle = 0;
    let utterance = [];
    let utteranceSeconds = 0;
    let silence = 0;
    let interimAt = 0;

    function loudness(block) {
      let sum = 0;
      for (let i = 0; i < block.length; i++) sum += block[i] * block[i];
      return block.length ? Math.sqrt(sum / block.length) : 0;
    }

    function endUtterance() {
      const blocks = utterance;
      speaking = false;
      utterance = [];
      utteranceSeconds = 0;
      silence = 0;
      on("utterance", blocks);
    }

    return {
      feed(block) {
        const seconds = block.length / RATE;
        const level = loudness(block);
        const loud = level > Math.max(QUIET_FLOOR, 3 * noise);
        if (!speaking) {
          noise = heardAny ? 0.95 * noise + 0.05 * level : level;
          heardAny = true;
          preroll.push(block);
          prerollSeconds += seconds;
          while (prerollSeconds > PREROLL_SECONDS && preroll.length > 1) {
            prerollSeconds -= preroll.shift().length / RATE;
          }
          loudRun = loud ? loudRun + 1 : 0;
          if (loudRun >= 2) {
            speaking = true;
            utterance = preroll;
            utteranceSeconds = prerollSeconds;
            preroll = [];
            prerollSeconds = 0;
            loudRun = 0;
            idle = 0;
            silence = 0;
            interimAt = 0;
            on("speechstart");
            return;
          }
          idle += seconds;
          const s = state();
          if (!s.continuous && !s.hasResult && idle >= NO_SPEECH_SECONDS) on("no-speech");
          return;
        }
        utterance.push(block);
        utteranceSeconds += seconds;
        silence = loud ? 0 : silence + seconds;
        if (silence >= SILENCE_SECONDS || utteranceSeconds >= LONGEST_UTTERANCE) {
          endUtterance();
          return;
        }
        const s = state();
        if (s.interimResults && !s.interimBusy && utteranceSeconds - interimAt >= INTERIM_EVERY) {
          interimAt = utteranceSeconds;
          on("interim", utterance.slice());
        }
      },
      // Ends a running utterance at once (stop); false when none runs.
      flush() {
        if (!speaking) return false;
        endUtterance();
        return true;
      },
      get speaking() {
        return speaking;
      },
    };
  }

  // The samples of `blocks` joined, or null when they hold less than 0.3 s; at most the last 30 s.
  function joinSamples(blocks) {
    let total = 0;
    for (const block of blocks) total += block.length;
    if (total < 0.3 * RATE) return null;
    const keep = Math.min(total, 30 * RATE);
    const out = new Float32Array(keep);
    let skip = total - keep;
    let at = 0;
    for (const block of blocks) {
      if (skip >= block.length) {
        skip -= block.length;
        continue;
      }
      out.set(skip ? block.subarray(skip) : block, at);
      at += block.length - skip;
      skip = 0;
    }
    return out;
  }

  // 16-bit signed little-endian samples as Base64.
  function pcmBase64(samples) {
    const bytes = new Uint8Array(samples.length * 2);
    for (let i = 0; i < samples.length; i++) {
      const s = Math.max(-1, Math.min(1, samples[i]));
      const v = s < 0 ? Math.round(s * 32768) : Math.round(s * 32767);
      bytes[2 * i] = v & 0xff;
      bytes[2 * i + 1] = (v >> 8) & 0xff;
    }
    let binary = "";
    for (let i = 0; i < bytes.length; i += 0x8000) {
      binary += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(binary);
  }

  // A block at `rate` samples per second brought to 16 kHz by linear interpolation.
  function resample(block, rate) {
    if (!rate || rate === RATE) return block;
    const length = Math.max(1, Math.round((block.length * RATE) / rate));
    const out = new Float32Array(length);
    const step = rate / RATE;
    for (let i = 0; i < length; i++) {
      const x = i * step;
      const j = Math.floor(x);
      const a = block[Math.min(j, block.length - 1)];
      const b = block[Math.min(j + 1, block.length - 1)];
      out[i] = a + (b - a) * (x - j);
    }
    return out;
  }

  // What a transcription says without its bracketed tags ("[BLANK_AUDIO]", "(music)").
  const cleanTranscript = (text) =>
    String(text || "").replace(/\[[^\]]*\]|\([^)]*\)/g, " ").replace(/\s+/g, " ").trim();

  // The language of a recognizer as the back end wants it: "en-US" gives "en", nothing gives "auto".
  const transcribeLanguage = (lang) => String(lang || "").split("-")[0].toLowerCase() || "auto";

  // ---- model speech ----
  const SENTENCE = /[^.!?。！？\r\n]+[.!?。！？]*[ \t]*|[.!?。！？]+[ \t]*|[\r\n]+/g;
  const SPOKEN = /[\p{L}\p{N}]/u;

  // Sentences cut again into pieces of at most 600 characters, keeping only pieces with a letter or digit.
  function speechPieces(text) {
    const pieces = [];
    for (const sentence of String(text || "").match(SENTENCE) || []) {
      for (let at = 0; at < sentence.length; at += 600) {
        const piece = sentence.slice(at, at + 600);
        if (SPOKEN.test(piece)) pieces.push(piece);
      }
    }
    return pieces;
  }

  const BRITISH = new Set(["en-gb", "en-ie", "en-au", "en-nz", "en-za", "en-in"]);
  const langKey = (lang) => String(lang || "").toLowerCase().replace(/_/g, "-");

  // The default model voice for a language: the English of Britain and its neighbours speak with the
  // "en-gb" default, any other with its own; failing that, a default of the same base language.
  function defaultVoice(voices, lang) {
    const key = langKey(lang);
    const wanted = BRITISH.has(key) ? "en-gb" : key;
    const defaults = voices.filter((v) => v.default);
    const exact = defaults.find((v) => langKey(v.lang) === wanted);
    if (exact) return exact;
    const base = wanted.split("-")[0];
    return defaults.find((v) => langKey(v.lang).split("-")[0] === base) || null;
  }

  Object.defineProperty(root, "__brelinPure", {
    value: Object.freeze({
      fmtSize, midiNote, esc, makeDetector, joinSamples, pcmBase64, resample, cleanTranscript,
      transcribeLanguage, speechPieces, defaultVoice, RATE,
    }),
    enumerable: false,
    configurable: false,
    writable: false,
  });
})(typeof window !== "undefined" ? window : globalThis);
