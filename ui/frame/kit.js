// The page kit of an app page: `window.vq`, the small pieces every generated app would otherwise write again
// (elements, escaping, sizes and dates, a toast, error catching, keys, kept state, instruments, speech). The
// widget scheme puts it into every app page after the page runtime; in a page exported as a file it runs
// without the runtime, keeping state in local storage and loading the synthesizer from a public CDN.
//
// This text is put inside a script element: it must never hold the characters that close one.
(function () {
  "use strict";
  const pure = window.__brelinPure;
  if (!pure || window.__brelinKit) return;
  Object.defineProperty(window, "__brelinKit", { value: true });

  // The bridge answers only inside a holder; a page opened on its own (an exported file) has none.
  const hosted = window.parent && window.parent !== window;
  const bridge = () => (hosted && window.brelin && window.brelin.__runtime ? window.brelin : null);

  function report(error, where) {
    const b = bridge();
    if (b) b.reportError(error, where);
    else console.error("[" + where + "]", error);
  }

  // ---- elements ----
  function append(element, child) {
    if (child === null || child === undefined || child === false) return;
    if (Array.isArray(child)) {
      for (const c of child) append(element, c);
      return;
    }
    element.appendChild(child instanceof Node ? child : document.createTextNode(String(child)));
  }

  function h(tag, props, ...children) {
    const element = document.createElement(tag);
    for (const [name, value] of Object.entries(props || {})) {
      if (value === null || value === undefined || value === false) continue;
      if (name === "class") element.className = value;
      else if (name === "style" && typeof value === "object") Object.assign(element.style, value);
      else if (name === "text") element.textContent = value;
      else if (name.startsWith("on") && typeof value === "function") element.addEventListener(name.slice(2), value);
      else if (name !== "list" && name in element) element[name] = value;
      else element.setAttribute(name, value === true ? "" : value);
    }
    append(element, children);
    return element;
  }

  const $ = (selector, root) => (root || document).querySelector(selector);
  const $$ = (selector, root) => Array.from((root || document).querySelectorAll(selector));
  const clamp = (n, lo, hi) => Math.min(hi, Math.max(lo, n));

  function debounce(fn, ms) {
    let timer = null;
    return function (...args) {
      clearTimeout(timer);
      timer = setTimeout(() => fn.apply(this, args), ms === undefined ? 250 : ms);
    };
  }

  function fmtDate(date, opts) {
    const d = date instanceof Date ? date : new Date(date);
    if (Number.isNaN(d.getTime())) return "";
    const o = { year: "numeric", month: "short", day: "numeric" };
    if (opts && opts.time) Object.assign(o, { hour: "2-digit", minute: "2-digit" });
    return d.toLocaleString(undefined, o);
  }

  let toastElement = null;
  let toastTimer = null;
  function toast(message, ms) {
    if (!toastElement || !toastElement.isConnected) {
      toastElement = h("div", { class: "vq-toast", role: "status" });
      document.body.appendChild(toastElement);
    }
    toastElement.textContent = String(message);
    toastElement.hidden = false;
    clearTimeout(toastTimer);
    toastTimer = setTimeout(() => {
      toastElement.remove();
      toastElement = null;
    }, ms === undefined ? 2200 : ms);
  }

  function safe(a, b) {
    const fn = typeof a === "function" ? a : b;
    const where = typeof a === "string" ? a : typeof b === "string" ? b : (fn && fn.name) || "app";
    const failed = (error) => {
      report(error, where);
      try {
        toast("Something went wrong.");
      } catch (_) {}
    };
    return function (...args) {
      try {
        const result = fn.apply(this, args);
        if (result && typeof result.then === "function") result.then(undefined, failed);
        return result;
      } catch (error) {
        failed(error);
        return undefined;
      }
    };
  }

  function on(element, type, fn, where) {
    const wrapped = safe(where || type, fn);
    element.addEventListener(type, wrapped);
    return wrapped;
  }

  function keys(map) {
    const listener = (event) => {
      const key = event.key;
      if (typeof key !== "string") return;
      const ctrl = event.ctrlKey || event.metaKey;
      const name = (ctrl ? "ctrl+" : "") + (event.shiftKey && key.length > 1 ? "shift+" : "") + key;
      const fn = map[name] || map[name.toLowerCase()];
      if (typeof fn !== "function") return;
      const target = event.target;
      const typing = target && (/^(INPUT|TEXTAREA|SELECT)$/.test(target.tagName) || target.isContentEditable);
      if (typing && key !== "Enter" && key !== "Escape" && !ctrl) return;
      event.preventDefault();
      safe("key " + name, fn)(event);
    };
    window.addEventListener("keydown", listener);
    return () => window.removeEventListener("keydown", listener);
  }

  // ---- kept state ----
  const copy = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));

  function store(key, fallback) {
    const name = String(key);
    const b = bridge();
    const state = { data: copy(fallback) };
    let timer = null;
    let waiting = [];

    async function load() {
      try {
        let value;
        if (b) value = await b.storage.get(name);
        else {
          const text = localStorage.getItem("vq:" + name);
          value = text === null ? null : JSON.parse(text);
        }
        if (value !== null && value !== undefined) state.data = value;
      } catch (error) {
        report(error, "load " + name);
      }
    }

    async function write() {
      await state.ready;
      try {
        if (b) await b.storage.set(name, state.data);
        else localStorage.setItem("vq:" + name, JSON.stringify(state.data));
      } catch (error) {
        report(error, "save " + name);
      }
    }

    function settleAll() {
      const done = waiting;
      waiting = [];
      for (const resolve of done) resolve();
    }

    state.ready = load();
    state.save = () =>
      new Promise((resolve) => {
        waiting.push(resolve);
        clearTimeout(timer);
        timer = setTimeout(() => write().then(settleAll), 200);
      });
    state.saveNow = () => {
      clearTimeout(timer);
      return write().then(settleAll);
    };
    return state;
  }

  // ---- instruments ----
  const CDN_MODULE = "https://esm.sh/spessasynth_lib@4.3.14";
  const CDN_WORKLET = "https://cdn.jsdelivr.net/npm/spessasynth_lib@4.3.14/dist/spessasynth_processor.min.js";
  let ctx = null;
  let output = null;
  let engine = null; // the worklet synthesizer once loaded
  let loading = null;
  let fontInfo = null;
  let fontUrl = null;
  let presets = [];
  let queue = [];
  let sequencer = null;

  function context() {
    if (!ctx) {
      const Ctx = window.AudioContext || window.webkitAudioContext;
      ctx = new Ctx({ latencyHint: "interactive" });
      output = ctx.createGain();
      output.gain.value = 0.8;
      output.connect(ctx.destination);
    }
    if (ctx.state === "suspended") ctx.resume().catch(() => {});
    return ctx;
  }

  for (const type of ["pointerdown", "keydown", "touchstart"]) {
    window.addEventListener(type, () => ctx && ctx.state === "suspended" && ctx.resume().catch(() => {}), {
      capture: true,
      passive: true,
    });
  }

  async function describeFont() {
    const b = bridge();
    if (b) return await b.soundfont();
    const given = window.__vqSoundfont;
    if (!given || typeof given !== "object") throw new Error("This page has no SoundFont to play.");
    return Object.assign({ module: CDN_MODULE, worklet: CDN_WORKLET }, given);
  }

  function loadScript(src) {
    return new Promise((resolve, reject) => {
      const script = document.createElement("script");
      script.src = src;
      script.onload = resolve;
      script.onerror = () => reject(new Error("Could not load the synthesizer."));
      document.head.appendChild(script);
    });
  }

  async function fetchFont(url) {
    const answer = await fetch(url);
    if (!answer.ok) throw new Error("Could not load the SoundFont.");
    return answer.arrayBuffer();
  }

  function takeFont(info) {
    fontUrl = info.url;
    fontInfo = Object.freeze({
      name: info.name || "", author: info.author || "", license: info.license || "",
      license_url: info.license_url || "", homepage: info.homepage || "",
    });
  }

  async function refreshPresets() {
    const list = (engine && engine.presetList) || [];
    presets = list.map((p) => ({
      bank: p.bankMSB !== undefined ? p.bankMSB : p.bank || 0,
      program: p.program !== undefined ? p.program : p.programNumber || 0,
      name: p.name || "",
      drums: !!(p.isGMGSDrum || p.isAnyDrums || p.drums),
    }));
  }

  async function load() {
    const audio = context();
    const info = await describeFont();
    let lib = window.SpessaSynth;
    if (!lib && info.module) lib = await import(info.module);
    if (!lib) {
      await loadScript(info.synth);
      lib = window.SpessaSynth;
    }
    if (!lib) throw new Error("Could not load the synthesizer.");
    const [, bytes] = await Promise.all([audio.audioWorklet.addModule(info.worklet), fetchFont(info.url)]);
    const made = new lib.WorkletSynthesizer(audio);
    made.connect(output);
    await made.isReady;
    await made.soundBankManager.addSoundBank(bytes, "main");
    engine = made;
    engine.__lib = lib;
    takeFont(info);
    await new Promise((resolve) => setTimeout(resolve, 0));
    await refreshPresets();
    const waiting = queue;
    queue = [];
    for (const fn of waiting) {
      try {
        fn();
      } catch (error) {
        report(error, "play");
      }
    }
  }

  // Resolves once loaded and the calls made meanwhile have been played (the engine exists a little earlier).
  function ready() {
    if (loading) return loading;
    if (engine) return Promise.resolve();
    loading = load().catch((error) => {
      queue = [];
      loading = null;
      report(error, "load the instruments");
      throw error;
    });
    return loading;
  }

  // Runs `fn` now when loaded, else once loading ends (the first such call starts it).
  function whenLoaded(fn) {
    // Calls made before loading ended stay first: behind them while they wait.
    if (engine && !queue.length) {
      fn();
      return;
    }
    queue.push(fn);
    ready().catch(() => {});
  }

  const at = (time) => (typeof time === "number" && Number.isFinite(time) ? { time } : undefined);
  const vel = (v) => (v === undefined ? 100 : clamp(Math.round(v), 0, 127));

  window.addEventListener("brelin-soundfont", async () => {
    if (!engine) return;
    try {
      const info = await describeFont();
      if (info.url === fontUrl) return;
      const bytes = await fetchFont(info.url);
      await engine.soundBankManager.addSoundBank(bytes, "main");
      takeFont(info);
      await refreshPresets();
    } catch (error) {
      report(error, "switch the SoundFont");
    }
  });

  function midiBytes(data) {
    if (data instanceof ArrayBuffer) return data.slice(0);
    if (ArrayBuffer.isView(data)) return data.buffer.slice(data.byteOffset, data.byteOffset + data.byteLength);
    if (typeof data === "string") {
      const text = data.replace(/^data:[^,]*,/, "").replace(/\s+/g, "");
      try {
        const binary = atob(text);
        const bytes = new Uint8Array(binary.length);
        for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
        return bytes.buffer;
      } catch (_) {}
    }
    throw new Error("playMidi takes the bytes of a .mid file: an ArrayBuffer, a Uint8Array or base64.");
  }

  async function playMidi(data, opts) {
    const binary = midiBytes(data);
    await ready();
    const o = opts || {};
    if (!sequencer) sequencer = new engine.__lib.Sequencer(engine);
    sequencer.loopCount = o.loop ? 1e9 : 0;
    sequencer.loadNewSongList([{ binary, fileName: o.name ? String(o.name) : "song.mid" }]);
    sequencer.play();
    const seq = sequencer;
    return Object.freeze({
      pause: () => seq.pause(),
      resume: () => seq.play(),
      stop: () => {
        seq.pause();
        seq.currentTime = 0;
        engine.stopAll(true);
      },
      get time() {
        return seq.currentTime;
      },
      set time(t) {
        seq.currentTime = Number(t) || 0;
      },
      get duration() {
        return seq.duration;
      },
      get paused() {
        return seq.paused;
      },
    });
  }

  async function connectMidi(input) {
    if (typeof navigator.requestMIDIAccess !== "function") throw new Error("MIDI is not available here.");
    const access = await navigator.requestMIDIAccess();
    ready().catch(() => {});
    const bound = new Map();
    const matches = (port) => {
      if (input === undefined || input === null || input === "") return true;
      if (input === port) return true;
      if (typeof input === "string") {
        return port.id === input || String(port.name || "").toLowerCase().includes(input.toLowerCase());
      }
      return false;
    };
    const onMessage = (event) => {
      const [status, a = 0, b = 0] = event.data || [];
      const channel = status & 0x0f;
      whenLoaded(() => {
        switch (status & 0xf0) {
          case 0x90:
            if (b > 0) engine.noteOn(channel, a, b);
            else engine.noteOff(channel, a);
            break;
          case 0x80:
            engine.noteOff(channel, a);
            break;
          case 0xb0:
            engine.controllerChange(channel, a, b);
            break;
          case 0xc0:
            engine.programChange(channel, a);
            break;
          case 0xe0:
            engine.pitchWheel(channel, (b << 7) | a);
            break;
        }
      });
    };
    const bind = () => {
      for (const port of access.inputs.values()) {
        if (bound.has(port.id) || !matches(port)) continue;
        port.addEventListener("midimessage", onMessage);
        bound.set(port.id, port);
      }
    };
    bind();
    access.addEventListener("statechange", bind);
    return Object.freeze({
      get inputs() {
        return Array.from(bound.values(), (p) => p.name);
      },
      stop() {
        access.removeEventListener("statechange", bind);
        for (const port of bound.values()) port.removeEventListener("midimessage", onMessage);
        bound.clear();
      },
    });
  }

  const synth = Object.freeze({
    ready,
    get ctx() {
      return context();
    },
    get now() {
      return ctx ? ctx.currentTime : 0;
    },
    get output() {
      context();
      return output;
    },
    get font() {
      return engine ? fontInfo : null;
    },
    get presets() {
      return presets.map((p) => Object.assign({}, p));
    },
    midi: pure.midiNote,
    program: (channel, program, time) => whenLoaded(() => engine.programChange(channel, program, at(time))),
    noteOn: (channel, note, velocity, time) => {
      const n = pure.midiNote(note);
      whenLoaded(() => engine.noteOn(channel, n, vel(velocity), at(time)));
    },
    noteOff: (channel, note, time) => {
      const n = pure.midiNote(note);
      whenLoaded(() => engine.noteOff(channel, n, at(time)));
    },
    play: (channel, note, duration, velocity, time) => {
      const n = pure.midiNote(note);
      whenLoaded(() => {
        const start = typeof time === "number" ? time : ctx.currentTime;
        const length = typeof duration === "number" ? duration : 0.5;
        engine.noteOn(channel, n, vel(velocity), { time: start });
        engine.noteOff(channel, n, { time: start + length });
      });
    },
    cc: (channel, controller, value, time) =>
      whenLoaded(() => engine.controllerChange(channel, controller, value, at(time))),
    bend: (channel, amount, time) => {
      const value = Math.round(8192 + clamp(Number(amount) || 0, -1, 1) * 8191);
      whenLoaded(() => engine.pitchWheel(channel, value, at(time)));
    },
    bendRange: (channel, semitones) => whenLoaded(() => engine.pitchWheelRange(channel, semitones)),
    allOff: () => engine && engine.stopAll(true),
    volume: (v) => {
      const value = clamp(Number(v) || 0, 0, 1);
      context();
      output.gain.setTargetAtTime(value, ctx.currentTime, 0.02);
    },
    playMidi,
    connectMidi,
  });

  // ---- speech ----
  const hasSynthesis = typeof window.speechSynthesis === "object" && window.speechSynthesis !== null;
  const Recognizer = window.SpeechRecognition || window.webkitSpeechRecognition;

  async function voices() {
    const asked = window.__brelinVoicesAsked;
    if (asked) await asked.catch(() => {});
    if (!hasSynthesis) return [];
    const list = () =>
      speechSynthesis.getVoices().map((v) => ({ name: v.name, lang: v.lang, local: !!v.localService, default: !!v.default }));
    const now = list();
    if (now.length) return now;
    return new Promise((resolve) => {
      const done = () => {
        clearTimeout(timer);
        speechSynthesis.removeEventListener("voiceschanged", done);
        resolve(list());
      };
      const timer = setTimeout(done, 1500);
      speechSynthesis.addEventListener("voiceschanged", done);
    });
  }

  function pickVoice(name) {
    const all = speechSynthesis.getVoices();
    const wanted = String(name).toLowerCase();
    return all.find((v) => v.name === name) || all.find((v) => v.name.toLowerCase().includes(wanted)) || null;
  }

  function say(text, opts) {
    if (!hasSynthesis) return Promise.reject(new Error("Speaking is not available here."));
    const o = opts || {};
    return new Promise((resolve, reject) => {
      const utterance = new SpeechSynthesisUtterance(String(text));
      if (o.lang) utterance.lang = o.lang;
      for (const field of ["rate", "pitch", "volume"]) if (typeof o[field] === "number") utterance[field] = o[field];
      if (o.voice) {
        const voice = pickVoice(o.voice);
        if (voice) utterance.voice = voice;
      }
      utterance.onend = () => resolve();
      utterance.onerror = (event) => {
        const code = event && event.error;
        if (code === "canceled" || code === "interrupted") resolve();
        else reject(new Error("Could not speak: " + code));
      };
      speechSynthesis.speak(utterance);
    });
  }

  function listen(opts) {
    if (!Recognizer) throw new Error("Listening is not available here.");
    const o = opts || {};
    const recognizer = new Recognizer();
    if (o.lang) recognizer.lang = o.lang;
    recognizer.continuous = !!o.continuous;
    recognizer.interimResults = true;
    recognizer.onresult = (event) => {
      const result = event.results[event.resultIndex];
      if (result && typeof o.onText === "function") o.onText(result[0].transcript, result.isFinal);
    };
    recognizer.onerror = (event) => typeof o.onError === "function" && o.onError(event.error, event.message);
    recognizer.onend = () => typeof o.onEnd === "function" && o.onEnd();
    recognizer.start();
    return Object.freeze({ stop: () => recognizer.stop(), abort: () => recognizer.abort() });
  }

  const speech = Object.freeze({
    canSpeak: hasSynthesis,
    canListen: !!Recognizer,
    voices,
    say,
    stop: () => hasSynthesis && speechSynthesis.cancel(),
    listen,
  });

  const vq = Object.freeze({
    h, $, $$, esc: pure.esc, clamp, debounce, fmtSize: pure.fmtSize, fmtDate, toast, safe, on, keys, store,
    synth, speech,
  });
  Object.defineProperty(window, "vq", { value: vq, configurable: true, writable: true, enumerable: false });
  if (!("$" in window)) window.$ = $;
  if (!("$$" in window)) window.$$ = $$;
  if (!("toast" in window)) window.toast = toast;
})();
